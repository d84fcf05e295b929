// The session's file on Windows: made with CREATE_NEW, opened without
// following a reparse point, and held by one writer through its sharing mode.
#include "session_file.hpp"

#include <cstring>
#include <random>
#include <string>

#include <windows.h>

#include "refusal.hpp"
#include "windows_error.hpp"

namespace halvo_record::session_file {

namespace {

using halvo_tool::kFailed;
using halvo_tool::kUsage;
using halvo_tool::refuse;

using halvo_record::windowsError;

std::string lastError()
{
    return windowsError(GetLastError());
}

// Opened to be looked at, not read: no reparse point followed.
HANDLE look(const std::string &path)
{
    return CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool sameFile(const BY_HANDLE_FILE_INFORMATION &a, const std::string &path)
{
    const HANDLE other =
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (other == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION b{};
    const bool same = GetFileInformationByHandle(other, &b) &&
                      a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                      a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(other);
    return same;
}

bool writeAll(HANDLE file, const char *data, std::size_t size)
{
    while (size > 0) {
        DWORD wrote = 0;
        if (!WriteFile(file, data, static_cast<DWORD>(size), &wrote, nullptr) || wrote == 0) {
            if (wrote == 0 && GetLastError() == ERROR_SUCCESS) {
                SetLastError(ERROR_DISK_FULL);
            }
            return false;
        }
        data += wrote;
        size -= wrote;
    }
    return true;
}

}  // namespace

Place make(const std::string &out, const std::vector<Other> &others)
{
    Place place;
    place.target = out;
    const DWORD attributes = GetFileAttributesA(out.c_str());
    // Whoever made it, it may lead to a file the user did not mean.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        refuse(kUsage, "--out " + out +
                           " is a symbolic link or a junction; name the session's file itself");
    }
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        refuse(kUsage, "--out " + out + " is a folder; a session is written to a regular file");
    }
    // A pipe or a device has no attributes to show, but it opens.
    const HANDLE file = look(out);
    if (file != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info{};
        const DWORD type = GetFileType(file);
        const bool known = GetFileInformationByHandle(file, &info) != 0;
        CloseHandle(file);
        if (type != FILE_TYPE_DISK) {
            refuse(kUsage, "--out " + out + " is " +
                               (type == FILE_TYPE_PIPE ? "a pipe" : "a device") +
                               "; a session is written to a regular file");
        }
        for (const Other &other : others) {
            if (known && sameFile(info, other.path)) {
                refuse(kUsage, "--out " + out + " is " + other.what + " (" + other.path +
                                   "); name a file for the session");
            }
        }
    }
    const std::size_t cut = out.find_last_of("\\/");
    const std::string folder = out.substr(0, cut);
    const std::string name = out.substr(cut + 1);
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
        place.temporary =
            folder + "\\." + name + "." + std::to_string(random() % 1000000) + ".recording";
        const HANDLE file = CreateFileA(place.temporary.c_str(), GENERIC_WRITE, 0, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return place;
        }
        const DWORD error = GetLastError();
        if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == 16) {
            refuse(error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ? kUsage : kFailed,
                   "--out " + out + ": a file cannot be made in " + folder + ": " +
                       windowsError(error));
        }
    }
}

std::string writeStart(const Place &place, const std::string &start)
{
    const HANDLE file = CreateFileA(place.temporary.c_str(), GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return lastError();
    }
    const bool ok = writeAll(file, start.data(), start.size());
    const std::string why = ok ? "" : lastError();
    CloseHandle(file);
    return why;
}

std::string commit(const Place &place)
{
    return MoveFileExA(place.temporary.c_str(), place.target.c_str(), MOVEFILE_REPLACE_EXISTING)
               ? ""
               : lastError();
}

void discard(const Place &place)
{
    DeleteFileA(place.temporary.c_str());
}

File claim(const std::string &file, uint64_t &length, std::string &fault)
{
    // Shared for reading only: a second writer's open fails while this one
    // holds it.  Not inherited by a program the recorded one starts.  Read
    // as well, which a mapping of it needs.
    const HANDLE handle =
        CreateFileA(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const std::string process = " (this is process " + std::to_string(GetCurrentProcessId()) + ")";
    if (handle == INVALID_HANDLE_VALUE) {
        fault = GetLastError() == ERROR_SHARING_VIOLATION
                    ? "another process of the recorded program writes it" + process
                    : lastError();
        return kNoFile;
    }
    LARGE_INTEGER size{};
    const DWORD start = static_cast<DWORD>(std::strlen(kEntriesStart));
    char last[sizeof kEntriesStart] = "";
    LARGE_INTEGER at{};
    DWORD got = 0;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &size)) {
        fault = "not the file halvo-record made for it";
    } else if (size.QuadPart < start ||
               (at.QuadPart = size.QuadPart - start,
                !SetFilePointerEx(handle, at, nullptr, FILE_BEGIN)) ||
               !ReadFile(handle, last, start, &got, nullptr) || got != start ||
               std::memcmp(last, kEntriesStart, start) != 0) {
        // What halvo-record wrote, and nothing after it.
        fault = "another process of the recorded program wrote it" + process;
    } else {
        length = static_cast<uint64_t>(size.QuadPart);
        return reinterpret_cast<File>(handle);
    }
    CloseHandle(handle);
    return kNoFile;
}

}  // namespace halvo_record::session_file
