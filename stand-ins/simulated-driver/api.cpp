// The exported driver functions, one from each row of the table of calls:
// each loads the scenario (or else follows the shared bench) and the trace
// on first use, then takes the one path of finish(): a pending fault or the
// scenario's, or else the recorded session in a replay, or else the call's
// behaviour on the simulated device (for a read, the scenario's reads in
// place of its acquisition), the error text, the trace line.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "halvo.h"
#include "at_unload.hpp"
#include "device.hpp"
#include "notifier.hpp"
#include "replay.hpp"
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

    // A replay of a recorded session.
    std::unique_ptr<Replay> replay;
};

// Never destroyed: a callback or an atexit handler may still call in while
// the library unloads.
Driver &driver()
{
    static Driver *const d = new Driver;
    return *d;
}

// The scenario read as the library loads, before main: a long session
// takes a while to read, which the program's first call must not spend, or
// the session's first calls replay that much late.  Its fault is told at the
// first call, as one found there.
struct EarlyScenario {
    // cppcheck-suppress unusedStructMember ; compared in scenarioNamed, through the optional
    std::string path;  // what HALVO_SIM_SCENARIO named then
    std::optional<Scenario> scenario;
    std::string fault;
};

std::optional<EarlyScenario> &earlyScenario()
{
    static std::optional<EarlyScenario> early;
    return early;
}

// The scenario `path` names: the one read early, if it was this one.
Scenario scenarioNamed(const char *path)
{
    std::optional<EarlyScenario> &early = earlyScenario();
    if (early && early->path == path) {
        EarlyScenario taken = std::move(*early);
        early.reset();
        if (!taken.scenario) {
            throw ScenarioError(taken.fault);
        }
        return std::move(*taken.scenario);
    }
    early.reset();
    return loadScenario(path);
}

