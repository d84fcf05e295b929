#include "device.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace halvo_sim {
namespace {

constexpr double kPi = 3.14159265358979323846;

struct ChannelSetup {
    int input;
};

std::string q(const char *text)
{
    return std::string("\"") + text + "\"";
}

std::string num(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// A stateless noise source, so that any sample can be computed on its own.
uint64_t mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// In [-1, 1).
double noise(uint64_t seed, int input, int64_t index)
{
    const uint64_t h =
        mix(seed ^ mix(static_cast<uint64_t>(input) ^ mix(static_cast<uint64_t>(index))));
    return std::ldexp(static_cast<double>(h >> 11), -52) - 1.0;
}

// "dev1/AIN<n>" with n in range, or -1 and the reason.
int parseChannel(const char *physical, std::string &why)
{
    const std::string text = physical;
    const std::string::size_type slash = text.find('/');
    const std::string device = text.substr(0, slash);
    if (device != "dev1") {
        why = "The device \"" + device + "\" of the physical channel " + q(physical) +
              " does not exist; the device is \"dev1\".";
        return -1;
    }
    const std::string input = slash == std::string::npos ? "" : text.substr(slash + 1);
    if (input.size() == 4 && input.compare(0, 3, "AIN") == 0 && input[3] >= '0' &&
        input[3] < static_cast<char>('0' + Device::kInputs)) {
        return input[3] - '0';
    }
    why = "The device \"dev1\" has no input \"" + input +
          "\"; its analog inputs are dev1/AIN0 to dev1/AIN" + std::to_string(Device::kInputs - 1) +
          ".";
    return -1;
}

}  // namespace

struct Device::Task {
    std::string name;
    std::vector<ChannelSetup> channels;
    bool timed = false;
    double rate = 0.0;
    int64_t bufferSamples = kDefaultBufferSamples;
    bool running = false;
    bool cleared = false;
    bool overflowed = false;
    // A new run on each start or stop, so that a waiting read sees either.
    uint64_t run = 0;
    Clock::time_point start;
    int64_t consumed = 0;  // samples per channel
    uint64_t seed = 0;
};

Device::Device() : epoch_(Clock::now()) {}

Device::~Device() = default;

std::shared_ptr<Device::Task> Device::find(const char *taskName, Status &failure)
{
    if (taskName == nullptr || *taskName == '\0') {
        failure = {code::kInvalidTaskName, "The task name is null or empty."};
        return nullptr;
    }
    const auto it = tasks_.find(taskName);
    if (it == tasks_.end()) {
        failure = {code::kUnknownTask, "There is no task named " + q(taskName) + "."};
        return nullptr;
    }
    return it->second;
}

Status Device::createTask(const char *taskName)
{
    if (taskName == nullptr || *taskName == '\0') {
        return {code::kInvalidTaskName, "The task name is null or empty."};
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto &slot = tasks_[taskName];
    if (slot) {
        return {code::kDuplicateTask, "A task named " + q(taskName) + " already exists."};
    }
    slot = std::make_shared<Task>();
    slot->name = taskName;
    slot->seed = mix(nextSeed_++);
    return {};
}

Status Device::createAICurrentChan(const char *taskName, const char *physicalChannel, const char *,
                                   int32_t terminalConfig, double minVal, double maxVal,
                                   int32_t units, const char *customScaleName)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Status failure;
    const auto task = find(taskName, failure);
    if (!task) {
        return failure;
    }
    if (task->running) {
        return {code::kWrongState,
                "The task " + q(taskName) + " is running; stop it before adding a channel."};
    }
    if (physicalChannel == nullptr || *physicalChannel == '\0') {
        return {code::kUnknownChannel, "The physical channel is null or empty."};
    }
    std::string why;
    const int input = parseChannel(physicalChannel, why);
    if (input < 0) {
        return {code::kUnknownChannel, why};
    }
    if (std::any_of(task->channels.begin(), task->channels.end(),
                    [input](const auto &c) { return c.input == input; })) {
        return {code::kChannelInTask, "The physical channel " + q(physicalChannel) +
                                          " is already in the task " + q(taskName) + "."};
    }
    if (!(std::isfinite(minVal) && std::isfinite(maxVal) && minVal < maxVal &&
          minVal >= -kRangeLimit && maxVal <= kRangeLimit)) {
        return {code::kInvalidRange,
                "The range " + num(minVal) + " to " + num(maxVal) + " A cannot be measured on " +
                    q(physicalChannel) + ": it measures from " + num(-kRangeLimit) + " to " +
                    num(kRangeLimit) + " A, and the minimum must be below the maximum."};
    }
    if (terminalConfig != 0) {
        return {code::kInvalidTerminalConfig,
                "The terminal configuration " + std::to_string(terminalConfig) +
                    " is not supported; use 0, the input's default wiring."};
    }
    if (units != 0) {
        return {code::kInvalidUnits,
                "The units " + std::to_string(units) + " are not supported; use 0, amperes."};
    }
    if (customScaleName != nullptr && *customScaleName != '\0') {
        return {code::kUnknownScale, "There is no custom scale named " + q(customScaleName) + "."};
    }
    task->channels.push_back({input});
    return {};
}

Status Device::cfgSampClkTiming(const char *taskName, const char *source, double rate,
                                int32_t activeEdge, int32_t sampleMode, int32_t samplesPerChannel)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Status failure;
    const auto task = find(taskName, failure);
    if (!task) {
        return failure;
    }
    if (task->running) {
        return {code::kWrongState,
                "The task " + q(taskName) + " is running; stop it before changing its timing."};
    }
    if (source != nullptr && *source != '\0' && std::strcmp(source, "OnboardClock") != 0) {
        return {code::kInvalidTiming,
                "There is no clock source " + q(source) +
                    "; use null, \"\" or \"OnboardClock\" for the device's onboard clock."};
    }
    if (!(std::isfinite(rate) && rate > 0.0 && rate <= kMaxRate)) {
        return {code::kInvalidRate,
                "The rate " + num(rate) +
                    " samples/s is beyond the device: it runs above 0 and up to " + num(kMaxRate) +
                    " samples/s."};
    }
    if (activeEdge != 0 && activeEdge != 1) {
        return {code::kInvalidTiming, "The active edge " + std::to_string(activeEdge) +
                                          " is not supported; use 1 (rising) or 0 (falling)."};
    }
    if (sampleMode != 0) {
        return {code::kInvalidTiming, "The sample mode " + std::to_string(sampleMode) +
                                          " is not supported; use 0 (continuous)."};
    }
    if (samplesPerChannel < 0 || samplesPerChannel > kMaxBufferSamples) {
        return {code::kInvalidTiming,
                "The buffer size " + std::to_string(samplesPerChannel) +
                    " samples per channel is not supported; use 0 (the driver's choice) to " +
                    std::to_string(kMaxBufferSamples) + "."};
    }
    task->timed = true;
    task->rate = rate;
    task->bufferSamples = samplesPerChannel > 0 ? samplesPerChannel : kDefaultBufferSamples;
    return {};
}

