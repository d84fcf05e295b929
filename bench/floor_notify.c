/*
 * The floor for hotplug-watch's callback throughput: THREADS threads that
 * each print EVENTS/THREADS device lines the way onDeviceNotify does, under
 * the same lock, flushing each line.  They start as the simulated driver's
 * threads do for a timed entry: asleep until a moment AT_MS ahead, then all
 * at once.  How the scheduler spreads threads that wake together decides
 * much of the contention, so a floor started differently is no floor.
 *
 *     halvo-bench-floor-notify THREADS EVENTS AT_MS
 */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <windows.h>

#define MAX_THREADS 256

static SRWLOCK notifyLock = SRWLOCK_INIT;
static int32_t onlineCount = 0;
static bool reportingEnabled = true;
static pthread_barrier_t start;
static long eventsPerThread;
static struct timespec due;

static void *deliver(void *unused)
{
    (void)unused;
    const char *deviceName = "dev2";
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL) != 0) {
    }
    pthread_barrier_wait(&start);
    for (long i = 0; i < eventsPerThread; i++) {
        const char *name = deviceName != NULL ? deviceName : "(unknown device)";
        AcquireSRWLockExclusive(&notifyLock);
        if (reportingEnabled) {
            onlineCount++;
            printf("[Device online] %s\n", name);
            fflush(stdout);
        }
        ReleaseSRWLockExclusive(&notifyLock);
    }
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s THREADS EVENTS AT_MS\n", argv[0]);
        return 2;
    }
    long threads = strtol(argv[1], NULL, 10);
    long events = strtol(argv[2], NULL, 10);
    long atMs = strtol(argv[3], NULL, 10);
    if (threads < 1 || threads > MAX_THREADS || events < threads || events % threads != 0) {
        fprintf(stderr, "THREADS must be 1 to %d and divide EVENTS\n", MAX_THREADS);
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

    pthread_t workers[MAX_THREADS];
    pthread_barrier_init(&start, NULL, (unsigned)threads);
    for (long t = 0; t < threads; t++) {
        if (pthread_create(&workers[t], NULL, deliver, NULL) != 0) {
            fprintf(stderr, "pthread_create failed\n");
            return 1;
        }
    }
    for (long t = 0; t < threads; t++) {
        pthread_join(workers[t], NULL);
    }
    return onlineCount == events ? 0 : 1;
}
