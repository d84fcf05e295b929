/*
 * Turns a session's entries, taken one at a time as the stream parses them, into two ordered
 * series of visitor calls: calls and reads by seq, and events by time. A call goes into a heap for
 * each order, other entries into the clock's alone or into a list until their moment is known; a
 * heap gives up its least once it outgrows kWindow, and finish() drains the rest. What cannot be
 * ordered throws Unordered. On that, firstPass restarts the visitor and replays a Session loaded
 * whole, while againPass, which must match the first pass's fingerprint, fails.
 */
#include "session_pass.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "format.hpp"
#include "session_stream.hpp"

namespace halvo_session {

namespace {

using halvo_sim::SessionEntries;

// How far the file's entries may stand from their order (calls are written
// as they return, so a long read comes after the calls made meanwhile)
// before the session is read whole instead.
constexpr std::size_t kWindow = 1024;

// The stream cannot put the session in order within the window, or cannot
// vouch for it: the loader reads it whole.
struct Unordered {};

using CallPtr = std::shared_ptr<SessionCall>;

// The seqs of the calls so far, as runs: a recording's come nearly in
// order, so there are few.
class Seqs {
public:
    bool has(uint64_t seq) const
    {
        // The run before the first one starting past seq is the one that could hold it. With a run
        // 3 to 6 (6 excluded), 5 is found and 6 is not.
        const auto after = runs_.upper_bound(seq);
        return after != runs_.begin() && std::prev(after)->second > seq;
    }
    // False where it was there.
    bool insert(uint64_t seq)
    {
        // A run's end is stored as one past its last seq, which would wrap to 0 here.
        if (seq == UINT64_MAX) {
            throw Unordered{};
        }
        auto after = runs_.upper_bound(seq);
        // Touching runs are merged at once, so the map grows with the gaps and not with the calls.
        // With runs 1 to 3 and 4 to 6 (ends excluded), inserting 3 closes the gap and leaves the
        // single run 1 to 6.
        const bool joinsNext = after != runs_.end() && after->first == seq + 1;
        if (after != runs_.begin()) {
            const auto before = std::prev(after);
            if (before->second > seq) {
                return false;
            }
            if (before->second == seq) {
                // The next run's end has to be read before the erase, which invalidates `after`.
                before->second = joinsNext ? after->second : seq + 1;
                if (joinsNext) {
                    runs_.erase(after);
                }
                return true;
            }
        }
        const uint64_t end = joinsNext ? after->second : seq + 1;
        // A run that now starts one seq earlier needs a new key, and a map's keys cannot be
        // changed in place.
        if (joinsNext) {
            runs_.erase(after);
        }
        runs_.emplace(seq, end);
        return true;
    }

private:
    std::map<uint64_t, uint64_t> runs_;  // first seq, past the last
};

// The header, end and writtenShort are pointers into `s`. On firstPass's streamed path that
// scenario is gone once the pass returns, so a visitor copies what it needs later.
Facts factsOf(const Scenario &s, Micros endAt, bool threaded, std::optional<Micros> registeredAt)
{
    Facts facts;
    facts.path = s.path;
    facts.header = s.header ? &*s.header : nullptr;
    facts.end = s.end ? &*s.end : nullptr;
    facts.cut = s.cut;
    facts.writtenShort = &s.writtenShort;
    facts.endAt = endAt;
    facts.threaded = threaded;
    facts.registeredAt = registeredAt;
    return facts;
}

// An interrupt's call, found as the calls come.
struct Reference {
    // Shared between the interrupt waiting on the clock and wanted_, so that a call arriving after
    // its interrupt fills in both at once.
    uint64_t seq = 0;
    bool found = false;
    std::optional<Function> function;
};

// An entry's place on the session's clock, as Session::events has them.
using Key = std::tuple<Micros, int, uint64_t>;

// The kind tells which of the pointers is set; an End sets none of them. A call is shared with the
// heap of calls waiting to be entered, so either heap may let go of it first.
struct OnTheClock {
    OnTheClock(Key at, Event::Kind of, std::size_t in, CallPtr made = nullptr)
        : key(at), kind(of), entry(in), call(std::move(made))
    {
    }
    // Compared by time, then by rank at the same moment (0 call, 1 interrupt, 2 notification, 3
    // end), then by seq for a call and by entry or given order for the others.
    Key key;
    Event::Kind kind;
    std::size_t entry;
    CallPtr call;
    std::shared_ptr<ScriptedNotification> notification;
    std::shared_ptr<SessionInterrupt> interrupt;
    std::shared_ptr<Reference> reference;
};

struct Entered {
    CallPtr call;
    ValueSummary summary;
};

// A min-heap, whose least is moved out.
template <typename T, typename Less>
class Heap {
public:
    explicit Heap(Less less) : less_(less) {}
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const T &least() const { return items_.front(); }
    void push(T item)
    {
        items_.push_back(std::move(item));
        std::push_heap(items_.begin(), items_.end(), greater());
    }
    T pop()
    {
        // Needs a heap that is not empty. pop_heap moves the least to the back, from where it can
        // be moved out instead of copied.
        std::pop_heap(items_.begin(), items_.end(), greater());
        T item = std::move(items_.back());
        items_.pop_back();
        return item;
    }

private:
    auto greater() const
    {
        // The standard heap functions keep the greatest at the front, so the arguments are swapped
        // to have the least there.
        return [this](const T &a, const T &b) { return less_(b, a); };
    }
    Less less_;
    std::vector<T> items_;
};

// No ties arise: takeCall refuses a seq it has already had before anything is pushed.
const auto kBySeq = [](const Entered &a, const Entered &b) { return a.call->seq < b.call->seq; };
const auto kByKey = [](const OnTheClock &a, const OnTheClock &b) { return a.key < b.key; };

// What a pass holds as it goes: the entries not yet in order, and what
// places the notifications (the registration) and the end.
class Pass {
public:
    Pass(Visitor &visitor, Values values) : visitor_(visitor), values_(values) {}

