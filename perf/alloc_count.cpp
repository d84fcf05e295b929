// Preloaded into a program (LD_PRELOAD) to count its heap calls, told apart
// by who makes them: the program's main thread itself, the driver inside a
// libhalvo call (this library stands in front of each one), or another
// thread.  Each call is counted, then handed to glibc's allocator through
// its __libc_ entry points, which need no lookup at start-up.  At exit the
// counts go to the file named by HALVO_PERF_ALLOC_REPORT, "name count" a line.
//
// Nothing here may allocate or need run-time initialisation: the first
// malloc comes before this library's constructors have run.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "halvo.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void __libc_free(void *pointer);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

enum Caller { kProgram, kDriver, kOtherThread, kCallers };
constexpr const char *kCallerNames[kCallers] = {"program", "driver", "other-thread"};

// Zero before any code runs: static, with no constructor to wait for.
std::atomic<unsigned long> allocations[kCallers];
std::atomic<unsigned long> frees[kCallers];

// Initial-exec: the general TLS model may itself allocate on first use.
[[gnu::tls_model("initial-exec")]] thread_local int driverDepth = 0;
// 0 not known yet, 1 the main thread, 2 another.
[[gnu::tls_model("initial-exec")]] thread_local int threadKind = 0;

Caller caller()
{
    if (driverDepth > 0) {
        return kDriver;
    }
    if (threadKind == 0) {
        threadKind = gettid() == getpid() ? 1 : 2;
    }
    return threadKind == 1 ? kProgram : kOtherThread;
}

void countAllocation()
{
    allocations[caller()].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// C linkage and glibc's own declarations, so that these stand in front of libc's.
extern "C" {

void *malloc(size_t size) noexcept
{
    countAllocation();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) noexcept
{
    countAllocation();
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, size_t size) noexcept
{
    countAllocation();
    return __libc_realloc(pointer, size);
}

void free(void *pointer) noexcept
{
    // free(nullptr) is no heap call: C++ runtimes and glibc make plenty.
    if (pointer != nullptr) {
        frees[caller()].fetch_add(1, std::memory_order_relaxed);
    }
    __libc_free(pointer);
}

void *memalign(size_t alignment, size_t size) noexcept
{
    countAllocation();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) noexcept
{
    return memalign(alignment, size);
}

int posix_memalign(void **result, size_t alignment, size_t size) noexcept
{
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    void *pointer = memalign(alignment, size);
    if (pointer == nullptr) {
        return ENOMEM;
    }
    *result = pointer;
    return 0;
}

void *valloc(size_t size) noexcept
{
    return memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size);
}

void *pvalloc(size_t size) noexcept
{
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return memalign(page, (size + page - 1) / page * page);
}

// glibc's reallocarray reaches its realloc internally, past this one.
void *reallocarray(void *pointer, size_t count, size_t size) noexcept
{
    if (size != 0 && count > static_cast<size_t>(-1) / size) {
        errno = ENOMEM;
        return nullptr;
    }
    // A zero size goes on to realloc, as glibc's own reallocarray does.
    return realloc(pointer, count * size);  // NOLINT(clang-analyzer-optin.portability.UnixAPI)
}
}

namespace {

// Inside a driver call, heap calls are the driver's.
class DriverCall {
public:
    DriverCall() { ++driverDepth; }
    ~DriverCall() { --driverDepth; }
    DriverCall(const DriverCall &) = delete;
    DriverCall &operator=(const DriverCall &) = delete;
};

// The driver's own definition, found past this library.
template <typename Function>
Function *nextDefinition(const char *name)
{
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "alloc-count: no %s past this library\n", name);
        std::abort();
    }
    return reinterpret_cast<Function *>(symbol);
}

// Each driver call passes through here, its heap calls (the lookup's too)
// counted as the driver's.  One `next` per function: Definition tells
// functions of the same type apart.
template <auto &Definition, typename... Args>
auto forward(const char *name, Args... args)
{
    const DriverCall inside;
    using Function = std::remove_reference_t<decltype(Definition)>;
    static Function *const next = nextDefinition<Function>(name);
    return next(args...);
}

}  // namespace

int32_t HalvoCreateTask(const char *taskName)
{
    return forward<HalvoCreateTask>("HalvoCreateTask", taskName);
}

int32_t HalvoCreateAICurrentChan(const char *taskName, const char *physicalChannel,
                                 const char *nameToAssignToChannel, int32_t terminalConfig,
                                 double minVal, double maxVal, int32_t units,
                                 const char *customScaleName)
{
    return forward<HalvoCreateAICurrentChan>("HalvoCreateAICurrentChan", taskName, physicalChannel,
                                             nameToAssignToChannel, terminalConfig, minVal, maxVal,
                                             units, customScaleName);
}

int32_t HalvoCfgSampClkTiming(const char *taskName, const char *source, double rate,
                              int32_t activeEdge, int32_t sampleMode, int32_t samplesPerChannel)
{
    return forward<HalvoCfgSampClkTiming>("HalvoCfgSampClkTiming", taskName, source, rate,
                                          activeEdge, sampleMode, samplesPerChannel);
}

int32_t HalvoStartTask(const char *taskName)
{
    return forward<HalvoStartTask>("HalvoStartTask", taskName);
}

int32_t HalvoGetTaskData(const char *taskName, double *buffer, uint32_t bufferSize,
                         int32_t fillMode, double timeout)
{
    return forward<HalvoGetTaskData>("HalvoGetTaskData", taskName, buffer, bufferSize, fillMode,
                                     timeout);
}

int32_t HalvoStopTask(const char *taskName)
{
    return forward<HalvoStopTask>("HalvoStopTask", taskName);
}

int32_t HalvoClearTask(const char *taskName)
{
    return forward<HalvoClearTask>("HalvoClearTask", taskName);
}

int32_t HalvoSetDeviceNotifyCallback(HalvoDeviceNotifyCallback callback)
{
    return forward<HalvoSetDeviceNotifyCallback>("HalvoSetDeviceNotifyCallback", callback);
}

const char *HalvoGetLastErrorInfo()
{
    return forward<HalvoGetLastErrorInfo>("HalvoGetLastErrorInfo");
}

namespace {

// Heap calls made by destructors that run after this one are not counted;
// the figures that matter are differences between two runs, where such a
// fixed tail cancels out.
[[gnu::destructor]] void reportCounts()
{
    const char *path = std::getenv("HALVO_PERF_ALLOC_REPORT");
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    char text[512];
    int length = 0;
    for (int c = 0; c < kCallers; c++) {
        length += std::snprintf(text + length, sizeof text - static_cast<size_t>(length),
                                "%s-allocations %lu\n%s-frees %lu\n", kCallerNames[c],
                                allocations[c].load(), kCallerNames[c], frees[c].load());
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    const ssize_t written = write(fd, text, static_cast<size_t>(length));
    (void)written;
    close(fd);
}

}  // namespace
