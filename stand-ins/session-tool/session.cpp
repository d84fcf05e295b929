/*
 * Turns a loaded scenario into one list of events on a single time line and gives every delivered
 * reading a time. Session's constructor gathers calls, interrupts, notifications and the end, and
 * sorts them by moment. SampleClock is fed the calls in order, since a rate set or a task started
 * in one call decides how later reads are timed; it fills a ReadSamples, whose time() then works
 * out single readings.
 */
#include "session.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace halvo_session {

namespace {

bool usable(double rate)
{
    // time() divides by the rate, so zero, infinity and NaN must not get through.
    return std::isfinite(rate) && rate > 0;
}

}  // namespace

double ReadSamples::time(std::size_t i, Micros origin) const
{
    if (rate) {
        const double r = *rate;
        // base and the sample count are both in samples times a million, that is microseconds
        // times rate, so one division at the end gives seconds.
        return (base - static_cast<double>(origin) * r + static_cast<double>(before + i) * 1e6) /
               (r * 1e6);
    }
    // With no rate the readings are spread evenly over the call, the last at its return: four in a
    // call of 8 us fall at 2, 4, 6 and 8 us after its start.
    const double took = static_cast<double>(Session::durationOf(*call));
    return (static_cast<double>(Session::startOf(*call) - origin) +
            took * static_cast<double>(i + 1) / static_cast<double>(count)) /
           1e6;
}

ValueSummary ValueSummary::of(const std::vector<double> &values)
{
    ValueSummary s;
    s.recorded = values.size();
    if (values.empty()) {
        return s;
    }
    // Taken as recorded, so either may be NaN; the limits below leave NaN out, and the finite pair
    // leaves out infinities as well.
    s.first = values.front();
    s.last = values.back();
    for (const double v : values) {
        if (std::isnan(v)) {
            ++s.nan;
            continue;
        }
        s.low = std::min(s.low, v);
        s.high = std::max(s.high, v);
        if (std::isfinite(v)) {
            s.lowFinite = std::min(s.lowFinite, v);
            s.highFinite = std::max(s.highFinite, v);
        }
    }
    return s;
}

Session Session::load(const std::string &path)
{
    return Session(halvo_sim::loadScenario(path));
}

Micros Session::startOf(const SessionCall &call)
{
    return call.atUs.value_or(0);
}

Micros Session::durationOf(const SessionCall &call)
{
    return call.tookUs;
}

const SessionCall *Session::callWithSeq(uint64_t seq) const
{
    if (!scenario_.session) {
        return nullptr;
    }
    const auto &calls = *scenario_.session;
    // The search relies on the calls being in rising order of seq; a number that is not there
    // gives null.
    const auto found = std::lower_bound(calls.begin(), calls.end(), seq,
                                        [](const SessionCall &c, uint64_t s) { return c.seq < s; });
    return found != calls.end() && found->seq == seq ? &*found : nullptr;
}

std::size_t Session::deliveredBy(const SessionCall &call, const ValueSummary &summary)
{
    if (call.function != Function::HalvoGetTaskData || call.status <= 0 || summary.recorded == 0) {
        return 0;
    }
    const int64_t buffer = call.args.size() > 2 ? call.args[2].integer : 0;
    // The status counts what was read, but no more than the buffer's size is taken: 100 with room
    // for 64 gives 64.
    return static_cast<std::size_t>(std::min<int64_t>(call.status, buffer));
}

std::optional<double> Session::rateSetBy(const SessionCall &call)
{
    if (call.function != Function::HalvoCfgSampClkTiming || call.status < 0 ||
        call.args.size() < 3) {
        return std::nullopt;
    }
    // Handed on as the program gave it, usable or not; step() decides.
    return call.args[2].number;
}

