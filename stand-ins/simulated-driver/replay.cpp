#include "replay.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "replay_platform.hpp"
#include "text.hpp"

namespace halvo_sim {
namespace {

// How long a call waits for the calls recorded before it on other threads,
// past when the recording made them, before it is a departure.
constexpr auto kPatience = std::chrono::seconds(2);

// How long after its recorded exit a program that has not exited by itself
// is ended with the recorded status.
constexpr auto kExitGrace = std::chrono::seconds(2);

// How long past its recorded time a crash waits for the program to show it
// has done what the recorded program did before it.
constexpr auto kEndGrace = std::chrono::seconds(1);

// The recorded thread the calling thread plays, from its first call; 0 before.
thread_local int32_t playing = 0;

bool endsTheTask(Function f)
{
    return f == Function::HalvoStopTask || f == Function::HalvoClearTask;
}

// Both calls name the same task first.
bool onOneTask(const SessionCall &a, const SessionCall &b)
{
    return !a.args.empty() && !b.args.empty() && a.args[0].text == b.args[0].text;
}

// Where the replay raises a recorded Ctrl+C.  One that came after a read,
// whose thread's next recorded call is a read of the same task, came when
// the program had already tested for it (or was not yet to): it made that
// read, and saw the Ctrl+C only after it.  Raised as that read's own, it
// ends the replayed run as the recorded one ended; raised as the first
// read returns, the program would stop one read early.
std::vector<SessionInterrupt> placedAmong(const std::vector<SessionInterrupt> &interrupts,
                                          const std::vector<SessionCall> &calls)
{
    std::vector<SessionInterrupt> placed = interrupts;
    for (SessionInterrupt &interrupt : placed) {
        if (!interrupt.after) {
            continue;
        }
        const auto read = std::find_if(calls.begin(), calls.end(), [&](const SessionCall &c) {
            return c.seq == *interrupt.after;
        });
        if (read == calls.end() || read->function != Function::HalvoGetTaskData) {
            continue;
        }
        const auto next = std::find_if(
            read + 1, calls.end(), [&](const SessionCall &c) { return c.thread == read->thread; });
        if (next != calls.end() && next->function == Function::HalvoGetTaskData &&
            onOneTask(*next, *read)) {
            interrupt.during = next->seq;
            interrupt.after.reset();
        }
    }
    return placed;
}

}  // namespace

Replay::Replay(const Scenario &scenario, Clock::time_point firstCall)
    : scenario_(scenario),
      calls_(*scenario.session),
      interrupts_(placedAmong(scenario.interrupts, calls_)),
      made_(calls_.size(), false),
      started_(calls_.size()),
      raised_(new std::atomic<bool>[scenario.interrupts.size()] {}),
      firstCall_(firstCall)
{
    for (std::size_t i = 0; i < calls_.size(); ++i) {
        auto &queue = threads_[calls_[i].thread];
        queue.push_back(i);
        bound_[calls_[i].thread] = false;
        if (calls_[i].function == Function::HalvoGetTaskData) {
            afterLastRead_[calls_[i].thread] = queue.size();
        }
        if (endsTheTask(calls_[i].function)) {
            stops_.push_back(i);
        }
    }
    const bool ends =
        scenario.end && scenario.end->how != SessionEnd::How::Unknown && scenario.end->atUs;
    endsItself_ = ends && scenario.end->how != SessionEnd::How::Exit;
    if (!scenario.interrupts.empty() || ends) {
        try {
            clock_ = std::thread([this] { raiseInterrupts(); });
        } catch (const std::system_error &e) {
            // Not the program's doing, and without it the replay is not the session's.
            throw ScenarioError(
                "libhalvo (simulated): session " + escaped(scenario.path) +
                ": the replay's own thread cannot be started: " + e.code().message());
        }
    }
}

Replay::~Replay()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (clock_.joinable()) {
        clock_.join();
    }
}

void Replay::depart(const std::string &fault) const
{
    // Nothing more to say at unload: the one line is this one.
    departed_.store(true);
    std::fprintf(stderr, "libhalvo (simulated): session %s: %s\n", escaped(scenario_.path).c_str(),
                 fault.c_str());
    std::fflush(nullptr);
    std::_Exit(2);
}

void Replay::departAtUnload(const std::string &fault) const
{
    std::fprintf(stderr, "libhalvo (simulated): session %s: %s\n", escaped(scenario_.path).c_str(),
                 fault.c_str());
    std::fflush(nullptr);
    exitAtUnload(2);
}

