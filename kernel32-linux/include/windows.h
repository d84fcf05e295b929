/*
 * The few Windows kernel services that hotplug-watch uses, for building it on
 * Linux from the same source.  Only what the program needs is here.
 */
#ifndef KERNEL32_LINUX_WINDOWS_H
#define KERNEL32_LINUX_WINDOWS_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DWORD;
typedef uint64_t ULONGLONG;

/* An exclusive lock that needs no run-time initialisation. */
typedef struct {
    pthread_mutex_t mutex;
} SRWLOCK, *PSRWLOCK;

/* An initialiser, kept on one line as Windows writes it. */
/* clang-format off */
#define SRWLOCK_INIT { PTHREAD_MUTEX_INITIALIZER }
/* clang-format on */

void AcquireSRWLockExclusive(PSRWLOCK lock);
void ReleaseSRWLockExclusive(PSRWLOCK lock);

/* Milliseconds since an arbitrary start, from a clock that never goes back. */
ULONGLONG GetTickCount64(void);

/* Suspends the calling thread for at least the given milliseconds; signals
 * do not cut it short. */
void Sleep(DWORD milliseconds);

#ifdef __cplusplus
}
#endif

#endif /* KERNEL32_LINUX_WINDOWS_H */
