#include "notifier.hpp"
#include "text.hpp"

#include <algorithm>
#include <csignal>
#include <map>
#include <cstddef>
#include <string>
#include <system_error>

#ifndef _WIN32
#  include <sys/types.h>
#  include <unistd.h>
#endif

namespace halvo_sim {
namespace {

// From a driver thread: the process's SIGINT, as a Ctrl+C would be.
void raiseFromDriverThread()
{
#ifdef _WIN32
    std::raise(SIGINT);
#else
    kill(getpid(), SIGINT);
#endif
}

// C++17 has no std::latch.
class Latch {
public:
    explicit Latch(std::ptrdiff_t count) : count_(count) {}
    void arriveAndWait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--count_ == 0) {
            all_.notify_all();
        } else {
            all_.wait(lock, [this] { return count_ == 0; });
        }
    }

    // Whether the entry's threads deliver: the first of them to wake
    // decides, under the notifier's lock, so that all of them do or none.
    enum class Due { Undecided, Go, Cancelled } due = Due::Undecided;

private:
    std::mutex mutex_;
    std::condition_variable all_;
    std::ptrdiff_t count_;
};

}  // namespace

struct Notifier::Worker {
    const ScriptedNotification *entry = nullptr;
    std::chrono::steady_clock::time_point due;
    // A recorded thread's entries, delivered in order, each at its time and
    // in its turn among all the recorded threads' entries.
    std::vector<const ScriptedNotification *> recorded;
    std::vector<std::size_t> turns;
    std::condition_variable myTurn;  // woken when one of `turns` comes
    std::atomic<bool> finished{false};
    std::thread thread;
};

Notifier::Notifier(Device &device, Trace &trace) : device_(device), trace_(trace) {}

Notifier::~Notifier()
{
    unload();
}

void Notifier::deliver(const char *device, int32_t event)
{
    const HalvoDeviceNotifyCallback callback = callback_.load();
    if (callback == nullptr) {
        return;
    }
    if (trace_.enabled()) {
        trace_.write("notification(" + quoted(device) + ", " + std::to_string(event) + ") to " +
                     address(reinterpret_cast<uintptr_t>(callback)));
    }
    callback(device, event);
}

void Notifier::deliver(const ScriptedNotification &entry)
{
    deliver(entry.device ? entry.device->c_str() : nullptr, entry.event);
}

void Notifier::deliverHere(const std::vector<ScriptedNotification> &script,
                           ScriptedNotification::When when)
{
    for (const auto &entry : script) {
        if (entry.when != when) {
            continue;
        }
        for (int32_t i = 0; i < entry.repeat; ++i) {
            if (entry.raise) {
                std::raise(SIGINT);
            } else {
                deliver(entry);
            }
        }
    }
}

Status Notifier::registered(HalvoDeviceNotifyCallback callback,
                            const std::vector<ScriptedNotification> *script)
{
    const auto registration = Clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    const bool first = !started_ && !stopping_;
    if (first) {
        started_ = true;
        script_ = script;
        try {
            startThreads(script, registration);
        } catch (const std::system_error &e) {
            start_ = Start::Abandoned;
            lock.unlock();
            abandonThreads();
            lock.lock();
            started_ = false;
            script_ = nullptr;
            start_ = Start::Pending;
            return {code::kNoThreads,
                    "The driver cannot start the threads that deliver device notifications: " +
                        e.code().message() + "."};
        }
    }
    lock.unlock();
    callback_.store(callback);
    if (script != nullptr) {
        deliverHere(*script, ScriptedNotification::When::Registration);
    }
    if (first) {
        lock.lock();
        start_ = Start::Go;
        lock.unlock();
        wake_.notify_all();
    }
    return {};
}

bool Notifier::awaitDue(Clock::time_point due)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_until(lock, due, [this] { return stopping_; });
}

bool Notifier::awaitRegistration()
{
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return start_ != Start::Pending || stopping_; });
    // Once going, a timed entry under way is delivered even while the library
    // unloads; one not yet due is cancelled.
    return start_ == Start::Go;
}

void Notifier::startThreads(const std::vector<ScriptedNotification> *script,
                            Clock::time_point registration)
{
    if (script == nullptr) {
        // Taken now, so that no change between registration and the thread's start is lost.
        const Device::Plugs told = device_.plugs(bench::wallMs());
        plugThread_ = std::thread([this, told] {
            if (awaitRegistration()) {
                runPlugEvents(told);
            }
        });
        return;
    }
    startRecordedThreads(*script, registration);
    for (const auto &entry : *script) {
        if (entry.when != ScriptedNotification::When::Timed || entry.thread > 0) {
            continue;
        }
        // The entry's threads wait for each other, so that they really deliver at once.
        const auto latch = std::make_shared<Latch>(entry.threads);
        const auto due = registration + std::chrono::milliseconds(entry.atMs);
        for (int32_t t = 0; t < entry.threads; ++t) {
            auto worker = std::make_unique<Worker>();
            Worker *w = worker.get();
            w->entry = &entry;
            w->due = due;
            w->thread = std::thread([this, w, latch] {
                bool go = false;
                if (awaitRegistration()) {
                    const bool due = awaitDue(w->due);
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (latch->due == Latch::Due::Undecided) {
                        latch->due = due ? Latch::Due::Go : Latch::Due::Cancelled;
                    }
                    go = latch->due == Latch::Due::Go;
                }
                if (go) {
                    latch->arriveAndWait();
                    for (int32_t i = 0; i < w->entry->repeat; ++i) {
                        if (w->entry->raise) {
                            raiseFromDriverThread();
                        } else {
                            deliver(*w->entry);
                        }
                    }
                }
                w->finished.store(true);
            });
            workers_.push_back(std::move(worker));
        }
    }
}

