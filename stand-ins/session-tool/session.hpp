// A recorded session as halvo-session reads it: what the simulated driver's
// loader made of the file (so that the tool refuses exactly what a replay
// refuses), with each entry placed on the session's clock and each read's
// samples on the device's.
#ifndef HALVO_SESSION_SESSION_HPP
#define HALVO_SESSION_SESSION_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scenario.hpp"

namespace halvo_session {

using halvo_sim::Function;
using halvo_sim::Scenario;
using halvo_sim::ScriptedNotification;
using halvo_sim::SessionCall;
using halvo_sim::SessionEnd;
using halvo_sim::SessionInterrupt;

// A moment of the session: microseconds from the recording's start.
using Micros = int64_t;

// An entry of the session on its clock: a call (when it was entered), a
// notification, a Ctrl+C or the end.
struct Event {
    enum class Kind { Call, Notification, Interrupt, End };
    Kind kind = Kind::Call;
    std::size_t entry = 0;  // its place in "session"
    Micros at = 0;
    const SessionCall *call = nullptr;                   // Kind::Call
    const ScriptedNotification *notification = nullptr;  // Kind::Notification
    const SessionInterrupt *interrupt = nullptr;         // Kind::Interrupt
};

// The samples one read delivered, on the device's sample clock: while a task
// runs, its samples follow each other at the rate the program set, whatever
// the moments the program collected them; the first read after a start (or
// after a read that failed or delivered none) has its last sample at the
// read's end.  Without a rate, a read's samples are spread over its time.
struct ReadSamples {
    const SessionCall *call = nullptr;
    std::size_t count = 0;  // values delivered, the last repeated up to it
    std::optional<double> rate;
    // With a rate: the run's first sample at base / rate microseconds, and
    // `before` samples of the run came ahead of this read.  Kept apart so
    // that a whole rate gives times a person expects (0.0001 s, not
    // 0.00010000000000000286).
    double base = 0;
    std::size_t before = 0;

    double value(std::size_t i) const
    {
        return call->values[i < call->values.size() ? i : call->values.size() - 1];
    }
    // Sample i's time in seconds after `origin`.
    double time(std::size_t i, Micros origin) const;
};

class Session {
public:
    // Throws halvo_sim::ScenarioError with the loader's own message.
    static Session load(const std::string &path);
    static Session parse(const std::string &text, const std::string &path);

    const Scenario &scenario() const { return scenario_; }
    const std::string &path() const { return scenario_.path; }
    const std::vector<Event> &events() const { return events_; }
    // When the program's callback was registered, for the notifications'
    // times; nullopt without a registration.
    std::optional<Micros> registeredAt() const { return registeredAt_; }
    // The last moment the session knows of: its end, or its last entry's
    // (a read's end).
    Micros endAt() const { return endAt_; }
    // Whether its calls come from more than one program thread.
    bool threaded() const { return threaded_; }
    // The call with this seq, if the session holds it.
    const SessionCall *callWithSeq(uint64_t seq) const;
    // Where a read's time has its first sample: the first read's start.
    std::optional<Micros> firstReadAt() const { return firstReadAt_; }

    // Each read that delivered values, in order, with its samples' times.
    void forEachRead(const std::function<void(const ReadSamples &)> &f) const;

    // A call's time; one the session gives none (a session cut by hand)
    // is placed at 0.
    static Micros startOf(const SessionCall &call);
    static Micros durationOf(const SessionCall &call);
    // Values a read delivered: its count, as far as the program's buffer
    // held them; 0 for a read without recorded values.
    static std::size_t deliveredBy(const SessionCall &call);
    // The program's rate for reads after this call, if it set one.
    static std::optional<double> rateSetBy(const SessionCall &call);

private:
    explicit Session(Scenario scenario);

    Scenario scenario_;
    std::vector<Event> events_;
    std::optional<Micros> registeredAt_;
    std::optional<Micros> firstReadAt_;
    Micros endAt_ = 0;
    bool threaded_ = false;
};

}  // namespace halvo_session

#endif
