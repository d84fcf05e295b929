// A Windows error as the system words it, for the recording's Windows files.
#ifndef HALVO_RECORD_WINDOWS_ERROR_HPP
#define HALVO_RECORD_WINDOWS_ERROR_HPP

#include <windows.h>

#include <cstring>
#include <string>

namespace halvo_record {

// The system's text, less the closing period and line end.
inline std::string windowsError(DWORD code)
{
    char *text = nullptr;
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string message = n > 0 ? std::string(text, n) : std::string();
    LocalFree(text);
    while (!message.empty() && std::strchr(" .\r\n", message.back()) != nullptr) {
        message.pop_back();
    }
    return message.empty() ? "error " + std::to_string(code) : message;
}

}  // namespace halvo_record

#endif