// The events point into scenario_, so its lists must stay as they are while events_ is in use. The
// order of the loops matters: endAt_ has to be complete before an unload notification or an
// untimed end is placed at it.
Session::Session(Scenario scenario) : scenario_(std::move(scenario))
{
    static const std::vector<SessionCall> noCalls;
    static const std::vector<ScriptedNotification> noNotifications;
    const auto &calls = scenario_.session ? *scenario_.session : noCalls;
    const auto &notifications =
        scenario_.notifications ? *scenario_.notifications : noNotifications;
    // The calls in the order they were entered, each at its time.
    for (const SessionCall &call : calls) {
        Event e;
        e.kind = Event::Kind::Call;
        e.entry = call.entry;
        e.at = startOf(call);
        e.call = &call;
        events_.push_back(e);
        endAt_ = std::max(endAt_, startOf(call) + durationOf(call));
        threaded_ = threaded_ || call.thread != calls.front().thread;
        // Only the first registration counts, and timed notifications are measured from it, or
        // from 0 if there is none.
        if (call.function == Function::HalvoSetDeviceNotifyCallback && !registeredAt_) {
            registeredAt_ = startOf(call);
        }
    }
    const Micros registered = registeredAt_.value_or(0);
    for (const ScriptedNotification &n : notifications) {
        if (n.when == ScriptedNotification::When::Timed) {
            endAt_ = std::max(endAt_, registered + std::max<int64_t>(n.atUs, 0));
        }
    }
    for (const SessionInterrupt &i : scenario_.interrupts) {
        Event e;
        e.kind = Event::Kind::Interrupt;
        e.entry = i.entry;
        e.at = i.atUs;
        e.interrupt = &i;
        // The call it fell in goes before the one it followed; if that call is not found,
        // `referenced` stays unset.
        if (const auto seq = i.during ? i.during : i.after) {
            if (const SessionCall *call = callWithSeq(*seq)) {
                e.referenced = call->function;
            }
        }
        events_.push_back(e);
        endAt_ = std::max(endAt_, i.atUs);
    }
    if (scenario_.end && scenario_.end->atUs) {
        endAt_ = std::max(endAt_, *scenario_.end->atUs);
    }
    for (const ScriptedNotification &n : notifications) {
        Event e;
        e.kind = Event::Kind::Notification;
        e.entry = n.entry;
        e.notification = &n;
        switch (n.when) {
        case ScriptedNotification::When::Registration: e.at = registered; break;
        case ScriptedNotification::When::Timed:
            e.at = registered + std::max<int64_t>(n.atUs, 0);
            break;
        case ScriptedNotification::When::Unload: e.at = endAt_; break;
        }
        events_.push_back(e);
    }
    // Added last, so the stable sort leaves it behind everything else at the same moment.
    if (scenario_.end) {
        Event e;
        e.kind = Event::Kind::End;
        e.entry = scenario_.end->entry;
        e.at = scenario_.end->atUs.value_or(endAt_);
        events_.push_back(e);
    }
    // One clock for all: what came at the same moment stays in the order
    // above (calls as entered, then the rest as the file has them).
    std::stable_sort(events_.begin(), events_.end(),
                     [](const Event &a, const Event &b) { return a.at < b.at; });
}

// Returns true only when `read` has been filled; otherwise `read` is untouched.
bool SampleClock::step(const SessionCall &call, const ValueSummary &summary, ReadSamples &read)
{
    if (const auto set = Session::rateSetBy(call)) {
        // An unusable rate clears the old one, and later reads are timed by their calls instead.
        rate_ = usable(*set) ? set : std::nullopt;
        running_ = false;
    }
    if (call.function == Function::HalvoStartTask) {
        running_ = false;
    }
    if (call.function != Function::HalvoGetTaskData) {
        return false;
    }
    const std::size_t count = Session::deliveredBy(call, summary);
    if (count == 0) {
        // A failure, a timeout or values the session lacks: what follows
        // may not be the next samples.
        running_ = false;
        return false;
    }
    read = ReadSamples{};
    read.call = &call;
    read.count = count;
    read.rate = rate_;
    read.summary = summary;
    if (rate_) {
        if (!running_) {
            const double end =
                static_cast<double>(Session::startOf(call) + Session::durationOf(call));
            // Fixes the run so that this read's last sample falls at the call's return. At 1000 a
            // second, 10 samples returned at 2,000,000 us give a base of 1.991e9, so the first is
            // at 1.991 s and the last at 2 s.
            base_ = end * *rate_ - static_cast<double>(count - 1) * 1e6;
            before_ = 0;
            running_ = true;
        }
        read.base = base_;
        read.before = before_;
        // The next read goes on from here by count, not by its call's time: after those 10 samples
        // it starts at 2.001 s.
        before_ += count;
    }
    return true;
}

}  // namespace halvo_session
