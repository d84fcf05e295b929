// The exported driver functions: each loads the scenario (or else follows
// the shared bench) and the trace on first use, then takes the one path of
// finish(): a pending fault or the scenario's, or else the simulated device
// (for a read, the scenario's reads in place of its acquisition), the error
// text, the trace line.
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
#include "shared_bench.hpp"
#include "status.hpp"
#include "text.hpp"
#include "trace.hpp"

using namespace halvo_sim;

namespace {

struct Driver {
    std::once_flag loaded;
    std::optional<Scenario> scenario;
    Trace trace;
    Device device;
    Notifier notifier{device, trace};
    SharedBench bench;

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
            // A scenario wins over the bench: the tests' runs stay their own.
            if (!d.scenario) {
                d.bench.start([&d](const bench::State &state) {
                    d.device.applyBench(state);
                    d.notifier.benchChanged();
                });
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

// What the device, or the scenario in its place, made of a call.
struct Outcome {
    explicit Outcome(Status status) : status(std::move(status)) {}
    Outcome(Status status, bool raise) : status(std::move(status)), raise(raise) {}
    Status status;
    bool raise = false;  // SIGINT just before the call returns
};

// Every call's one path: a pending fault, or else the scenario's, or else
// the call carried out by the device; then the error text, the trace line
// and a scripted SIGINT.  The trace line is formatted only when there is a
// trace: reads stay allocation-free.
template <typename Arguments, typename Model>
int32_t finish(Driver &d, Function f, Arguments arguments, Model model)
{
    const FixedCall *fix = fixed(d, f);
    Status result;
    bool raise = fix && fix->raise;
    if (std::optional<Status> fault = d.bench.takeFault(nameOf(f))) {
        result = std::move(*fault);
    } else if (fix && fix->status && *fix->status < 0) {
        result = {*fix->status, fix->error};
    } else {
        Outcome outcome{model()};
        result = std::move(outcome.status);
        raise = raise || outcome.raise;
        if (fix && fix->status && result.code >= 0) {
            result.code = *fix->status;
        }
    }
    if (result.code < 0) {
        std::lock_guard<std::mutex> lock(d.errorMutex);
        d.lastError = result.text;
    }
    if (d.trace.enabled()) {
        d.trace.write(std::string(nameOf(f)) + "(" + arguments() + ") -> " +
                      std::to_string(result.code));
    }
    if (raise) {
        std::raise(SIGINT);
    }
    return result.code;
}

// Refused as a bad scenario is, but only now that the read shows it.
[[noreturn]] void refuseScenario(const Driver &d, const std::string &fault)
{
    std::fprintf(stderr, "libhalvo (simulated): scenario %s: %s\n", d.scenario->path.c_str(),
                 fault.c_str());
    // The program's own output so far, then out at once: other threads may be running.
    std::fflush(nullptr);
    std::_Exit(2);
}

// One read's result as the scenario has it, in place of the acquisition's.
class ScenarioRead final : public ReadScript {
public:
    explicit ScenarioRead(Driver &d) : d_(d) {}
    bool raise = false;

    Status next(Device &device, const char *taskName, double *buffer, uint32_t bufferSize) override
    {
        const ScriptedRead *read = nullptr;
        std::size_t index = 0;
        {
            std::lock_guard<std::mutex> lock(d_.readsMutex);
            const auto &reads = *d_.scenario->reads;
            if (d_.nextRead < reads.size()) {
                index = d_.nextRead;
                read = &reads[d_.nextRead];
                if (++d_.readUses >= read->repeat) {
                    ++d_.nextRead;
                    d_.readUses = 0;
                }
            }
        }
        if (read == nullptr) {
            return {code::kNoMoreReads, "The simulated driver's scenario has no more reads."};
        }
        raise = read->raise;
        if (read->delayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(read->delayMs));
        }
        if (read->status < 0) {
            return {read->status, read->error};
        }
        if (static_cast<uint32_t>(read->count) > bufferSize) {
            refuseScenario(d_, "reads[" + std::to_string(index) + "]: \"count\" " +
                                   std::to_string(read->count) +
                                   " is more than the read's buffer of " +
                                   std::to_string(bufferSize) + " values holds");
        }
        if (read->values.empty()) {
            device.writeSignal(taskName, buffer, read->count);
        } else {
            for (int32_t i = 0; i < read->count; ++i) {
                buffer[i] = read->values[std::min<std::size_t>(static_cast<std::size_t>(i),
                                                               read->values.size() - 1)];
            }
        }
        return {read->count, ""};
    }

private:
    Driver &d_;
};

// A call that names a task and nothing else.
int32_t byName(Function f, const char *taskName, Status (Device::*call)(const char *))
{
    Driver &d = ready();
    const char *mark = markOf(d, taskName);
    return finish(
        d, f, [&] { return quoted(taskName) + mark; }, [&] { return (d.device.*call)(taskName); });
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
    return finish(
        d, Function::HalvoCreateTask, [&] { return quoted(taskName); },
        [&] { return d.device.createTask(taskName); });
}

int32_t HalvoCreateAICurrentChan(const char *taskName, const char *physicalChannel,
                                 const char *nameToAssignToChannel, int32_t terminalConfig,
                                 double minVal, double maxVal, int32_t units,
                                 const char *customScaleName)
{
    Driver &d = ready();
    const char *mark = markOf(d, taskName);
    const auto arguments = [&] {
        return quoted(taskName) + mark + ", " + quoted(physicalChannel) + ", " +
               quoted(nameToAssignToChannel) + ", " + std::to_string(terminalConfig) + ", " +
               number(minVal) + ", " + number(maxVal) + ", " + std::to_string(units) + ", " +
               quoted(customScaleName);
    };
    return finish(d, Function::HalvoCreateAICurrentChan, arguments, [&] {
        return d.device.createAICurrentChan(taskName, physicalChannel, nameToAssignToChannel,
                                            terminalConfig, minVal, maxVal, units, customScaleName);
    });
}

int32_t HalvoCfgSampClkTiming(const char *taskName, const char *source, double rate,
                              int32_t activeEdge, int32_t sampleMode, int32_t samplesPerChannel)
{
    Driver &d = ready();
    const char *mark = markOf(d, taskName);
    const auto arguments = [&] {
        return quoted(taskName) + mark + ", " + quoted(source) + ", " + number(rate) + ", " +
               std::to_string(activeEdge) + ", " + std::to_string(sampleMode) + ", " +
               std::to_string(samplesPerChannel);
    };
    return finish(d, Function::HalvoCfgSampClkTiming, arguments, [&] {
        return d.device.cfgSampClkTiming(taskName, source, rate, activeEdge, sampleMode,
                                         samplesPerChannel);
    });
}

int32_t HalvoStartTask(const char *taskName)
{
    return byName(Function::HalvoStartTask, taskName, &Device::startTask);
}

int32_t HalvoGetTaskData(const char *taskName, double *buffer, uint32_t bufferSize,
                         int32_t fillMode, double timeout)
{
    Driver &d = ready();
    const char *mark = markOf(d, taskName);
    const auto arguments = [&] {
        return quoted(taskName) + mark + ", " + address(buffer) + ", " +
               std::to_string(bufferSize) + ", " + std::to_string(fillMode) + ", " +
               number(timeout);
    };
    return finish(d, Function::HalvoGetTaskData, arguments, [&]() -> Outcome {
        if (!d.scenario || !d.scenario->reads) {
            return Outcome(d.device.getTaskData(taskName, buffer, bufferSize, fillMode, timeout));
        }
        ScenarioRead script(d);
        Status status =
            d.device.getTaskData(taskName, buffer, bufferSize, fillMode, timeout, &script);
        return Outcome(std::move(status), script.raise);
    });
}

int32_t HalvoStopTask(const char *taskName)
{
    return byName(Function::HalvoStopTask, taskName, &Device::stopTask);
}

int32_t HalvoClearTask(const char *taskName)
{
    return byName(Function::HalvoClearTask, taskName, &Device::clearTask);
}

int32_t HalvoSetDeviceNotifyCallback(HalvoDeviceNotifyCallback callback)
{
    Driver &d = ready();
    const auto *script =
        d.scenario && d.scenario->notifications ? &*d.scenario->notifications : nullptr;
    return finish(
        d, Function::HalvoSetDeviceNotifyCallback,
        [&] { return address(reinterpret_cast<uintptr_t>(callback)); },
        [&]() -> Status {
            if (callback == nullptr) {
                return {code::kNullCallback, "The notification callback is null."};
            }
            return d.notifier.registered(callback, script);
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
        d.trace.write(std::string(nameOf(Function::HalvoGetLastErrorInfo)) + "() -> " +
                      quoted(text));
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
    ~Unload()
    {
        driver().bench.stop();
        driver().notifier.unload();
    }
} unloadAtExit;

}  // namespace