std::optional<int32_t> Replay::unboundThreadAt(std::size_t index) const
{
    const int32_t thread = calls_[index].thread;
    return bound_.at(thread) ? std::nullopt : std::optional<int32_t>(thread);
}

void Replay::advance(std::size_t index, Clock::time_point start)
{
    made_[index] = true;
    started_[index] = start;
    if (!origin_ && calls_[index].atUs) {
        // From the first call's entry, before the session was read, as the
        // recording timed it.
        origin_ = (index == 0 ? std::min(start, firstCall_) : start) -
                  std::chrono::microseconds(*calls_[index].atUs);
    }
    while (frontier_ < calls_.size() && made_[frontier_]) {
        ++frontier_;
    }
    changed_.notify_all();
}

const SessionCall *Replay::enter(Function f, Clock::time_point start, const Compare &compare,
                                 const std::string &made)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const auto where = [this](std::size_t index) {
        return "session[" + std::to_string(calls_[index].entry) + "]: ";
    };
    // Until the calls recorded before it have been made, or nothing has
    // moved for a while past when the recording moved.
    auto progress = Clock::now();
    std::size_t seen = frontier_;
    const auto waitFor = [&](auto ready) {
        while (!ready()) {
            if (frontier_ != seen) {
                seen = frontier_;
                progress = Clock::now();
            }
            auto deadline = progress + kPatience;
            if (frontier_ < calls_.size() && origin_ && calls_[frontier_].atUs) {
                deadline = std::max(
                    deadline,
                    *origin_ + std::chrono::microseconds(*calls_[frontier_].atUs) + kPatience);
            }
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && !ready() &&
                frontier_ == seen && Clock::now() >= deadline) {
                return false;
            }
        }
        return true;
    };
    if (playing == 0) {
        // A thread's first call: the recorded thread whose first call is
        // the next to be made, and is this one.
        const bool found = waitFor([&] {
            return frontier_ >= calls_.size() ||
                   (unboundThreadAt(frontier_) && compare(calls_[frontier_]).empty());
        });
        if (frontier_ >= calls_.size()) {
            awaitTheEnd(lock);
            if (f == Function::HalvoGetTaskData && !calls_.empty()) {
                return nullptr;
            }
            lock.unlock();
            depart("the session has no more calls; made " + made);
        }
        if (!found) {
            // Made first on a thread of its own: the calls came in another order.
            const std::string fault = unboundThreadAt(frontier_) ? compare(calls_[frontier_])
                                                                 : compare(calls_[frontier_]) +
                                                                       " first, on another thread";
            lock.unlock();
            depart(fault);
        }
        playing = calls_[frontier_].thread;
        bound_[playing] = true;
        const std::size_t index = frontier_;
        next_[playing] = 1;
        advance(index, start);
        return &calls_[index];
    }
    const std::vector<std::size_t> &queue = threads_[playing];
    std::size_t &next = next_[playing];
    if (next >= queue.size()) {
        awaitTheEnd(lock);
    }
    if (f == Function::HalvoGetTaskData && next >= afterLastRead_[playing]) {
        return nullptr;
    }
    if (next >= queue.size()) {
        lock.unlock();
        depart("the session has no more calls; made " + made);
    }
    std::size_t index = queue[next];
    const auto inTurn = [&] {
        if (!waitFor([&] { return frontier_ == index; })) {
            const std::string fault = where(index) + made + " was recorded after session[" +
                                      std::to_string(calls_[frontier_].entry) + "] on thread " +
                                      std::to_string(calls_[frontier_].thread) +
                                      ", which has not been made";
            lock.unlock();
            depart(fault);
        }
    };
    inTurn();
    if (const std::string difference = compare(calls_[index]); !difference.empty()) {
        const std::optional<std::size_t> stop = stopAfterAnEarlierCtrlC(f, queue, next, compare);
        if (!stop) {
            lock.unlock();
            depart(difference);
        }
        leaveUnreplayed(queue, next, *stop);
        next = *stop;
        index = queue[next];
        inTurn();
    }
    ++next;
    advance(index, start);
    return &calls_[index];
}

