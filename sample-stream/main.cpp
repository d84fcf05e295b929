// sample-stream: measures a 0-20 mA current on dev1/AIN1 and shows each new
// reading on one console line, until Ctrl+C or a failed read.
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "halvo.h"
#include "stop_request.hpp"

int main()
{
    // The settings, as the driver is given them: change them here.
    // Every later call passes this same text: the driver knows the task by it.
    const char *const taskName = "HalvoTaskHandle";
    const char *const physicalChannel = "dev1/AIN1";
    // The measuring range, in amperes: 0 to 20 mA.
    constexpr double kRangeLowAmperes = 0.0;
    constexpr double kRangeHighAmperes = 0.02;
    // Samples per second.
    constexpr double kSampleRate = 10000.0;
    // Values per read: the whole of sampleBuffer.
    constexpr uint32_t kSampleBufferCapacity = 1000;
    // How long a read waits for its values, in seconds.
    constexpr double kReadTimeoutSeconds = 1.0;

    bool taskCreated = false;
    bool taskStarted = false;

    // Each setup step runs only if every step before it succeeded; the first
    // failure is reported right after its call, and teardown follows.
    int32_t lastStatus = HalvoCreateTask(taskName);
    if (lastStatus >= 0) {
        taskCreated = true;
        lastStatus = HalvoCreateAICurrentChan(taskName, physicalChannel, "", 0, kRangeLowAmperes,
                                              kRangeHighAmperes, 0, "");
    }
    if (lastStatus >= 0) {
        lastStatus = HalvoCfgSampClkTiming(taskName, nullptr, kSampleRate, 1, 0, 0);
    }
    if (lastStatus >= 0) {
        lastStatus = HalvoStartTask(taskName);
    }

    if (lastStatus < 0) {
        std::printf("Halvo Error: %s\n", HalvoGetLastErrorInfo());
    } else {
        taskStarted = true;
        std::printf("Acquiring samples continuously.\n");
        // Only now: a Ctrl+C during setup keeps the platform's default action.
        std::signal(SIGINT, onInterrupt);
        std::printf("Press Ctrl+C to stop.\n");

        // Set up once; every read writes into it, and only element 0 is shown.
        double sampleBuffer[kSampleBufferCapacity];
        while (!stopRequested) {
            const int32_t result = HalvoGetTaskData(taskName, sampleBuffer, kSampleBufferCapacity,
                                                    0, kReadTimeoutSeconds);
            if (result < 0) {
                lastStatus = result;
                std::printf("Halvo Error: %s\n", HalvoGetLastErrorInfo());
                break;
            }
            if (result > 0) {
                // No line feed: the next reading overwrites this one.
                std::printf("Current= %f A\r", sampleBuffer[0]);
                std::fflush(stdout);
            }
        }
    }

    // Give back only what was obtained; a failure here changes no exit status.
    if (taskStarted && HalvoStopTask(taskName) < 0) {
        std::fprintf(stderr, "HalvoStopTask failed: %s\n", HalvoGetLastErrorInfo());
    }
    if (taskCreated && HalvoClearTask(taskName) < 0) {
        std::fprintf(stderr, "HalvoClearTask failed: %s\n", HalvoGetLastErrorInfo());
    }

    std::printf("End of program, press Enter key to quit\n");
    std::getchar();
    return lastStatus < 0 ? 1 : 0;
}