// Set up at the first call, not at library load, so that a bad scenario is
// reported by the program's first driver call.
Driver &ready()
{
    Driver &d = driver();
    // The first call's moment, before the session is read: the recording
    // took its time as the call was entered.
    const auto entered = std::chrono::steady_clock::now();
    std::call_once(d.loaded, [&d, entered] {
        try {
            if (const char *path = std::getenv("HALVO_SIM_TRACE");
                path != nullptr && *path != '\0') {
                d.trace.open(path);
            }
            if (const char *path = std::getenv("HALVO_SIM_SCENARIO");
                path != nullptr && *path != '\0') {
                d.scenario = scenarioNamed(path);
                if (d.scenario->session) {
                    d.replay = std::make_unique<Replay>(*d.scenario, entered);
                    d.replay->awaitNotificationsWith(
                        [&d](std::size_t count) { d.notifier.awaitRecorded(count); });
                }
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

// ---- A recorded session replayed ----

// A call as made or recorded, in a departure's text.
template <typename... Args>
std::string callText(Function f, const Args &...args)
{
    std::string text = std::string(nameOf(f)) + "(";
    [[maybe_unused]] const char *separator = "";
    ((text += separator + KindOf<Args>::shown(args), separator = ", "), ...);
    return text + ")";
}

std::string callText(Function f, const std::vector<SessionArg> &args)
{
    std::string text = std::string(nameOf(f)) + "(";
    for (std::size_t i = 0; i < args.size(); ++i) {
        text += (i > 0 ? ", " : "") + shown(args[i]);
    }
    return text + ")";
}

// The recorded call this one must be; a program that departs from the
// session ends here.  Null for a read past the last recorded one.
template <typename... Args>
const SessionCall *recorded(Driver &d, Function f, std::chrono::steady_clock::time_point start,
                            const Args &...args)
{
    const auto compare = [&](const SessionCall &call) -> std::string {
        const std::string where = "session[" + std::to_string(call.entry) + "]: ";
        if (call.function != f) {
            return where + "recorded " + callText(call.function, call.args) + ", made " +
                   callText(f, args...);
        }
        std::size_t i = 0;
        std::string difference;
        [[maybe_unused]] const auto one = [&](const auto &arg) {
            using Entry = KindOf<decltype(arg)>;
            if (difference.empty() && !Entry::same(call.args[i], arg)) {
                difference = where + nameOf(f) + "'s " + parameterNames(f)[i] + ": recorded " +
                             shown(call.args[i]) + ", made " + Entry::shown(arg);
            }
            ++i;
        };
        (one(args), ...);
        return difference;
    };
    return d.replay->enter(f, start, Replay::Compare(compare), callText(f, args...));
}

// A recorded read: its values after its time; past the last one, nothing
// after the read's timeout, as a device that has gone quiet.
Status replayedRead(const Driver &d, const SessionCall *call,
                    std::chrono::steady_clock::time_point start, double *buffer,
                    uint32_t bufferSize, double timeout)
{
    // A read past the last recorded one.
    if (call == nullptr) {
        if (timeout > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(timeout, 86400.0)));
        }
        return {0, ""};
    }
    d.replay->awaitReturn(*call, start);
    if (call->status > 0 && buffer != nullptr && !call->values.empty()) {
        const auto count = std::min<uint32_t>(static_cast<uint32_t>(call->status), bufferSize);
        for (uint32_t i = 0; i < count; ++i) {
            buffer[i] = call->values[std::min<std::size_t>(i, call->values.size() - 1)];
        }
    }
    return {call->status, ""};
}

// What the session has a call return; its failure's text comes with the
// session's next HalvoGetLastErrorInfo, as the program asks for it.
template <Function F, typename... Args>
Status replayed(Driver &d, const Args &...args)
{
    const auto start = std::chrono::steady_clock::now();
    const SessionCall *call = recorded(d, F, start, args...);
    if constexpr (F == Function::HalvoGetTaskData) {
        return [&](const char *, double *buffer, uint32_t bufferSize, int32_t, double timeout) {
            Status status = replayedRead(d, call, start, buffer, bufferSize, timeout);
            d.replay->returned(call);
            return status;
        }(args...);
    } else if constexpr (F == Function::HalvoSetDeviceNotifyCallback) {
        // The recorded notifications come on threads of the simulator's own.
        return [&](HalvoDeviceNotifyCallback callback) -> Status {
            if (call->status >= 0 && callback != nullptr) {
                Status started = d.notifier.registered(callback, &*d.scenario->notifications);
                if (started.code < 0) {
                    // Not the program's doing: the recorded result stands or nothing does.
                    d.replay->depart("the recorded notifications' threads cannot be started: " +
                                     started.text);
                }
            }
            d.replay->returned(call);
            return {call->status, ""};
        }(args...);
    } else {
        d.replay->returned(call);
        return {call->status, ""};
    }
}

// What the device, or the scenario in its place, made of a call.
struct Outcome {
    explicit Outcome(Status status) : status(std::move(status)) {}
    Outcome(Status status, bool raise) : status(std::move(status)), raise(raise) {}
    Status status;
    bool raise = false;  // SIGINT just before the call returns
};

// Every call's one path: a pending fault, or else the scenario's, or else
// the recorded session's result in a replay, or else the call carried out
// by the device; then the error text, the trace line and a scripted SIGINT.
// The trace line is formatted only when there is a trace: reads stay
// allocation-free.
template <Function F, typename Arguments, typename Model, typename... Args>
int32_t finish(Driver &d, Arguments arguments, Model model, const Args &...args)
{
    constexpr Function f = F;
    const FixedCall *fix = fixed(d, f);
    Status result;
    bool raise = fix && fix->raise;
    if (std::optional<Status> fault = d.bench.takeFault(nameOf(f))) {
        result = std::move(*fault);
    } else if (fix && fix->status && *fix->status < 0) {
        result = {*fix->status, fix->error};
    } else if (d.scenario && d.scenario->session) {
        result = replayed<F>(d, args...);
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
    std::fprintf(stderr, "libhalvo (simulated): scenario %s: %s\n",
                 escaped(d.scenario->path).c_str(), fault.c_str());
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

// ---- What each call does ----

// A call's behaviour: what the device, or the scenario in its place, makes
// of it when no fault, scenario result or session takes its place.  Every
// row of the table but the last error's text needs one.
template <Function F>
struct Behaviour {
    static constexpr bool missing = true;
};

template <>
struct Behaviour<Function::HalvoCreateTask> {
    static Status run(Driver &d, const char *taskName) { return d.device.createTask(taskName); }
};

template <>
struct Behaviour<Function::HalvoCreateAICurrentChan> {
    static Status run(Driver &d, const char *taskName, const char *physicalChannel,
                      const char *nameToAssignToChannel, int32_t terminalConfig, double minVal,
                      double maxVal, int32_t units, const char *customScaleName)
    {
        return d.device.createAICurrentChan(taskName, physicalChannel, nameToAssignToChannel,
                                            terminalConfig, minVal, maxVal, units, customScaleName);
    }
};

template <>
struct Behaviour<Function::HalvoCfgSampClkTiming> {
    static Status run(Driver &d, const char *taskName, const char *source, double rate,
                      int32_t activeEdge, int32_t sampleMode, int32_t samplesPerChannel)
    {
        return d.device.cfgSampClkTiming(taskName, source, rate, activeEdge, sampleMode,
                                         samplesPerChannel);
    }
};

template <>
struct Behaviour<Function::HalvoStartTask> {
    static Status run(Driver &d, const char *taskName) { return d.device.startTask(taskName); }
};

// The scenario's reads, when it has some, in place of the acquisition's.
template <>
struct Behaviour<Function::HalvoGetTaskData> {
    static Outcome run(Driver &d, const char *taskName, double *buffer, uint32_t bufferSize,
                       int32_t fillMode, double timeout)
    {
        if (!d.scenario || !d.scenario->reads) {
            return Outcome(d.device.getTaskData(taskName, buffer, bufferSize, fillMode, timeout));
        }
        ScenarioRead script(d);
        Status status =
            d.device.getTaskData(taskName, buffer, bufferSize, fillMode, timeout, &script);
        return Outcome(std::move(status), script.raise);
    }
};

template <>
struct Behaviour<Function::HalvoStopTask> {
    static Status run(Driver &d, const char *taskName) { return d.device.stopTask(taskName); }
};

template <>
struct Behaviour<Function::HalvoClearTask> {
    static Status run(Driver &d, const char *taskName) { return d.device.clearTask(taskName); }
};

template <>
struct Behaviour<Function::HalvoSetDeviceNotifyCallback> {
    static Status run(Driver &d, HalvoDeviceNotifyCallback callback)
    {
        if (callback == nullptr) {
            return {code::kNullCallback, "The notification callback is null."};
        }
        const auto *script =
            d.scenario && d.scenario->notifications ? &*d.scenario->notifications : nullptr;
        return d.notifier.registered(callback, script);
    }
};

// The last failure's text: it never fails, so it takes no part in finish().
const char *lastErrorInfo(Driver &d)
{
    const char *text;
    {
        std::lock_guard<std::mutex> lock(d.errorMutex);
        if (d.scenario && d.scenario->session) {
            // A replay holds it to the session all the same.
            const SessionCall *call =
                recorded(d, Function::HalvoGetLastErrorInfo, std::chrono::steady_clock::now());
            d.lastError = call->result.value_or("");
            text = call->result ? d.lastError.c_str() : nullptr;
            d.replay->returned(call);
        } else {
            text = d.lastError.c_str();
        }
    }
    if (d.trace.enabled()) {
        d.trace.write(std::string(nameOf(Function::HalvoGetLastErrorInfo)) + "() -> " +
                      quoted(text));
    }
    return text;
}

template <typename B, typename = void>
struct Missing : std::false_type {
};
template <typename B>
struct Missing<B, std::void_t<decltype(B::missing)>> : std::true_type {
};

template <Function F>
constexpr bool behaves()
{
    return callOf(F).result == Result::kText || !Missing<Behaviour<F>>::value;
}

#define HALVO_SIM_BEHAVES(name, result, returns, parameters, arguments) \
  static_assert(behaves<Function::name>(), #name                        \
                ": the simulated driver has no behaviour "              \
                "for it: write Behaviour<Function::" #name              \
                "> in stand-ins/simulated-driver/api.cpp");
HALVO_SIM_CALLS(HALVO_SIM_BEHAVES)
#undef HALVO_SIM_BEHAVES

// A call that names its task first, other than the one that creates it:
// the trace marks whether it passed the very text it was created with.
constexpr bool onTask(Function f)
{
    const char *prefix = "(const char *taskName";
    const char *declared = callOf(f).declared;
    while (*prefix != '\0' && *prefix == *declared) {
        ++prefix;
        ++declared;
    }
    return *prefix == '\0' && !(declared[0] >= 'a' && declared[0] <= 'z') &&
           !(declared[0] >= 'A' && declared[0] <= 'Z') && f != Function::HalvoCreateTask;
}

[[maybe_unused]] std::string traced(const char *)
{
    return "";
}

template <typename First, typename... Rest>
std::string traced(const char *mark, const First &first, const Rest &...rest)
{
    std::string text = KindOf<First>::traced(first) + mark;
    ((text += ", " + KindOf<Rest>::traced(rest)), ...);
    return text;
}

// Every export: the table's row, its behaviour and its parameters' kinds.
template <Function F, typename... Args>
auto exported(Args... args) -> ResultOf<F>
{
    Driver &d = ready();
    if constexpr (callOf(F).result == Result::kText) {
        return lastErrorInfo(d);
    } else if constexpr (!behaves<F>()) {
        return {};  // refused above
    } else {
        if constexpr (F == Function::HalvoCreateTask) {
            std::lock_guard<std::mutex> lock(d.createdMutex);
            d.anyCreated = true;
            d.lastCreated = std::get<0>(std::tie(args...));
        }
        const char *mark = "";
        if constexpr (onTask(F)) {
            mark = markOf(d, std::get<0>(std::tie(args...)));
        }
        return finish<F>(
            d, [&] { return traced(mark, args...); }, [&] { return Behaviour<F>::run(d, args...); },
            args...);
    }
}

}  // namespace

extern "C" {
HALVO_SIM_CALLS(HALVO_SIM_EXPORT)
}

namespace {

const AtUnload unloadAtExit([] {
    Driver &d = driver();
    d.bench.stop();
    if (d.replay) {
        d.replay->unload();
    }
    d.notifier.unload();
    if (d.replay) {
        // A call the recorded run made and this one did not: a program that
        // has dropped its stop or its clear.
        if (const std::optional<std::size_t> index = d.replay->notMade()) {
            const SessionCall &call = (*d.scenario->session)[*index];
            d.replay->departAtUnload("session[" + std::to_string(call.entry) + "]: recorded " +
                                     callText(call.function, call.args) +
                                     ", which the program ended without making");
        }
    }
});

[[maybe_unused]] const bool scenarioReadEarly = [] {
    const char *path = std::getenv("HALVO_SIM_SCENARIO");
    if (path != nullptr && *path != '\0') {
        EarlyScenario early{path, std::nullopt, ""};
        try {
            early.scenario = loadScenario(path);
        } catch (const std::exception &e) {
            early.fault = e.what();
        }
        earlyScenario() = std::move(early);
    }
    return true;
}();

}  // namespace
