// sample-stream's task, set up and started as it does it, for the suite's own
// programs that make its calls: a session of theirs begins as one of it.
#pragma once

#include <cstdio>

#include "halvo.h"

// False, with the driver's text shown as sample-stream shows it, when a call
// fails.
inline bool startedTask(const char *task, double rate = 10000.0)
{
    if (HalvoCreateTask(task) < 0 ||
        HalvoCreateAICurrentChan(task, "dev1/AIN1", "", 0, 0.0, 0.02, 0, "") < 0 ||
        HalvoCfgSampClkTiming(task, nullptr, rate, 1, 0, 0) < 0 || HalvoStartTask(task) < 0) {
        std::printf("Halvo Error: %s\n", HalvoGetLastErrorInfo());
        return false;
    }
    return true;
}
