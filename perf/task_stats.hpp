// What a running program's threads have done so far, from /proc: the
// benchmarks' view of a program beside the launcher's.
#pragma once

#include <sys/types.h>

namespace halvo_perf {

struct TaskStats {
    int threads = 0;
    unsigned long long voluntarySwitches = 0;    // the thread went to sleep
    unsigned long long involuntarySwitches = 0;  // the thread was preempted
    unsigned long long runNs = 0;                // CPU time
    unsigned long long mainVoluntarySwitches = 0;
};

// The sum over the process's threads at this moment.
TaskStats taskStats(pid_t pid);

}  // namespace halvo_perf
