// halvo-session cut: a piece of a session that still replays.  Every call
// but the reads is kept (the set-up before the window, the stop and the
// clear after it), with the reads that started in the window and its
// notifications; the
// time before and after the window that only dropped entries filled is
// taken out of the piece's clock, so that its replay comes to the window
// at once.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "calls.hpp"
#include "commands.hpp"
#include "format.hpp"
#include "session_pass.hpp"
#include "session_file.hpp"
#include "session_writer.hpp"

namespace halvo_session {

namespace {

using halvo_record::Entry;

void encodeCall(Entry &e, const SessionCall &call, uint64_t seq, Micros at)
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
        e.key("tookUs");
        e.integer(call.tookUs);
    }
    e.key("thread");
    e.integer(call.thread);
    e.key("seq");
    e.integer(static_cast<int64_t>(seq));
    if (call.atUs) {
        e.key("atUs");
        e.integer(at);
    }
}

void encodeNotification(Entry &e, const ScriptedNotification &n, Micros sinceRegistration)
{
    switch (n.when) {
    case ScriptedNotification::When::Registration:
        e.key("at");
        e.raw("\"registration\"");
        break;
    case ScriptedNotification::When::Unload:
        e.key("at");
        e.raw("\"unload\"");
        break;
    case ScriptedNotification::When::Timed:
        e.key("atUs");
        e.integer(sinceRegistration);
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
}

void encodeEnd(Entry &e, const SessionEnd &end, Micros at)
{
    e.key("end");
    switch (end.how) {
    case SessionEnd::How::Exit:
        e.text("exit");
        e.key("status");
        e.integer(end.status);
        break;
    case SessionEnd::How::Signal:
        e.text("signal");
        e.key("signal");
        e.text(end.signal.c_str());
        e.key("number");
        e.integer(end.number);
        break;
    case SessionEnd::How::Exception: {
        e.text("exception");
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(end.code));
        e.key("code");
        e.text(code);
        break;
    }
    case SessionEnd::How::Terminated:
        e.text("terminated");
        e.key("status");
        e.integer(end.status);
        break;
    case SessionEnd::How::Unknown: e.text("unknown"); break;
    }
    if (end.atUs) {
        e.key("atUs");
        e.integer(at);
    }
}

std::string headerText(const halvo_sim::SessionHeader &h)
{
    std::string text = "{\"header\": {";
    Entry e(text);
    e.key("format");
    e.integer(h.format);
    e.key("program");
    e.text(h.program.c_str());
    e.key("args");
    e.raw("[");
    for (std::size_t i = 0; i < h.args.size(); ++i) {
        if (i > 0) {
            e.separator();
        }
        e.text(h.args[i].c_str());
    }
    e.raw("]");
    e.key("platform");
    e.raw("{\"system\": ");
    e.text(h.platform.system.c_str());
    e.raw(", \"version\": ");
    e.text(h.platform.version.c_str());
    e.raw(", \"machine\": ");
    e.text(h.platform.machine.c_str());
    e.raw("}");
    e.key("driver");
    e.raw("{\"path\": ");
    e.text(h.driver.path.c_str());
    e.raw(", \"size\": ");
    e.integer(static_cast<int64_t>(h.driver.size));
    e.raw(", \"sha256\": ");
    e.text(h.driver.sha256.c_str());
    e.raw("}");
    e.key("recorder");
    e.text(h.recorder.c_str());
    e.key("startedUtc");
    e.text(h.startedUtc.c_str());
    return text + "},\n";
}

// An entry the piece keeps, as the pass showed it.
struct Kept {
    Event::Kind kind = Event::Kind::Call;
    std::size_t entry = 0;
    Micros at = 0;
    std::optional<SessionCall> call;
    std::optional<ScriptedNotification> notification;
    std::optional<SessionInterrupt> interrupt;
};

// What the piece keeps of a pass: every entry but the reads and timed
// notifications outside the window.  It holds what it writes.
class Piece : public Visitor {
public:
    Piece(Micros from, Micros to) : from(from), to(to) {}

    Micros from;
    Micros to;
    std::vector<Kept> kept;  // on the session's clock
    std::optional<halvo_sim::SessionHeader> header;
    std::optional<SessionEnd> end;
    std::optional<std::string> writtenShort;
    Micros endAt = 0;
    Micros registered = 0;

    void restart() override { *this = Piece(from, to); }

    void event(const Event &e) override
    {
        const bool keep = keeps(e);
        if (e.kind == Event::Kind::Call) {
            lastCallKept_[e.call->thread] = keep;
        }
        if (!keep) {
            return;
        }
        Kept k;
        k.kind = e.kind;
        k.entry = e.entry;
        k.at = e.at;
        if (e.call != nullptr) {
            k.call = *e.call;
        }
        if (e.notification != nullptr) {
            k.notification = *e.notification;
        }
        if (e.interrupt != nullptr) {
            k.interrupt = *e.interrupt;
        }
        kept.push_back(std::move(k));
    }

