/*
 * Simulates current-measuring devices and the tasks that read them without storing a sample: each
 * value is worked out from its index, its task's start and rate, and the signal its input had at
 * that moment. A task is created, given channels and timing, started and then read, and a step
 * taken in the wrong state comes back as a Status with a code and a text. applyBench brings in
 * plug and signal changes, and a read compares them with what the task noted at its start to tell
 * whether a device went away. One mutex guards tasks, plugs and signals, and changed_ wakes a
 * waiting read on a stop, a clear or a bench change.
 */
#include "device.hpp"
#include "text.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace halvo_sim {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Both are zero-based and range-checked by parseChannel before they are stored, so later code
// indexes the device and input arrays with them unchecked.
struct ChannelSetup {
    int device;
    int input;
};

// Inputs lie device after device in one vector: input 2 of device 1 is at kInputs + 2. The
// constructor sizes the vector to match.
std::size_t inputIndex(int device, int input)
{
    return static_cast<std::size_t>(device) * Device::kInputs + static_cast<std::size_t>(input);
}

// Signal changes kept per input: enough for every read still to come to
// find the signal its samples were taken with.
constexpr std::size_t kSignalHistory = 32;

// The simulated devices come back by hand; the texts say how.
std::string plugCommand(int device)
{
    return std::string(" (halvo-sim plug ") + bench::kDevices[static_cast<std::size_t>(device)] +
           ")";
}

// A stateless noise source, so that any sample can be computed on its own.
uint64_t mix(uint64_t x)
{
    // Unsigned arithmetic wraps by definition, and each step can be undone on 64 bits, so two
    // different inputs never give the same result.
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// In [-1, 1).
double noise(uint64_t seed, int input, int64_t index)
{
    // Index, input and seed are mixed one inside the other, not just XORed together: otherwise
    // input 1 at index 0 and input 0 at index 1 would share their noise.
    const uint64_t h =
        mix(seed ^ mix(static_cast<uint64_t>(input) ^ mix(static_cast<uint64_t>(index))));
    // The shift keeps 53 bits, which a double holds exactly. Scaled by 2^-52 they lie in [0, 2),
    // so an h with only its top bit set gives 2^52, then 1, then 0 after the subtraction.
    return std::ldexp(static_cast<double>(h >> 11), -52) - 1.0;
}

// "<device>/AIN<n>" with n in range, as device and input, or -1 and the reason.
std::pair<int, int> parseChannel(const char *physical, std::string &why)
{
    const std::string text = physical;
    // Without a slash, find gives npos and substr takes the whole text, so "dev1" passes as a
    // device and is then refused for its empty input.
    const std::string::size_type slash = text.find('/');
    const std::string device = text.substr(0, slash);
    const int index = bench::deviceIndex(device);
    if (index < 0) {
        why = "The device \"" + device + "\" of the physical channel " + inQuotes(physical) +
              " does not exist; the devices are \"dev1\" and \"dev2\".";
        return {-1, -1};
    }
    const std::string input = slash == std::string::npos ? "" : text.substr(slash + 1);
    // The length is tested first, so that input[3] exists and "AIN10" or "AIN01" is refused. One
    // digit is all this form can carry.
    if (input.size() == 4 && input.compare(0, 3, "AIN") == 0 && input[3] >= '0' &&
        input[3] < static_cast<char>('0' + Device::kInputs)) {
        return {index, input[3] - '0'};
    }
    why = "The device " + inQuotes(device) + " has no input \"" + input +
          "\"; its analog inputs are " + device + "/AIN0 to " + device + "/AIN" +
          std::to_string(Device::kInputs - 1) + ".";
    return {-1, -1};
}

// Rounds down where C++ rounds toward zero: -4 / 10 is 0 with a remainder of -4, the signs differ,
// and the result is -1. b must not be 0.
int64_t floorDiv(int64_t a, int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

}  // namespace

// Held by shared_ptr: a read that waits keeps its own reference, so the task outlives its removal
// from tasks_ by clearTask. Its fields are read and changed under the device's mutex.
struct Device::Task {
    std::string name;
    std::vector<ChannelSetup> channels;
    bool timed = false;
    double rate = 0.0;
    int64_t bufferSamples = kDefaultBufferSamples;
    bool running = false;
    bool cleared = false;
    bool overflowed = false;
    int removed = -1;  // the device that went away while it ran
    // The devices' flip counters as they stood at the start; a counter that differs later means
    // that the device went away in between, even if it is back.
    std::array<uint64_t, Device::kDevices> startFlips{};
    // In wall-clock milliseconds, the scale on which plug cycles are worked out, while start is on
    // Clock, from which sample times are counted.
    int64_t startWall = 0;
    // A new run on each start or stop, so that a waiting read sees either.
    uint64_t run = 0;
    Clock::time_point start;
    int64_t consumed = 0;  // samples per channel
    uint64_t seed = 0;
};

// Changes are kept in order of time. An empty optional means that no constant is set and the input
// gives its simulated signal.
struct Device::Input {
    std::optional<double> base;  // the signal before the oldest change kept
    std::vector<std::pair<Clock::time_point, std::optional<double>>> changes;
};

// epoch_ is time zero for the drifting signal, shared by all tasks, so the drift does not begin
// again with each start.
Device::Device() : epoch_(Clock::now()), inputs_(static_cast<std::size_t>(kDevices) * kInputs)
{
    for (Input &input : inputs_) {
        // applyBench drops the oldest change before it would exceed this size, so the vector does
        // not grow beyond what is reserved here.
        input.changes.reserve(kSignalHistory);
    }
    applyBench(bench::defaultState());
}

Device::~Device() = default;

// The caller must hold mutex_. failure is written only when null is returned.
std::shared_ptr<Device::Task> Device::find(const char *taskName, Status &failure)
{
    if (taskName == nullptr || *taskName == '\0') {
        failure = {code::kInvalidTaskName, "The task name is null or empty."};
        return nullptr;
    }
    const auto it = tasks_.find(taskName);
    if (it == tasks_.end()) {
        failure = {code::kUnknownTask, "There is no task named " + inQuotes(taskName) + "."};
        return nullptr;
    }
    return it->second;
}

// Runs act with mutex_ held, so act must not call a method that locks it again: std::mutex is not
// recursive. The local shared_ptr keeps the task alive until act returns, which clearTask relies
// on.
template <typename Act>
Status Device::onTask(const char *taskName, Act act)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Status failure;
    const auto task = find(taskName, failure);
    return task ? act(task) : failure;
}

