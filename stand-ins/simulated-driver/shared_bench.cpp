#include "shared_bench.hpp"
#include "fd.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#ifdef _WIN32
#  include <windows.h>
#else
#  include <poll.h>
#  include <sys/eventfd.h>
#  include <sys/inotify.h>
#  include <unistd.h>
#endif

namespace halvo_sim {
namespace {

namespace fs = std::filesystem;

// The folder itself, or while it does not exist the nearest folder above it
// that does: its creation is the first change to see.
fs::path watched(const fs::path &folder)
{
    std::error_code ignored;
    fs::path at = folder;
    while (!at.empty() && !fs::is_directory(at, ignored)) {
        const fs::path up = at.parent_path();
        if (up == at) {
            return {};
        }
        at = up;
    }
    return at;
}

}  // namespace

SharedBench::~SharedBench() = default;

void SharedBench::start(Listener onChange)
{
    onChange_ = std::move(onChange);
    current_ = bench::defaultState();
    try {
        folder_ = bench::folder();
        usable_ = true;
    } catch (const bench::Error &) {
        // No place for a bench: the default one, unchanging.  The driver
        // writes nothing to the program's console.
    }
    onChange_(current_);
    if (!usable_) {
        return;
    }
    reload();
#ifdef _WIN32
    stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
#else
    wakeFd_ = ownedFd(eventfd(0, EFD_CLOEXEC));
#endif
    try {
        follower_ = std::thread([this] { follow(); });
    } catch (const std::system_error &e) {
        // The program goes on, on the bench as it was at its first call.
        std::fprintf(stderr,
                     "libhalvo (simulated): cannot follow the bench %s: no thread can be started "
                     "(%s); this program keeps the bench as it is now\n",
                     folder_.path.string().c_str(), e.code().message().c_str());
        std::fflush(stderr);
    }
}

void SharedBench::stop()
{
#ifdef _WIN32
    // Windows ended the thread before the library unloads; joining would hang.
#else
    if (follower_.joinable()) {
        const uint64_t one = 1;
        if (write(wakeFd_, &one, sizeof one) == sizeof one) {
            follower_.join();
        } else {
            follower_.detach();
        }
    }
#endif
}

void SharedBench::publish(const bench::State &state)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state == current_) {
            return;
        }
        current_ = state;
        anyFault_ = !state.faults.empty();
    }
    onChange_(state);
}

void SharedBench::reload()
{
    std::lock_guard<std::mutex> publishing(publishMutex_);
    const bench::Reading reading = bench::read(folder_);
    // A corrupt or unreadable file: the last good state stays.
    if (reading.kind != bench::Reading::Kind::Corrupt) {
        publish(reading.state);
    }
}

std::optional<Status> SharedBench::takeFault(const char *function)
{
    {
        // The common case, on every call: nothing pending, nothing to do.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!anyFault_ ||
            std::none_of(current_.faults.begin(), current_.faults.end(),
                         [function](const bench::Fault &f) { return f.function == function; })) {
            return std::nullopt;
        }
    }
    // The lock is made only in a folder that passes; a folder that does not
    // lists no fault either (halvo-sim refuses it).
    if (!bench::unsafeFolder(folder_).empty()) {
        return std::nullopt;
    }
    try {
        const bench::Lock lock(folder_.path);
        bench::Reading reading = bench::read(folder_);
        if (reading.kind != bench::Reading::Kind::Good) {
            return std::nullopt;
        }
        auto &faults = reading.state.faults;
        const auto it =
            std::find_if(faults.begin(), faults.end(),
                         [function](const bench::Fault &f) { return f.function == function; });
        std::optional<Status> taken;
        if (it != faults.end()) {
            taken = Status{it->status, it->text};
            if (--it->times == 0) {
                faults.erase(it);
            }
            bench::replace(folder_.path, reading.state);
        }
        std::lock_guard<std::mutex> publishing(publishMutex_);
        publish(reading.state);
        return taken;
    } catch (const bench::Error &) {
        // A bench that cannot be written keeps its fault for another taker.
        return std::nullopt;
    }
}

#ifdef _WIN32

void SharedBench::follow()
{
    for (;;) {
        const fs::path at = watched(folder_.path);
        HANDLE change = at.empty()
                            ? INVALID_HANDLE_VALUE
                            : FindFirstChangeNotificationW(at.c_str(), FALSE,
                                                           FILE_NOTIFY_CHANGE_FILE_NAME |
                                                               FILE_NOTIFY_CHANGE_DIR_NAME |
                                                               FILE_NOTIFY_CHANGE_LAST_WRITE);
        // Read after the watch is set, so that no change falls between; a
        // folder made below it meanwhile is watched at once.
        reload();
        if (watched(folder_.path) != at) {
            if (change != INVALID_HANDLE_VALUE) {
                FindCloseChangeNotification(change);
            }
            continue;
        }
        DWORD woken = 0;
        if (change == INVALID_HANDLE_VALUE) {
            // Nothing to watch on this drive: look again now and then.
            woken = WaitForSingleObject(stopEvent_, 1000);
        } else {
            HANDLE handles[2] = {stopEvent_, change};
            woken = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
            FindCloseChangeNotification(change);
        }
        if (woken == WAIT_OBJECT_0) {
            return;
        }
    }
}

#else

void SharedBench::follow()
{
    const int in = ownedFd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (in < 0) {
        return;
    }
    const std::string stateFile = bench::kStateFile;
    std::vector<int> watches;
    bool rewatch = true;
    // While an ancestor is watched: the name under it that leads to the folder.
    std::string leadsOn;
    alignas(inotify_event) char events[4096];
    for (;;) {
        if (rewatch) {
            for (const int wd : watches) {
                inotify_rm_watch(in, wd);
            }
            watches.clear();
            const fs::path at = watched(folder_.path);
            const bool onFolder = at == folder_.path;
            leadsOn.clear();
            if (!onFolder && !at.empty()) {
                leadsOn = folder_.path.lexically_relative(at).begin()->string();
            }
            const uint32_t mask =
                onFolder ? IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                               IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR
                         : IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
            if (!at.empty()) {
                const int wd = inotify_add_watch(in, at.c_str(), mask);
                if (wd >= 0) {
                    watches.push_back(wd);
                }
            }
            // A folder made below the watched one before the watch was set.
            rewatch = watched(folder_.path) != at;
            reload();
            if (rewatch) {
                continue;
            }
        }
        pollfd fds[2] = {{in, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // No timeout: an idle bench wakes no one.
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        if (fds[1].revents != 0) {
            break;
        }
        bool changed = false;
        for (;;) {
            const ssize_t got = ::read(in, events, sizeof events);
            if (got <= 0) {
                break;
            }
            for (ssize_t at = 0; at < got;) {
                const auto *e = reinterpret_cast<const inotify_event *>(events + at);
                const std::string name = e->len > 0 ? e->name : "";
                if ((e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0 ||
                    (!leadsOn.empty() && name == leadsOn)) {
                    rewatch = true;
                }
                // The file itself, the folder's own mode and owner, or events lost.
                if (name == stateFile || (name.empty() && (e->mask & IN_ATTRIB) != 0) ||
                    (e->mask & IN_Q_OVERFLOW) != 0) {
                    changed = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        if (changed && !rewatch) {
            reload();
        }
    }
    close(in);
}

#endif

}  // namespace halvo_sim
