/*
 * Preloaded into a program (LD_PRELOAD) to count its heap calls, told apart
 * by who makes them: the program's main thread itself, the driver inside a
 * libhalvo call (this library stands in front of each one), or another
 * thread.  Each call is counted, then handed to glibc's allocator through
 * its __libc_ entry points, which need no lookup at start-up.  At exit the
 * counts go to the file named by HALVO_BENCH_ALLOC_REPORT, "name count" a line.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "halvo.h"

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *pointer, size_t size);
extern void __libc_free(void *pointer);
extern void *__libc_memalign(size_t alignment, size_t size);

enum Caller { PROGRAM, DRIVER, OTHER_THREAD, CALLERS };
static const char *const callerNames[CALLERS] = {"program", "driver", "other-thread"};

static atomic_ulong allocations[CALLERS];
static atomic_ulong frees[CALLERS];

/* Initial-exec: the general TLS model may itself allocate on first use. */
#define THREAD_STATE static _Thread_local __attribute__((tls_model("initial-exec")))
THREAD_STATE int driverDepth;
THREAD_STATE int threadKind; /* 0 not known yet, 1 main thread, 2 another */

static enum Caller caller(void)
{
    if (driverDepth > 0) {
        return DRIVER;
    }
    if (threadKind == 0) {
        threadKind = gettid() == getpid() ? 1 : 2;
    }
    return threadKind == 1 ? PROGRAM : OTHER_THREAD;
}

static void countAllocation(void)
{
    atomic_fetch_add_explicit(&allocations[caller()], 1, memory_order_relaxed);
}

void *malloc(size_t size)
{
    countAllocation();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    countAllocation();
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, size_t size)
{
    countAllocation();
    return __libc_realloc(pointer, size);
}

void free(void *pointer)
{
    /* free(NULL) is no heap call: C++ runtimes and glibc make plenty. */
    if (pointer != NULL) {
        atomic_fetch_add_explicit(&frees[caller()], 1, memory_order_relaxed);
    }
    __libc_free(pointer);
}

void *memalign(size_t alignment, size_t size)
{
    countAllocation();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    return memalign(alignment, size);
}

int posix_memalign(void **result, size_t alignment, size_t size)
{
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    void *pointer = memalign(alignment, size);
    if (pointer == NULL) {
        return ENOMEM;
    }
    *result = pointer;
    return 0;
}

void *valloc(size_t size)
{
    return memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

void *pvalloc(size_t size)
{
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return memalign(page, (size + page - 1) / page * page);
}

/* glibc's reallocarray reaches its realloc internally, past this one. */
void *reallocarray(void *pointer, size_t count, size_t size)
{
    if (size != 0 && count > (size_t)-1 / size) {
        errno = ENOMEM;
        return NULL;
    }
    /* A zero size goes on to realloc, as glibc's own reallocarray does. */
    return realloc(pointer, count * size);  // NOLINT(clang-analyzer-optin.portability.UnixAPI)
}

/* The driver's own definition, found past this library. */
static void *nextDefinition(const char *name)
{
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == NULL) {
        fprintf(stderr, "alloc-count: no %s past this library\n", name);
        abort();
    }
    return symbol;
}

/* Each driver call passes through here, its heap calls counted as the
 * driver's.  memcpy: ISO C has no cast from dlsym's object pointer. */
/* NOLINTBEGIN(bugprone-macro-parentheses): params is a whole parameter list. */
#define FORWARD(type, name, params, args)   \
  type name params                          \
  {                                         \
    static type(*next) params;              \
    driverDepth++;                          \
    if (next == NULL) {                     \
      void *symbol = nextDefinition(#name); \
      memcpy(&next, &symbol, sizeof next);  \
    }                                       \
    type result = next args;                \
    driverDepth--;                          \
    return result;                          \
  }
/* NOLINTEND(bugprone-macro-parentheses) */

FORWARD(int32_t, HalvoCreateTask, (const char *taskName), (taskName))
FORWARD(int32_t, HalvoCreateAICurrentChan,
        (const char *taskName, const char *physicalChannel, const char *nameToAssignToChannel,
         int32_t terminalConfig, double minVal, double maxVal, int32_t units,
         const char *customScaleName),
        (taskName, physicalChannel, nameToAssignToChannel, terminalConfig, minVal, maxVal, units,
         customScaleName))
FORWARD(int32_t, HalvoCfgSampClkTiming,
        (const char *taskName, const char *source, double rate, int32_t activeEdge,
         int32_t sampleMode, int32_t samplesPerChannel),
        (taskName, source, rate, activeEdge, sampleMode, samplesPerChannel))
FORWARD(int32_t, HalvoStartTask, (const char *taskName), (taskName))
FORWARD(int32_t, HalvoGetTaskData,
        (const char *taskName, double *buffer, uint32_t bufferSize, int32_t fillMode,
         double timeout),
        (taskName, buffer, bufferSize, fillMode, timeout))
FORWARD(int32_t, HalvoStopTask, (const char *taskName), (taskName))
FORWARD(int32_t, HalvoClearTask, (const char *taskName), (taskName))
FORWARD(int32_t, HalvoSetDeviceNotifyCallback, (HalvoDeviceNotifyCallback callback), (callback))
FORWARD(const char *, HalvoGetLastErrorInfo, (void), ())

/* Heap calls made by destructors that run after this one are not counted;
 * the figures that matter are differences between two runs, where such a
 * fixed tail cancels out. */
__attribute__((destructor)) static void reportCounts(void)
{
    const char *path = getenv("HALVO_BENCH_ALLOC_REPORT");
    if (path == NULL || path[0] == '\0') {
        return;
    }
    char text[512];
    int length = 0;
    for (int c = 0; c < CALLERS; c++) {
        length += snprintf(text + length, sizeof text - (size_t)length,
                           "%s-allocations %lu\n%s-frees %lu\n", callerNames[c],
                           atomic_load(&allocations[c]), callerNames[c], atomic_load(&frees[c]));
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    ssize_t written = write(fd, text, (size_t)length);
    (void)written;
    close(fd);
}