Status Device::createTask(const char *taskName)
{
    if (taskName == nullptr || *taskName == '\0') {
        return {code::kInvalidTaskName, "The task name is null or empty."};
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] adds an empty pointer for a new name, so a pointer already set means that the
    // name is taken. One lookup both tests and inserts.
    auto &slot = tasks_[taskName];
    if (slot) {
        return {code::kDuplicateTask, "A task named " + inQuotes(taskName) + " already exists."};
    }
    slot = std::make_shared<Task>();
    slot->name = taskName;
    // Tasks take consecutive numbers, and mixing them gives each task noise unrelated to its
    // neighbour's.
    slot->seed = mix(nextSeed_++);
    return {};
}

// The name to assign to the channel is accepted and ignored. The channel is added only after every
// check has passed, so a failed call leaves the task as it was; with several bad arguments, the
// first check in this order decides the code.
Status Device::createAICurrentChan(const char *taskName, const char *physicalChannel, const char *,
                                   int32_t terminalConfig, double minVal, double maxVal,
                                   int32_t units, const char *customScaleName)
{
    return onTask(taskName, [&](const std::shared_ptr<Task> &task) -> Status {
        if (task->running) {
            return {code::kWrongState, "The task " + inQuotes(taskName) +
                                           " is running; stop it before adding a channel."};
        }
        if (physicalChannel == nullptr || *physicalChannel == '\0') {
            return {code::kUnknownChannel, "The physical channel is null or empty."};
        }
        std::string why;
        const auto [device, input] = parseChannel(physicalChannel, why);
        if (input < 0) {
            return {code::kUnknownChannel, why};
        }
        if (!onlineAt(device, bench::wallMs())) {
            return {code::kDeviceAbsent,
                    "The device " + inQuotes(bench::kDevices[device]) +
                        " of the physical channel " + inQuotes(physicalChannel) +
                        " is not connected; plug it in first" + plugCommand(device) + "."};
        }
        // The names are copied in the capture because C++17 does not let a lambda capture
        // structured bindings directly. Only this task's channels are compared, so another task
        // may use the same input.
        if (std::any_of(task->channels.begin(), task->channels.end(),
                        [device = device, input = input](const auto &c) {
                            return c.device == device && c.input == input;
                        })) {
            return {code::kChannelInTask, "The physical channel " + inQuotes(physicalChannel) +
                                              " is already in the task " + inQuotes(taskName) +
                                              "."};
        }
        // Infinities and NaN are refused by isfinite, and equal limits by the strict comparison.
        if (!(std::isfinite(minVal) && std::isfinite(maxVal) && minVal < maxVal &&
              minVal >= -kRangeLimit && maxVal <= kRangeLimit)) {
            return {code::kInvalidRange, "The range " + shortNumber(minVal) + " to " +
                                             shortNumber(maxVal) + " A cannot be measured on " +
                                             inQuotes(physicalChannel) + ": it measures from " +
                                             shortNumber(-kRangeLimit) + " to " +
                                             shortNumber(kRangeLimit) +
                                             " A, and the minimum must be below the maximum."};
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
            return {code::kUnknownScale,
                    "There is no custom scale named " + inQuotes(customScaleName) + "."};
        }
        // The order of adding is the order of the channels in every read buffer.
        task->channels.push_back({device, input});
        return {};
    });
}

