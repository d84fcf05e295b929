// The floor for sample-stream's CPU time: the same task set-up, the same
// blocking reads and the same reading line, printed and flushed after each
// read, so that the program's CPU time beside it shows only what the program
// adds.  At the end it writes the number of reads to stderr, for comparing
// read rates.
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "halvo.h"
#include "stop_request.hpp"

int main()
{
    constexpr uint32_t kSampleBufferCapacity = 1000;
    const char *const taskName = "HalvoTaskHandle";
    double sampleBuffer[kSampleBufferCapacity];
    unsigned long reads = 0;
    int failed = 0;

    if (HalvoCreateTask(taskName) < 0 ||
        HalvoCreateAICurrentChan(taskName, "dev1/AIN1", "", 0, 0.0, 0.02, 0, "") < 0 ||
        HalvoCfgSampClkTiming(taskName, nullptr, 10000.0, 1, 0, 0) < 0 ||
        HalvoStartTask(taskName) < 0) {
        std::fprintf(stderr, "set-up failed: %s\n", HalvoGetLastErrorInfo());
        return 1;
    }
    std::signal(SIGINT, onInterrupt);
    while (!stopRequested) {
        const int32_t result =
            HalvoGetTaskData(taskName, sampleBuffer, kSampleBufferCapacity, 0, 1.0);
        if (result < 0) {
            failed = 1;
            break;
        }
        reads++;
        if (result > 0) {
            std::printf("Current= %f A\r", sampleBuffer[0]);
            std::fflush(stdout);
        }
    }
    HalvoStopTask(taskName);
    HalvoClearTask(taskName);
    std::fprintf(stderr, "reads %lu\n", reads);
    return failed;
}
