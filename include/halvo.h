/*
 * libhalvo: the Halvo data-acquisition driver interface, as the example
 * programs call it.
 *
 * Every call except HalvoGetLastErrorInfo returns a status: negative is a
 * failure, zero or positive is success.  After a failure,
 * HalvoGetLastErrorInfo returns the driver's text for it; the text belongs to
 * the driver and stays valid until the next failure.
 */
#ifndef HALVO_H
#define HALVO_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(HALVO_BUILDING_DRIVER)
#    define HALVO_API __declspec(dllexport)
#  else
#    define HALVO_API __declspec(dllimport)
#  endif
#elif defined(HALVO_BUILDING_DRIVER) && defined(__GNUC__)
#  define HALVO_API __attribute__((visibility("default")))
#else
#  define HALVO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Device notification events. */
#define HALVO_DEVICE_ONLINE 0
#define HALVO_DEVICE_OFFLINE 1

/* Called by the driver, on any thread, when a device comes or goes.
 * deviceName may be null. */
typedef void (*HalvoDeviceNotifyCallback)(const char *deviceName, int32_t event);

/* A task is known by its name: every call on it passes the text given here. */
HALVO_API int32_t HalvoCreateTask(const char *taskName);

/* terminalConfig 0: the input's default wiring; units 0: amperes;
 * customScaleName "": no custom scale. */
HALVO_API int32_t HalvoCreateAICurrentChan(const char *taskName, const char *physicalChannel,
                                           const char *nameToAssignToChannel,
                                           int32_t terminalConfig, double minVal, double maxVal,
                                           int32_t units, const char *customScaleName);

/* source null: the device's onboard clock; activeEdge 1: rising;
 * sampleMode 0: continuous; samplesPerChannel 0: the driver sizes its buffer. */
HALVO_API int32_t HalvoCfgSampClkTiming(const char *taskName, const char *source, double rate,
                                        int32_t activeEdge, int32_t sampleMode,
                                        int32_t samplesPerChannel);

HALVO_API int32_t HalvoStartTask(const char *taskName);

/* Waits until bufferSize values are there or timeout seconds have passed,
 * then delivers what there is.  Returns the number of values placed in
 * buffer, the first in element 0 (0 when none came in time), or a failure.
 * fillMode 0: values grouped by channel. */
HALVO_API int32_t HalvoGetTaskData(const char *taskName, double *buffer, uint32_t bufferSize,
                                   int32_t fillMode, double timeout);

HALVO_API int32_t HalvoStopTask(const char *taskName);

HALVO_API int32_t HalvoClearTask(const char *taskName);

/* The callback stays registered until the process ends. */
HALVO_API int32_t HalvoSetDeviceNotifyCallback(HalvoDeviceNotifyCallback callback);

HALVO_API const char *HalvoGetLastErrorInfo(void);

#ifdef __cplusplus
}
#endif

#endif /* HALVO_H */