// May be called again while the task is stopped, and the last successful call counts. Nothing is
// stored until all arguments have passed, so a failure keeps the earlier timing.
Status Device::cfgSampClkTiming(const char *taskName, const char *source, double rate,
                                int32_t activeEdge, int32_t sampleMode, int32_t samplesPerChannel)
{
    return onTask(taskName, [&](const std::shared_ptr<Task> &task) -> Status {
        if (task->running) {
            return {code::kWrongState, "The task " + inQuotes(taskName) +
                                           " is running; stop it before changing its timing."};
        }
        if (source != nullptr && *source != '\0' && std::strcmp(source, "OnboardClock") != 0) {
            return {code::kInvalidTiming,
                    "There is no clock source " + inQuotes(source) +
                        "; use null, \"\" or \"OnboardClock\" for the device's onboard clock."};
        }
        // sample divides by the rate, so 0 must not get through.
        if (!(std::isfinite(rate) && rate > 0.0 && rate <= kMaxRate)) {
            return {code::kInvalidRate,
                    "The rate " + shortNumber(rate) +
                        " samples/s is beyond the device: it runs above 0 and up to " +
                        shortNumber(kMaxRate) + " samples/s."};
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
    });
}

Status Device::startTask(const char *taskName)
{
    return onTask(taskName, [&](const std::shared_ptr<Task> &task) -> Status {
        if (task->running) {
            return {code::kWrongState, "The task " + inQuotes(taskName) + " is already running."};
        }
        // Reads divide by the number of channels, so a running task must have at least one; none
        // can be added or removed while it runs.
        if (task->channels.empty()) {
            return {code::kWrongState, "The task " + inQuotes(taskName) +
                                           " has no channel; add one before starting it."};
        }
        if (!task->timed) {
            return {code::kWrongState,
                    "The task " + inQuotes(taskName) +
                        " has no sample clock; configure its timing before starting it."};
        }
        // One reading serves both the online check and startWall, so that no cycle change can slip
        // in between the two unnoticed.
        const int64_t wall = bench::wallMs();
        const auto absent =
            std::find_if(task->channels.begin(), task->channels.end(),
                         [this, wall](const ChannelSetup &c) { return !onlineAt(c.device, wall); });
        if (absent != task->channels.end()) {
            return {code::kDeviceAbsent,
                    "The task " + inQuotes(taskName) + " cannot start: its device " +
                        inQuotes(bench::kDevices[absent->device]) +
                        " is not connected; plug it in first" + plugCommand(absent->device) + "."};
        }
        // Everything a run depends on is set anew here, which is how a stop and a start recover
        // from an overflow or a removed device. Channels and timing carry over from the run
        // before.
        task->running = true;
        task->overflowed = false;
        task->removed = -1;
        task->startFlips = flips_;
        task->startWall = wall;
        task->consumed = 0;
        task->start = Clock::now();
        ++task->run;
        return {};
    });
}

// Depends only on its arguments and the signal history, so samples may be computed late and in any
// order. At 1000 samples/s, index 500 is the signal 0.5 s after the start.
double Device::sample(const Task &task, int device, int input, int64_t index) const
{
    const Clock::time_point at =
        task.start + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(static_cast<double>(index) / task.rate));
    const Input &signal = inputs_[inputIndex(device, input)];
    // Searches from the newest change back to the first that is not later than the sample. A
    // sample taken before a change but read after it thus keeps the old signal; one older than all
    // changes kept falls back to base.
    const auto latest = std::find_if(signal.changes.rbegin(), signal.changes.rend(),
                                     [at](const auto &change) { return change.first <= at; });
    const std::optional<double> constant =
        latest != signal.changes.rend() ? latest->second : signal.base;
    if (constant) {
        // Held noise-free at what was set, and no further than the input measures.
        return std::clamp(*constant, -kRangeLimit, kRangeLimit);
    }
    const double seconds = std::chrono::duration<double>(at - epoch_).count();
    const double jitter = noise(task.seed, device * kInputs + input, index);
    if (device == 0 && input == 1) {
        // A 4-20 mA transmitter drifting slowly around mid-scale.
        const double value =
            0.012 + 0.006 * std::sin(2.0 * kPi * seconds / 20.0) + 0.00005 * jitter;
        // The swing runs from 6 to 18 mA over 20 s and the noise adds at most 0.05 mA, so the
        // clamp takes effect only if those figures are raised.
        return std::clamp(value, 0.004, 0.020);
    }
    // Open inputs: a little offset noise around 0 A.
    return 0.000001 * jitter;
}

