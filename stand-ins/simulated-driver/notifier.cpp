#include "notifier.hpp"

#include <csignal>
#include <cstddef>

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

private:
    std::mutex mutex_;
    std::condition_variable all_;
    std::ptrdiff_t count_;
};

}  // namespace

struct Notifier::Worker {
    const ScriptedNotification *entry = nullptr;
    std::chrono::steady_clock::time_point due;
    std::atomic<bool> finished{false};
    std::thread thread;
};

Notifier::Notifier() = default;

Notifier::~Notifier()
{
    unload();
}

void Notifier::deliver(const ScriptedNotification &entry)
{
    const HalvoDeviceNotifyCallback callback = callback_.load();
    if (callback != nullptr) {
        callback(entry.device ? entry.device->c_str() : nullptr, entry.event);
    }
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

void Notifier::registered(HalvoDeviceNotifyCallback callback,
                          const std::vector<ScriptedNotification> *script)
{
    const auto registration = Clock::now();
    callback_.store(callback);
    if (script != nullptr) {
        deliverHere(*script, ScriptedNotification::When::Registration);
    }

    std::lock_guard<std::mutex> lock(mutex_);
    if (started_ || stopping_) {
        return;
    }
    started_ = true;
    script_ = script;
    if (script == nullptr) {
        plugThread_ = std::thread([this, registration] { runPlugEvents(registration); });
        return;
    }
    for (const auto &entry : *script) {
        if (entry.when != ScriptedNotification::When::Timed) {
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
                std::this_thread::sleep_until(w->due);
                latch->arriveAndWait();
                for (int32_t i = 0; i < w->entry->repeat; ++i) {
                    if (w->entry->raise) {
                        raiseFromDriverThread();
                    } else {
                        deliver(*w->entry);
                    }
                }
                w->finished.store(true);
            });
            workers_.push_back(std::move(worker));
        }
    }
}

void Notifier::runPlugEvents(Clock::time_point registration)
{
    // Soon enough that a person watching sees events within a few seconds.
    auto due = registration + std::chrono::milliseconds(1500);
    bool online = true;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_until(lock, due, [this] { return stopping_; })) {
        lock.unlock();
        const HalvoDeviceNotifyCallback callback = callback_.load();
        if (callback != nullptr) {
            callback("dev2", online ? HALVO_DEVICE_ONLINE : HALVO_DEVICE_OFFLINE);
        }
        lock.lock();
        due += std::chrono::milliseconds(online ? 2000 : 3000);
        online = !online;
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
