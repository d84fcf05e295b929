// The recording libhalvo: the program loads it by name as it loads any
// driver; it loads the real driver from the path HALVO_RECORD_DRIVER names,
// hands every call to it unchanged and writes what passed, in order, to the
// session file HALVO_RECORD_SESSION names.  halvo-record sets both.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#ifdef _WIN32
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

#include "halvo.h"
#include "session_writer.hpp"

using halvo_record::Entry;

namespace {

using Clock = std::chrono::steady_clock;

struct Real {
    decltype(&HalvoCreateTask) createTask = nullptr;
    decltype(&HalvoCreateAICurrentChan) createAICurrentChan = nullptr;
    decltype(&HalvoCfgSampClkTiming) cfgSampClkTiming = nullptr;
    decltype(&HalvoStartTask) startTask = nullptr;
    decltype(&HalvoGetTaskData) getTaskData = nullptr;
    decltype(&HalvoStopTask) stopTask = nullptr;
    decltype(&HalvoClearTask) clearTask = nullptr;
    decltype(&HalvoSetDeviceNotifyCallback) setDeviceNotifyCallback = nullptr;
    decltype(&HalvoGetLastErrorInfo) getLastErrorInfo = nullptr;
};

struct Recorder {
    std::once_flag loaded;
    Real real;
    halvo_record::SessionWriter session;
    Clock::time_point start;
    std::atomic<HalvoDeviceNotifyCallback> callback{nullptr};
    std::atomic<int64_t> registeredAtUs{-1};
    std::atomic<bool> exiting{false};
    std::atomic<int> threads{0};
};

// Never destroyed: the real driver's threads may still call back while the
// process ends.
Recorder &recorder()
{
    static Recorder *const r = new Recorder;
    return *r;
}

// The program's thread inside HalvoSetDeviceNotifyCallback: what the real
// driver delivers there comes at registration.
thread_local bool inRegistration = false;
// The number by which the session tells a notification thread, from 1.
thread_local int threadNumber = 0;

[[noreturn]] void refuse(const std::string &message)
{
    std::fprintf(stderr, "libhalvo (recording): %s\n", message.c_str());
    std::fflush(nullptr);
    // At the program's first driver call: nothing else runs in the driver yet.
    std::_Exit(2);
}

template <typename F>
void find(void *library, const char *name, F &into)
{
#ifdef _WIN32
    FARPROC found = GetProcAddress(static_cast<HMODULE>(library), name);
    std::memcpy(&into, &found, sizeof into);
#else
    void *found = dlsym(library, name);
    std::memcpy(&into, &found, sizeof into);
#endif
    if (into == nullptr) {
        refuse(std::string("the driver ") + std::getenv("HALVO_RECORD_DRIVER") + " has no " + name);
    }
}

void load(Recorder &r)
{
    r.start = Clock::now();
    const char *driver = std::getenv("HALVO_RECORD_DRIVER");
    if (driver == nullptr || *driver == '\0') {
        refuse("HALVO_RECORD_DRIVER names no driver to record (halvo-record sets it)");
    }
#ifdef _WIN32
    void *library = LoadLibraryA(driver);
    if (library == nullptr) {
        refuse(std::string("the driver ") + driver + " cannot be loaded (error " +
               std::to_string(GetLastError()) + ")");
    }
#else
    // Its own symbols stay its own: the program's calls bind to this library.
    void *library = dlopen(driver, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        refuse(std::string("the driver cannot be loaded: ") + dlerror());
    }
#endif
    find(library, "HalvoCreateTask", r.real.createTask);
    find(library, "HalvoCreateAICurrentChan", r.real.createAICurrentChan);
    find(library, "HalvoCfgSampClkTiming", r.real.cfgSampClkTiming);
    find(library, "HalvoStartTask", r.real.startTask);
    find(library, "HalvoGetTaskData", r.real.getTaskData);
    find(library, "HalvoStopTask", r.real.stopTask);
    find(library, "HalvoClearTask", r.real.clearTask);
    find(library, "HalvoSetDeviceNotifyCallback", r.real.setDeviceNotifyCallback);
    find(library, "HalvoGetLastErrorInfo", r.real.getLastErrorInfo);

    // The program runs on unrecorded rather than be refused: what it does
    // must not depend on the recording.
    const char *path = std::getenv("HALVO_RECORD_SESSION");
    std::string fault;
    if (path == nullptr || *path == '\0') {
        std::fprintf(stderr, "libhalvo (recording): HALVO_RECORD_SESSION names no session file; "
                             "the program runs on unrecorded\n");
    } else if (!r.session.open(path, fault)) {
        std::fprintf(stderr,
                     "libhalvo (recording): session %s cannot be written: %s; the program runs "
                     "on unrecorded\n",
                     path, fault.c_str());
    }
    // Registered after the real driver loaded, so that it runs before the
    // driver's own unload: what the driver delivers then comes "at unload".
    std::atexit([] { recorder().exiting.store(true); });
}

Recorder &ready()
{
    Recorder &r = recorder();
    std::call_once(r.loaded, [&r] { load(r); });
    return r;
}

int64_t msSince(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The entry of a call that returned a status, its arguments given by `args`.
template <typename Args>
void recordCall(Recorder &r, const char *name, Clock::time_point at, int32_t status, Args args)
{
    r.session.record([&](Entry &e) {
        e.key("call");
        e.text(name);
        e.key("args");
        e.raw("[");
        args(e);
        e.raw("]");
        e.key("status");
        e.integer(status);
        e.key("atMs");
        e.integer(msSince(r.start, at));
    });
}

void trampoline(const char *deviceName, int32_t event)
{
    Recorder &r = recorder();
    const auto now = Clock::now();
    if (threadNumber == 0 && !inRegistration) {
        threadNumber = ++r.threads;
    }
    r.session.record([&](Entry &e) {
        e.key("at");
        if (inRegistration) {
            e.raw("\"registration\"");
        } else if (r.exiting.load()) {
            e.raw("\"unload\"");
        } else {
            const int64_t us =
                std::chrono::duration_cast<std::chrono::microseconds>(now - r.start).count();
            e.integer((us - r.registeredAtUs.load()) / 1000);
            e.key("thread");
            e.integer(threadNumber);
        }
        if (deviceName == nullptr) {
            e.key("device");
            e.raw("null");
        } else if (std::strchr(deviceName, '"') == nullptr &&
                   std::strchr(deviceName, '\\') == nullptr) {
            // A name JSON text cannot carry byte for byte goes as its bytes.
            bool plain = true;
            for (const char *p = deviceName; *p != '\0'; ++p) {
                const auto c = static_cast<unsigned char>(*p);
                plain = plain && c >= 0x20 && c < 0x7F;
            }
            e.key(plain ? "device" : "deviceHex");
            plain ? e.text(deviceName) : e.bytesHex(deviceName);
        } else {
            e.key("deviceHex");
            e.bytesHex(deviceName);
        }
        e.key("event");
        e.integer(event);
    });
    if (const HalvoDeviceNotifyCallback callback = r.callback.load()) {
        callback(deviceName, event);
    }
}

// The values a read delivered, the last one's repeats at the end left out:
// a replay repeats the last value up to the count.
void values(Entry &e, const double *buffer, int32_t count)
{
    int32_t kept = count;
    while (kept > 1 && buffer[kept - 2] == buffer[count - 1] &&
           std::signbit(buffer[kept - 2]) == std::signbit(buffer[count - 1])) {
        --kept;
    }
    e.raw("[");
    for (int32_t i = 0; i < kept; ++i) {
        if (i > 0) {
            e.raw(",");
        }
        e.number(buffer[i]);
    }
    e.raw("]");
}

}  // namespace

extern "C" {

int32_t HalvoCreateTask(const char *taskName)
{
    Recorder &r = ready();
    const auto at = Clock::now();
    const int32_t status = r.real.createTask(taskName);
    recordCall(r, "HalvoCreateTask", at, status, [&](Entry &e) { e.text(taskName); });
    return status;
}

int32_t HalvoCreateAICurrentChan(const char *taskName, const char *physicalChannel,
                                 const char *nameToAssignToChannel, int32_t terminalConfig,
                                 double minVal, double maxVal, int32_t units,
                                 const char *customScaleName)
{
    Recorder &r = ready();
    const auto at = Clock::now();
    const int32_t status =
        r.real.createAICurrentChan(taskName, physicalChannel, nameToAssignToChannel,
                                   terminalConfig, minVal, maxVal, units, customScaleName);
    recordCall(r, "HalvoCreateAICurrentChan", at, status, [&](Entry &e) {
        e.text(taskName);
        e.separator();
        e.text(physicalChannel);
        e.separator();
        e.text(nameToAssignToChannel);
        e.separator();
        e.integer(terminalConfig);
        e.separator();
        e.number(minVal);
        e.separator();
        e.number(maxVal);
        e.separator();
        e.integer(units);
        e.separator();
        e.text(customScaleName);
    });
    return status;
}

int32_t HalvoCfgSampClkTiming(const char *taskName, const char *source, double rate,
                              int32_t activeEdge, int32_t sampleMode, int32_t samplesPerChannel)
{
    Recorder &r = ready();
    const auto at = Clock::now();
    const int32_t status =
        r.real.cfgSampClkTiming(taskName, source, rate, activeEdge, sampleMode, samplesPerChannel);
    recordCall(r, "HalvoCfgSampClkTiming", at, status, [&](Entry &e) {
        e.text(taskName);
        e.separator();
        e.text(source);
        e.separator();
        e.number(rate);
        e.separator();
        e.integer(activeEdge);
        e.separator();
        e.integer(sampleMode);
        e.separator();
        e.integer(samplesPerChannel);
    });
    return status;
}

int32_t HalvoStartTask(const char *taskName)
{
    Recorder &r = ready();
    const auto at = Clock::now();
    const int32_t status = r.real.startTask(taskName);
    recordCall(r, "HalvoStartTask", at, status, [&](Entry &e) { e.text(taskName); });
    return status;
}

int32_t HalvoGetTaskData(const char *taskName, double *buffer, uint32_t bufferSize,
                         int32_t fillMode, double timeout)
{
    Recorder &r = ready();
    const auto at = Clock::now();
    const int32_t status = r.real.getTaskData(taskName, buffer, bufferSize, fillMode, timeout);
    const auto done = Clock::now();
    r.session.record([&](Entry &e) {
        e.key("call");
        e.raw("\"HalvoGetTaskData\"");
        e.key("args");
        e.raw("[");
        e.text(taskName);
        e.separator();
        e.address(buffer);
        e.separator();
        e.integer(bufferSize);
        e.separator();
        e.integer(fillMode);
        e.separator();
        e.number(timeout);
        e.raw("]");
        e.key("status");
        e.integer(status);
        if (status > 0 && buffer != nullptr) {
            e.key("values");
            values(e, buffer, std::min<int64_t>(status, bufferSize));
        }
        e.key("tookMs");
        e.integer(msSince(at, done));
        e.key("atMs");
        e.integer(msSince(r.start, at));
    });
    return status;
}

int32_t HalvoStopTask(const char *taskName)
{
    Recorder &r = ready();
    const auto at = Clock::now();
    const int32_t status = r.real.stopTask(taskName);
    recordCall(r, "HalvoStopTask", at, status, [&](Entry &e) { e.text(taskName); });
    return status;
}

int32_t HalvoClearTask(const char *taskName)
{
    Recorder &r = ready();
    const auto at = Clock::now();
    const int32_t status = r.real.clearTask(taskName);
    recordCall(r, "HalvoClearTask", at, status, [&](Entry &e) { e.text(taskName); });
    return status;
}

int32_t HalvoSetDeviceNotifyCallback(HalvoDeviceNotifyCallback callback)
{
    Recorder &r = ready();
    const auto at = Clock::now();
    // The real driver calls the trampoline, which records and calls the
    // program's callback on the same thread; a null one stays null, for the
    // driver to refuse.
    if (callback != nullptr) {
        r.callback.store(callback);
        r.registeredAtUs.store(
            std::chrono::duration_cast<std::chrono::microseconds>(at - r.start).count());
    }
    inRegistration = true;
    const int32_t status = r.real.setDeviceNotifyCallback(callback ? &trampoline : nullptr);
    inRegistration = false;
    recordCall(r, "HalvoSetDeviceNotifyCallback", at, status,
               [&](Entry &e) { e.address(reinterpret_cast<const void *>(callback)); });
    return status;
}

const char *HalvoGetLastErrorInfo(void)
{
    Recorder &r = ready();
    const auto at = Clock::now();
    const char *text = r.real.getLastErrorInfo();
    r.session.record([&](Entry &e) {
        e.key("call");
        e.raw("\"HalvoGetLastErrorInfo\"");
        e.key("args");
        e.raw("[]");
        e.key("result");
        e.text(text);
        e.key("atMs");
        e.integer(msSince(r.start, at));
    });
    return text;
}

}  // extern "C"

namespace {

// Runs when the library unloads, after the real driver's own unload (loaded
// later, it unloads first), so that what it delivered then is in the session.
struct Unload {
    Unload() = default;
    Unload(const Unload &) = delete;
    Unload &operator=(const Unload &) = delete;
    ~Unload() { recorder().session.close(); }
} unloadAtExit;

}  // namespace