// A cycling device's state is worked out from the time given and not stored, so a caller that
// compares two answers must pass the same wallMs to both. The caller must hold mutex_.
bool Device::onlineAt(int device, int64_t wallMs) const
{
    const bench::Plug plug = plug_[static_cast<std::size_t>(device)];
    return plug == bench::Plug::Online ||
           (plug == bench::Plug::Cycling && bench::cycleOnline(wallMs));
}

// Gives the first channel's device found to have gone since the start, or -1. The flip counters
// show an unplugging already undone, onlineAt one that still lasts, and the arithmetic below a
// cycle's offline phase that came and went with no bench change.
int Device::goneDevice(const Task &task, int64_t wallMs) const
{
    for (const ChannelSetup &c : task.channels) {
        const auto d = static_cast<std::size_t>(c.device);
        if (flips_[d] != task.startFlips[d] || !onlineAt(c.device, wallMs)) {
            return c.device;
        }
        if (plug_[d] == bench::Plug::Cycling) {
            // Whether a cycle went offline in between, though it is back now.
            const int64_t since = std::max(task.startWall, cyclingSince_[d]);
            // The quotient rises by one each time a cycle gets kCycleOnlineMs in, so a higher one
            // now than at since means an offline phase began. With a cycle of 10 and an offset of
            // 6, since 2 gives -1 and wall 11 gives 0: gone. Plain division would give 0 for both
            // and miss it. since leaves out phases before the start or before cycling was set.
            const int64_t offset = bench::kCycleOnlineMs;
            if (floorDiv(wallMs - offset, bench::kCycleMs) >
                floorDiv(since - offset, bench::kCycleMs)) {
                return c.device;
            }
        }
    }
    return -1;
}

Status Device::removedFailure(const Task &task, int device) const
{
    return {code::kDeviceRemoved, "The device " +
                                      inQuotes(bench::kDevices[static_cast<std::size_t>(device)]) +
                                      " was removed while the task " + inQuotes(task.name) +
                                      " was running; plug it in again" + plugCommand(device) +
                                      " and run the program anew."};
}