std::optional<std::size_t> Replay::stopAfterAnEarlierCtrlC(Function f,
                                                           const std::vector<std::size_t> &queue,
                                                           std::size_t from,
                                                           const Compare &compare) const
{
    if (!endsTheTask(f)) {
        return std::nullopt;
    }
    std::size_t to = from;
    while (to < queue.size() && calls_[queue[to]].function == Function::HalvoGetTaskData) {
        ++to;
    }
    if (to == from || to >= queue.size() || !compare(calls_[queue[to]]).empty()) {
        return std::nullopt;
    }
    const SessionCall &stop = calls_[queue[to]];
    for (std::size_t k = from; k < to; ++k) {
        if (!onOneTask(calls_[queue[k]], stop)) {
            return std::nullopt;
        }
    }
    // Without a Ctrl+C among them the recorded run stopped for another
    // reason (a failed read), which an early stop does not share.
    for (const SessionInterrupt &interrupt : interrupts_) {
        const std::optional<uint64_t> seq = interrupt.during ? interrupt.during : interrupt.after;
        for (std::size_t k = from; seq && k < to; ++k) {
            if (calls_[queue[k]].seq == *seq) {
                return to;
            }
        }
    }
    return std::nullopt;
}

void Replay::leaveUnreplayed(const std::vector<std::size_t> &queue, std::size_t from,
                             std::size_t to)
{
    for (std::size_t k = from; k < to; ++k) {
        made_[queue[k]] = true;
        for (std::size_t i = 0; i < interrupts_.size(); ++i) {
            const SessionInterrupt &interrupt = interrupts_[i];
            if (interrupt.during == calls_[queue[k]].seq ||
                interrupt.after == calls_[queue[k]].seq) {
                raised_[i].store(true);
            }
        }
    }
    returned_ += to - from;
    while (frontier_ < calls_.size() && made_[frontier_]) {
        ++frontier_;
    }
    changed_.notify_all();
}

bool Replay::stoppedSince(std::size_t read) const
{
    return std::any_of(stops_.begin(), stops_.end(), [&](std::size_t stop) {
        return stop > read && made_[stop] && started_[stop] &&
               onOneTask(calls_[stop], calls_[read]);
    });
}

void Replay::awaitTheEnd(std::unique_lock<std::mutex> &lock)
{
    if (!endsItself_) {
        return;
    }
    // The recorded run was ended inside this call, or before it: it waits
    // for that end, and the program has done all it did before it.
    beyond_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return stopping_; });
}

void Replay::returned(const SessionCall *call)
{
    if (call == nullptr) {
        return;
    }
    const std::size_t index = static_cast<std::size_t>(call - calls_.data());
    for (std::size_t i = 0; i < interrupts_.size(); ++i) {
        const SessionInterrupt &interrupt = interrupts_[i];
        const bool during = interrupt.during == call->seq;
        // Between this call and the next one recorded: the program tests for
        // it before it makes that one.
        const bool after = interrupt.after == call->seq && index + 1 < calls_.size();
        if (!(during || after) || raised_[i].load()) {
            continue;
        }
        if (after) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (origin_) {
                const auto when = *origin_ + std::chrono::microseconds(interrupt.atUs);
                changed_.wait_until(lock, when, [this] { return stopping_; });
            }
        }
        if (!raised_[i].exchange(true)) {
            raiseInterruptHere(interrupt.kind);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++returned_;
    }
    changed_.notify_all();
}

void Replay::awaitReturn(const SessionCall &call, Clock::time_point start)
{
    const std::chrono::microseconds took(call.tookUs);
    const std::size_t index = static_cast<std::size_t>(&call - calls_.data());
    std::unique_lock<std::mutex> lock(mutex_);
    // When it returned in the recording: what the program does between
    // reads does not add up over a long session.
    const Clock::time_point at = origin_ && call.atUs
                                     ? *origin_ + std::chrono::microseconds(*call.atUs) + took
                                     : start + took;
    changed_.wait_until(lock, at, [&] { return stopping_ || stoppedSince(index); });
}

void Replay::awaitNotificationsWith(std::function<void(std::size_t)> await)
{
    std::lock_guard<std::mutex> lock(mutex_);
    awaitNotifications_ = std::move(await);
}

std::size_t Replay::notificationsBy(int64_t atUs) const
{
    const auto registration = std::find_if(calls_.begin(), calls_.end(), [](const SessionCall &c) {
        return c.function == Function::HalvoSetDeviceNotifyCallback && c.status >= 0 && c.atUs;
    });
    if (registration == calls_.end() || !scenario_.notifications) {
        return 0;
    }
    return static_cast<std::size_t>(
        std::count_if(scenario_.notifications->begin(), scenario_.notifications->end(),
                      [&](const ScriptedNotification &n) {
                          return n.when == ScriptedNotification::When::Timed && n.thread > 0 &&
                                 *registration->atUs + n.atUs <= atUs;
                      }));
}

