#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

// A lock failure means a broken program (a double release, say); Windows
// gives no status here, so stop loudly rather than run on unguarded.
void checkLockResult(int result, const char *what)
{
    if (result != 0) {
        std::fprintf(stderr, "%s: pthread error %d\n", what, result);
        std::abort();
    }
}

}  // namespace

void AcquireSRWLockExclusive(PSRWLOCK lock)
{
    checkLockResult(pthread_mutex_lock(&lock->mutex), "AcquireSRWLockExclusive");
}

void ReleaseSRWLockExclusive(PSRWLOCK lock)
{
    checkLockResult(pthread_mutex_unlock(&lock->mutex), "ReleaseSRWLockExclusive");
}
