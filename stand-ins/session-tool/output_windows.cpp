/*
 * Makes the temporary with an exclusive create, goes on to another name when one is taken, and
 * passes the system handle up to a C stream that then owns it. commit() closes the stream before
 * the move, since a file opened here without sharing cannot be renamed while it is open.
 */
#include "output.hpp"

#include <string>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "commands.hpp"
#include "format.hpp"

namespace halvo_session {

namespace {

[[noreturn]] void failed(const std::string &path, DWORD error)
{
    char text[512] = "";
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, text, sizeof text, nullptr);
    std::string reason(text, n);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == '.' || reason.back() == ' ')) {
        reason.pop_back();
    }
    // FormatMessageA returns 0 when it has no text for the code, and the number is then all there
    // is to report.
    if (reason.empty()) {
        reason = "error " + std::to_string(error);
    }
    throw Failed("cannot write " + printable(path) + ": " + reason);
}

}  // namespace

OutputFile::OutputFile(const std::string &path) : path_(path)
{
    for (unsigned n = 0;; ++n) {
        temporary_ =
            path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(n);
        const HANDLE file = CreateFileA(temporary_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            // A leftover file can hold the name; n runs from 0 to 100 before this gives up.
            if (error == ERROR_FILE_EXISTS && n < 100) {
                continue;
            }
            failed(path, error);
        }
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
        if (fd < 0 || (stream_ = _fdopen(fd, "wb")) == nullptr) {
            const DWORD error = GetLastError();
            // Once _open_osfhandle succeeds the descriptor owns the handle, so just one of the two
            // is closed.
            if (fd >= 0) {
                _close(fd);
            } else {
                CloseHandle(file);
            }
            DeleteFileA(temporary_.c_str());
            failed(path, error);
        }
        return;
    }
}

OutputFile::~OutputFile()
{
    if (stream_ != nullptr) {
        std::fclose(stream_);
        DeleteFileA(temporary_.c_str());
    }
}

void OutputFile::commit()
{
    const bool written = std::fflush(stream_) == 0 && std::ferror(stream_) == 0;
    const bool closed = std::fclose(stream_) == 0;
    // The stream is gone even if fclose failed; null keeps the destructor from closing it again.
    stream_ = nullptr;
    if (!written || !closed ||
        !MoveFileExA(temporary_.c_str(), path_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        DeleteFileA(temporary_.c_str());
        failed(path_, error != 0 ? error : ERROR_WRITE_FAULT);
    }
}

void binaryStandardOutput()
{
    _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace halvo_session