void Device::applyBench(const bench::State &state)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t wall = bench::wallMs();
    const Clock::time_point now = Clock::now();
    // A device unplugged and back between two looks at the bench went all the same.
    const uint64_t firstKept = state.lastPlugChange - state.plugLog.size() + 1;
    // Goes through only the changes not yet seen. With a last change of 10 and four kept,
    // firstKept is 7; if 8 was the last seen, the loop takes 9 and 10, at positions 2 and 3. An
    // empty log puts firstKept past the end, and the loop does nothing.
    for (uint64_t n = std::max(firstKept, lastPlugChange_ + 1); n <= state.lastPlugChange; ++n) {
        const bench::PlugChange &change = state.plugLog[n - firstKept];
        if (change.plug == bench::Plug::Offline) {
            ++flips_[static_cast<std::size_t>(change.device)];
        }
    }
    lastPlugChange_ = state.lastPlugChange;
    plugLog_ = state.plugLog;
    for (int d = 0; d < kDevices; ++d) {
        const auto i = static_cast<std::size_t>(d);
        const auto it = state.plugs.find(bench::kDevices[i]);
        // A device that the state does not mention counts as plugged in.
        const bench::Plug plug = it != state.plugs.end() ? it->second : bench::Plug::Online;
        // Taken before plug_ changes and compared at the same wall time, so that only the new plug
        // setting, not the passing of time, can make a difference.
        const bool before = onlineAt(d, wall);
        // Needs the old plug_ value, so it must come before the assignment. A device that was
        // cycling already keeps its first moment.
        if (plug == bench::Plug::Cycling && plug_[i] != bench::Plug::Cycling) {
            cyclingSince_[i] = wall;
        }
        plug_[i] = plug;
        // May count an unplugging that the log loop has counted already. goneDevice only asks
        // whether the counters differ, so the surplus changes nothing.
        if (onlineAt(d, wall) != before) {
            ++flips_[i];
        }
        for (int n = 0; n < kInputs; ++n) {
            const std::string name = std::string(bench::kDevices[i]) + "/AIN" + std::to_string(n);
            const auto c = state.constants.find(name);
            const std::optional<double> wanted =
                c != state.constants.end() ? std::optional<double>(c->second) : std::nullopt;
            Input &input = inputs_[inputIndex(d, n)];
            const std::optional<double> current =
                input.changes.empty() ? input.base : input.changes.back().second;
            // Recording an unchanged signal at every look at the bench would push real changes out
            // of the short history.
            if (wanted == current) {
                continue;
            }
            // The oldest change becomes the base before it is erased, so samples older than the
            // remaining changes still find a signal.
            if (input.changes.size() == kSignalHistory) {
                input.base = input.changes.front().second;
                input.changes.erase(input.changes.begin());
            }
            input.changes.emplace_back(now, wanted);
        }
    }
    // Waiting reads wake and check their devices again; a new constant alone just sends them back
    // to waiting.
    changed_.notify_all();
}

// after is the number of the last change the caller knows. With a last change of 10 and four kept,
// 8 gives changes 9 and 10, and 6 gives all four. With 5, change 6 is lost, so missed is set, as
// it is for a number beyond 10. Without after, no changes are listed.
Device::Plugs Device::plugs(int64_t wallMs, std::optional<uint64_t> after)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Plugs p;
    p.lastChange = lastPlugChange_;
    if (after && *after != lastPlugChange_) {
        const uint64_t firstKept = lastPlugChange_ - plugLog_.size() + 1;
        if (*after > lastPlugChange_ || *after + 1 < firstKept) {
            p.missed = true;
        } else {
            p.changes.assign(plugLog_.begin() + static_cast<std::ptrdiff_t>(*after + 1 - firstKept),
                             plugLog_.end());
        }
    }
    for (int d = 0; d < kDevices; ++d) {
        const auto i = static_cast<std::size_t>(d);
        p.online[i] = onlineAt(d, wallMs);
        if (plug_[i] == bench::Plug::Cycling) {
            // Depends on the time alone, so all cycling devices give the same value and
            // overwriting it does no harm.
            p.nextCycleChange = bench::nextCycleChange(wallMs);
        }
    }
    return p;
}