    uint64_t fingerprint() const { return fingerprint_; }

    void take(SessionEntries::Kind kind, Scenario &s)
    {
        mix(static_cast<uint64_t>(kind));
        switch (kind) {
        case SessionEntries::Kind::Call: takeCall(s); break;
        case SessionEntries::Kind::Interrupt: takeInterrupt(s); break;
        case SessionEntries::Kind::Notification: takeNotification(s); break;
        // The end is placed by finish(), from the scenario, once the last moment is known; here it
        // counts towards the fingerprint only.
        case SessionEntries::Kind::End:
        case SessionEntries::Kind::Short: break;
        }
    }

    // The stream's end: what waits is put in order, and the end placed.
    void finish(const Scenario &s)
    {
        // First, because the registration may be among the calls still waiting, and entering it
        // places the waiting notifications at their true times.
        while (!entered_.empty()) {
            enter();
        }
        // Kept before the default of 0 goes in: without a registration the notifications are timed
        // from the start, yet the facts still say there was none.
        const std::optional<Micros> registeredAt = registered_;
        registered_ = registered_.value_or(0);
        for (ScriptedNotification &n : waiting_) {
            place(std::move(n));
        }
        // A scenario written by hand gives its notifications apart from
        // any session, in their order.
        if (s.notifications) {
            for (std::size_t i = 0; i < s.notifications->size(); ++i) {
                const ScriptedNotification &n = (*s.notifications)[i];
                if (n.when == ScriptedNotification::When::Unload) {
                    unloaded_.emplace_back(i, n);
                } else {
                    place(n, i);
                }
            }
        }
        // Before the unload notifications are placed, since they stand at endAt_. Timed
        // notifications have already moved it through place().
        if (s.end && s.end->atUs) {
            endAt_ = std::max(endAt_, *s.end->atUs);
        }
        for (auto &[order, n] : unloaded_) {
            OnTheClock e(Key{endAt_, 2, order}, Event::Kind::Notification, n.entry);
            e.notification = std::make_shared<ScriptedNotification>(std::move(n));
            onTheClock_.push(std::move(e));
        }
        if (s.end) {
            onTheClock_.push(OnTheClock(Key{s.end->atUs.value_or(endAt_), 3, s.end->entry},
                                        Event::Kind::End, s.end->entry));
        }
        // With every entry in, an interrupt whose call never came is shown without a function
        // instead of being held against the order.
        while (!onTheClock_.empty()) {
            show(s, true);
        }
        visitor_.finish(factsOf(s, endAt_, threaded_, registeredAt));
    }

private:
    void mix(uint64_t v)
    {
        // FNV-1a, a byte at a time.
        for (int i = 0; i < 8; ++i) {
            fingerprint_ = (fingerprint_ ^ ((v >> (8 * i)) & 0xffU)) * 0x100000001b3ULL;
        }
    }

