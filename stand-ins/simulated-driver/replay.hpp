// A recorded session replayed: which recorded call each call the program
// makes is, on which thread and when; the Ctrl+C the recording saw, and
// how the recorded run ended, raised at their places.
#ifndef HALVO_SIM_REPLAY_HPP
#define HALVO_SIM_REPLAY_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scenario.hpp"

namespace halvo_sim {

class Replay {
public:
    using Clock = std::chrono::steady_clock;

    // A call compared with a recorded one: its first difference, or empty.
    class Compare {
    public:
        template <typename F>
        explicit Compare(const F &f)
            : object_(&f), call_([](const void *o, const SessionCall &c) {
                  return (*static_cast<const F *>(o))(c);
              })
        {
        }
        std::string operator()(const SessionCall &c) const { return call_(object_, c); }

    private:
        const void *object_;
        std::string (*call_)(const void *, const SessionCall &);
    };

    // `firstCall`: when the program's first call was entered.
    Replay(const Scenario &scenario, Clock::time_point firstCall);
    Replay(const Replay &) = delete;
    Replay &operator=(const Replay &) = delete;
    ~Replay();

    // The recorded call that the calling thread's call of `f` is, once the
    // calls recorded before it on other threads have been made; null for a
    // read past the last that thread's calls recorded.  A call that differs
    // ends the program with one line and exit status 2.
    const SessionCall *enter(Function f, Clock::time_point start, const Compare &compare,
                             const std::string &made);
    // The call returns to the program: first the interrupt that came
    // during it, or right after it before the program's next call, so that
    // the program sees it where the recorded run saw it.
    void returned(const SessionCall *call);
    // Until a read returns: when it returned in the recording, or at once
    // when its task is stopped or cleared from another thread meanwhile, as
    // a driver ends a read that waits on a task stopped under it.
    void awaitReturn(const SessionCall &call, Clock::time_point start);

    // How the replay waits until the first `count` timed notifications the
    // session recorded have been delivered: an interrupt or the end comes
    // after those the recording had before it.
    void awaitNotificationsWith(std::function<void(std::size_t)> await);

    // The library unloads: the interrupts and the end are not raised.
    void unload();
    // The first recorded call the program did not make, when the recorded
    // run ended with an exit status, which leaves nothing unmade: the index.
    std::optional<std::size_t> notMade() const;

    [[noreturn]] void depart(const std::string &fault) const;
    // The same from the library's unload, as the process exits.
    [[noreturn]] void departAtUnload(const std::string &fault) const;

private:
    // The recorded thread a call of a thread that has not called yet plays.
    std::optional<int32_t> unboundThreadAt(std::size_t index) const;
    // Where in its queue the calling thread's call of `f` is, when it is the
    // stop (or clear) a Ctrl+C earlier than the recorded one brings: the
    // thread's recorded calls from `from` up to it are reads of its task, and
    // the recorded Ctrl+C came among them.  Else none.
    std::optional<std::size_t> stopAfterAnEarlierCtrlC(Function f,
                                                       const std::vector<std::size_t> &queue,
                                                       std::size_t from,
                                                       const Compare &compare) const;
    // Those reads, which the program did not make, are left unreplayed, and
    // the Ctrl+C among them is not raised: the person's came first.
    void leaveUnreplayed(const std::vector<std::size_t> &queue, std::size_t from, std::size_t to);
    // Whether a stop or clear of the read's task, recorded after it, has been made.
    bool stoppedSince(std::size_t read) const;
    void advance(std::size_t index, Clock::time_point start);
    void raiseInterrupts();
    // A call past the session's, in a session the replay ends: it waits for that end.
    void awaitTheEnd(std::unique_lock<std::mutex> &lock);
    // The timed notifications recorded up to `atUs` from the recording's start.
    std::size_t notificationsBy(int64_t atUs) const;
    void awaitNotifications(std::unique_lock<std::mutex> &lock, int64_t atUs);

    const Scenario &scenario_;
    const std::vector<SessionCall> &calls_;
    // Each Ctrl+C where the replay raises it (placedAmong).
    std::vector<SessionInterrupt> interrupts_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> made_;
    std::vector<std::optional<Clock::time_point>> started_;  // by index, as made
    std::size_t frontier_ = 0;                               // the first call not made
    std::size_t returned_ = 0;
    std::unique_ptr<std::atomic<bool>[]> raised_;  // by interrupt, once raised
    // Each recorded thread's calls, in order, and how far it has come.
    std::map<int32_t, std::vector<std::size_t>> threads_;
    std::map<int32_t, std::size_t> next_;
    std::map<int32_t, std::size_t> afterLastRead_;
    std::map<int32_t, bool> bound_;
    std::vector<std::size_t> stops_;           // the recorded stops and clears, by index
    std::optional<Clock::time_point> origin_;  // the recording's start on this run's clock
    Clock::time_point firstCall_;
    bool stopping_ = false;
    bool endsItself_ = false;                    // a crash, a signal: the replay ends the program
    bool beyond_ = false;                        // a call past the session's has been made
    mutable std::atomic<bool> departed_{false};  // the program is ending with a departure
    std::function<void(std::size_t)> awaitNotifications_;
    std::thread clock_;  // raises the interrupts and the end, each at its place
};

}  // namespace halvo_sim

#endif
