// The session's file on POSIX systems: looked at with lstat before
// anything is opened, made with O_EXCL, opened with O_NOFOLLOW and without
// waiting, and held by one writer through a lock on its open file.
#include "session_file.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "refusal.hpp"

namespace halvo_record::session_file {

namespace {

using halvo_tool::kFailed;
using halvo_tool::kUsage;
using halvo_tool::refuse;

std::string errnoText(int error = errno)
{
    return std::generic_category().message(error);
}

const char *kindOf(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "a device";
}

std::string folderOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Kept above 2 and closed on exec, as every descriptor of the recording's.
int owned(int fd)
{
    if (fd < 0 || fd > 2) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    close(fd);
    errno = error;
    return moved;
}

bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

Place make(const std::string &out, const std::vector<Other> &others)
{
    Place place;
    place.target = out;
    struct stat st {};
    // The user's own links lead to the session's name; one another user
    // made may lead to a file of theirs.
    for (int hops = 0;; ++hops) {
        if (lstat(place.target.c_str(), &st) != 0) {
            st = {};
            break;
        }
        if (!S_ISLNK(st.st_mode)) {
            break;
        }
        if (st.st_uid != geteuid()) {
            refuse(kUsage, "--out " + place.target + " is a symbolic link another user (uid " +
                               std::to_string(st.st_uid) +
                               ") made; name another file, or have it removed");
        }
        std::string to(PATH_MAX, '\0');
        const ssize_t n = readlink(place.target.c_str(), to.data(), to.size());
        if (n < 0 || hops == 40) {
            refuse(kUsage, "--out " + place.target + ": " + errnoText(n < 0 ? errno : ELOOP));
        }
        to.resize(static_cast<std::size_t>(n));
        place.target = to[0] == '/' ? to : folderOf(place.target) + "/" + to;
    }
    const std::string folder = folderOf(place.target);
    if (st.st_mode != 0) {
        if (!S_ISREG(st.st_mode)) {
            refuse(kUsage, "--out " + place.target + " is " + kindOf(st.st_mode) +
                               "; a session is written to a regular file");
        }
        for (const Other &other : others) {
            struct stat o {};
            if (stat(other.path.c_str(), &o) == 0 && o.st_dev == st.st_dev &&
                o.st_ino == st.st_ino) {
                refuse(kUsage, "--out " + place.target + " is " + other.what + " (" + other.path +
                                   "); name a file for the session");
            }
        }
        struct stat f {};
        // A sticky folder lets only the file's owner (or the folder's) replace it.
        if (stat(folder.c_str(), &f) == 0 && (f.st_mode & S_ISVTX) != 0 && st.st_uid != geteuid() &&
            f.st_uid != geteuid()) {
            refuse(kUsage, "--out " + place.target + " belongs to another user (uid " +
                               std::to_string(st.st_uid) + ") in a folder where only they may " +
                               "replace it; name another file");
        }
    }
    std::random_device random;
    const std::string name = place.target.substr(place.target.rfind('/') + 1);
    for (int attempt = 0;; ++attempt) {
        place.temporary = folder;
        place.temporary.append("/.").append(name).append(".");
        place.temporary.append(std::to_string(random() % 1000000)).append(".recording");
        const int fd = owned(open(place.temporary.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd >= 0) {
            close(fd);
            return place;
        }
        if (errno != EEXIST || attempt == 16) {
            const int error = errno;
            refuse(error == ENOENT || error == ENOTDIR ? kUsage : kFailed,
                   "--out " + place.target + ": a file cannot be made in " + folder + ": " +
                       errnoText(error));
        }
    }
}

std::string writeStart(const Place &place, const std::string &start)
{
    const int fd =
        owned(open(place.temporary.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd < 0) {
        return errnoText();
    }
    const bool ok = writeAll(fd, start.data(), start.size());
    const int error = errno;
    return close(fd) == 0 && ok ? "" : errnoText(ok ? errno : error);
}

std::string commit(const Place &place)
{
    return std::rename(place.temporary.c_str(), place.target.c_str()) == 0 ? "" : errnoText();
}

void discard(const Place &place)
{
    unlink(place.temporary.c_str());
}

File claim(const std::string &file, uint64_t &length, std::string &fault)
{
    const int fd = owned(open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd < 0) {
        fault = errnoText();
        return kNoFile;
    }
    auto fail = [fd, &fault](const std::string &why) {
        fault = why;
        close(fd);
        return kNoFile;
    };
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return fail(errnoText());
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        return fail("not the file halvo-record made for it");
    }
    // Held while this process has the file open; a process of the program
    // that opens it later finds it written.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &whole) != 0) {
        return errno == EAGAIN || errno == EACCES
                   ? fail("another process of the recorded program writes it (this is process " +
                          std::to_string(getpid()) + ")")
                   : fail(errnoText());
    }
    // What halvo-record wrote, and nothing after it.
    const std::size_t start = std::strlen(kEntriesStart);
    char last[sizeof kEntriesStart] = "";
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(start) ||
        pread(fd, last, start, st.st_size - static_cast<off_t>(start)) !=
            static_cast<ssize_t>(start) ||
        std::memcmp(last, kEntriesStart, start) != 0) {
        return fail("another process of the recorded program wrote it (this is process " +
                    std::to_string(getpid()) + ")");
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail(errnoText());
    }
    length = static_cast<uint64_t>(st.st_size);
    return fd;
}

}  // namespace halvo_record::session_file
