// Whether a driver thread that was given a number has ended, told from
// another thread: thread_end_posix.cpp and thread_end_windows.cpp each give
// it, and the build takes one.
#ifndef HALVO_RECORD_THREAD_END_HPP
#define HALVO_RECORD_THREAD_END_HPP

#include <cstdint>

namespace halvo_record {

// Something by which another thread can tell that the calling thread has
// ended; 0 where a thread's end is told by the thread itself, as it ends.
uintptr_t watchThisThread();

// Whether the thread `watched` stands for has ended, once and for all.
bool hasEnded(uintptr_t watched);

// Lets go of it.
void unwatch(uintptr_t watched);

}  // namespace halvo_record

#endif
