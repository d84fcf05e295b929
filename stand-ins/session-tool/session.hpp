// A recorded session as halvo-session reads it: what the simulated driver's
// loader makes of the file (so that the tool refuses exactly what a replay
// refuses), with each entry placed on the session's clock and each read's
// samples on the device's.  Whole here, for the commands that need all of
// it at once; the others take it a pass at a time (session_pass.hpp).
#ifndef HALVO_SESSION_SESSION_HPP
#define HALVO_SESSION_SESSION_HPP

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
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
    // An interrupt's call (the one it came during or after), where the
    // session holds it.
    std::optional<Function> referenced;
    const SessionEnd *end = nullptr;  // Kind::End, where a pass shows it
};

// What a read's recorded values hold, kept where the values are not.
struct ValueSummary {
    std::size_t recorded = 0;  // how many the session holds
    double first = 0;
    double last = 0;
    std::size_t nan = 0;  // of the recorded
    // The least and greatest that are not NaN, and that are finite.
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    double lowFinite = std::numeric_limits<double>::infinity();
    double highFinite = -std::numeric_limits<double>::infinity();

    static ValueSummary of(const std::vector<double> &values);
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

    ValueSummary summary;
    // Its recorded values, where the pass reads them.
    const std::vector<double> *values = nullptr;

    double value(std::size_t i) const
    {
        return (*values)[i < values->size() ? i : values->size() - 1];
    }
    // Sample i's time in seconds after `origin`.
    double time(std::size_t i, Micros origin) const;
};

class Session {
public:
    // Throws halvo_sim::ScenarioError with the loader's own message.
    static Session load(const std::string &path);

    const Scenario &scenario() const { return scenario_; }
    const std::string &path() const { return scenario_.path; }
    // Its entries on one clock; what came at the same moment stays in the
    // order calls as entered, Ctrl+C, notifications, the end.
    const std::vector<Event> &events() const { return events_; }
    // When the program's callback was registered, for the notifications'
    // times; nullopt without a registration.
    std::optional<Micros> registeredAt() const { return registeredAt_; }
    // The last moment the session knows of: its end, or its last entry's
    // (a read's end).
    Micros endAt() const { return endAt_; }
    // Whether its calls come from more than one program thread.
    bool threaded() const { return threaded_; }

    // A call's time; one the session gives none (a session cut by hand)
    // is placed at 0.
    static Micros startOf(const SessionCall &call);
    static Micros durationOf(const SessionCall &call);
    // Values a read delivered: its count, as far as the program's buffer
    // held them; 0 for a read without recorded values.
    static std::size_t deliveredBy(const SessionCall &call, const ValueSummary &summary);
    // The program's rate for reads after this call, if it set one.
    static std::optional<double> rateSetBy(const SessionCall &call);

private:
    explicit Session(Scenario scenario);
    // The call with this seq, if the session holds it: an interrupt's.
    const SessionCall *callWithSeq(uint64_t seq) const;

    Scenario scenario_;
    std::vector<Event> events_;
    std::optional<Micros> registeredAt_;
    Micros endAt_ = 0;
    bool threaded_ = false;
};

// The device's sample clock over the calls in the order they were entered.
class SampleClock {
public:
    // Takes the next call; true, with `read` set, for a read that delivered values.
    bool step(const SessionCall &call, const ValueSummary &summary, ReadSamples &read);

private:
    std::optional<double> rate_;
    bool running_ = false;
    double base_ = 0;
    std::size_t before_ = 0;
};

}  // namespace halvo_session

#endif
