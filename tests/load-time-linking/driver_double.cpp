// A libhalvo of the tests' own: any library with the driver's interface must
// stand in for the simulated one without rebuilding the programs.
#include "calls.hpp"

namespace {

const char *lastError = "";

int32_t fail(const char *text)
{
    lastError = text;
    return -7;
}

}  // namespace

int32_t HalvoCreateTask(const char * /*taskName*/)
{
    return 0;
}

int32_t HalvoCreateAICurrentChan(const char * /*taskName*/, const char * /*physicalChannel*/,
                                 const char * /*nameToAssignToChannel*/, int32_t /*terminalConfig*/,
                                 double /*minVal*/, double /*maxVal*/, int32_t /*units*/,
                                 const char * /*customScaleName*/)
{
    return 0;
}

int32_t HalvoCfgSampClkTiming(const char * /*taskName*/, const char * /*source*/, double /*rate*/,
                              int32_t /*activeEdge*/, int32_t /*sampleMode*/,
                              int32_t /*samplesPerChannel*/)
{
    return 0;
}

int32_t HalvoStartTask(const char * /*taskName*/)
{
    return 0;
}

// The driver's own signature, though this double writes no values.
int32_t HalvoGetTaskData(const char * /*taskName*/, double * /*buffer*/, uint32_t /*bufferSize*/,
                         int32_t /*fillMode*/, double /*timeout*/)
{
    return fail("the test double has no device");
}

int32_t HalvoStopTask(const char * /*taskName*/)
{
    return 0;
}

int32_t HalvoClearTask(const char * /*taskName*/)
{
    return 0;
}

int32_t HalvoSetDeviceNotifyCallback(HalvoDeviceNotifyCallback /*callback*/)
{
    return fail("the test double sends no notifications");
}

const char *HalvoGetLastErrorInfo()
{
    return lastError;
}

namespace {

// Every call of the driver's table, defined above: one missing fails this
// library's link (it is linked with -z defs) rather than a program's start.
#define HALVO_DOUBLE_DEFINED(name, result, returns, parameters, arguments) \
  reinterpret_cast<void (*)()>(&(name)),
[[gnu::used]] void (*const kDefined[])() = {HALVO_SIM_CALLS(HALVO_DOUBLE_DEFINED)};
#undef HALVO_DOUBLE_DEFINED

}  // namespace