    void finish(const Facts &facts) override
    {
        if (facts.header != nullptr) {
            header = *facts.header;
        }
        if (facts.end != nullptr) {
            end = *facts.end;
        }
        writtenShort = *facts.writtenShort;
        endAt = facts.endAt;
        registered = facts.registeredAt.value_or(0);
    }

private:
    bool keeps(const Event &e) const
    {
        if (e.kind == Event::Kind::Notification) {
            return e.notification->when != ScriptedNotification::When::Timed ||
                   (e.at >= from && e.at <= to);
        }
        if (e.kind != Event::Kind::Call) {
            // A Ctrl+C and the end are how the piece's run ends, as the whole one did.
            return true;
        }
        const SessionCall &call = *e.call;
        if (call.function == Function::HalvoGetTaskData) {
            return Session::startOf(call) >= from && Session::startOf(call) <= to;
        }
        if (call.function == Function::HalvoGetLastErrorInfo) {
            // With the call whose failure it tells: its thread's call before it.
            const auto before = lastCallKept_.find(call.thread);
            if (before != lastCallKept_.end()) {
                return before->second;
            }
        }
        return true;
    }

    std::map<int32_t, bool> lastCallKept_;
};

}  // namespace

std::string cut(const std::string &path, double fromSeconds, double toSeconds)
{
    const auto micros = [](double s) {
        return s >= 9.2e12 ? std::numeric_limits<Micros>::max() / 2
                           : static_cast<Micros>(std::llround(s * 1e6));
    };
    Piece piece(micros(fromSeconds), micros(toSeconds));
    firstPass(path, piece, Values::Kept);
    const Micros from = piece.from;
    const Micros to = piece.to;
    const std::vector<Kept> &kept = piece.kept;
    // The piece's clock: the session's, less the time between the last
    // entry kept before the window and the window's start, and between its
    // end and the first entry kept after it.  The window stretches to hold
    // the reads it takes whole.
    Micros windowStart = from;
    Micros windowEnd = std::max(from, to);
    for (const Kept &e : kept) {
        if (e.kind == Event::Kind::Call && e.call->function == Function::HalvoGetTaskData) {
            windowStart = std::min(windowStart, e.at);
            windowEnd = std::max(windowEnd, e.at + Session::durationOf(*e.call));
        }
    }
    Micros before = 0;
    std::optional<Micros> after;
    for (const Kept &e : kept) {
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
    const Micros registered = piece.registered;

    // The kept calls numbered again in the order they were entered, and
    // each Ctrl+C placed among them.
    std::map<uint64_t, uint64_t> seqs;
    for (const Kept &e : kept) {
        if (e.kind == Event::Kind::Call) {
            seqs.emplace(e.call->seq, 0);
        }
    }
    uint64_t next = 0;
    for (auto &[old, renumbered] : seqs) {
        renumbered = next++;
    }
    // The kept call at or before `seq`, if any.
    const auto atOrBefore = [&seqs](uint64_t seq) -> std::optional<uint64_t> {
        auto found = seqs.upper_bound(seq);
        if (found == seqs.begin()) {
            return std::nullopt;
        }
        return std::prev(found)->second;
    };

    std::string text = piece.header ? headerText(*piece.header) : "{";
    text += halvo_record::session_file::kEntriesStart;
    std::size_t written = 0;
    const auto entry = [&](const auto &encode) {
        text += written++ == 0 ? "  {" : ",\n  {";
        Entry e(text);
        encode(e);
        text += '}';
    };
    // In the file's own order, which the replay reads notifications in.
    std::vector<const Kept *> order;
    for (const Kept &e : kept) {
        if (e.kind != Event::Kind::End) {
            order.push_back(&e);
        }
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const Kept *a, const Kept *b) { return a->entry < b->entry; });
    for (const Kept *k : order) {
        const Kept &ev = *k;
        switch (ev.kind) {
        case Event::Kind::Call:
            entry(
                [&](Entry &e) { encodeCall(e, *ev.call, seqs.at(ev.call->seq), pieceAt(ev.at)); });
            break;
        case Event::Kind::Notification:
            entry([&](Entry &e) {
                encodeNotification(e, *ev.notification,
                                   std::max<Micros>(0, pieceAt(ev.at) - pieceAt(registered)));
            });
            break;
        case Event::Kind::Interrupt:
            entry([&](Entry &e) {
                const SessionInterrupt &in = *ev.interrupt;
                e.key("interrupt");
                e.text(in.kind == SessionInterrupt::Kind::CtrlBreak ? "CTRL_BREAK"
                       : in.kind == SessionInterrupt::Kind::CtrlC   ? "CTRL_C"
                                                                    : "SIGINT");
                e.key("atUs");
                e.integer(pieceAt(ev.at));
                // A read it came during that the piece lacks: after the call
                // before it.
                if (in.during && seqs.count(*in.during) != 0) {
                    e.key("during");
                    e.integer(static_cast<int64_t>(seqs.at(*in.during)));
                } else if (const auto before =
                               in.during
                                   ? (*in.during > 0 ? atOrBefore(*in.during - 1) : std::nullopt)
                               : in.after ? atOrBefore(*in.after)
                                          : std::nullopt) {
                    e.key("after");
                    e.integer(static_cast<int64_t>(*before));
                }
            });
            break;
        case Event::Kind::End: break;
        }
    }
    if (piece.writtenShort) {
        entry([&](Entry &e) {
            e.key("short");
            e.text(piece.writtenShort->c_str());
        });
    }
    if (piece.end) {
        entry([&](Entry &e) {
            encodeEnd(e, *piece.end, pieceAt(piece.end->atUs.value_or(piece.endAt)));
        });
    }
    // As the recording closes its entries: the last one's line ends there.
    text += halvo_record::session_file::kEnd;
    return text;
}

}  // namespace halvo_session
