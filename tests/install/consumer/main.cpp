// A first program of one's own: one read from "dev1/AIN1", its first value
// printed, the task stopped and cleared as far as it got.
#include <cstdint>
#include <cstdio>

#include <halvo.h>

static int32_t report(int32_t status)
{
    if (status < 0) std::printf("Halvo Error: %s\n", HalvoGetLastErrorInfo());
    return status;
}

int main()
{
    static double values[1000];
    const char *task = "FirstReading";
    if (report(HalvoCreateTask(task)) < 0) return 1;
    int32_t got = report(HalvoCreateAICurrentChan(task, "dev1/AIN1", "", 0, 0.0, 0.02, 0, ""));
    if (got >= 0) got = report(HalvoCfgSampClkTiming(task, nullptr, 10000.0, 1, 0, 0));
    if (got >= 0) got = report(HalvoStartTask(task));
    if (got >= 0) {
        got = report(HalvoGetTaskData(task, values, 1000, 0, 10.0));
        report(HalvoStopTask(task));
    }
    report(HalvoClearTask(task));
    if (got > 0) std::printf("%ld values, the first %f A\n", static_cast<long>(got), values[0]);
    return got > 0 ? 0 : 1;
}
