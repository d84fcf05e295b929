// Following the bench on Linux: inotify on the folder (or the nearest one
// above it while it does not exist), and an eventfd that wakes it to end.
#include <string>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "bench.hpp"
#include "fd.hpp"
#include "shared_bench_platform.hpp"

namespace halvo_sim {

namespace fs = std::filesystem;

struct Waker::Native {
    int fd = -1;
};

Waker::Waker() : native(new Native{ownedFd(eventfd(0, EFD_CLOEXEC))}) {}

Waker::~Waker()
{
    if (native->fd >= 0) {
        close(native->fd);
    }
}

Waker::Woken Waker::wake() const
{
    const uint64_t one = 1;
    return write(native->fd, &one, sizeof one) == sizeof one ? Woken::Joinable : Woken::Not;
}

void follow(const fs::path &folder, Waker &waker, const std::function<void()> &reload)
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
            const fs::path at = watched(folder);
            const bool onFolder = at == folder;
            leadsOn.clear();
            if (!onFolder && !at.empty()) {
                leadsOn = folder.lexically_relative(at).begin()->string();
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
            rewatch = watched(folder) != at;
            reload();
            if (rewatch) {
                continue;
            }
        }
        pollfd fds[2] = {{in, POLLIN, 0}, {waker.native->fd, POLLIN, 0}};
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

}  // namespace halvo_sim