namespace {

Status readArgumentFailure(const double *buffer, uint32_t bufferSize, int32_t fillMode,
                           double timeout)
{
    // A null buffer is accepted with size 0, as nothing is then written.
    if (buffer == nullptr && bufferSize > 0) {
        return {code::kInvalidReadArgument, "The read buffer is null."};
    }
    if (fillMode != 0 && fillMode != 1) {
        return {code::kInvalidReadArgument,
                "The fill mode " + std::to_string(fillMode) +
                    " is not supported; use 0 (grouped by channel) or 1 (interleaved)."};
    }
    // Written as a negation so that NaN is refused too. Infinity passes, and getTaskData caps each
    // single wait instead.
    if (!(timeout >= 0.0)) {
        return {code::kInvalidReadArgument,
                "The timeout " + shortNumber(timeout) + " s is not 0 or more seconds."};
    }
    return {};
}

}  // namespace

// The checks that plain and scripted reads share. The caller must hold mutex_; null comes back
// with failure filled in.
std::shared_ptr<Device::Task> Device::readable(const char *taskName, const double *buffer,
                                               uint32_t bufferSize, int32_t fillMode,
                                               double timeout, Status &failure)
{
    auto task = find(taskName, failure);
    if (!task) {
        return nullptr;
    }
    if (!task->running) {
        failure = {code::kWrongState,
                   "The task " + inQuotes(taskName) + " is not running; start it before reading."};
        return nullptr;
    }
    if (Status bad = readArgumentFailure(buffer, bufferSize, fillMode, timeout); bad.code < 0) {
        failure = std::move(bad);
        return nullptr;
    }
    // Once noted, the device is not looked for again, so later reads name the same one even if
    // another goes too.
    if (task->removed < 0) {
        task->removed = goneDevice(*task, bench::wallMs());
    }
    // A removed device fails the read under way and every one after, until the stop.
    if (task->removed >= 0) {
        failure = removedFailure(*task, task->removed);
        return nullptr;
    }
    return task;
}

// Fills the buffer interleaved and uses up the samples without regard to elapsed time. With two
// channels and a count of 5, the last value is channel 0's third sample, and consumed rises by (5
// + 1) / 2 = 3: a sample begun counts as used for both channels. It takes the mutex itself, so the
// caller must not hold it.
void Device::writeSignal(const char *taskName, double *buffer, int32_t count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Status ignored;
    const auto task = find(taskName, ignored);
    if (!task || task->channels.empty()) {
        return;
    }
    const auto channels = static_cast<int32_t>(task->channels.size());
    for (int32_t i = 0; i < count; ++i) {
        const ChannelSetup &c = task->channels[static_cast<std::size_t>(i % channels)];
        buffer[i] = sample(*task, c.device, c.input, task->consumed + i / channels);
    }
    task->consumed += (count + channels - 1) / channels;
}

