// Every descriptor the simulated driver opens goes through here.  A program
// started with a standard stream closed would otherwise get the driver's
// descriptor as its stdin, stdout or stderr; and none may leak into a
// program it starts.
#ifndef HALVO_SIM_FD_HPP
#define HALVO_SIM_FD_HPP

#ifndef _WIN32

#  include <cerrno>
#  include <cstdio>

#  include <fcntl.h>
#  include <unistd.h>

namespace halvo_sim {

// `opened`, as just returned by a call asked for close-on-exec (O_CLOEXEC,
// EFD_CLOEXEC, IN_CLOEXEC), kept above 2: one that took a standard stream's
// number moves to a close-on-exec copy.  -1 with errno when it cannot move,
// or when `opened` was -1 already.
inline int ownedFd(int opened)
{
    if (opened < 0 || opened > 2) {
        return opened;
    }
    const int moved = fcntl(opened, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    close(opened);
    errno = error;
    return moved;
}

// open(2) of a file a person names, which may be a FIFO: it never waits for
// the other end (a FIFO with no writer then reads as empty, one with no reader
// is ENXIO), and the descriptor then blocks as an ordinary one does.
inline int openWithoutWaiting(const char *path, int flags, mode_t mode = 0)
{
    const int fd = ownedFd(::open(path, flags | O_NONBLOCK | O_CLOEXEC, mode));
    if (fd >= 0) {
        const int status = fcntl(fd, F_GETFL);
        if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) {
            const int error = errno;
            close(fd);
            errno = error;
            return -1;
        }
    }
    return fd;
}

// The same as a stdio stream (fdopen's mode); null with errno, and nothing
// left open, when either fails.
inline std::FILE *ownedFile(int opened, const char *mode)
{
    const int fd = ownedFd(opened);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE *file = fdopen(fd, mode);
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

}  // namespace halvo_sim

#endif

#endif
