// The floor for hotplug-watch's callback throughput: THREADS threads that
// each print EVENTS/THREADS device lines the way onDeviceNotify does, under
// the same lock, flushing each line.  They start as the simulated driver's
// threads do for a timed entry: asleep until a moment AT_MS ahead, then all
// at once.  How the scheduler spreads threads that wake together decides
// much of the contention, so a floor started differently is no floor.
//
//     halvo-perf-floor-notify THREADS EVENTS AT_MS
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>
#include <vector>

#include <windows.h>

namespace {

constexpr long kMaxThreads = 256;

SRWLOCK notifyLock = SRWLOCK_INIT;
int32_t onlineCount = 0;
bool reportingEnabled = true;

// All released at once; C++17 has no std::barrier.
pthread_barrier_t start;
long eventsPerThread = 0;
timespec due{};

void deliver()
{
    const char *deviceName = "dev2";
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) != 0) {
    }
    pthread_barrier_wait(&start);
    for (long i = 0; i < eventsPerThread; i++) {
        const char *name = deviceName != nullptr ? deviceName : "(unknown device)";
        AcquireSRWLockExclusive(&notifyLock);
        if (reportingEnabled) {
            onlineCount++;
            std::printf("[Device online] %s\n", name);
            std::fflush(stdout);
        }
        ReleaseSRWLockExclusive(&notifyLock);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s THREADS EVENTS AT_MS\n", argv[0]);
        return 2;
    }
    const long threads = std::strtol(argv[1], nullptr, 10);
    const long events = std::strtol(argv[2], nullptr, 10);
    const long atMs = std::strtol(argv[3], nullptr, 10);
    if (threads < 1 || threads > kMaxThreads || events < threads || events % threads != 0) {
        std::fprintf(stderr, "THREADS must be 1 to %ld and divide EVENTS\n", kMaxThreads);
        return 2;
    }
    eventsPerThread = events / threads;
    clock_gettime(CLOCK_MONOTONIC, &due);
    due.tv_sec += atMs / 1000;
    due.tv_nsec += atMs % 1000 * 1000000L;
    if (due.tv_nsec >= 1000000000L) {
        due.tv_sec += 1;
        due.tv_nsec -= 1000000000L;
    }

    pthread_barrier_init(&start, nullptr, static_cast<unsigned>(threads));
    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(threads));
    try {
        for (long t = 0; t < threads; t++) workers.emplace_back(deliver);
    } catch (const std::system_error &e) {
        std::fprintf(stderr, "cannot start a thread: %s\n", e.what());
        std::_Exit(1);  // the threads started wait at the barrier for good
    }
    for (std::thread &worker : workers) worker.join();
    return onlineCount == events ? 0 : 1;
}