Status Device::startTask(const char *taskName)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Status failure;
    const auto task = find(taskName, failure);
    if (!task) {
        return failure;
    }
    if (task->running) {
        return {code::kWrongState, "The task " + q(taskName) + " is already running."};
    }
    if (task->channels.empty()) {
        return {code::kWrongState,
                "The task " + q(taskName) + " has no channel; add one before starting it."};
    }
    if (!task->timed) {
        return {code::kWrongState,
                "The task " + q(taskName) +
                    " has no sample clock; configure its timing before starting it."};
    }
    task->running = true;
    task->overflowed = false;
    task->consumed = 0;
    task->start = Clock::now();
    ++task->run;
    return {};
}

double Device::sample(const Task &task, int input, int64_t index) const
{
    const double seconds = std::chrono::duration<double>(task.start - epoch_).count() +
                           static_cast<double>(index) / task.rate;
    const double jitter = noise(task.seed, input, index);
    if (input == 1) {
        // A 4-20 mA transmitter drifting slowly around mid-scale.
        const double value =
            0.012 + 0.006 * std::sin(2.0 * kPi * seconds / 20.0) + 0.00005 * jitter;
        return std::clamp(value, 0.004, 0.020);
    }
    // Open inputs: a little offset noise around 0 A.
    return 0.000001 * jitter;
}

