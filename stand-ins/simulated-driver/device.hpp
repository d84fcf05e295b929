// The simulated devices "dev1" and "dev2": tasks, their checks, acquisition
// on the real clock, and what the bench says of each device and input.
#ifndef HALVO_SIM_DEVICE_HPP
#define HALVO_SIM_DEVICE_HPP

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench.hpp"
#include "status.hpp"

namespace halvo_sim {

class Device;

// What a scripted read delivers in place of the acquisition's values: asked
// once the read's checks have passed, without the device's lock, as it may
// wait.  Its values may be the task's own signal (Device::writeSignal).
class ReadScript {
public:
    virtual Status next(Device &device, const char *taskName, double *buffer,
                        uint32_t bufferSize) = 0;

protected:
    ReadScript() = default;
    ReadScript(const ReadScript &) = default;
    ReadScript &operator=(const ReadScript &) = default;
    ~ReadScript() = default;
};

class Device {
public:
    // What the devices can do; the checks and docs/simulator.md quote these.
    static constexpr int kInputs = bench::kInputsPerDevice;
    static constexpr int kDevices = static_cast<int>(bench::kDevices.size());
    static constexpr double kRangeLimit = bench::kInputLimit;  // amperes, either way
    static constexpr double kMaxRate = 250000.0;
    static constexpr int64_t kDefaultBufferSamples = 50000;  // per channel
    static constexpr int64_t kMaxBufferSamples = 1 << 24;

    Device();
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    Status createTask(const char *taskName);
    Status createAICurrentChan(const char *taskName, const char *physicalChannel,
                               const char *nameToAssign, int32_t terminalConfig, double minVal,
                               double maxVal, int32_t units, const char *customScaleName);
    Status cfgSampClkTiming(const char *taskName, const char *source, double rate,
                            int32_t activeEdge, int32_t sampleMode, int32_t samplesPerChannel);
    Status startTask(const char *taskName);
    // The checks every read makes, then the acquisition's values, or the
    // script's when there is one.
    Status getTaskData(const char *taskName, double *buffer, uint32_t bufferSize, int32_t fillMode,
                       double timeout, ReadScript *script = nullptr);
    Status stopTask(const char *taskName);
    Status clearTask(const char *taskName);

    // For a scripted read: `count` values of the task's own signal,
    // continuing its acquisition.
    void writeSignal(const char *taskName, double *buffer, int32_t count);

    // A new bench: plugs, unplugs and signals take effect from now on.
    void applyBench(const bench::State &state);

    // What the plug source compares to tell the program of a device that came or went.
    struct Plugs {
        std::array<bool, kDevices> online{};
        uint64_t lastChange = 0;                 // the bench's last plug change
        std::vector<bench::PlugChange> changes;  // those after `after`, in order
        // Some after `after` are no longer kept, or the bench started anew.
        bool missed = false;
        std::optional<int64_t> nextCycleChange;  // wall ms, while a device is cycling
    };
    Plugs plugs(int64_t wallMs, std::optional<uint64_t> after = std::nullopt);

private:
    struct Task;
    struct Input;
    using Clock = std::chrono::steady_clock;

    // Finds the task or says why not; the caller holds mutex_.
    std::shared_ptr<Task> find(const char *taskName, Status &failure);
    // `act` on the task, under mutex_; or why there is no such task.
    template <typename Act>
    Status onTask(const char *taskName, Act act);
    // The task when a read may go on with it, or says why not; the caller holds mutex_.
    std::shared_ptr<Task> readable(const char *taskName, const double *buffer, uint32_t bufferSize,
                                   int32_t fillMode, double timeout, Status &failure);
    bool onlineAt(int device, int64_t wallMs) const;
    // The first device of the task that went away since it started, or -1.
    int goneDevice(const Task &task, int64_t wallMs) const;
    Status removedFailure(const Task &task, int device) const;
    double sample(const Task &task, int device, int input, int64_t index) const;

    std::mutex mutex_;
    // Reads wait here; stop, clear and the bench wake them.
    std::condition_variable changed_;
    // std::less<>: found by the caller's text, with no std::string made for it.
    std::map<std::string, std::shared_ptr<Task>, std::less<>> tasks_;
    const Clock::time_point epoch_;
    uint64_t nextSeed_ = 1;

    std::array<bench::Plug, kDevices> plug_{};
    std::array<uint64_t, kDevices> flips_{};
    std::array<int64_t, kDevices> cyclingSince_{};  // wall ms
    uint64_t lastPlugChange_ = 0;
    std::vector<bench::PlugChange> plugLog_;
    std::vector<Input> inputs_;  // kDevices * kInputs
};

}  // namespace halvo_sim

#endif
