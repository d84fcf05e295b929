/*
 * Writes through a private temporary beside the target, so that the final rename stays in one
 * directory and swaps the name in a single step. The constructor opens it, the caller writes to
 * the stream, and commit() must follow: a destructor that still finds the stream open discards the
 * work.
 */
#include "output.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands.hpp"
#include "format.hpp"

namespace halvo_session {

namespace {

[[noreturn]] void failed(const std::string &path, int error)
{
    throw Failed("cannot write " + printable(path) + ": " + std::generic_category().message(error));
}

}  // namespace

OutputFile::OutputFile(const std::string &path) : path_(path)
{
    const std::string pattern = path + ".XXXXXX";
    std::vector<char> name(pattern.c_str(), pattern.c_str() + pattern.size() + 1);
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        failed(path, errno);
    }
    temporary_ = name.data();
    // As a file the user creates: mkostemp makes it private.
    const mode_t mask = umask(0);
    umask(mask);
    // Gives the mode a plain create would: with a mask of 022, 0666 becomes 0644.
    if (fchmod(fd, 0666 & ~mask) != 0 || (stream_ = fdopen(fd, "wb")) == nullptr) {
        const int error = errno;
        close(fd);
        unlink(temporary_.c_str());
        failed(path, error);
    }
}

OutputFile::~OutputFile()
{
    if (stream_ != nullptr) {
        std::fclose(stream_);
        unlink(temporary_.c_str());
    }
}

void OutputFile::commit()
{
    errno = 0;
    const bool written =
        std::fflush(stream_) == 0 && std::ferror(stream_) == 0 && fsync(fileno(stream_)) == 0;
    // Kept before fclose can change errno; EIO serves where only the stream's error flag, set by
    // an earlier write, tells of the failure.
    const int error = errno != 0 ? errno : EIO;
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (!written || !closed || std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        const int fault = !written ? error : errno;
        unlink(temporary_.c_str());
        failed(path_, fault);
    }
}

void binaryStandardOutput() {}

}  // namespace halvo_session