    void takeCall(Scenario &s)
    {
        // Moved out and popped from the scenario, so that its list does not grow with the session.
        const CallPtr call = std::make_shared<SessionCall>(std::move(s.session->back()));
        s.session->pop_back();
        // Summed up before the values may be dropped; under Summed this is all that remains of
        // them.
        const ValueSummary summary = ValueSummary::of(call->values);
        if (values_ == Values::Summed) {
            // Swapping with an empty vector gives the memory back, which clear() would not.
            std::vector<double>().swap(call->values);
        }
        if (!seqs_.insert(call->seq)) {
            throw Unordered{};  // the loader names both
        }
        mix(call->seq);
        mix(static_cast<uint64_t>(call->status));
        mix(summary.recorded);
        // Interrupts that came ahead of this call in the file get its function now; more than one
        // may name the same call.
        if (const auto wanted = wanted_.find(call->seq); wanted != wanted_.end()) {
            for (const auto &r : wanted->second) {
                r->found = true;
                r->function = call->function;
            }
            wanted_.erase(wanted);
        }
        recent_.emplace_back(call->seq, call->function);
        // Bounds what is remembered for interrupts that name an earlier call. One naming a call
        // further back than this makes takeInterrupt give up.
        if (recent_.size() > 2 * kWindow) {
            recent_.pop_front();
        }
        endAt_ = std::max(endAt_, Session::startOf(*call) + Session::durationOf(*call));
        if (!firstThread_) {
            firstThread_ = call->thread;
        }
        threaded_ = threaded_ || call->thread != *firstThread_;
        onTheClock_.push(OnTheClock(Key{Session::startOf(*call), 0, call->seq}, Event::Kind::Call,
                                    call->entry, call));
        entered_.push(Entered{call, summary});
        // Seqs 0, 2, 1 in the file: 0 is entered at once, 2 waits, and 1 lets both through. If the
        // seqs start at 1, or one is missing, nothing matches nextSeq_ until more than kWindow
        // calls wait; the least is then entered anyway and those following it run on.
        while (!entered_.empty() &&
               (entered_.least().call->seq == nextSeq_ || entered_.size() > kWindow)) {
            enter();
        }
        // After the calls are entered, since a registration among them may put earlier
        // notifications on the clock, which must be there before anything is shown.
        release();
    }

    void takeInterrupt(Scenario &s)
    {
        auto interrupt = std::make_shared<SessionInterrupt>(s.interrupts.back());
        s.interrupts.pop_back();
        endAt_ = std::max(endAt_, interrupt->atUs);
        OnTheClock e(Key{interrupt->atUs, 1, interrupt->entry}, Event::Kind::Interrupt,
                     interrupt->entry);
        // The call it came during is preferred to the one it came after; with neither, the
        // interrupt carries no reference.
        if (const auto seq = interrupt->during ? interrupt->during : interrupt->after) {
            e.reference = std::make_shared<Reference>();
            e.reference->seq = *seq;
            if (seqs_.has(*seq)) {
                const auto found = std::find_if(recent_.rbegin(), recent_.rend(),
                                                [&seq](const auto &r) { return r.first == *seq; });
                // The call was seen, but its function has already dropped out of recent_.
                if (found == recent_.rend()) {
                    throw Unordered{};
                }
                e.reference->found = true;
                e.reference->function = found->second;
            } else {
                wanted_[*seq].push_back(e.reference);
            }
        }
        e.interrupt = std::move(interrupt);
        onTheClock_.push(std::move(e));
        release();
    }

