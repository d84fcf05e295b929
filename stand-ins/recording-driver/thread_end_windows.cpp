#include "thread_end.hpp"

#include <windows.h>

namespace halvo_record {

// A thread's own thread_local destructor does not give every number back:
// under Wine on a busy machine a driver's short threads, one at a time, took
// numbers past 1024.  The thread's handle tells once it has ended.
uintptr_t watchThisThread()
{
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
    return reinterpret_cast<uintptr_t>(thread);
}

bool hasEnded(uintptr_t watched)
{
    return watched != 0 &&
           WaitForSingleObject(reinterpret_cast<HANDLE>(watched), 0) == WAIT_OBJECT_0;
}

void unwatch(uintptr_t watched)
{
    if (watched != 0) {
        CloseHandle(reinterpret_cast<HANDLE>(watched));
    }
}

}  // namespace halvo_record
