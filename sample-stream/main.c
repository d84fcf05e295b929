/*
 * sample-stream: measures a 0-20 mA current on dev1/AIN1 and shows each new
 * reading on one console line, until Ctrl+C or a failed read.
 */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <signal.h>

#include "halvo.h"
#include "stop_request.h"

/* Values per read: the whole of sampleBuffer. */
#define SAMPLE_BUFFER_CAPACITY 1000

int main(void)
{
    /* Every later call passes this same text: the driver knows the task by it. */
    const char *const taskName = "HalvoTaskHandle";
    double sampleBuffer[SAMPLE_BUFFER_CAPACITY];
    bool taskCreated = false;
    bool taskStarted = false;
    int32_t lastStatus;

    lastStatus = HalvoCreateTask(taskName);
    if (lastStatus < 0) {
        printf("Halvo Error: %s\n", HalvoGetLastErrorInfo());
        goto teardown;
    }
    taskCreated = true;

    lastStatus = HalvoCreateAICurrentChan(taskName, "dev1/AIN1", "", 0, 0.0, 0.02, 0, "");
    if (lastStatus < 0) {
        printf("Halvo Error: %s\n", HalvoGetLastErrorInfo());
        goto teardown;
    }

    lastStatus = HalvoCfgSampClkTiming(taskName, NULL, 10000.0, 1, 0, 0);
    if (lastStatus < 0) {
        printf("Halvo Error: %s\n", HalvoGetLastErrorInfo());
        goto teardown;
    }

    lastStatus = HalvoStartTask(taskName);
    if (lastStatus < 0) {
        printf("Halvo Error: %s\n", HalvoGetLastErrorInfo());
        goto teardown;
    }
    taskStarted = true;

    printf("Acquiring samples continuously.\n");
    /* Only now: a Ctrl+C during setup keeps the platform's default action. */
    signal(SIGINT, onInterrupt);
    printf("Press Ctrl+C to stop.\n");

    while (!stopRequested) {
        int32_t result = HalvoGetTaskData(taskName, sampleBuffer, SAMPLE_BUFFER_CAPACITY, 0, 1.0);
        if (result < 0) {
            lastStatus = result;
            printf("Halvo Error: %s\n", HalvoGetLastErrorInfo());
            break;
        }
        if (result > 0) {
            /* No line feed: the next reading overwrites this one. */
            printf("Current= %f A\r", sampleBuffer[0]);
            fflush(stdout);
        }
    }

teardown:
    /* Give back only what was obtained; a failure here changes no exit status. */
    if (taskStarted && HalvoStopTask(taskName) < 0) {
        fprintf(stderr, "HalvoStopTask failed: %s\n", HalvoGetLastErrorInfo());
    }
    if (taskCreated && HalvoClearTask(taskName) < 0) {
        fprintf(stderr, "HalvoClearTask failed: %s\n", HalvoGetLastErrorInfo());
    }

    printf("End of program, press Enter key to quit\n");
    getchar();
    return lastStatus < 0 ? 1 : 0;
}
