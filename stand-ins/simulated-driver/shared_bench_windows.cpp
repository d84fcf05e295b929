// Following the bench on Windows: a change notification on the folder (or
// the nearest one above it while it does not exist), and an event that
// wakes it to end.
#include <windows.h>

#include "shared_bench_platform.hpp"

namespace halvo_sim {

namespace fs = std::filesystem;

struct Waker::Native {
    HANDLE event = nullptr;
};

Waker::Waker() : native(new Native{CreateEventW(nullptr, TRUE, FALSE, nullptr)}) {}

Waker::~Waker()
{
    if (native->event != nullptr) {
        CloseHandle(native->event);
    }
}

Waker::Woken Waker::wake() const
{
    // Windows ended the thread before the library unloads; joining would hang.
    return Woken::Ended;
}
void follow(const fs::path &folder, Waker &waker, const std::function<void()> &reload)
{
    for (;;) {
        const fs::path at = watched(folder);
        HANDLE change = at.empty()
                            ? INVALID_HANDLE_VALUE
                            : FindFirstChangeNotificationW(at.c_str(), FALSE,
                                                           FILE_NOTIFY_CHANGE_FILE_NAME |
                                                               FILE_NOTIFY_CHANGE_DIR_NAME |
                                                               FILE_NOTIFY_CHANGE_LAST_WRITE);
        // Read after the watch is set, so that no change falls between; a
        // folder made below it meanwhile is watched at once.
        reload();
        if (watched(folder) != at) {
            if (change != INVALID_HANDLE_VALUE) {
                FindCloseChangeNotification(change);
            }
            continue;
        }
        DWORD woken = 0;
        if (change == INVALID_HANDLE_VALUE) {
            // Nothing to watch on this drive: look again now and then.
            woken = WaitForSingleObject(waker.native->event, 1000);
        } else {
            HANDLE handles[2] = {waker.native->event, change};
            woken = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
            FindCloseChangeNotification(change);
        }
        if (woken == WAIT_OBJECT_0) {
            return;
        }
    }
}

}  // namespace halvo_sim