void Replay::awaitNotifications(std::unique_lock<std::mutex> &lock, int64_t atUs)
{
    const std::size_t count = notificationsBy(atUs);
    if (count == 0 || !awaitNotifications_) {
        return;
    }
    const auto await = awaitNotifications_;
    lock.unlock();
    await(count);
    lock.lock();
}

void Replay::raiseInterrupts()
{
    std::unique_lock<std::mutex> lock(mutex_);
    const auto sleepUntil = [&](Clock::time_point when) {
        return !changed_.wait_until(lock, when, [this] { return stopping_; });
    };
    // How far behind the recorded times an interrupt came.
    Clock::duration late{};
    for (std::size_t i = 0; i < interrupts_.size(); ++i) {
        const SessionInterrupt &interrupt = interrupts_[i];
        const std::optional<uint64_t> seq = interrupt.during ? interrupt.during : interrupt.after;
        // The call it is placed by, once made; one the session lacks (under
        // way when the run was cut), once those before it are.
        const auto at = std::find_if(calls_.begin(), calls_.end(),
                                     [&](const SessionCall &c) { return seq && c.seq >= *seq; });
        const std::size_t index = static_cast<std::size_t>(at - calls_.begin());
        const bool known = at != calls_.end() && at->seq == *seq;
        changed_.wait(lock, [&] {
            return stopping_ || (origin_ && (!seq || (known ? made_[index] : frontier_ >= index)));
        });
        if (stopping_) {
            return;
        }
        if (raised_[i].load()) {
            continue;  // a person's Ctrl+C came first, and its stop left the call unmade
        }
        Clock::time_point when = *origin_ + std::chrono::microseconds(interrupt.atUs);
        if (interrupt.during && known && at->atUs) {
            // As far into the call as it came.
            when = *started_[index] + std::chrono::microseconds(interrupt.atUs - *at->atUs);
        }
        if (!sleepUntil(when)) {
            return;
        }
        // Not before the events the recorded run printed before it, which a
        // replay delivering them one at a time may be behind on.
        awaitNotifications(lock, interrupt.atUs);
        if (stopping_) {
            return;
        }
        if (raised_[i].exchange(true)) {
            continue;  // the call it came in raised it as it returned
        }
        lock.unlock();
        raiseInterrupt(interrupt.kind);
        lock.lock();
        // What the recorded run did after it takes its time from here.
        late = std::max(late, Clock::now() - when);
    }
    const std::optional<SessionEnd> &end = scenario_.end;
    if (!end || !end->atUs || end->how == SessionEnd::How::Unknown) {
        return;
    }
    // Once every recorded call has returned, at the recorded moment; an exit,
    // which the program makes itself, a while after, for a program that has
    // not made it by then.
    if (!origin_ && calls_.empty()) {
        origin_ = Clock::now();
    }
    changed_.wait(lock, [&] { return stopping_ || (origin_ && returned_ >= calls_.size()); });
    const auto at = *origin_ + std::chrono::microseconds(*end->atUs) + late;
    const auto grace = end->how == SessionEnd::How::Exit ? kExitGrace : Clock::duration{};
    if (stopping_ || !sleepUntil(at + grace)) {
        return;
    }
    if (endsItself_) {
        // Not before the program has done what it did after its last call,
        // as far as a call past them shows; a program busy or asleep
        // meanwhile, a while after.
        changed_.wait_until(lock, at + kEndGrace, [this] { return stopping_ || beyond_; });
    }
    awaitNotifications(lock, *end->atUs);
    if (stopping_) {
        return;
    }
    std::fflush(nullptr);
    endProcessAs(*end);
}

void Replay::unload()
{
    if (!replayThreadsJoinAtUnload()) {
        // Every other thread has been ended, wherever it was, perhaps
        // holding the lock: nothing waits on it now.
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (clock_.joinable()) {
        clock_.join();
    }
}

std::optional<std::size_t> Replay::notMade() const
{
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (replayThreadsJoinAtUnload()) {
        lock.lock();
    }
    const bool ended = scenario_.end && scenario_.end->how == SessionEnd::How::Exit;
    if (!ended || frontier_ >= calls_.size() || departed_.load()) {
        return std::nullopt;
    }
    return frontier_;
}

}  // namespace halvo_sim
