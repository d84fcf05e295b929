// halvo-session cut: a piece of a session that still replays.  Every call
// but the reads is kept (the set-up before the window, the stop and the
// clear after it), with the reads that started in the window and its
// notifications; the
// time before and after the window that only dropped entries filled is
// taken out of the piece's clock, so that its replay comes to the window
// at once.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "calls.hpp"
#include "commands.hpp"
#include "format.hpp"
#include "session_file.hpp"
#include "session_writer.hpp"

namespace halvo_session {

namespace {

using halvo_record::Entry;

void encodeCall(Entry &e, const SessionCall &call, Micros at)
{
    e.key("call");
    e.text(halvo_sim::nameOf(call.function));
    e.key("args");
    e.raw("[");
    for (std::size_t i = 0; i < call.args.size(); ++i) {
        const halvo_sim::SessionArg &arg = call.args[i];
        if (i > 0) {
            e.separator();
        }
        switch (arg.kind) {
        case halvo_sim::Kind::kText:
        case halvo_sim::Kind::kAddress: e.text(arg.text ? arg.text->c_str() : nullptr); break;
        case halvo_sim::Kind::kInteger:
        case halvo_sim::Kind::kUnsigned: e.integer(arg.integer); break;
        case halvo_sim::Kind::kNumber: e.number(arg.number); break;
        }
    }
    e.raw("]");
    const bool read = call.function == Function::HalvoGetTaskData;
    if (halvo_sim::callOf(call.function).result == halvo_sim::Result::kText) {
        e.key("result");
        e.text(call.result ? call.result->c_str() : nullptr);
    } else {
        e.key("status");
        e.integer(call.status);
    }
    if (read && call.status > 0 && !call.values.empty()) {
        e.values(call.values.data(), call.values.size());
    }
    if (read) {
        e.key("tookMs");
        e.integer(call.tookUs / 1000);
    }
    e.key("atMs");
    e.integer(at / 1000);
}

void encodeNotification(Entry &e, const ScriptedNotification &n, Micros sinceRegistration)
{
    e.key("at");
    switch (n.when) {
    case ScriptedNotification::When::Registration: e.raw("\"registration\""); break;
    case ScriptedNotification::When::Unload: e.raw("\"unload\""); break;
    case ScriptedNotification::When::Timed:
        e.integer(sinceRegistration / 1000);
        e.key("thread");
        e.integer(n.thread);
        break;
    }
    if (!n.device) {
        e.key("device");
        e.raw("null");
    } else if (isUtf8(*n.device)) {
        e.key("device");
        e.text(n.device->c_str());
    } else {
        e.key("deviceHex");
        e.bytesHex(n.device->c_str());
    }
    e.key("event");
    e.integer(n.event);
    if (n.repeat > 1) {
        e.key("repeat");
        e.integer(n.repeat);
    }
}

bool kept(const Event &e, Micros from, Micros to, const std::vector<Event> &events, std::size_t i,
          const std::vector<bool> &keep)
{
    if (e.kind == Event::Kind::Notification) {
        return e.notification->when != ScriptedNotification::When::Timed ||
               (e.at >= from && e.at <= to);
    }
    const SessionCall &call = *e.call;
    if (call.function == Function::HalvoGetTaskData) {
        return Session::startOf(call) >= from && Session::startOf(call) <= to;
    }
    if (call.function == Function::HalvoGetLastErrorInfo) {
        // With the call whose failure it tells.
        for (std::size_t j = i; j-- > 0;) {
            if (events[j].kind == Event::Kind::Call) {
                return keep[j];
            }
        }
    }
    return true;
}

}  // namespace

void cut(const Session &session, double fromSeconds, double toSeconds, std::FILE *out)
{
    const auto micros = [](double s) {
        return s >= 9.2e12 ? std::numeric_limits<Micros>::max() / 2
                           : static_cast<Micros>(std::llround(s * 1e6));
    };
    const Micros from = micros(fromSeconds);
    const Micros to = micros(toSeconds);
    const auto &events = session.events();
    std::vector<bool> keep(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        keep[i] = kept(events[i], from, to, events, i, keep);
    }
    // The piece's clock: the session's, less the time between the last
    // entry kept before the window and the window's start, and between its
    // end and the first entry kept after it.  The window stretches to hold
    // the reads it takes whole.
    Micros windowStart = from;
    Micros windowEnd = std::max(from, to);
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event &e = events[i];
        if (keep[i] && e.kind == Event::Kind::Call &&
            e.call->function == Function::HalvoGetTaskData) {
            windowStart = std::min(windowStart, e.at);
            windowEnd = std::max(windowEnd, e.at + Session::durationOf(*e.call));
        }
    }
    Micros before = 0;
    std::optional<Micros> after;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event &e = events[i];
        if (!keep[i]) {
            continue;
        }
        if (e.at < windowStart) {
            before = std::max(before, e.at);
        } else if (e.at > windowEnd && (!after || e.at < *after)) {
            after = e.at;
        }
    }
    const auto pieceAt = [&](Micros t) {
        if (t < windowStart) {
            return t;
        }
        Micros shifted = t - (windowStart - before);
        if (after && t > windowEnd) {
            shifted -= *after - windowEnd;
        }
        return shifted;
    };
    const Micros registered = session.registeredAt().value_or(0);

    std::string text = halvo_record::session_file::kStart;
    std::size_t written = 0;
    Micros last = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (!keep[i]) {
            continue;
        }
        const Event &e = events[i];
        text += written++ == 0 ? "\n  " : ",\n  ";
        text += '{';
        Entry entry(text);
        if (e.kind == Event::Kind::Call) {
            // Calls stay in the order they were made.
            last = std::max(last, pieceAt(e.at));
            encodeCall(entry, *e.call, last);
        } else {
            encodeNotification(entry, *e.notification,
                               std::max<Micros>(0, pieceAt(e.at) - pieceAt(registered)));
        }
        text += '}';
        if (text.size() > (1u << 20)) {
            std::fwrite(text.data(), 1, text.size(), out);
            text.clear();
        }
    }
    text += halvo_record::session_file::kEnd;
    std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace halvo_session