    void takeNotification(Scenario &s)
    {
        ScriptedNotification n = std::move(s.notifications->back());
        s.notifications->pop_back();
        mix(n.entry);
        if (!threads_.add(n)) {
            throw Unordered{};  // the loader refuses it
        }
        if (n.when == ScriptedNotification::When::Unload) {
            const std::size_t entry = n.entry;
            unloaded_.emplace_back(entry, std::move(n));
        } else if (!registered_) {
            // Its time counts from the registration, which has not been entered yet, so it has no
            // place on the clock so far.
            waiting_.push_back(std::move(n));
        } else {
            place(std::move(n));
        }
        // These two lists wait outside the heaps, so release() does not bound them.
        if (unloaded_.size() + waiting_.size() > kWindow) {
            throw Unordered{};
        }
        release();
    }

    // The next call in the order they were entered.
    void enter()
    {
        Entered next = entered_.pop();
        const SessionCall &call = *next.call;
        // A call that came too late: if the window forced 5 out and 3 turns up afterwards, the
        // visitor has already been shown 5.
        if (lastSeq_ && call.seq <= *lastSeq_) {
            throw Unordered{};
        }
        lastSeq_ = call.seq;
        nextSeq_ = call.seq + 1;
        // The first registration in the order of entering, which may not be the first in the file;
        // later ones move nothing.
        if (call.function == Function::HalvoSetDeviceNotifyCallback && !registered_) {
            registered_ = Session::startOf(call);
            for (ScriptedNotification &n : waiting_) {
                place(std::move(n));
            }
            waiting_.clear();
        }
        visitor_.call(call, next.summary);
        ReadSamples read;
        if (clock_.step(call, next.summary, read)) {
            // Under Summed the vector is empty by now, so a visitor must keep to the summary:
            // ReadSamples::value() needs at least one value.
            read.values = &call.values;
            visitor_.read(read);
        }
        // The clock's entry shares this call, so an event shown from here on has no values either;
        // Kept leaves them for it.
        if (values_ == Values::Read) {
            std::vector<double>().swap(next.call->values);
        }
    }

    // On the clock, after what came at the same moment before it in the
    // file (`order`, its entry where it is one).
    void place(ScriptedNotification n, std::optional<std::size_t> order = std::nullopt)
    {
        // Needs registered_ to be set: callers check it, have just set it, or, in finish(), have
        // put 0 there.
        Micros at = *registered_;
        if (n.when == ScriptedNotification::When::Timed) {
            // Registered at 2000, a notification timed 500 stands at 2500 and one timed -5 at
            // 2000. One that is not timed stands at the registration itself.
            at += std::max<int64_t>(n.atUs, 0);
            endAt_ = std::max(endAt_, at);
        }
        const std::size_t entry = n.entry;
        OnTheClock e(Key{at, 2, order.value_or(entry)}, Event::Kind::Notification, entry);
        e.notification = std::make_shared<ScriptedNotification>(std::move(n));
        onTheClock_.push(std::move(e));
    }

    void release()
    {
        while (onTheClock_.size() > kWindow) {
            // An empty scenario will do, because show() looks into it only for an End, and
            // finish() alone puts that on the clock.
            show(Scenario{}, false);
        }
    }

    // The next entry on the clock; `last` once every entry is in.
    void show(const Scenario &s, bool last)
    {
        // Holds the entry while the visitor looks at it. The event's pointers may lead nowhere
        // once event() returns, so a visitor copies what it keeps.
        const OnTheClock next = onTheClock_.pop();
        // Something later has already been shown, so the entries lie further out of order than the
        // window spans.
        if (shown_ && next.key < *shown_) {
            throw Unordered{};
        }
        shown_ = next.key;
        Event e;
        e.kind = next.kind;
        e.entry = next.entry;
        e.at = std::get<0>(next.key);
        e.call = next.call.get();
        e.notification = next.notification.get();
        e.interrupt = next.interrupt.get();
        if (next.reference) {
            if (!next.reference->found && !last) {
                throw Unordered{};  // its call may come yet
            }
            e.referenced = next.reference->function;
        }
        e.end = next.kind == Event::Kind::End ? &*s.end : nullptr;
        visitor_.event(e);
    }

