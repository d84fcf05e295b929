// halvo-session show: what a person reads first, on one screen.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "calls.hpp"
#include "commands.hpp"
#include "format.hpp"
#include "session_pass.hpp"

namespace halvo_session {

namespace {

// Callouts of one kind past this many are counted, not listed.
constexpr std::size_t kListed = 3;

// Only a count of exactly one takes the singular, so zero reads as "0 reads".
std::string plural(std::size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A number other than 0 and 1 is shown as it stands, so 7 becomes "event 7".
std::string eventName(int32_t event)
{
    switch (event) {
    case 0: return "online";
    case 1: return "offline";
    default: return "event " + std::to_string(event);
    }
}

// Each text opens with a space because close() appends it straight after the event's name. A timed
// notification adds nothing, as its time already heads the line.
std::string whenDelivered(ScriptedNotification::When when)
{
    switch (when) {
    case ScriptedNotification::When::Registration: return " during the registration";
    case ScriptedNotification::When::Unload: return " after main returned";
    case ScriptedNotification::When::Timed: break;
    }
    return "";
}

// As a person reads a reading: six digits (values has every one).
std::string amperes(double value)
{
    // NaN and the infinities skip the rounding below and are spelled by exactNumber.
    if (!std::isfinite(value)) {
        return exactNumber(value) + " A";
    }
    // The longest "%.6g" result, such as "-1.23457e-308", fits here with its unit and terminator.
    // A reading of 0.0123456789 comes out as "0.0123457 A".
    char text[32];
    std::snprintf(text, sizeof text, "%.6g A", value);
    return text;
}

// A line of the entries: what its first entry was, and what the entries
// that joined it add up to.
struct Line {
    Event::Kind kind = Event::Kind::Call;
    Micros at = 0;
    // While this equals `at`, close() leaves out the time of the last entry.
    Micros lastAt = 0;
    // Counts deliveries rather than entries: a notification entry adds its repeat, so one entry
    // alone can bring this above one.
    std::size_t times = 0;
    // A call's.
    Function function = Function::HalvoCreateTask;
    int32_t thread = 0;
    std::string call;
    std::optional<std::string> result;
    // The first entry's status, which joins() tests later entries against.
    int32_t status = 0;
    std::string statusText;
    // The lowest and highest status of the joined calls, which can differ only for reads that
    // delivered values.
    int32_t lowStatus = 0;
    int32_t highStatus = 0;
    // A notification's.
    std::optional<std::string> device;
    int32_t event = 0;
    ScriptedNotification::When when = ScriptedNotification::When::Timed;
    // Holds only thread numbers above zero, and may stay empty.
    std::set<int32_t> threads;
    // Ctrl+C's or the end's.
    std::string text;
};

// A text result is quoted whatever the status, and so is an absent one where the function returns
// text. Otherwise the status is written, with a negative one marked, as in "-5, failed".
std::string statusText(const SessionCall &call)
{
    if (call.result || halvo_sim::callOf(call.function).result == halvo_sim::Result::kText) {
        return quotedText(call.result);
    }
    return std::to_string(call.status) + (call.status < 0 ? ", failed" : "");
}

// Compares an entry with the first one of the open line. That is enough, because every entry that
// joined has already passed the same test.
bool joins(const Line &line, const Event &e)
{
    // An interrupt or an end always gets its own line, since close() writes just the one text kept
    // for it.
    if (line.kind != e.kind || e.kind == Event::Kind::Interrupt || e.kind == Event::Kind::End) {
        return false;
    }
    if (e.kind == Event::Kind::Notification) {
        const ScriptedNotification &b = *e.notification;
        return line.device == b.device && line.event == b.event && line.when == b.when;
    }
    const SessionCall &b = *e.call;
    // The call's text is compared last, so that it is built only when the cheaper fields already
    // agree.
    if (line.function != b.function || line.thread != b.thread || line.result != b.result ||
        line.call != callText(b)) {
        return false;
    }
    // Reads that delivered values go together, whatever their counts; a
    // failure stands alone, as does each call that is not a read.
    if (line.function == Function::HalvoGetTaskData) {
        // Reads of 100 and 80 values share a line, and so do two reads of none, but 100 and 0 do
        // not. A negative status matches neither case.
        return (line.status > 0 && b.status > 0) || (line.status == 0 && b.status == 0);
    }
    // Any other call needs the same status, zero or above, so a repeated failure starts a new line
    // each time.
    return line.status == b.status && line.status >= 0;
}

// A call that gives text is not judged by its status, which keeps this in step with statusText().
bool failed(const SessionCall &call)
{
    return !call.result && call.status < 0 &&
           halvo_sim::callOf(call.function).result != halvo_sim::Result::kText;
}

// A line as written but for the thread, which is named only where the
// session has more than one.
struct Written {
    std::string before;
    // Kept apart from the text because whether threads are named at all is known only in finish().
    std::optional<int32_t> thread;
    std::string after;
};

// What show takes of a pass, written out at its end.
class Shown : public Visitor {
public:
    explicit Shown(bool all) : all_(all) {}

    std::string page;  // what show writes

    // Assigning a new object clears each count, list and open line at once, so entries shown again
    // are not counted twice. Only the choice of `all` carries over.
    void restart() override { *this = Shown(all_); }

    void call(const SessionCall &call, const ValueSummary &summary) override
    {
        // Rates are kept as text in a set, so the same rate set twice counts once.
        if (const auto rate = Session::rateSetBy(call)) {
            rates_.insert(exactNumber(*rate));
        }
        // The call says it delivered values but none were recorded with it, so the page has to say
        // that some are not held.
        if (call.function == Function::HalvoGetTaskData && call.status > 0 &&
            summary.recorded == 0) {
            ++unrecorded_;
        }
    }

    void read(const ReadSamples &r) override
    {
        const ValueSummary &v = r.summary;
        delivered_ += r.count;
        // A flag marks the first reading, since zero is itself a possible value.
        if (!anyValue_) {
            first_ = v.first;
            anyValue_ = true;
        }
        // Overwritten by each read, so this relies on the reads arriving in the order they were
        // made.
        last_ = v.last;
        // The recorded values, then the last one's repeats, which change nothing.
        nan_ += v.nan;
        low_ = std::min(low_, v.low);
        high_ = std::max(high_, v.high);
        // With 5 values delivered, 3 recorded and the last one NaN, the 2 repeats are NaN too and
        // are added here. Repeats cannot move the lowest or highest value, so those need no such
        // step.
        if (r.count > v.recorded && std::isnan(v.last)) {
            nan_ += r.count - v.recorded;
        }
    }

    // Each event goes to the list of entries first, then to the tallies of its own kind. An end
    // has no tally here, as finish() takes it from the facts.
    void event(const Event &e) override
    {
        ++events_;
        entry(e);
        if (e.kind == Event::Kind::Call) {
            failure(*e.call, e.at);
            reading(*e.call);
        } else if (e.kind == Event::Kind::Notification) {
            // One entry may stand for several notifications, so the totals grow by its repeat.
            const auto n = static_cast<std::size_t>(e.notification->repeat);
            notified_ += n;
            // An event that is neither 0 nor 1 adds only to the total, and notifications() finds
            // those by subtraction.
            online_ += e.notification->event == 0 ? n : 0;
            offline_ += e.notification->event == 1 ? n : 0;
            if (e.notification->thread > 0) {
                notifyingThreads_.insert(e.notification->thread);
            }
        } else if (e.kind == Event::Kind::Interrupt) {
            ++interrupts_;
            // Keyed by the entry's number, so the map keeps the lowest entries whatever order they
            // arrive in. With entries 9, 4, 7 and 2, the fourth insertion pushes out 9.
            firstInterrupts_.emplace(e.entry, "at " + seconds(e.interrupt->atUs, kMicro) + " s, " +
                                                  interruptText(*e.interrupt, e.referenced));
            if (firstInterrupts_.size() > kListed) {
                firstInterrupts_.erase(std::prev(firstInterrupts_.end()));
            }
        }
    }

    void finish(const Facts &facts) override
    {
        // A line is closed only when an entry fails to join it, so the last one is still open here
        // and would otherwise be lost.
        if (line_) {
            close();
        }
        // A run of empty reads at the very end has no later read to close it.
        endQuiet();
        // These failures had no later call on their thread. Their lines still end in a comma and a
        // space, so this must come before the failures are written.
        for (auto &[thread, at] : unanswered_) {
            failures_[at] += "its text not asked for";
        }
        header(facts);
        out("");
        out("Entries (seconds from the recording's start):");
        if (events_ == 0) {
            out("  none");
        }
        for (const Written &w : written_) {
            // The thread goes between the time and the text, and only call lines carry one.
            out(w.before +
                (facts.threaded && w.thread ? "[thread " + std::to_string(*w.thread) + "] "
                                            : std::string()) +
                w.after);
        }
        out("");
        reads();
        out("Failures: " +
            (failures_.empty() ? std::string("none") : std::to_string(failures_.size())));
        for (const std::string &f : failures_) {
            out(f);
        }
        notifications();
        std::string ctrlC =
            "Ctrl+C: " + (interrupts_ == 0 ? std::string("none") : std::to_string(interrupts_));
        bool firstListed = true;
        for (const auto &[at, listed] : firstInterrupts_) {
            ctrlC += (firstListed ? ": " : "; ") + listed;
            firstListed = false;
        }
        // The map holds at most kListed interrupts, while the count covers them all, so 5
        // interrupts give "and 2 more".
        if (interrupts_ > kListed) {
            ctrlC += "; and " + std::to_string(interrupts_ - kListed) + " more";
        }
        out(ctrlC);
        out("End: " + (facts.end ? endText(*facts.end) : std::string("not recorded")) +
            "; the last " + (facts.end ? "moment" : "entry") + " at " +
            seconds(facts.endAt, kMicro) + " s");
    }

private:
    // Passed to every seconds() call in this class, so that all times on the page are written the
    // same way.
    static constexpr bool kMicro = false;

    void out(const std::string &line)
    {
        page += line;
        page += '\n';
    }

    // The entries, runs of the same as one line unless --all.
    void entry(const Event &e)
    {
        // With `all` set nothing joins, and each entry gets its own line.
        if (line_ && !all_ && joins(*line_, e)) {
            add(e);
            return;
        }
        if (line_) {
            close();
        }
        line_.emplace();
        Line &l = *line_;
        l.kind = e.kind;
        l.at = e.at;
        if (e.kind == Event::Kind::Call) {
            l.function = e.call->function;
            l.thread = e.call->thread;
            l.call = callText(*e.call);
            l.result = e.call->result;
            // The range starts at the first status rather than at the default zero, which would
            // otherwise become the low end for reads of 80 and 100.
            l.status = l.lowStatus = l.highStatus = e.call->status;
            l.statusText = statusText(*e.call);
        } else if (e.kind == Event::Kind::Notification) {
            l.device = e.notification->device;
            l.event = e.notification->event;
            l.when = e.notification->when;
        } else if (e.kind == Event::Kind::Interrupt) {
            l.text = interruptText(*e.interrupt, e.referenced);
        } else {
            l.text = "end: " + endText(*e.end);
        }
        // The new line's count is still zero, so its first entry is counted by the same step as
        // those that join later.
        add(e);
    }

    void add(const Event &e)
    {
        Line &l = *line_;
        l.lastAt = e.at;
        if (e.kind == Event::Kind::Notification) {
            l.times += static_cast<std::size_t>(e.notification->repeat);
            if (e.notification->thread > 0) {
                l.threads.insert(e.notification->thread);
            }
        } else if (e.kind == Event::Kind::Call) {
            ++l.times;
            l.lowStatus = std::min(l.lowStatus, e.call->status);
            l.highStatus = std::max(l.highStatus, e.call->status);
        } else {
            ++l.times;
        }
    }

    // Turns the open line into its written form and leaves no line open, so callers must first
    // check that there is one.
    void close()
    {
        const Line &l = *line_;
        Written w;
        w.before = "  " + seconds(l.at, kMicro) + "  ";
        std::string &text = w.after;
        if (l.kind == Event::Kind::Interrupt || l.kind == Event::Kind::End) {
            text += l.text;
        } else if (l.kind == Event::Kind::Call) {
            w.thread = l.thread;
            text += l.call + ": ";
            // Reads of 100, 80 and 90 values show "80 to 100". With a single status the first
            // entry's text stands for all.
            text += l.lowStatus == l.highStatus
                        ? l.statusText
                        : std::to_string(l.lowStatus) + " to " + std::to_string(l.highStatus);
        } else {
            text += (l.device ? quotedText(l.device) : "a null device name") + " " +
                    eventName(l.event) + whenDelivered(l.when);
            if (!l.threads.empty()) {
                // The set is sorted, so its two ends are the lowest and highest thread.
                const int32_t low = *l.threads.begin();
                const int32_t high = *l.threads.rbegin();
                // The numbers have no holes when their count equals the span: 1, 2, 3 gives 3 = 3
                // - 1 + 1 and is written "1 to 3". For 1, 2, 5 the span is 5, so only the count of
                // 3 is given.
                text += l.threads.size() == 1 ? ", on driver thread " + std::to_string(low)
                        : static_cast<int32_t>(l.threads.size()) == high - low + 1
                            ? ", on driver threads " + std::to_string(low) + " to " +
                                  std::to_string(high)
                            : ", on " + std::to_string(l.threads.size()) + " driver threads";
            }
        }
        if (l.times > 1) {
            text += ", " + std::to_string(l.times) + " times";
            // One entry with a repeat of 4 says "4 times" with no last time, because all four
            // share one moment.
            if (l.lastAt != l.at) {
                text += ", the last at " + seconds(l.lastAt, kMicro);
            }
        }
        written_.push_back(std::move(w));
        // Must follow the last use of `l`, which refers into the line being cleared.
        line_.reset();
    }

    // Each failure with its text: the next HalvoGetLastErrorInfo's, if the
    // program asked before its next call.
    void failure(const SessionCall &call, Micros at)
    {
        // Whatever this thread calls next settles its pending failure, so this runs before the
        // call's own failure is filed. Two failures in a row leave the first without its text.
        // Calls on other threads do not disturb it.
        if (const auto asked = unanswered_.find(call.thread); asked != unanswered_.end()) {
            failures_[asked->second] += call.function == Function::HalvoGetLastErrorInfo
                                            ? quotedText(call.result)
                                            : "its text not asked for";
            unanswered_.erase(asked);
        }
        if (failed(call)) {
            // The line ends in a comma and a space, waiting for the text that a later call or
            // finish() appends.
            failures_.push_back("  " + seconds(at, kMicro) + "  " +
                                halvo_sim::nameOf(call.function) + ": " +
                                std::to_string(call.status) + ", ");
            // An index stays good when the vector grows, where a pointer to the string might not.
            unanswered_[call.thread] = failures_.size() - 1;
        }
    }

    // Closes a run of reads that delivered none, and does nothing if there is no run, so callers
    // need not check. Every gap is counted, but only the first few are kept as text.
    void endQuiet()
    {
        if (quiet_ > 0) {
            ++gapCount_;
            if (gaps_.size() < kListed) {
                gaps_.push_back("from " + seconds(quietFrom_, kMicro) + " to " +
                                seconds(quietTo_, kMicro) + " s, " +
                                plural(quiet_, "read", "reads") + " delivered none");
            }
        }
        quiet_ = 0;
    }

    void reading(const SessionCall &call)
    {
        if (call.function != Function::HalvoGetTaskData) {
            return;
        }
        const Micros end = Session::startOf(call) + Session::durationOf(call);
        // The first read to arrive fixes the start of the period, so later ones can only move its
        // end.
        if (total_ == 0) {
            from_ = Session::startOf(call);
        }
        // A read that arrives later may still end sooner, for instance on another thread, so the
        // furthest end is kept.
        to_ = std::max(to_, end);
        ++total_;
        if (call.status < 0) {
            ++failed_;
            // A failed read also breaks a run, so a gap consists of successful empty reads alone.
            endQuiet();
            return;
        }
        if (call.status == 0) {
            // Only the first read of a run sets where the gap starts, while each one moves its
            // end.
            if (quiet_++ == 0) {
                quietFrom_ = Session::startOf(call);
            }
            quietTo_ = end;
            return;
        }
        endQuiet();
        ++delivering_;
        // With fewer than three arguments the size is taken as zero, and a read that delivered
        // values is then never called short.
        const int64_t buffer = call.args.size() > 2 ? call.args[2].integer : 0;
        // A status of 80 against a size of 100 is listed as "80 of 100 values".
        if (call.status < buffer) {
            ++shortCount_;
            if (shorts_.size() < kListed) {
                shorts_.push_back("at " + seconds(Session::startOf(call), kMicro) + " s, " +
                                  std::to_string(call.status) + " of " + std::to_string(buffer) +
                                  " values");
            }
        }
    }

    void reads()
    {
        if (total_ == 0) {
            out("Reads: none");
            return;
        }
        std::string counts = plural(total_, "read", "reads") + " (" + std::to_string(delivering_) +
                             " delivered values";
        // Reads of none have no counter of their own: 10 reads with 7 delivering and 1 failed
        // leave 2.
        if (const std::size_t none = total_ - delivering_ - failed_; none > 0) {
            counts += ", " + std::to_string(none) + " none";
        }
        if (failed_ > 0) {
            counts += ", " + std::to_string(failed_) + " failed";
        }
        out("Reads: " + counts + "), from " + seconds(from_, kMicro) + " to " +
            seconds(to_, kMicro) + " s");
        std::string rateText = "no rate set";
        if (rates_.size() == 1) {
            rateText = "at " + *rates_.begin() + " per second";
        } else if (!rates_.empty()) {
            // The set orders the rates as text and not by value, so "1000" comes before "500".
            rateText = "at rates of";
            for (const std::string &r : rates_) {
                rateText += " " + r;
            }
            rateText += " per second";
        }
        std::string valuesLine = "  values: " + std::to_string(delivered_) + ", " + rateText;
        if (nan_ > 0) {
            valuesLine += "; " + std::to_string(nan_) + " of them NaN";
        }
        if (unrecorded_ > 0) {
            valuesLine += "; " + plural(unrecorded_, "read delivers", "reads deliver") +
                          " values the session does not hold";
        }
        out(valuesLine);
        if (anyValue_) {
            // The bounds start at opposite infinities, so low stays above high until a real number
            // has been seen. Readings that are all NaN then show "none" for both.
            const bool numbers = low_ <= high_;
            out("  readings: first " + amperes(first_) + ", min " +
                (numbers ? amperes(low_) : "none") + ", max " +
                (numbers ? amperes(high_) : "none") + ", last " + amperes(last_));
        }
        callouts("gaps", gaps_, gapCount_);
        callouts("short reads", shorts_, shortCount_);
    }

    // Writes the total and then the callouts kept, so a count of 5 with 3 listed ends in "and 2
    // more".
    void callouts(const char *what, const std::vector<std::string> &listed, std::size_t count)
    {
        std::string text = std::string("  ") + what + ": ";
        if (count == 0) {
            out(text + "none");
            return;
        }
        text += std::to_string(count);
        for (std::size_t i = 0; i < listed.size(); ++i) {
            text += (i == 0 ? ": " : "; ") + listed[i];
        }
        if (count > listed.size()) {
            text += "; and " + std::to_string(count - listed.size()) + " more";
        }
        out(text);
    }

    void notifications()
    {
        if (notified_ == 0) {
            out("Notifications: none");
            return;
        }
        std::string text = "Notifications: " + std::to_string(notified_) + " (" +
                           std::to_string(online_) + " online, " + std::to_string(offline_) +
                           " offline";
        // With 10 notifications, 6 online and 3 offline, one other is left.
        if (notified_ > online_ + offline_) {
            text += ", " + std::to_string(notified_ - online_ - offline_) + " other";
        }
        text += ")";
        if (!notifyingThreads_.empty()) {
            text += ", from " + plural(notifyingThreads_.size(), "driver thread", "driver threads");
        }
        out(text);
    }

    void header(const Facts &facts)
    {
        out("Session " + printable(facts.path));
        if (facts.header == nullptr) {
            out("Header: none (a session cut by hand: no program, platform, driver or time)");
        } else {
            const halvo_sim::SessionHeader &h = *facts.header;
            std::string program = "  program: " + printable(h.program);
            for (const std::string &arg : h.args) {
                // Each argument is quoted on its own, so one that contains spaces can be told from
                // two.
                program += " " + quotedText(arg);
            }
            out("Header:");
            out(program);
            out("  platform: " + printable(h.platform.system) + " " +
                printable(h.platform.version) + " " + printable(h.platform.machine));
            out("  driver: " + printable(h.driver.path) + ", " + std::to_string(h.driver.size) +
                " bytes, SHA-256 " + printable(h.driver.sha256));
            out("  recorded: " + printable(h.startedUtc) + ", by " + printable(h.recorder));
        }
        std::string ended = "  ended: ";
        // A recorded end is preferred, then a session cut short, and only what is left is called
        // cut by hand.
        if (facts.end != nullptr) {
            ended += endText(*facts.end);
            if (facts.end->atUs) {
                ended += ", at " + seconds(*facts.end->atUs, kMicro) + " s";
            }
        } else if (facts.cut) {
            ended +=
                "not recorded: the session stops short, at its last whole entry (halvo-record "
                "or the machine stopped)";
        } else {
            ended += "not recorded (a session cut by hand)";
        }
        out(ended);
        // The outer pointer must be set for every session, as it is followed without a check. The
        // optional it leads to says whether there is a reason to show.
        if (*facts.writtenShort) {
            out("  written short: the recording stopped writing entries: " +
                printable(**facts.writtenShort));
        }
    }

    bool all_;
    std::size_t events_ = 0;
    // Empty before the first entry and between close() and the next emplace().
    std::optional<Line> line_;
    std::vector<Written> written_;
    // The failures' lines, and for each thread the one whose text its next
    // call may ask for.
    std::vector<std::string> failures_;
    // Maps a thread to an index in failures_, so that vector must only grow while entries are
    // pending.
    std::map<int32_t, std::size_t> unanswered_;
    // The reads, as they come on the clock.
    std::size_t total_ = 0;
    // Together with the failed reads and those that gave none, these make up total_.
    std::size_t delivering_ = 0;
    std::size_t failed_ = 0;
    std::size_t unrecorded_ = 0;
    Micros from_ = 0;
    Micros to_ = 0;
    std::vector<std::string> gaps_;
    // Counts every gap, also those past the few kept in gaps_.
    std::size_t gapCount_ = 0;
    std::vector<std::string> shorts_;
    std::size_t shortCount_ = 0;
    std::size_t quiet_ = 0;  // a run of reads that delivered none
    Micros quietFrom_ = 0;
    Micros quietTo_ = 0;
    std::set<std::string> rates_;
    // Their values, in the order the reads were made.
    std::size_t delivered_ = 0;
    std::size_t nan_ = 0;
    bool anyValue_ = false;
    double first_ = 0;
    double last_ = 0;
    // Any number is below this, so the first one seen replaces it, and high_ works the same way
    // from the other side.
    double low_ = std::numeric_limits<double>::infinity();
    double high_ = -std::numeric_limits<double>::infinity();
    // Notifications and Ctrl+C.
    std::size_t notified_ = 0;
    std::size_t online_ = 0;
    std::size_t offline_ = 0;
    std::set<int32_t> notifyingThreads_;
    std::size_t interrupts_ = 0;
    std::map<std::size_t, std::string> firstInterrupts_;  // the first few in the file
};

}  // namespace

// Asks only for summed values, since read() works from each read's summary and never looks at
// single readings.
std::string show(const std::string &path, bool all)
{
    Shown shown(all);
    firstPass(path, shown, Values::Summed);
    // The page is a member and not a local variable, so without the explicit move it would be
    // copied.
    return std::move(shown.page);
}

// Drives the same visitor over a session already in memory, so the page is built by the same steps
// as for a path.
std::string show(const Session &session, bool all)
{
    Shown shown(all);
    passOver(session, shown);
    return std::move(shown.page);
}

}  // namespace halvo_session
