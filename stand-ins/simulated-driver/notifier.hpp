// Device notifications from one plug source: the devices coming and going on
// the bench (dev2 cycling, halvo-sim's plug and unplug), or a scenario's.
#ifndef HALVO_SIM_NOTIFIER_HPP
#define HALVO_SIM_NOTIFIER_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "halvo.h"
#include "device.hpp"
#include "scenario.hpp"
#include "status.hpp"
#include "trace.hpp"

namespace halvo_sim {

class Notifier {
public:
    Notifier(Device &device, Trace &trace);
    Notifier(const Notifier &) = delete;
    Notifier &operator=(const Notifier &) = delete;
    ~Notifier();

    // A registration: the first time, starts the driver threads; then stores
    // the callback and delivers the "registration" entries on the calling
    // thread.  script null: the bench's plug events.  Fails, registering
    // nothing, when the threads cannot all be started.
    Status registered(HalvoDeviceNotifyCallback callback,
                      const std::vector<ScriptedNotification> *script);

    // The bench changed: a device may have come or gone.
    void benchChanged();

    // Until the first `count` of a recorded session's timed entries have
    // been delivered (or the library unloads).
    void awaitRecorded(std::size_t count);

    // At library unload: stops the plug events, cancels the timed entries
    // not yet due (the process ends now, not at the last one's time), waits
    // for those under way, then delivers the "unload" entries on the calling
    // thread.  On Windows
    // the timed entries' threads have ended by then; the "unload" entries
    // are delivered only if none was cut short.
    void unload();

private:
    struct Worker;
    using Clock = std::chrono::steady_clock;

    void deliver(const char *device, int32_t event);
    void deliver(const ScriptedNotification &entry);
    // The script's entries due at `when`, delivered on the calling thread.
    void deliverHere(const std::vector<ScriptedNotification> &script,
                     ScriptedNotification::When when);
    // Tells of each change after `told`, the devices as they were at registration.
    void runPlugEvents(Device::Plugs told);
    // On a driver thread, before anything else: false when the registration
    // that started it failed, or the library unloads before it holds.
    bool awaitRegistration();
    // Until `due` (true), or until the library unloads before it (false).
    bool awaitDue(Clock::time_point due);
    // Starts the threads, which wait for awaitRegistration; throws std::system_error.
    void startThreads(const std::vector<ScriptedNotification> *script,
                      Clock::time_point registration);
    // A recorded session's threads, one for each thread it recorded.
    void startRecordedThreads(const std::vector<ScriptedNotification> &script,
                              Clock::time_point registration);
    // After a failed start: the threads started so far end, unused.
    void abandonThreads();

    Device &device_;
    Trace &trace_;
    std::atomic<HalvoDeviceNotifyCallback> callback_{nullptr};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool started_ = false;
    // Pending while the threads are being started; Go once the registration holds.
    enum class Start { Pending, Go, Abandoned } start_ = Start::Pending;
    bool stopping_ = false;
    bool benchChanged_ = false;
    const std::vector<ScriptedNotification> *script_ = nullptr;
    std::size_t recordedTurn_ = 0;       // the recorded entry whose turn it is to be delivered
    std::vector<Worker *> turnOwners_;   // by turn, the thread that delivers it
    std::condition_variable delivered_;  // a recorded entry has been delivered
    std::thread plugThread_;
    std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace halvo_sim

#endif
