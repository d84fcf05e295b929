// The exported driver functions: each loads the scenario and trace on first
// use, lets a scenario fix its result or hands it to the simulated device,
// keeps the error text and writes the trace line.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "halvo.h"
#include "device.hpp"
#include "notifier.hpp"
#include "scenario.hpp"
#include "status.hpp"
#include "trace.hpp"

using namespace halvo_sim;

namespace {

struct Driver {
    std::once_flag loaded;
    std::optional<Scenario> scenario;
    Trace trace;
    Device device;
    Notifier notifier;

    std::mutex errorMutex;
    std::string lastError;  // what HalvoGetLastErrorInfo hands out; replaced only by a failure

    std::mutex readsMutex;
    std::size_t nextRead = 0;
    int32_t readUses = 0;

    std::mutex createdMutex;
    bool anyCreated = false;
    const char *lastCreated = nullptr;
};

// Never destroyed: a callback or an atexit handler may still call in while
// the library unloads.
Driver &driver()
{
    static Driver *const d = new Driver;
    return *d;
}

// Loaded at the first call, not at library load, so that a bad scenario is
// reported by the program's first driver call.
Driver &ready()
{
    Driver &d = driver();
    std::call_once(d.loaded, [&d] {
        try {
            if (const char *path = std::getenv("HALVO_SIM_TRACE");
                path != nullptr && *path != '\0') {
                d.trace.open(path);
            }
            if (const char *path = std::getenv("HALVO_SIM_SCENARIO");
                path != nullptr && *path != '\0') {
                d.scenario = loadScenario(path);
            }
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s\n", e.what());
            std::fflush(stderr);
            // At the program's first driver call, before any driver thread exists.
            std::exit(2);  // NOLINT(concurrency-mt-unsafe)
        }
    });
    return d;
}

const FixedCall *fixed(Driver &d, Function f)
{
    return d.scenario ? d.scenario->fixed(f) : nullptr;
}

// The mark after a traced task name: the very text given to the last
// HalvoCreateTask or not.  Taken as the call starts.
const char *markOf(Driver &d, const char *taskName)
{
    std::lock_guard<std::mutex> lock(d.createdMutex);
    return d.anyCreated && taskName == d.lastCreated ? " same" : " other";
}

// Runs the call unless the scenario fixes its result, then records it.  The
// trace line is formatted only when there is a trace: reads stay allocation-free.
template <typename Traced, typename Call>
int32_t finish(Driver &d, Function f, Traced traced, Call call)
{
    const FixedCall *fix = fixed(d, f);
    Status result = fix && fix->status ? Status{*fix->status, fix->error} : call();
    if (result.code < 0) {
        std::lock_guard<std::mutex> lock(d.errorMutex);
        d.lastError = result.text;
    }
    if (d.trace.enabled()) {
        d.trace.write(traced() + " -> " + std::to_string(result.code));
    }
    if (fix && fix->raise) {
        std::raise(SIGINT);
    }
    return result.code;
}

Status scriptedRead(Driver &d, double *buffer, uint32_t bufferSize, bool &raise)
{
    const ScriptedRead *read = nullptr;
    {
        std::lock_guard<std::mutex> lock(d.readsMutex);
        const auto &reads = *d.scenario->reads;
        if (d.nextRead < reads.size()) {
            read = &reads[d.nextRead];
            if (++d.readUses >= read->repeat) {
                ++d.nextRead;
                d.readUses = 0;
            }
        }
    }
    if (read == nullptr) {
        return {code::kNoMoreReads, "Simulator: the scenario has no more reads."};
    }
    raise = read->raise;
    if (read->delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(read->delayMs));
    }
    if (read->status < 0) {
        return {read->status, read->error};
    }
    if (buffer != nullptr && !read->values.empty()) {
        const uint32_t n = std::min(static_cast<uint32_t>(read->count), bufferSize);
        for (uint32_t i = 0; i < n; ++i) {
            buffer[i] = read->values[std::min<std::size_t>(i, read->values.size() - 1)];
        }
    }
    return {read->count, ""};
}

}  // namespace

