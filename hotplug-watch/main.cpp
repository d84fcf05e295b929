// hotplug-watch: reports and counts device-online and device-offline events
// until Ctrl+C or until 600 seconds have passed, then prints the two counts.
#include <csignal>
#include <cstdint>
#include <cstdio>

// GetTickCount64, Sleep and the SRW lock (on Linux, the tree's stand-ins).
#include <windows.h>

#include "halvo.h"
#include "stop_request.hpp"

namespace {

constexpr int32_t kMonitorLimitSeconds = 600;
constexpr ULONGLONG kMonitorLimitMs = kMonitorLimitSeconds * 1000ULL;
constexpr DWORD kPollIntervalMs = 1000;

// The driver may call onDeviceNotify on any thread at any time, so the counts,
// the reporting flag and the output lines are all taken under notifyLock.
SRWLOCK notifyLock = SRWLOCK_INIT;
int32_t onlineCount = 0;
int32_t offlineCount = 0;
bool reportingEnabled = true;

}  // namespace

// C linkage, as the driver's callback type has it.
extern "C" {
static void onDeviceNotify(const char *deviceName, int32_t event)
{
    const char *name = deviceName != nullptr ? deviceName : "(unknown device)";

    AcquireSRWLockExclusive(&notifyLock);
    if (reportingEnabled) {
        if (event == HALVO_DEVICE_ONLINE) {
            onlineCount++;
            std::printf("[Device online] %s\n", name);
        } else if (event == HALVO_DEVICE_OFFLINE) {
            offlineCount++;
            std::printf("[Device offline] %s\n", name);
        }
        std::fflush(stdout);
    }
    ReleaseSRWLockExclusive(&notifyLock);
}
}

int main()
{
    // First of all, so that a Ctrl+C during registration is not lost.
    std::signal(SIGINT, onInterrupt);

    const int32_t status = HalvoSetDeviceNotifyCallback(onDeviceNotify);
    if (status < 0) {
        std::fprintf(stderr, "HalvoSetDeviceNotifyCallback failed (%ld): %s\n",
                     static_cast<long>(status), HalvoGetLastErrorInfo());
        return 1;
    }

    const ULONGLONG startTime = GetTickCount64();
    std::printf("Monitoring device notifications for %ld seconds. Press Ctrl+C to stop.\n",
                static_cast<long>(kMonitorLimitSeconds));
    std::fflush(stdout);

    // The time is tested before each sleep, so the last sleep may run past the limit.
    while (!stopRequested && GetTickCount64() - startTime < kMonitorLimitMs) {
        Sleep(kPollIntervalMs);
    }

    // Under the lock, so that no event line can follow the summary and the
    // counts match the lines printed before it.  The callback stays
    // registered; clearing reportingEnabled is what silences it.
    AcquireSRWLockExclusive(&notifyLock);
    const int32_t online = onlineCount;
    const int32_t offline = offlineCount;
    reportingEnabled = false;
    std::printf("Monitoring ended. Online events %ld, offline events %ld.\n",
                static_cast<long>(online), static_cast<long>(offline));
    ReleaseSRWLockExclusive(&notifyLock);

    return 0;
}
