// The few Windows kernel services that hotplug-watch uses, for building it on
// Linux from the same source.  Only what the program needs is here.
#pragma once

#include <pthread.h>

#include <cstdint>

extern "C" {

using DWORD = uint32_t;
using ULONGLONG = uint64_t;

// An exclusive lock that needs no run-time initialisation.
struct SRWLOCK {
    pthread_mutex_t mutex;
};
using PSRWLOCK = SRWLOCK *;

// An initialiser, kept on one line as Windows writes it.
// clang-format off
#define SRWLOCK_INIT { PTHREAD_MUTEX_INITIALIZER }
// clang-format on

void AcquireSRWLockExclusive(PSRWLOCK lock);
void ReleaseSRWLockExclusive(PSRWLOCK lock);

// Milliseconds since an arbitrary start, from a clock that never goes back.
ULONGLONG GetTickCount64();

// Suspends the calling thread for at least the given milliseconds; signals
// do not cut it short.
void Sleep(DWORD milliseconds);
}
