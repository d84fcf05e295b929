/*
 * Implements halvo.h without a device: status calls return -1, so a caller like sample-stream
 * stops at HalvoCreateTask, prints "Halvo Error: placeholder" and returns 1.
 */
#include "halvo.h"
extern "C" {
int32_t HalvoCreateTask(const char *) { return -1; }
int32_t HalvoCreateAICurrentChan(const char *, const char *, const char *, int32_t, double, double, int32_t, const char *) { return -1; }
int32_t HalvoCfgSampClkTiming(const char *, const char *, double, int32_t, int32_t, int32_t) { return -1; }
int32_t HalvoStartTask(const char *) { return -1; }
int32_t HalvoGetTaskData(const char *, double *, uint32_t, int32_t, double) { return -1; }
int32_t HalvoStopTask(const char *) { return -1; }
int32_t HalvoClearTask(const char *) { return -1; }
int32_t HalvoSetDeviceNotifyCallback(HalvoDeviceNotifyCallback) { return -1; }
// A string literal, valid for the whole run; callers must not free it.
const char *HalvoGetLastErrorInfo(void) { return "placeholder"; }
}
