// Preloaded into a program (LD_PRELOAD) to count its heap calls, told apart
// by who makes them: the program's main thread itself, the driver inside a
// libhalvo call (this library stands in front of each one), another thread,
// or start-up before main (the loader and the libraries' constructors, the
// driver's reading of its scenario among them).  Each call is counted, then handed to glibc's
// allocator through its __libc_ entry points, which need no lookup at start-up.  At exit the counts
// go to the file named by HALVO_PERF_ALLOC_REPORT, "name count" a line.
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

#include "calls.hpp"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void __libc_free(void *pointer);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

enum Caller { kProgram, kDriver, kOtherThread, kStartUp, kCallers };
constexpr const char *kCallerNames[kCallers] = {"program", "driver", "other-thread", "start-up"};

// Set as the program's main is entered; only the main thread runs before.
std::atomic<bool> inMain{false};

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
    if (!inMain.load(std::memory_order_relaxed)) {
        return kStartUp;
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

// Looked up once, on the first call, inside it: the lookup's heap calls are
// the driver's too.  Definition tells functions of the same type apart.
template <auto &Definition>
auto *next(const char *name)
{
    using Function = std::remove_reference_t<decltype(Definition)>;
    static Function *const found = nextDefinition<Function>(name);
    return found;
}

}  // namespace

// Each driver call passes through here, from the driver's table of calls.
// Its parts as written: no parentheses may go round them.
#define HALVO_PERF_FORWARD(name, result, returns, parameters, arguments)         \
  returns name parameters                                                        \
  {                                                                              \
    const DriverCall inside;                                                     \
    return next<name>(#name) arguments; /* NOLINT(bugprone-macro-parentheses) */ \
  }
HALVO_SIM_CALLS(HALVO_PERF_FORWARD)
#undef HALVO_PERF_FORWARD

namespace {

using Main = int (*)(int, char **, char **);
Main programMain = nullptr;

int countedMain(int argc, char **argv, char **environment)
{
    inMain.store(true, std::memory_order_relaxed);
    return programMain(argc, argv, environment);
}

}  // namespace

// The C library's start, which runs the constructors and then main: here
// with a main that marks where start-up ends.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the C library's own
extern "C" int __libc_start_main(Main main, int argc, char **argv, void (*init)(), void (*fini)(),
                                 void (*loaderFini)(), void *stackEnd)
{
    using Start = int (*)(Main, int, char **, void (*)(), void (*)(), void (*)(), void *);
    programMain = main;
    void *next = dlsym(RTLD_NEXT, "__libc_start_main");
    if (next == nullptr) {
        std::fprintf(stderr, "alloc-count: no __libc_start_main past this library\n");
        std::abort();
    }
    return reinterpret_cast<Start>(next)(countedMain, argc, argv, init, fini, loaderFini, stackEnd);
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
