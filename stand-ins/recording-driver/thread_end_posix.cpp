#include "thread_end.hpp"

namespace halvo_record {

// A thread's thread_local destructors run before it can be joined: the
// thread gives its number back itself.
uintptr_t watchThisThread()
{
    return 0;
}

bool hasEnded(uintptr_t)
{
    return false;
}

void unwatch(uintptr_t) {}

}  // namespace halvo_record