extern "C" {

int32_t HalvoCreateTask(const char *taskName)
{
    Driver &d = ready();
    {
        std::lock_guard<std::mutex> lock(d.createdMutex);
        d.anyCreated = true;
        d.lastCreated = taskName;
    }
    const auto traced = [&] { return "HalvoCreateTask(" + quoted(taskName) + ")"; };
    return finish(d, Function::CreateTask, traced, [&] { return d.device.createTask(taskName); });
}

int32_t HalvoCreateAICurrentChan(const char *taskName, const char *physicalChannel,
                                 const char *nameToAssignToChannel, int32_t terminalConfig,
                                 double minVal, double maxVal, int32_t units,
                                 const char *customScaleName)
{
    Driver &d = ready();
    const char *mark = markOf(d, taskName);
    const auto traced = [&] {
        return "HalvoCreateAICurrentChan(" + quoted(taskName) + mark + ", " +
               quoted(physicalChannel) + ", " + quoted(nameToAssignToChannel) + ", " +
               std::to_string(terminalConfig) + ", " + number(minVal) + ", " + number(maxVal) +
               ", " + std::to_string(units) + ", " + quoted(customScaleName) + ")";
    };
    return finish(d, Function::CreateAICurrentChan, traced, [&] {
        return d.device.createAICurrentChan(taskName, physicalChannel, nameToAssignToChannel,
                                            terminalConfig, minVal, maxVal, units, customScaleName);
    });
}

int32_t HalvoCfgSampClkTiming(const char *taskName, const char *source, double rate,
                              int32_t activeEdge, int32_t sampleMode, int32_t samplesPerChannel)
{
    Driver &d = ready();
    const char *mark = markOf(d, taskName);
    const auto traced = [&] {
        return "HalvoCfgSampClkTiming(" + quoted(taskName) + mark + ", " + quoted(source) + ", " +
               number(rate) + ", " + std::to_string(activeEdge) + ", " +
               std::to_string(sampleMode) + ", " + std::to_string(samplesPerChannel) + ")";
    };
    return finish(d, Function::CfgSampClkTiming, traced, [&] {
        return d.device.cfgSampClkTiming(taskName, source, rate, activeEdge, sampleMode,
                                         samplesPerChannel);
    });
}

int32_t HalvoStartTask(const char *taskName)
{
    Driver &d = ready();
    const char *mark = markOf(d, taskName);
    const auto traced = [&] { return "HalvoStartTask(" + quoted(taskName) + mark + ")"; };
    return finish(d, Function::StartTask, traced, [&] { return d.device.startTask(taskName); });
}

int32_t HalvoGetTaskData(const char *taskName, double *buffer, uint32_t bufferSize,
                         int32_t fillMode, double timeout)
{
    Driver &d = ready();
    const char *mark = markOf(d, taskName);
    bool raise = false;
    const Status result =
        d.scenario && d.scenario->reads
            ? scriptedRead(d, buffer, bufferSize, raise)
            : d.device.getTaskData(taskName, buffer, bufferSize, fillMode, timeout);
    if (result.code < 0) {
        std::lock_guard<std::mutex> lock(d.errorMutex);
        d.lastError = result.text;
    }
    if (d.trace.enabled()) {
        d.trace.write("HalvoGetTaskData(" + quoted(taskName) + mark + ", " + address(buffer) +
                      ", " + std::to_string(bufferSize) + ", " + std::to_string(fillMode) + ", " +
                      number(timeout) + ") -> " + std::to_string(result.code));
    }
    if (raise) {
        std::raise(SIGINT);
    }
    return result.code;
}

int32_t HalvoStopTask(const char *taskName)
{
    Driver &d = ready();
    const char *mark = markOf(d, taskName);
    const auto traced = [&] { return "HalvoStopTask(" + quoted(taskName) + mark + ")"; };
    return finish(d, Function::StopTask, traced, [&] { return d.device.stopTask(taskName); });
}

int32_t HalvoClearTask(const char *taskName)
{
    Driver &d = ready();
    const char *mark = markOf(d, taskName);
    const auto traced = [&] { return "HalvoClearTask(" + quoted(taskName) + mark + ")"; };
    return finish(d, Function::ClearTask, traced, [&] { return d.device.clearTask(taskName); });
}

int32_t HalvoSetDeviceNotifyCallback(HalvoDeviceNotifyCallback callback)
{
    Driver &d = ready();
    const auto traced = [&] {
        return "HalvoSetDeviceNotifyCallback(" + address(reinterpret_cast<uintptr_t>(callback)) +
               ")";
    };
    const auto *script =
        d.scenario && d.scenario->notifications ? &*d.scenario->notifications : nullptr;
    // A scenario that fixes a success still registers: the events are what it tests.
    const FixedCall *fix = fixed(d, Function::SetDeviceNotifyCallback);
    if (fix && fix->status && *fix->status >= 0 && callback != nullptr) {
        d.notifier.registered(callback, script);
    }
    return finish(d, Function::SetDeviceNotifyCallback, traced, [&]() -> Status {
        if (callback == nullptr) {
            return {code::kNullCallback, "The notification callback is null."};
        }
        d.notifier.registered(callback, script);
        return {};
    });
}

const char *HalvoGetLastErrorInfo(void)
{
    Driver &d = ready();
    const char *text;
    {
        std::lock_guard<std::mutex> lock(d.errorMutex);
        text = d.lastError.c_str();
    }
    if (d.trace.enabled()) {
        d.trace.write("HalvoGetLastErrorInfo() -> " + quoted(text));
    }
    return text;
}

}  // extern "C"

namespace {

// Runs when the library unloads, after main has returned.
struct Unload {
    Unload() = default;
    Unload(const Unload &) = delete;
    Unload &operator=(const Unload &) = delete;
    ~Unload() { driver().notifier.unload(); }
} unloadAtExit;

}  // namespace