    Visitor &visitor_;
    Values values_;
    uint64_t fingerprint_ = 0xcbf29ce484222325ULL;
    Seqs seqs_;
    Heap<Entered, decltype(kBySeq)> entered_{kBySeq};
    std::optional<uint64_t> lastSeq_;
    uint64_t nextSeq_ = 0;
    SampleClock clock_;
    Heap<OnTheClock, decltype(kByKey)> onTheClock_{kByKey};
    std::optional<Key> shown_;
    // By seq, the references of interrupts whose call has not come yet.
    std::map<uint64_t, std::vector<std::shared_ptr<Reference>>> wanted_;
    std::deque<std::pair<uint64_t, Function>> recent_;
    std::optional<Micros> registered_;
    std::vector<ScriptedNotification> waiting_;  // for the registration
    // For the end, each with its place among those at the same moment.
    std::vector<std::pair<std::size_t, ScriptedNotification>> unloaded_;
    halvo_sim::NotificationThreads threads_;
    Micros endAt_ = 0;
    std::optional<int32_t> firstThread_;
    bool threaded_ = false;
};

}  // namespace

Reading firstPass(const std::string &path, Visitor &visitor, Values values)
{
    Reading reading;
    reading.path_ = path;
    // Optional so that it can be built anew, with empty heaps and a fresh fingerprint, when the
    // stream starts over on a session cut short.
    std::optional<Pass> pass;
    pass.emplace(visitor, values);
    try {
        const auto streamed = streamSession(
            path, [&pass](SessionEntries::Kind kind, Scenario &s) { pass->take(kind, s); },
            [&] {
                // Cut short: its whole entries again, from the start.
                pass.emplace(visitor, values);
                visitor.restart();
            });
        if (streamed) {
            pass->finish(streamed->scenario);
            // For a session cut short, the length of its whole entries, so that a later pass stops
            // at the same byte even if the file has grown.
            reading.whole = streamed->whole;
            reading.fingerprint = pass->fingerprint();
            return reading;
        }
    } catch (const Unordered &) {
    }
    // The visitor may have been shown part of the session before the stream gave up. An error from
    // the load goes on to the caller.
    visitor.restart();
    reading.kept = std::make_shared<const Session>(Session::load(path));
    passOver(*reading.kept, visitor);
    return reading;
}

void againPass(const Reading &reading, Visitor &visitor, Values values)
{
    // No file is read again here, so there is nothing to compare.
    if (reading.kept) {
        passOver(*reading.kept, visitor);
        return;
    }
    Pass pass(visitor, values);
    try {
        const auto streamed = streamSession(
            reading.path_, [&pass](SessionEntries::Kind kind, Scenario &s) { pass.take(kind, s); },
            [] { throw Unordered{}; }, reading.whole);
        // Compared before finish(), so a visitor that has seen entries of a changed file is never
        // told that the pass is complete.
        if (streamed && pass.fingerprint() == reading.fingerprint) {
            pass.finish(streamed->scenario);
            return;
        }
    } catch (const Unordered &) {
    }
    throw Failed(printable(reading.path_) + " changed while it was read");
}

// Shows all calls and reads first and the events after them, where a streamed pass interleaves the
// two; a visitor may rely on the order within each alone. The calls keep their values here,
// whichever Values was asked for.
void passOver(const Session &session, Visitor &visitor)
{
    const Scenario &s = session.scenario();
    if (s.session) {
        SampleClock clock;
        ReadSamples read;
        for (const SessionCall &call : *s.session) {
            const ValueSummary summary = ValueSummary::of(call.values);
            visitor.call(call, summary);
            if (clock.step(call, summary, read)) {
                read.values = &call.values;
                visitor.read(read);
            }
        }
    }
    // A copy, since the session's own events are const and the end's pointer is filled in for the
    // visitor.
    for (Event e : session.events()) {
        if (e.kind == Event::Kind::End) {
            e.end = &*s.end;
        }
        visitor.event(e);
    }
    visitor.finish(factsOf(s, session.endAt(), session.threaded(), session.registeredAt()));
}

}  // namespace halvo_session
