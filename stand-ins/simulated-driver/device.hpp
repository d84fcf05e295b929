// The simulated device "dev1": tasks, their checks, and acquisition on the real clock.
#ifndef HALVO_SIM_DEVICE_HPP
#define HALVO_SIM_DEVICE_HPP

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "status.hpp"

namespace halvo_sim {

class Device {
public:
    // What the device can do; the checks and this folder's README.md quote these.
    static constexpr int kInputs = 8;
    static constexpr double kRangeLimit = 0.025;  // amperes, either way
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
    Status getTaskData(const char *taskName, double *buffer, uint32_t bufferSize, int32_t fillMode,
                       double timeout);
    Status stopTask(const char *taskName);
    Status clearTask(const char *taskName);

private:
    struct Task;
    using Clock = std::chrono::steady_clock;

    // Finds the task or says why not; the caller holds mutex_.
    std::shared_ptr<Task> find(const char *taskName, Status &failure);
    double sample(const Task &task, int input, int64_t index) const;

    std::mutex mutex_;
    // Reads wait here; stop and clear wake them.
    std::condition_variable changed_;
    // std::less<>: found by the caller's text, with no std::string made for it.
    std::map<std::string, std::shared_ptr<Task>, std::less<>> tasks_;
    const Clock::time_point epoch_;
    uint64_t nextSeed_ = 1;
};

}  // namespace halvo_sim

#endif
