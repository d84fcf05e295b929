/*
 * hotplug-watch: reports and counts device-online and device-offline events
 * until Ctrl+C or until 600 seconds have passed, then prints the two counts.
 */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <signal.h>

#include <windows.h>

#include "halvo.h"
#include "stop_request.h"

#define MONITOR_LIMIT_SECONDS 600
#define MONITOR_LIMIT_MS (MONITOR_LIMIT_SECONDS * 1000ULL)
#define POLL_INTERVAL_MS 1000

/* The driver may call onDeviceNotify on any thread at any time, so the counts,
 * the reporting flag and the output lines are all taken under notifyLock. */
static SRWLOCK notifyLock = SRWLOCK_INIT;
static int32_t onlineCount = 0;
static int32_t offlineCount = 0;
static bool reportingEnabled = true;

static void onDeviceNotify(const char *deviceName, int32_t event)
{
    const char *name = deviceName != NULL ? deviceName : "(unknown device)";

    AcquireSRWLockExclusive(&notifyLock);
    if (reportingEnabled) {
        if (event == HALVO_DEVICE_ONLINE) {
            onlineCount++;
            printf("[Device online] %s\n", name);
        } else if (event == HALVO_DEVICE_OFFLINE) {
            offlineCount++;
            printf("[Device offline] %s\n", name);
        }
        fflush(stdout);
    }
    ReleaseSRWLockExclusive(&notifyLock);
}

int main(void)
{
    int32_t status;
    ULONGLONG startTime;

    /* First of all, so that a Ctrl+C during registration is not lost. */
    signal(SIGINT, onInterrupt);

    status = HalvoSetDeviceNotifyCallback(onDeviceNotify);
    if (status < 0) {
        fprintf(stderr, "HalvoSetDeviceNotifyCallback failed (%ld): %s\n", (long)status,
                HalvoGetLastErrorInfo());
        return 1;
    }

    startTime = GetTickCount64();
    printf("Monitoring device notifications for %ld seconds. Press Ctrl+C to stop.\n",
           (long)MONITOR_LIMIT_SECONDS);
    fflush(stdout);

    /* The time is tested before each sleep, so the last sleep may run past the limit. */
    while (!stopRequested && GetTickCount64() - startTime < MONITOR_LIMIT_MS) {
        Sleep(POLL_INTERVAL_MS);
    }

    /* Under the lock, so that no event line can follow the summary and the
     * counts match the lines printed before it.  The callback stays
     * registered; clearing reportingEnabled is what silences it. */
    AcquireSRWLockExclusive(&notifyLock);
    reportingEnabled = false;
    printf("Monitoring ended. Online events %ld, offline events %ld.\n", (long)onlineCount,
           (long)offlineCount);
    ReleaseSRWLockExclusive(&notifyLock);

    return 0;
}
