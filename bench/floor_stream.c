/*
 * The floor for sample-stream's CPU time: the same task set-up and the same
 * blocking reads, with nothing shown.  At the end it writes the number of
 * reads to stderr, for comparing read rates.
 */
#include <signal.h>
#include <stdint.h>
#include <stdio.h>

#include "halvo.h"

#define SAMPLE_BUFFER_CAPACITY 1000

static volatile sig_atomic_t stopRequested = 0;

static void onInterrupt(int signalNumber)
{
    (void)signalNumber;
    stopRequested = 1;
}

int main(void)
{
    const char *const taskName = "HalvoTaskHandle";
    double sampleBuffer[SAMPLE_BUFFER_CAPACITY];
    unsigned long reads = 0;
    int failed = 0;

    if (HalvoCreateTask(taskName) < 0 ||
        HalvoCreateAICurrentChan(taskName, "dev1/AIN1", "", 0, 0.0, 0.02, 0, "") < 0 ||
        HalvoCfgSampClkTiming(taskName, NULL, 10000.0, 1, 0, 0) < 0 ||
        HalvoStartTask(taskName) < 0) {
        fprintf(stderr, "set-up failed: %s\n", HalvoGetLastErrorInfo());
        return 1;
    }
    signal(SIGINT, onInterrupt);
    while (!stopRequested) {
        if (HalvoGetTaskData(taskName, sampleBuffer, SAMPLE_BUFFER_CAPACITY, 0, 1.0) < 0) {
            failed = 1;
            break;
        }
        reads++;
    }
    HalvoStopTask(taskName);
    HalvoClearTask(taskName);
    fprintf(stderr, "reads %lu\n", reads);
    return failed;
}
