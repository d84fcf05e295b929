// The recording libhalvo: the program loads it by name as it loads any
// driver; it loads the real driver from the path HALVO_RECORD_DRIVER names,
// hands every call to it unchanged and writes what passed, in order, to the
// session file HALVO_RECORD_SESSION names.  halvo-record sets both.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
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
#include "at_unload.hpp"
#include "calls.hpp"
#include "session_writer.hpp"
#include "thread_end.hpp"

using halvo_record::Entry;
using halvo_sim::Function;

namespace {

using Clock = std::chrono::steady_clock;

// The real driver's functions, by the table's rows.
struct Real {
    std::array<void (*)(), halvo_sim::kFunctionCount> functions{};

    template <Function F>
    typename halvo_sim::Signature<F>::Pointer get() const
    {
        typename halvo_sim::Signature<F>::Pointer f;
        const auto found = functions[static_cast<std::size_t>(F)];
        std::memcpy(&f, &found, sizeof f);
        return f;
    }
};

struct Recorder {
    std::once_flag loaded;
    std::once_flag driverOpened;
    Real real;
    std::string driverFault;  // why the real driver cannot be used, told at the first call
    halvo_record::SessionWriter session;
    Clock::time_point start;
    std::atomic<HalvoDeviceNotifyCallback> callback{nullptr};
    std::atomic<int64_t> registeredAtUs{-1};
    std::atomic<bool> exiting{false};
    std::atomic<uint64_t> calls{0};          // the next call's seq
    std::atomic<int32_t> callingThreads{0};  // program threads that have called
    // The numbers of the driver threads delivering now: one that has ended
    // gives its number to the next, so that a driver that starts a thread
    // an event is told by as many numbers as it runs threads at once (a
    // replay starts a thread for each number, up to 1024).  Without a lock:
    // a thread gives its number back as it ends, which on Windows may be
    // inside the loader's lock.
    static constexpr int kNumbers = 1024;
    std::atomic<bool> notifying[kNumbers] = {};
    // By number, where the platform tells a thread's end from outside: its holder.
    std::atomic<uintptr_t> holders[kNumbers] = {};
    std::atomic<int> pastTheNumbers{kNumbers};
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
// The number by which the session tells a notification thread, from 1,
// given back when the thread ends.
struct NotifyingThread {
    int number = 0;
    NotifyingThread() = default;
    NotifyingThread(const NotifyingThread &) = delete;
    NotifyingThread &operator=(const NotifyingThread &) = delete;
    ~NotifyingThread()
    {
        if (number > 0 && number <= Recorder::kNumbers) {
            halvo_record::unwatch(recorder().holders[number - 1].exchange(0));
            recorder().notifying[number - 1].store(false);
        }
    }
};
thread_local NotifyingThread notifyingThread;

// The numbers of threads that have ended without giving theirs back.
void reclaimEnded(Recorder &r)
{
    for (int i = 0; i < Recorder::kNumbers; ++i) {
        if (!r.notifying[i].load() || r.holders[i].load() == 0) {
            continue;
        }
        // Taken while looked at, so that its holder's own end does not free it twice.
        const uintptr_t holder = r.holders[i].exchange(0);
        if (holder == 0) {
            continue;
        }
        if (halvo_record::hasEnded(holder)) {
            halvo_record::unwatch(holder);
            r.notifying[i].store(false);
            continue;
        }
        uintptr_t none = 0;
        if (!r.holders[i].compare_exchange_strong(none, holder)) {
            halvo_record::unwatch(holder);  // ended meanwhile, and the number given again
        }
    }
}

int notifyingNumber(Recorder &r)
{
    if (notifyingThread.number == 0) {
        reclaimEnded(r);
        const uintptr_t self = halvo_record::watchThisThread();
        for (int i = 0; i < Recorder::kNumbers && notifyingThread.number == 0; ++i) {
            bool free = false;
            if (r.notifying[i].compare_exchange_strong(free, true)) {
                notifyingThread.number = i + 1;
                halvo_record::unwatch(r.holders[i].exchange(self));
            }
        }
        if (notifyingThread.number == 0) {
            notifyingThread.number = ++r.pastTheNumbers;
            halvo_record::unwatch(self);
        }
    }
    return notifyingThread.number;
}

// The program thread's number in the session, from 1 in the order threads
// first called.
thread_local int32_t callingThread = 0;

// Why the driver cannot be used, when it cannot.
using Fault = std::string;

[[noreturn]] void refuse(const std::string &message)
{
    std::fprintf(stderr, "libhalvo (recording): %s\n", message.c_str());
    std::fflush(nullptr);
    // At the program's first driver call: nothing else runs in the driver yet.
    std::_Exit(2);
}

bool find(void *library, const char *name, void (*&into)())
{
#ifdef _WIN32
    FARPROC found = GetProcAddress(static_cast<HMODULE>(library), name);
    std::memcpy(&into, &found, sizeof into);
#else
    void *found = dlsym(library, name);
    std::memcpy(&into, &found, sizeof into);
#endif
    return into != nullptr;
}

// Whether `library` is this library itself, as loading it again returns it.
bool isSelf(const void *library)
{
    static const char here = 0;
#ifdef _WIN32
    HMODULE self = nullptr;
    GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        &here, &self);
    return library == self;
#else
    Dl_info info{};
    if (dladdr(&here, &info) == 0 || info.dli_fname == nullptr) {
        return false;
    }
    void *self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    const bool same = self != nullptr && self == library;
    if (self != nullptr) {
        dlclose(self);  // the reference RTLD_NOLOAD took
    }
    return same;
#endif
}

Fault openDriver(Recorder &r)
{
    const char *driver = std::getenv("HALVO_RECORD_DRIVER");
    if (driver == nullptr || *driver == '\0') {
        return "HALVO_RECORD_DRIVER names no driver to record (halvo-record sets it)";
    }
#ifdef _WIN32
    // By its full path, under its own name (this library's), and with the
    // DLLs it needs from its own folder.
    void *library = LoadLibraryExA(driver, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (library == nullptr) {
        const DWORD error = GetLastError();
        char text[512] = "";
        DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, 0, text, sizeof text, nullptr);
        while (n > 0 && std::strchr(" .\r\n", text[n - 1]) != nullptr) {
            text[--n] = '\0';
        }
        // The system's text names the file as %1.
        std::string why = n > 0 ? std::string(text) : "error " + std::to_string(error);
        if (const std::size_t at = why.find("%1"); at != std::string::npos) {
            why.replace(at, 2, "the file");
        }
        return std::string("the driver ") + driver + " cannot be loaded: " + why;
    }
#else
    // Its own symbols stay its own: the program's calls bind to this library.
    void *library = dlopen(driver, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return std::string("the driver cannot be loaded: ") + dlerror();
    }
#endif
    // Its calls would come back here, without end.
    if (isSelf(library)) {
        return std::string("the driver ") + driver +
               " is the recording driver itself; give the real driver's path";
    }
    for (std::size_t i = 0; i < halvo_sim::kFunctionCount; ++i) {
        if (!find(library, halvo_sim::kCalls[i].name, r.real.functions[i])) {
            return std::string("the driver ") + driver + " has no " + halvo_sim::kCalls[i].name;
        }
    }
    return {};
}

void load(Recorder &r)
{
    // halvo-record's moment of starting the program, which its header's
    // time and its end's are from; else this first call's.
    r.start = Clock::now();
    if (const char *started = std::getenv("HALVO_RECORD_STARTED_NS")) {
        char *end = nullptr;
        const long long ns = std::strtoll(started, &end, 10);
        if (end != started && *end == '\0' && ns > 0) {
            r.start = Clock::time_point(
                std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
        }
    }
    std::call_once(r.driverOpened, [&r] { r.driverFault = openDriver(r); });
    if (!r.driverFault.empty()) {
        refuse(r.driverFault);
    }

    // The program runs on unrecorded rather than be refused: what it does
    // must not depend on the recording.
    const char *path = std::getenv("HALVO_RECORD_SESSION");
    const char *file = std::getenv("HALVO_RECORD_SESSION_FILE");
    std::string fault;
    if (path == nullptr || *path == '\0' || file == nullptr || *file == '\0') {
        std::fprintf(stderr,
                     "libhalvo (recording): HALVO_RECORD_SESSION and HALVO_RECORD_SESSION_FILE "
                     "name no session file (halvo-record sets them); the program runs on "
                     "unrecorded\n");
    } else if (!r.session.open(path, file, fault)) {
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

int64_t usSince(Clock::time_point from, Clock::time_point to)
{
    return std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

// What a call's entry takes as the call is entered: its place in the order
// of calls, its thread and its time.
struct Entered {
    Clock::time_point at;
    uint64_t seq;
    int32_t thread;
};

Entered entered(Recorder &r)
{
    if (callingThread == 0) {
        callingThread = ++r.callingThreads;
    }
    const uint64_t seq = r.calls.fetch_add(1);
    return {Clock::now(), seq, callingThread};
}

// The arguments, each as its kind writes it, for the replay to read back.
template <typename... Args>
void arguments(Entry &e, const Args &...args)
{
    [[maybe_unused]] const char *separator = "";
    ((e.raw(separator), halvo_sim::KindOf<Args>::write(e, args), separator = ", "), ...);
}

template <typename... Args>
void callAndArguments(Entry &e, Function f, const Args &...args)
{
    e.key("call");
    e.text(halvo_sim::nameOf(f));
    e.key("args");
    e.raw("[");
    arguments(e, args...);
    e.raw("]");
}

void trampoline(const char *deviceName, int32_t event)
{
    Recorder &r = recorder();
    const auto now = Clock::now();
    const int thread = inRegistration ? 0 : notifyingNumber(r);
    r.session.record([&](Entry &e) {
        if (inRegistration) {
            e.key("at");
            e.raw("\"registration\"");
        } else if (r.exiting.load()) {
            e.key("at");
            e.raw("\"unload\"");
        } else {
            e.key("atUs");
            e.integer(std::max<int64_t>(0, usSince(r.start, now) - r.registeredAtUs.load()));
            e.key("thread");
            e.integer(thread);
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

// A call's entry: its arguments and what it returned (a status, a read's
// values and time, or the last error's text), made when it was.
template <Function F, typename Returned, typename... Args>
void record(Recorder &r, const Entered &call, Clock::time_point done, Returned returned,
            const Args &...args)
{
    using halvo_sim::Result;
    constexpr Result result = halvo_sim::callOf(F).result;
    r.session.record([&](Entry &e) {
        callAndArguments(e, F, args...);
        if constexpr (result == Result::kText) {
            e.key("result");
            e.text(returned);
        } else {
            e.key("status");
            e.integer(returned);
        }
        if constexpr (F == Function::HalvoGetTaskData) {
            [&](const char *, const double *buffer, uint32_t bufferSize, int32_t, double) {
                if (returned > 0 && buffer != nullptr) {
                    e.values(buffer,
                             static_cast<std::size_t>(std::min<int64_t>(returned, bufferSize)));
                }
            }(args...);
        }
        if constexpr (result == Result::kCount) {
            e.key("tookUs");
            e.integer(usSince(call.at, done));
        }
        e.key("thread");
        e.integer(call.thread);
        e.key("seq");
        e.integer(static_cast<int64_t>(call.seq));
        e.key("atUs");
        e.integer(usSince(r.start, call.at));
    });
}

// Every export: the real driver's call, handed on unchanged, and its entry.
template <Function F, typename... Args>
auto exported(Args... args)
{
    Recorder &r = ready();
    // Taken as the call is entered: a call made during another thread's
    // read is placed before that read returns.
    const Entered call = entered(r);
    if constexpr (F == Function::HalvoSetDeviceNotifyCallback) {
        // The real driver calls the trampoline, which records and calls the
        // program's callback on the same thread; a null one stays null, for
        // the driver to refuse.
        return [&](HalvoDeviceNotifyCallback callback) {
            if (callback != nullptr) {
                r.callback.store(callback);
                r.registeredAtUs.store(usSince(r.start, call.at));
            }
            inRegistration = true;
            const int32_t status = r.real.get<F>()(callback != nullptr ? &trampoline : nullptr);
            inRegistration = false;
            record<F>(r, call, Clock::now(), status, callback);
            return status;
        }(args...);
    } else {
        const auto returned = r.real.get<F>()(args...);
        record<F>(r, call, Clock::now(), returned, args...);
        return returned;
    }
}

}  // namespace

extern "C" {
HALVO_SIM_CALLS(HALVO_SIM_EXPORT)
}

namespace {

// After the real driver's own unload (loaded later, it unloads first), so
// that what it delivered then is in the session.
const halvo_sim::AtUnload unloadAtExit([] { recorder().session.close(); });

#ifndef _WIN32
// The real driver loaded with this library, before main, as it loads when
// nothing is in front of it: its own start-up (a simulator reading a long
// session) is not spent in the program's first call.  After unloadAtExit,
// so that it still unloads first.  Windows loads no library while one
// loads: there the first call loads it.
[[maybe_unused]] const bool driverOpenedEarly = [] {
    Recorder &r = recorder();
    std::call_once(r.driverOpened, [&r] { r.driverFault = openDriver(r); });
    return true;
}();
#endif

}  // namespace