Status Device::getTaskData(const char *taskName, double *buffer, uint32_t bufferSize,
                           int32_t fillMode, double timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    Status failure;
    const auto task = find(taskName, failure);
    if (!task) {
        return failure;
    }
    if (!task->running) {
        return {code::kWrongState,
                "The task " + q(taskName) + " is not running; start it before reading."};
    }
    if (buffer == nullptr && bufferSize > 0) {
        return {code::kInvalidReadArgument, "The read buffer is null."};
    }
    if (fillMode != 0 && fillMode != 1) {
        return {code::kInvalidReadArgument,
                "The fill mode " + std::to_string(fillMode) +
                    " is not supported; use 0 (grouped by channel) or 1 (interleaved)."};
    }
    if (!(timeout >= 0.0)) {
        return {code::kInvalidReadArgument,
                "The timeout " + num(timeout) + " s is not 0 or more seconds."};
    }

    // Seconds since the task started: at this call, and as it waits.
    const double calledAt = std::chrono::duration<double>(Clock::now() - task->start).count();
    const int64_t channels = static_cast<int64_t>(task->channels.size());
    const int64_t wanted = static_cast<int64_t>(bufferSize) / channels;
    const uint64_t run = task->run;
    int64_t available = 0;
    for (;;) {
        // A stop during changed_.wait_for below, which releases the mutex, moves task->run on.
        // cppcheck-suppress knownConditionTrueFalse
        if (task->cleared || task->run != run) {
            return {code::kWrongState,
                    "The task " + q(taskName) + " was stopped while a read waited on it."};
        }
        if (task->overflowed) {
            return {code::kOverflow,
                    "The acquisition of the task " + q(taskName) +
                        " overflowed: the program fell behind by more than the device buffer of " +
                        std::to_string(task->bufferSamples) +
                        " samples per channel holds. Stop the task to recover."};
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - task->start).count();
        available = static_cast<int64_t>(std::floor(elapsed * task->rate)) - task->consumed;
        if (available > task->bufferSamples) {
            task->overflowed = true;
            continue;
        }
        const double waited = elapsed - calledAt;
        if (available >= wanted || waited >= timeout) {
            break;
        }
        // Until the samples exist or the timeout passes, in seconds; the wait is
        // capped, not the timeout, so that no time point overflows on any clock.
        const double ready = static_cast<double>(task->consumed + wanted) / task->rate - elapsed;
        const double pause = std::min({ready + 50e-6, timeout - waited, 3600.0});
        // Releases the mutex while waiting; a stop or clear wakes it early.
        changed_.wait_for(lock, std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(pause)));
    }

    const int64_t n = std::min(available, wanted);
    for (int64_t c = 0; c < channels; ++c) {
        const int input = task->channels[static_cast<std::size_t>(c)].input;
        for (int64_t i = 0; i < n; ++i) {
            const int64_t at = fillMode == 0 ? c * n + i : i * channels + c;
            buffer[at] = sample(*task, input, task->consumed + i);
        }
    }
    task->consumed += n;
    return {static_cast<int32_t>(n * channels), ""};
}

Status Device::stopTask(const char *taskName)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Status failure;
    const auto task = find(taskName, failure);
    if (!task) {
        return failure;
    }
    // Stopping a task that never started is allowed, as real drivers allow it.
    if (task->running) {
        task->running = false;
        ++task->run;
        changed_.notify_all();
    }
    return {};
}

Status Device::clearTask(const char *taskName)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Status failure;
    const auto task = find(taskName, failure);
    if (!task) {
        return failure;
    }
    task->running = false;
    task->cleared = true;
    tasks_.erase(task->name);
    changed_.notify_all();
    return {};
}

}  // namespace halvo_sim
