// A program of the suite's own that reads on its main thread and stops the
// task from a second one, as the driver allows: "during" stops it 300 ms
// into a read of two seconds' samples, which then fails; "before" makes the
// stop first and reads once it is done, another order than the first.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "halvo.h"
#include "started_task.hpp"

int main(int argc, char **argv)
{
    const bool before = argc > 1 && std::string(argv[1]) == "before";
    const char *task = "HalvoTaskHandle";
    static double values[20000];
    if (!startedTask(task)) {
        return 1;
    }
    // Shown by the main thread, after the read: the output's order is not
    // the threads' race.
    int32_t stopped = 0;
    std::thread stopper([before, &stopped] {
        if (!before) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        stopped = HalvoStopTask("HalvoTaskHandle");
    });
    if (before) {
        stopper.join();
    }
    const int32_t got = HalvoGetTaskData(task, values, 20000, 0, 5.0);
    std::printf("read: %d\n", static_cast<int>(got));
    if (got < 0) {
        std::printf("Halvo Error: %s\n", HalvoGetLastErrorInfo());
    }
    if (!before) {
        stopper.join();
    }
    std::printf("stop: %d\n", static_cast<int>(stopped));
    std::printf("clear: %d\n", static_cast<int>(HalvoClearTask(task)));
    return 0;
}