void Notifier::startRecordedThreads(const std::vector<ScriptedNotification> &script,
                                    Clock::time_point registration)
{
    std::map<int32_t, Worker *> threads;
    std::vector<std::unique_ptr<Worker>> recorded;
    std::size_t turn = 0;
    for (const auto &entry : script) {
        if (entry.when == ScriptedNotification::When::Timed && entry.thread > 0) {
            Worker *&w = threads[entry.thread];
            if (w == nullptr) {
                recorded.push_back(std::make_unique<Worker>());
                w = recorded.back().get();
            }
            w->recorded.push_back(&entry);
            w->turns.push_back(turn++);
            turnOwners_.push_back(w);
        }
    }
    for (auto &worker : recorded) {
        Worker *w = worker.get();
        workers_.push_back(std::move(worker));
        w->thread = std::thread([this, w, registration] {
            if (awaitRegistration()) {
                for (std::size_t i = 0; i < w->recorded.size(); ++i) {
                    // Each in its turn, in the order the recording received
                    // them, whichever thread delivers it: every replay of a
                    // race prints the same.
                    {
                        std::unique_lock<std::mutex> lock(mutex_);
                        w->myTurn.wait(lock,
                                       [&] { return recordedTurn_ == w->turns[i] || stopping_; });
                        if (recordedTurn_ != w->turns[i]) {
                            break;
                        }
                    }
                    // Cancelled, as are the turns after it, when the library unloads first.
                    if (!awaitDue(registration + std::chrono::microseconds(w->recorded[i]->atUs))) {
                        break;
                    }
                    deliver(*w->recorded[i]);
                    Worker *next = nullptr;
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        ++recordedTurn_;
                        next = recordedTurn_ < turnOwners_.size() ? turnOwners_[recordedTurn_]
                                                                  : nullptr;
                    }
                    // Only the thread whose turn it is: one wake-up an entry.
                    if (next != nullptr) {
                        next->myTurn.notify_one();
                    }
                    delivered_.notify_all();
                }
            }
            w->finished.store(true);
        });
    }
}

void Notifier::awaitRecorded(std::size_t count)
{
    std::unique_lock<std::mutex> lock(mutex_);
    delivered_.wait(
        lock, [&] { return stopping_ || recordedTurn_ >= std::min(count, turnOwners_.size()); });
}

void Notifier::abandonThreads()
{
    // They see start_ Abandoned and end.
    wake_.notify_all();
    if (plugThread_.joinable()) {
        plugThread_.join();
    }
    for (const auto &worker : workers_) {
        if (worker->thread.joinable()) {
            worker->thread.join();
        }
    }
    workers_.clear();
    turnOwners_.clear();
}

void Notifier::benchChanged()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        benchChanged_ = true;
    }
    wake_.notify_all();
}

void Notifier::runPlugEvents(Device::Plugs told)
{
    // Told only of changes from registration on, as a real driver tells.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (!benchChanged_) {
            if (told.nextCycleChange) {
                // On the wall clock, so that every process tells it at the same moment.
                const int64_t wait = *told.nextCycleChange - bench::wallMs();
                wake_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(wait, 0)),
                               [this] { return stopping_ || benchChanged_; });
            } else {
                wake_.wait(lock, [this] { return stopping_ || benchChanged_; });
            }
        }
        if (stopping_) {
            break;
        }
        benchChanged_ = false;
        lock.unlock();
        const int64_t wall = bench::wallMs();
        const Device::Plugs now = device_.plugs(wall, told.lastChange);
        const auto tell = [this, &told](std::size_t d, bool online) {
            if (online != told.online[d]) {
                told.online[d] = online;
                deliver(bench::kDevices[d], online ? HALVO_DEVICE_ONLINE : HALVO_DEVICE_OFFLINE);
            }
        };
        // Every change made by hand since the last look, in order, however many.
        for (const bench::PlugChange &change : now.changes) {
            tell(static_cast<std::size_t>(change.device), bench::online(change.plug, wall));
        }
        if (now.missed && trace_.enabled()) {
            trace_.write("plug changes missed after " + std::to_string(told.lastChange) +
                         " (the bench is at " + std::to_string(now.lastChange) + " and keeps " +
                         std::to_string(bench::kPlugLogKept) +
                         "): the devices told as they are now");
        }
        // Then the cycle, and the devices as they are when changes were missed.
        for (std::size_t d = 0; d < now.online.size(); ++d) {
            tell(d, now.online[d]);
        }
        told.lastChange = now.lastChange;
        told.nextCycleChange = now.nextCycleChange;
        lock.lock();
    }
}

void Notifier::unload()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
    }
    wake_.notify_all();
    delivered_.notify_all();
    for (Worker *w : turnOwners_) {
        w->myTurn.notify_all();
    }
#ifdef _WIN32
    // The library is linked at load time, so it unloads only at process exit,
    // when Windows has already ended the other threads, perhaps in the middle
    // of a delivery and holding the program's lock, or inside the runtime
    // holding one of its own.  Joining or detaching them can hang on what they
    // held, and so can calling into the program while one was cut short.  The
    // thread objects are never destroyed: the driver state lives on.
    for (auto &worker : workers_) {
        if (!worker->finished.load()) {
            return;
        }
    }
#else
    if (plugThread_.joinable()) {
        plugThread_.join();
    }
    for (const auto &worker : workers_) {
        worker->thread.join();
    }
#endif
    if (!started_ || script_ == nullptr) {
        return;
    }
    deliverHere(*script_, ScriptedNotification::When::Unload);
}

}  // namespace halvo_sim
