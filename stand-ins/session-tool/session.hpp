// A recorded session as halvo-session reads it: what the simulated driver's
// loader makes of the file (so that the tool refuses exactly what a replay
// refuses), with each entry placed on the session's clock and each read's
// samples on the device's.  Read an entry at a time, it keeps each call
// without its values, which the commands that draw or list them read again
// as they go.
#ifndef HALVO_SESSION_SESSION_HPP
#define HALVO_SESSION_SESSION_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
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
    // Its recorded values, where they were read: forEachReadWithValues.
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
    // Whether the calls keep their values, or these are read again when
    // they are wanted.
    enum class Values { Kept, ReadAgain };
    // Throws halvo_sim::ScenarioError with the loader's own message.
    static Session load(const std::string &path, Values values = Values::Kept);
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

    // Each read that delivered values, in order, with its samples' times
    // and what its values hold.
    void forEachRead(const std::function<void(const ReadSamples &)> &f) const;
    // The same with each read's values; throws Failed where a session read
    // again is no longer the one read first.
    void forEachReadWithValues(const std::function<void(const ReadSamples &)> &f) const;
    // What a read's values hold.
    ValueSummary summaryOf(const SessionCall &call) const;

    // A call's time; one the session gives none (a session cut by hand)
    // is placed at 0.
    static Micros startOf(const SessionCall &call);
    static Micros durationOf(const SessionCall &call);
    // Values a read delivered: its count, as far as the program's buffer
    // held them; 0 for a read without recorded values.
    std::size_t deliveredBy(const SessionCall &call) const;
    // The program's rate for reads after this call, if it set one.
    static std::optional<double> rateSetBy(const SessionCall &call);

private:
    explicit Session(Scenario scenario);

    Scenario scenario_;
    // Where the calls were kept without their values: what these held, by
    // the call's entry.
    bool readAgain_ = false;
    std::optional<std::size_t> whole_;  // of a session cut short: its whole entries' bytes
    std::vector<std::pair<std::size_t, ValueSummary>> summaries_;
    class Clock;
    std::vector<Event> events_;
    std::optional<Micros> registeredAt_;
    std::optional<Micros> firstReadAt_;
    Micros endAt_ = 0;
    bool threaded_ = false;
};

}  // namespace halvo_session

#endif
