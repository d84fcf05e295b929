// A file the user named, written whole or not at all: into a new file
// beside it that nothing else can have opened, then renamed over the name,
// so that a failed write leaves what was there, and a link at the name is
// replaced, not followed.  The platform's part is in output_posix.cpp and
// output_windows.cpp.
#ifndef HALVO_SESSION_OUTPUT_HPP
#define HALVO_SESSION_OUTPUT_HPP

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

namespace halvo_session {

class OutputFile {
public:
    // Throws Failed when the new file cannot be made.
    explicit OutputFile(const std::string &path);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    std::FILE *stream() const { return stream_; }
    // Flushes, closes and renames; throws Failed on any error.
    void commit();

private:
    std::string path_;
    std::string temporary_;
    std::FILE *stream_ = nullptr;
};

// A write that failed, with the C library's error: the caller names what
// it was writing to.
struct WriteFailed {
    int error;
};

// All of `text` to `out`, or WriteFailed: the error is the one of this
// write, which a later flush of an empty buffer no longer tells.
inline void put(std::FILE *out, std::string_view text)
{
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
        throw WriteFailed{errno != 0 ? errno : EIO};
    }
}

// Standard output as bytes: on Windows no CR before each LF, where the CSV
// has its own CRLF.
void binaryStandardOutput();

}  // namespace halvo_session

#endif
