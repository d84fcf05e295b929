// A disk under the test's control, for the files of one folder
// (HALVO_TEST_DISK_FOLDER): full after HALVO_TEST_DISK_FULL_AFTER bytes a
// process, or slow (HALVO_TEST_DISK_SLOW: at most 64 KB a write, 15 ms
// each), through write() and pwrite().
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

namespace {

using Write = ssize_t (*)(int, const void *, size_t);

bool inFolder(int fd)
{
    const char *folder = std::getenv("HALVO_TEST_DISK_FOLDER");
    if (folder == nullptr || *folder == '\0') {
        return false;
    }
    char entry[64];
    char target[PATH_MAX];
    std::snprintf(entry, sizeof entry, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(entry, target, sizeof target - 1);
    if (n <= 0) {
        return false;
    }
    target[n] = '\0';
    const std::size_t length = std::strlen(folder);
    return std::strncmp(target, folder, length) == 0 && target[length] == '/';
}

std::atomic<long long> written{0};

// How much of `size` the disk takes now, after its pause; -1 with errno
// when it is full.
ssize_t allowed(size_t size)
{
    if (const char *after = std::getenv("HALVO_TEST_DISK_FULL_AFTER")) {
        const long long room = std::strtoll(after, nullptr, 10) - written.load();
        if (room <= 0) {
            errno = ENOSPC;
            return -1;
        }
        size = static_cast<size_t>(room) < size ? static_cast<size_t>(room) : size;
    }
    if (std::getenv("HALVO_TEST_DISK_SLOW") != nullptr) {
        size = size > 65536 ? 65536 : size;
        const timespec pause{0, 15L * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return static_cast<ssize_t>(size);
}

// `size` bytes of a write to `fd` as the disk takes them: `real` writes the
// first n and says how many it wrote.
template <typename Real>
ssize_t throughDisk(int fd, size_t size, Real real)
{
    if (size == 0 || !inFolder(fd)) {
        return real(size);
    }
    const ssize_t take = allowed(size);
    if (take < 0) {
        return -1;
    }
    const ssize_t n = real(static_cast<size_t>(take));
    if (n > 0) {
        written.fetch_add(n);
    }
    return n;
}

}  // namespace

// The writes at an offset, with which the session's room is made.
extern "C" ssize_t pwrite(int fd, const void *data, size_t size, off_t offset)
{
    using PWrite = ssize_t (*)(int, const void *, size_t, off_t);
    static const PWrite real = reinterpret_cast<PWrite>(dlsym(RTLD_NEXT, "pwrite"));
    return throughDisk(fd, size, [&](size_t n) { return real(fd, data, n, offset); });
}

extern "C" ssize_t write(int fd, const void *data, size_t size)
{
    static const Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    return throughDisk(fd, size, [&](size_t n) { return real(fd, data, n); });
}
