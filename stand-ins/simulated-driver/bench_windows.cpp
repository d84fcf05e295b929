// The bench's files on Windows: in the user's own profile, read shared
// for deletion so that a writer's rename never waits on a reader.
#include "bench.hpp"
#include "bench_platform.hpp"

#include <system_error>

#include <windows.h>

namespace halvo_sim::bench {

namespace fs = std::filesystem;

namespace {

// Finds the bench folder, locks it between processes, and reads and replaces the bench file
// through Win32 calls. folder gives the place; a Lock needs that folder to exist already and holds
// its byte lock until it is destroyed. writeReplacing builds the new text in a temporary file and
// renames it over the target, so load opens either the old file or the new one, not a half-written
// one. load reports trouble in the Loaded it returns, makeDirectory and removeEmptyFolder hand
// back the system's reason, and the rest throw Error.
std::string lastErrorText()
{
    return std::system_category().message(static_cast<int>(GetLastError()));
}

// Lock keeps its handle as an integer, the same member that holds a file descriptor in the POSIX
// build, so it is turned back here for Win32 calls.
HANDLE handleOf(std::intptr_t held)
{
    return reinterpret_cast<HANDLE>(held);  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace

Folder folder()
{
    std::error_code ignored;
    if (const wchar_t *named = _wgetenv(L"HALVO_SIM_BENCH"); named != nullptr && *named != 0) {
        // Made absolute so that a later change of working directory does not move the bench; if
        // that fails, the name is used as given.
        const fs::path absolute = fs::absolute(fs::path(named), ignored);
        return {absolute.empty() ? fs::path(named) : absolute, false};
    }
    const wchar_t *local = _wgetenv(L"LOCALAPPDATA");
    if (local == nullptr || *local == 0) {
        throw Error("there is no bench folder: neither HALVO_SIM_BENCH nor LOCALAPPDATA is set");
    }
    return {fs::absolute(fs::path(local) / "halvo-sim", ignored), true};
}

// The user's profile holds the default one, and no other user writes there.
std::string unsafeFolder(const Folder & /*folder*/)
{
    return "";
}

Lock::Lock(const fs::path &folder)
{
    const fs::path file = folder / kLockFile;
    // Shares everything and creates the file if needed, so a second process can open it too and
    // wait in LockFileEx instead of failing here.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        throw Error("cannot open the bench lock " + file.string() + ": " + lastErrorText());
    }
    // Offset 0 and length 1: just the first byte, the one the POSIX build locks. The byte need not
    // exist, so an empty lock file will do. Without LOCKFILE_FAIL_IMMEDIATELY the call waits for
    // its turn.
    OVERLAPPED whole{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
        CloseHandle(h);
        throw Error("cannot lock the bench " + file.string() + ": " + lastErrorText());
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
}

Lock::~Lock()
{
    // -1 is INVALID_HANDLE_VALUE as an integer, meaning nothing is held. The unlock must name the
    // same range as the lock; it comes before the close because Windows may otherwise release the
    // lock somewhat later.
    if (handle_ != -1) {
        OVERLAPPED whole{};
        UnlockFileEx(handleOf(handle_), 0, 1, 0, &whole);
        CloseHandle(handleOf(handle_));
    }
}

namespace platform {

Loaded load(const fs::path &file)
{
    Loaded loaded;
    // Folders are sorted out first, since CreateFileW without backup semantics refuses them with
    // an access error, which would come out as Unreadable.
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        loaded.kind = Loaded::Kind::NotAFile;
        loaded.detail = "a folder";
        return loaded;
    }
    // Shared for deletion too, so that a writer's rename over it never waits on a reader.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        // A missing file and a missing folder both leave the kind at its initial Absent.
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
            return loaded;
        }
        loaded.kind = Loaded::Kind::Unreadable;
        loaded.detail = lastErrorText();
        return loaded;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        loaded.kind = Loaded::Kind::NotAFile;
        loaded.detail = "a device";
        // The host's FIFO under Wine, which neither a rename nor a delete can replace.
        loaded.replaceable = false;
        return loaded;
    }
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(h, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        loaded.text.append(chunk, got);
    }
    CloseHandle(h);
    loaded.kind = Loaded::Kind::Text;
    return loaded;
}

// Makes the last folder of the path only; a missing parent comes back as a reason. ownerOnly has
// no effect, as access rights are inherited from the parent.
std::string makeDirectory(const fs::path &folder, bool /*ownerOnly*/)
{
    if (CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) {
        return "";
    }
    return lastErrorText();
}

// Clears the way for writeReplacing, whose rename cannot replace a folder. The emptiness test is
// left to RemoveDirectoryW itself, so nothing can slip in between test and removal. `why` is set
// only on Failed.
Removal removeEmptyFolder(const fs::path &path, std::string &why)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return Removal::NoFolder;
    }
    if (RemoveDirectoryW(path.c_str())) {
        return Removal::Removed;
    }
    if (GetLastError() == ERROR_DIR_NOT_EMPTY) {
        return Removal::NotEmpty;
    }
    why = lastErrorText();
    return Removal::Failed;
}

void writeReplacing(const fs::path &folder, const fs::path &target, const std::string &text)
{
    fs::path temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; h == INVALID_HANDLE_VALUE; ++attempt) {
        temp = temporaryName(folder);
        h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
        // Only a name already taken leads to another try; any other error throws at once. Attempts
        // run from 0 to kNameTries, so 17 names are tried with a limit of 16.
        if (h == INVALID_HANDLE_VALUE &&
            (GetLastError() != ERROR_FILE_EXISTS || attempt == kNameTries)) {
            throw Error("cannot write the bench file " + temp.string() + ": " + lastErrorText());
        }
    }
    DWORD written = 0;
    // A short write counts as failure, and so does a text of 4 GiB or more: the cast cuts its
    // length, and `written` then differs from the full size.
    const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    written == text.size();
    // Must come before the rename: the file was opened with no sharing, so moving it while the
    // handle is open would fail.
    CloseHandle(h);
    if (!ok) {
        DeleteFileW(temp.c_str());
        throw Error("cannot write the bench file " + temp.string() + ": " + lastErrorText());
    }
    // A reader opening the file at this instant can still hold the rename up for a moment.
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(temp.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return;
        }
        // Any failure is retried, not just a busy target: 101 tries with 100 pauses of 5 ms, so a
        // lasting error surfaces after half a second or more.
        if (attempt == 100) {
            // Taken before DeleteFileW, which may set the last error anew.
            const std::string why = lastErrorText();
            DeleteFileW(temp.c_str());
            throw Error("cannot replace the bench file " + target.string() + ": " + why);
        }
        Sleep(5);
    }
}

}  // namespace platform

}  // namespace halvo_sim::bench