// Returns the number of values written over all channels, or a failure's code. A timeout is no
// failure: the read then gives what there is, possibly 0.
Status Device::getTaskData(const char *taskName, double *buffer, uint32_t bufferSize,
                           int32_t fillMode, double timeout, ReadScript *script)
{
    std::unique_lock<std::mutex> lock(mutex_);
    Status failure;
    const auto task = readable(taskName, buffer, bufferSize, fillMode, timeout, failure);
    if (!task) {
        return failure;
    }
    if (script != nullptr) {
        // The script is handed this device, whose methods lock the mutex themselves, so holding it
        // here would deadlock them.
        lock.unlock();
        return script->next(*this, taskName, buffer, bufferSize);
    }

    // Seconds since the task started: at this call, and as it waits.
    const double calledAt = std::chrono::duration<double>(Clock::now() - task->start).count();
    const int64_t channels = static_cast<int64_t>(task->channels.size());
    // Rounds down to whole samples: a buffer of 10 with 3 channels asks for 3 samples each and
    // leaves the last place untouched.
    const int64_t wanted = static_cast<int64_t>(bufferSize) / channels;
    // Kept because running alone would not show a stop followed by a new start while this read
    // slept.
    const uint64_t run = task->run;
    int64_t available = 0;
    for (;;) {
        // A stop during changed_.wait_for below, which releases the mutex, moves task->run on.
        // cppcheck-suppress knownConditionTrueFalse
        if (task->cleared || task->run != run) {
            return {code::kWrongState,
                    "The task " + inQuotes(taskName) + " was stopped while a read waited on it."};
        }
        const int64_t wall = bench::wallMs();
        if (task->removed < 0) {
            task->removed = goneDevice(*task, wall);
        }
        if (task->removed >= 0) {
            return removedFailure(*task, task->removed);
        }
        if (task->overflowed) {
            return {code::kOverflow,
                    "The acquisition of the task " + inQuotes(taskName) +
                        " overflowed: the program fell behind by more than the device buffer of " +
                        std::to_string(task->bufferSamples) +
                        " samples per channel holds; stop the task to recover."};
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - task->start).count();
        // At 1000 samples/s, 0.25 s after the start and with 200 consumed, 50 samples per channel
        // are waiting.
        available = static_cast<int64_t>(std::floor(elapsed * task->rate)) - task->consumed;
        // Goes round once more so that the check above reports the overflow; the flag then fails
        // later reads too, until the next start.
        if (available > task->bufferSamples) {
            task->overflowed = true;
            continue;
        }
        const double waited = elapsed - calledAt;
        // A timeout of 0 leaves on the first pass with whatever is there.
        if (available >= wanted || waited >= timeout) {
            break;
        }
        // Until the samples exist or the timeout passes, in seconds; the wait is
        // capped, not the timeout, so that no time point overflows on any clock.
        const double ready = static_cast<double>(task->consumed + wanted) / task->rate - elapsed;
        // At 1000 samples/s, 0.25 s in, with 200 consumed and 100 wanted, ready is 0.05 s. The
        // extra 50 microseconds make the read wake just after the last sample is due, not just
        // short of it, which would cost another round.
        double pause = std::min({ready + 50e-6, timeout - waited, 3600.0});
        // A cycling device may go in the meantime; the bench wakes the read for the others.
        for (const ChannelSetup &c : task->channels) {
            if (plug_[static_cast<std::size_t>(c.device)] == bench::Plug::Cycling) {
                pause = std::min(pause,
                                 static_cast<double>(bench::nextCycleChange(wall) - wall) / 1000.0);
            }
        }
        // Releases the mutex while waiting; a stop, clear or bench change wakes it early.
        changed_.wait_for(lock, std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(std::max(pause, 0.0))));
    }

    const int64_t n = std::min(available, wanted);
    for (int64_t c = 0; c < channels; ++c) {
        const ChannelSetup &channel = task->channels[static_cast<std::size_t>(c)];
        for (int64_t i = 0; i < n; ++i) {
            // Groups are n long, not wanted, so a short read leaves no gaps. With two channels and
            // n of 3, channel 1 starts at 3 when grouped; interleaved, its samples are at 1, 3 and
            // 5.
            const int64_t at = fillMode == 0 ? c * n + i : i * channels + c;
            buffer[at] = sample(*task, channel.device, channel.input, task->consumed + i);
        }
    }
    // Moved on only after all channels are written, as each reads the same indexes. Samples beyond
    // n stay for the next read.
    task->consumed += n;
    return {static_cast<int32_t>(n * channels), ""};
}

Status Device::stopTask(const char *taskName)
{
    return onTask(taskName, [&](const std::shared_ptr<Task> &task) -> Status {
        // Stopping a task that never started is allowed, as real drivers allow it;
        // so is stopping one whose device was removed: there is no hardware left to tell.
        if (task->running) {
            task->running = false;
            // Ends a waiting read with a wrong-state failure, even if the task is started again
            // before that read wakes.
            ++task->run;
            changed_.notify_all();
        }
        return {};
    });
}

Status Device::clearTask(const char *taskName)
{
    return onTask(taskName, [&](const std::shared_ptr<Task> &task) -> Status {
        task->running = false;
        // A waiting read still holds the task and learns from this flag that it is gone, as the
        // map no longer shows it.
        task->cleared = true;
        // The key is a string inside the task itself, which onTask's reference keeps alive through
        // the erase. Afterwards the name is free for createTask.
        tasks_.erase(task->name);
        changed_.notify_all();
        return {};
    });
}

}  // namespace halvo_sim
