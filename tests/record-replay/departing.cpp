// A program of the suite's own that makes sample-stream's calls but for one:
// it times the task at another rate, as a program changed since a session
// was recorded would.  A replay must stop it there.  Given a rate ("nan",
// "inf", "-0"), it times the task at that one, which a session must carry
// exactly for the replay of the same program to follow it.
#include <cstdio>
#include <cstdlib>

#include "halvo.h"
#include "started_task.hpp"

int main(int argc, char **argv)
{
    const double rate = argc > 1 ? std::strtod(argv[1], nullptr) : 5000.0;
    const char *task = "HalvoTaskHandle";
    static double values[1000];
    if (!startedTask(task, rate)) {
        return 1;
    }
    std::printf("%d\n", static_cast<int>(HalvoGetTaskData(task, values, 1000, 0, 1.0)));
    HalvoStopTask(task);
    HalvoClearTask(task);
    return 0;
}
