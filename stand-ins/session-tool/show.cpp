// halvo-session show: what a person reads first, on one screen.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "calls.hpp"
#include "commands.hpp"
#include "format.hpp"
#include "output.hpp"

namespace halvo_session {

namespace {

// Callouts of one kind past this many are counted, not listed.
constexpr std::size_t kListed = 3;

struct Writer {
    std::FILE *out;
    void line(const std::string &text) const
    {
        put(out, text);
        put(out, "\n");
    }
};

std::string plural(std::size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string eventName(int32_t event)
{
    switch (event) {
    case 0: return "online";
    case 1: return "offline";
    default: return "event " + std::to_string(event);
    }
}

std::string deviceName(const ScriptedNotification &n)
{
    return n.device ? quotedText(n.device) : "a null device name";
}

std::string whenDelivered(const ScriptedNotification &n)
{
    switch (n.when) {
    case ScriptedNotification::When::Registration: return " during the registration";
    case ScriptedNotification::When::Unload: return " after main returned";
    case ScriptedNotification::When::Timed: break;
    }
    return "";
}

// A line of the entries, and whether the next event may join it.
struct Line {
    Micros at = 0;
    Micros lastAt = 0;
    std::size_t times = 0;
    const Event *first = nullptr;
    int32_t lowStatus = 0;
    int32_t highStatus = 0;
    std::set<int32_t> threads;
};

bool joins(const Line &line, const Event &e)
{
    const Event &f = *line.first;
    if (f.kind != e.kind || e.kind == Event::Kind::Interrupt || e.kind == Event::Kind::End) {
        return false;
    }
    if (e.kind == Event::Kind::Notification) {
        const ScriptedNotification &a = *f.notification;
        const ScriptedNotification &b = *e.notification;
        return a.device == b.device && a.event == b.event && a.when == b.when;
    }
    const SessionCall &a = *f.call;
    const SessionCall &b = *e.call;
    if (a.function != b.function || a.thread != b.thread || callText(a) != callText(b) ||
        a.result != b.result) {
        return false;
    }
    // Reads that delivered values go together, whatever their counts; a
    // failure stands alone, as does each call that is not a read.
    if (a.function == Function::HalvoGetTaskData) {
        return (a.status > 0 && b.status > 0) || (a.status == 0 && b.status == 0);
    }
    return a.status == b.status && a.status >= 0;
}

std::string statusText(const SessionCall &call)
{
    if (call.result || halvo_sim::callOf(call.function).result == halvo_sim::Result::kText) {
        return quotedText(call.result);
    }
    return std::to_string(call.status) + (call.status < 0 ? ", failed" : "");
}

void writeLine(const Writer &w, const Session &session, const Line &l, bool micro)
{
    const Event &e = *l.first;
    std::string text = "  " + seconds(l.at, micro) + "  ";
    std::size_t count = l.times;
    if (e.kind == Event::Kind::Interrupt) {
        text += interruptText(session, *e.interrupt);
    } else if (e.kind == Event::Kind::End) {
        text += "end: " + endText(*session.scenario().end);
    } else if (e.kind == Event::Kind::Call) {
        if (session.threaded()) {
            text += "[thread " + std::to_string(e.call->thread) + "] ";
        }
        text += callText(*e.call) + ": ";
        text += l.lowStatus == l.highStatus
                    ? statusText(*e.call)
                    : std::to_string(l.lowStatus) + " to " + std::to_string(l.highStatus);
    } else {
        const ScriptedNotification &n = *e.notification;
        text += deviceName(n) + " " + eventName(n.event) + whenDelivered(n);
        if (!l.threads.empty()) {
            const int32_t low = *l.threads.begin();
            const int32_t high = *l.threads.rbegin();
            text +=
                l.threads.size() == 1 ? ", on driver thread " + std::to_string(low)
                : static_cast<int32_t>(l.threads.size()) == high - low + 1
                    ? ", on driver threads " + std::to_string(low) + " to " + std::to_string(high)
                    : ", on " + std::to_string(l.threads.size()) + " driver threads";
        }
    }
    if (count > 1) {
        text += ", " + std::to_string(count) + " times";
        if (l.lastAt != l.at) {
            text += ", the last at " + seconds(l.lastAt, micro);
        }
    }
    w.line(text);
}

void entries(const Writer &w, const Session &session, bool all, bool micro)
{
    w.line("Entries (seconds from the recording's start):");
    if (session.events().empty()) {
        w.line("  none");
        return;
    }
    Line line;
    auto add = [&line](const Event &e) {
        line.lastAt = e.at;
        if (e.kind == Event::Kind::Notification) {
            line.times += static_cast<std::size_t>(e.notification->repeat);
            if (e.notification->thread > 0) {
                line.threads.insert(e.notification->thread);
            }
        } else if (e.kind == Event::Kind::Call) {
            ++line.times;
            line.lowStatus = std::min(line.lowStatus, e.call->status);
            line.highStatus = std::max(line.highStatus, e.call->status);
        } else {
            ++line.times;
        }
    };
    for (const Event &e : session.events()) {
        if (line.first != nullptr && !all && joins(line, e)) {
            add(e);
            continue;
        }
        if (line.first != nullptr) {
            writeLine(w, session, line, micro);
        }
        line = Line{};
        line.first = &e;
        line.at = e.at;
        if (e.kind == Event::Kind::Call) {
            line.lowStatus = line.highStatus = e.call->status;
        }
        add(e);
    }
    writeLine(w, session, line, micro);
}

// As a person reads a reading: six digits (values has every one).
std::string amperes(double value)
{
    if (!std::isfinite(value)) {
        return exactNumber(value) + " A";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.6g A", value);
    return text;
}

void reads(const Writer &w, const Session &session, bool micro)
{
    std::size_t total = 0;
    std::size_t delivering = 0;
    std::size_t none = 0;
    std::size_t failed = 0;
    std::size_t unrecorded = 0;
    Micros from = 0;
    Micros to = 0;
    std::vector<std::string> gaps;
    std::size_t gapCount = 0;
    std::vector<std::string> shorts;
    std::size_t shortCount = 0;
    // A run of reads that delivered none.
    std::size_t quiet = 0;
    Micros quietFrom = 0;
    Micros quietTo = 0;
    auto endQuiet = [&] {
        if (quiet > 0) {
            ++gapCount;
            if (gaps.size() < kListed) {
                gaps.push_back("from " + seconds(quietFrom, micro) + " to " +
                               seconds(quietTo, micro) + " s, " + plural(quiet, "read", "reads") +
                               " delivered none");
            }
        }
        quiet = 0;
    };
    std::set<std::string> rates;
    for (const Event &e : session.events()) {
        if (e.kind != Event::Kind::Call) {
            continue;
        }
        const SessionCall &call = *e.call;
        if (const auto rate = Session::rateSetBy(call)) {
            rates.insert(exactNumber(*rate));
        }
        if (call.function != Function::HalvoGetTaskData) {
            continue;
        }
        const Micros end = Session::startOf(call) + Session::durationOf(call);
        if (total == 0) {
            from = Session::startOf(call);
        }
        to = std::max(to, end);
        ++total;
        if (call.status < 0) {
            ++failed;
            endQuiet();
            continue;
        }
        if (call.status == 0) {
            if (quiet++ == 0) {
                quietFrom = Session::startOf(call);
            }
            quietTo = end;
            continue;
        }
        endQuiet();
        ++delivering;
        if (session.summaryOf(call).recorded == 0) {
            ++unrecorded;
        }
        const int64_t buffer = call.args.size() > 2 ? call.args[2].integer : 0;
        if (call.status < buffer) {
            ++shortCount;
            if (shorts.size() < kListed) {
                shorts.push_back("at " + seconds(Session::startOf(call), micro) + " s, " +
                                 std::to_string(call.status) + " of " + std::to_string(buffer) +
                                 " values");
            }
        }
    }
    endQuiet();
    if (total == 0) {
        w.line("Reads: none");
        return;
    }
    std::string counts =
        plural(total, "read", "reads") + " (" + std::to_string(delivering) + " delivered values";
    if (none = total - delivering - failed; none > 0) {
        counts += ", " + std::to_string(none) + " none";
    }
    if (failed > 0) {
        counts += ", " + std::to_string(failed) + " failed";
    }
    w.line("Reads: " + counts + "), from " + seconds(from, micro) + " to " + seconds(to, micro) +
           " s");

    std::size_t delivered = 0;
    std::size_t nan = 0;
    bool any = false;
    double first = 0;
    double last = 0;
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    session.forEachRead([&](const ReadSamples &r) {
        const ValueSummary &v = r.summary;
        delivered += r.count;
        if (!any) {
            first = v.first;
            any = true;
        }
        last = v.last;
        // The recorded values, then the last one's repeats, which change nothing.
        nan += v.nan;
        low = std::min(low, v.low);
        high = std::max(high, v.high);
        if (r.count > v.recorded && std::isnan(v.last)) {
            nan += r.count - v.recorded;
        }
    });
    std::string rateText = "no rate set";
    if (rates.size() == 1) {
        rateText = "at " + *rates.begin() + " per second";
    } else if (!rates.empty()) {
        rateText = "at rates of";
        for (const std::string &r : rates) {
            rateText += " " + r;
        }
        rateText += " per second";
    }
    std::string valuesLine = "  values: " + std::to_string(delivered) + ", " + rateText;
    if (nan > 0) {
        valuesLine += "; " + std::to_string(nan) + " of them NaN";
    }
    if (unrecorded > 0) {
        valuesLine += "; " + plural(unrecorded, "read delivers", "reads deliver") +
                      " values the session does not hold";
    }
    w.line(valuesLine);
    if (any) {
        const bool numbers = low <= high;
        w.line("  readings: first " + amperes(first) + ", min " +
               (numbers ? amperes(low) : "none") + ", max " + (numbers ? amperes(high) : "none") +
               ", last " + amperes(last));
    }
    auto callouts = [&w](const char *what, const std::vector<std::string> &listed,
                         std::size_t count) {
        std::string text = std::string("  ") + what + ": ";
        if (count == 0) {
            w.line(text + "none");
            return;
        }
        text += std::to_string(count);
        for (std::size_t i = 0; i < listed.size(); ++i) {
            text += (i == 0 ? ": " : "; ") + listed[i];
        }
        if (count > listed.size()) {
            text += "; and " + std::to_string(count - listed.size()) + " more";
        }
        w.line(text);
    };
    callouts("gaps", gaps, gapCount);
    callouts("short reads", shorts, shortCount);
}

void failures(const Writer &w, const Session &session, bool micro)
{
    std::vector<std::string> lines;
    const auto &events = session.events();
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event &e = events[i];
        if (e.kind != Event::Kind::Call || e.call->result || e.call->status >= 0 ||
            halvo_sim::callOf(e.call->function).result == halvo_sim::Result::kText) {
            continue;
        }
        std::string text = "  " + seconds(e.at, micro) + "  " +
                           halvo_sim::nameOf(e.call->function) + ": " +
                           std::to_string(e.call->status) + ", ";
        // The text is the next HalvoGetLastErrorInfo's, if the program asked
        // before its next call.
        const Event *next = nullptr;
        for (std::size_t j = i + 1; j < events.size(); ++j) {
            if (events[j].kind == Event::Kind::Call && events[j].call->thread == e.call->thread) {
                next = &events[j];
                break;
            }
        }
        if (next != nullptr && next->call->function == Function::HalvoGetLastErrorInfo) {
            text += quotedText(next->call->result);
        } else {
            text += "its text not asked for";
        }
        lines.push_back(text);
    }
    w.line("Failures: " + (lines.empty() ? std::string("none") : std::to_string(lines.size())));
    for (const std::string &l : lines) {
        w.line(l);
    }
}

void notifications(const Writer &w, const Session &session)
{
    std::size_t count = 0;
    std::size_t online = 0;
    std::size_t offline = 0;
    std::set<int32_t> threads;
    for (const Event &e : session.events()) {
        if (e.kind != Event::Kind::Notification) {
            continue;
        }
        const auto n = static_cast<std::size_t>(e.notification->repeat);
        count += n;
        online += e.notification->event == 0 ? n : 0;
        offline += e.notification->event == 1 ? n : 0;
        if (e.notification->thread > 0) {
            threads.insert(e.notification->thread);
        }
    }
    if (count == 0) {
        w.line("Notifications: none");
        return;
    }
    std::string text = "Notifications: " + std::to_string(count) + " (" + std::to_string(online) +
                       " online, " + std::to_string(offline) + " offline";
    if (count > online + offline) {
        text += ", " + std::to_string(count - online - offline) + " other";
    }
    text += ")";
    if (!threads.empty()) {
        text += ", from " + plural(threads.size(), "driver thread", "driver threads");
    }
    w.line(text);
}

void header(const Writer &w, const Session &session, bool micro)
{
    const Scenario &s = session.scenario();
    if (!s.header) {
        w.line("Header: none (a session cut by hand: no program, platform, driver or time)");
    } else {
        const halvo_sim::SessionHeader &h = *s.header;
        std::string program = "  program: " + printable(h.program);
        for (const std::string &arg : h.args) {
            program += " " + quotedText(arg);
        }
        w.line("Header:");
        w.line(program);
        w.line("  platform: " + printable(h.platform.system) + " " + printable(h.platform.version) +
               " " + printable(h.platform.machine));
        w.line("  driver: " + printable(h.driver.path) + ", " + std::to_string(h.driver.size) +
               " bytes, SHA-256 " + printable(h.driver.sha256));
        w.line("  recorded: " + printable(h.startedUtc) + ", by " + printable(h.recorder));
    }
    std::string ended = "  ended: ";
    if (s.end) {
        ended += endText(*s.end);
        if (s.end->atUs) {
            ended += ", at " + seconds(*s.end->atUs, micro) + " s";
        }
    } else if (s.cut) {
        ended +=
            "not recorded: the session stops short, at its last whole entry (halvo-record "
            "or the machine stopped)";
    } else {
        ended += "not recorded (a session cut by hand)";
    }
    w.line(ended);
    if (s.writtenShort) {
        w.line("  written short: the recording stopped writing entries: " +
               printable(*s.writtenShort));
    }
}

}  // namespace

void show(const Session &session, bool all, std::FILE *out)
{
    const Writer w{out};
    const bool micro = false;
    w.line("Session " + printable(session.path()));
    header(w, session, micro);
    w.line("");
    entries(w, session, all, micro);
    w.line("");
    reads(w, session, micro);
    failures(w, session, micro);
    notifications(w, session);
    const auto &interrupts = session.scenario().interrupts;
    std::string ctrlC =
        "Ctrl+C: " + (interrupts.empty() ? std::string("none") : std::to_string(interrupts.size()));
    for (std::size_t i = 0; i < interrupts.size() && i < kListed; ++i) {
        ctrlC += (i == 0 ? ": " : "; ") + std::string("at ") + seconds(interrupts[i].atUs, micro) +
                 " s, " + interruptText(session, interrupts[i]);
    }
    if (interrupts.size() > kListed) {
        ctrlC += "; and " + std::to_string(interrupts.size() - kListed) + " more";
    }
    w.line(ctrlC);
    const Scenario &s = session.scenario();
    w.line("End: " + (s.end ? endText(*s.end) : std::string("not recorded")) + "; the last " +
           (s.end ? "moment" : "entry") + " at " + seconds(session.endAt(), micro) + " s");
}

}  // namespace halvo_session
