// LD_PRELOAD for tests: tells whether each event line hotplug-watch writes
// reaches its output while the writing thread holds the program's lock.
// A line written just after the release usually comes out right, so only
// knowing who holds the lock at the write can tell, on every run.
//
// The Linux stand-in's lock is a pthread mutex inside the program's own
// image; the mutex calls are counted per thread for those mutexes alone.
// Standard output is replaced by a stream whose writes are checked, so that
// every stdio path to it is seen, at the moment the bytes leave the buffer.
// At exit the file HOTPLUG_WATCH_WRITES_REPORT gets "EVENT_WRITES UNLOCKED".
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using MutexFunction = int (*)(pthread_mutex_t *);

MutexFunction realLock = nullptr;
MutexFunction realUnlock = nullptr;

// The program's loaded segments.
constexpr int kMaxSegments = 16;
uintptr_t segmentStart[kMaxSegments];
uintptr_t segmentEnd[kMaxSegments];
int segments = 0;

thread_local int programLocksHeld = 0;
std::atomic<long> eventWrites{0};
std::atomic<long> unlockedEventWrites{0};

bool inProgram(const void *address)
{
    const auto at = reinterpret_cast<uintptr_t>(address);
    for (int i = 0; i < segments; ++i) {
        if (at >= segmentStart[i] && at < segmentEnd[i]) return true;
    }
    return false;
}

int findProgram(dl_phdr_info *info, size_t, void *)
{
    // The first object is the program itself.
    for (int i = 0; i < info->dlpi_phnum && segments < kMaxSegments; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        segmentStart[segments] = info->dlpi_addr + ph.p_vaddr;
        segmentEnd[segments] = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
        ++segments;
    }
    return 1;
}

void resolve()
{
    if (realLock == nullptr) {
        realLock = reinterpret_cast<MutexFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        realUnlock = reinterpret_cast<MutexFunction>(dlsym(RTLD_NEXT, "pthread_mutex_unlock"));
    }
}

ssize_t checkedWrite(void *, const char *data, size_t size)
{
    if (memmem(data, size, "[Device ", 8) != nullptr) {
        ++eventWrites;
        if (programLocksHeld == 0) ++unlockedEventWrites;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(STDOUT_FILENO, data + done, size - done);
        if (n < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

__attribute__((constructor)) void start()
{
    resolve();
    dl_iterate_phdr(findProgram, nullptr);
    cookie_io_functions_t io{};
    io.write = checkedWrite;
    if (FILE *checked = fopencookie(nullptr, "w", io)) stdout = checked;
}

__attribute__((destructor)) void report()
{
    std::fflush(stdout);
    const char *path = std::getenv("HOTPLUG_WATCH_WRITES_REPORT");
    if (path == nullptr) return;
    const std::string text = std::to_string(eventWrites.load()) + " " +
                             std::to_string(unlockedEventWrites.load()) + "\n";
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write(fd, text.data(), text.size()) < 0) {
        // The test finds the report short and says so.
    }
    close(fd);
}

}  // namespace

// C linkage, so that these stand in front of the C library's.
extern "C" {

int pthread_mutex_lock(pthread_mutex_t *mutex)
{
    resolve();
    const int result = realLock(mutex);
    if (result == 0 && inProgram(mutex)) ++programLocksHeld;
    return result;
}

int pthread_mutex_unlock(pthread_mutex_t *mutex)
{
    resolve();
    if (inProgram(mutex)) --programLocksHeld;
    return realUnlock(mutex);
}
}
