// halvo-record on Windows: the program runs as a copy beside the recording
// libhalvo, and halvo-record waits for it and ends with its status.
#include <algorithm>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <windows.h>

#include "record_platform.hpp"
#include "refusal.hpp"
#include "windows_error.hpp"

namespace halvo_record::platform {

namespace {

using halvo_tool::kFailed;
using halvo_tool::kUsage;
using halvo_tool::refuse;

using halvo_record::windowsError;

bool isFile(const std::string &path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string folderOf(const std::string &path)
{
    return path.substr(0, path.find_last_of("\\/"));
}

std::string fileNameOf(const std::string &path)
{
    return path.substr(path.find_last_of("\\/:") + 1);
}

// The program's file as Windows finds it: a path as it is, a name in the
// folders of PATH (as on Linux, not the current folder); ".exe" added to a
// name without an extension.  Empty when there is none.
std::string lookUp(const std::string &program)
{
    const std::string name =
        fileNameOf(program).find('.') == std::string::npos ? program + ".exe" : program;
    if (program.find_first_of("\\/:") != std::string::npos) {
        return isFile(name) ? fullPath(name) : std::string();
    }
    const char *path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    for (std::size_t at = 0; at <= folders.size();) {
        std::size_t end = folders.find(';', at);
        if (end == std::string::npos) {
            end = folders.size();
        }
        std::string folder = folders.substr(at, end - at);
        folder.erase(std::remove(folder.begin(), folder.end(), '"'), folder.end());
        at = end + 1;
        if (folder.empty()) {
            continue;
        }
        const std::string candidate = folder + (folder.back() == '\\' ? "" : "\\") + name;
        if (isFile(candidate)) {
            return fullPath(candidate);
        }
    }
    return std::string();
}

// One argument as the C runtime's command line parser reads it back:
// quoted when it holds a blank or a quote or is empty, a quote escaped, and
// the backslashes before a quote (or the closing one) doubled.
void appendArgument(std::string &line, const std::string &argument)
{
    if (!line.empty()) {
        line += ' ';
    }
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += argument;
        return;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, '\\');
    line += '"';
}

// Ctrl+C and Ctrl+Break reach every process on the console: the program
// decides what they do, and halvo-record waits for it to end.  (Ignoring
// them with a null handler would be inherited by the program.)
//
// halvo-record notes when each came, for the session.
std::mutex interruptsMutex;
std::vector<std::pair<const char *, int64_t>> interruptedNs;

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

BOOL WINAPI survive(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    const int64_t now = nowNs();
    std::lock_guard<std::mutex> lock(interruptsMutex);
    interruptedNs.emplace_back(event == CTRL_C_EVENT ? "CTRL_C" : "CTRL_BREAK", now);
    return TRUE;
}

// Whether the recording driver closed the session, which it does as the
// process exits: not when the process was ended from outside or by an
// exception, which leave its room of spaces after the last entry.
bool closedByTheDriver(const std::string &session)
{
    std::FILE *file = std::fopen(session.c_str(), "rb");
    if (file == nullptr) {
        return true;
    }
    int last = EOF;
    if (std::fseek(file, -1, SEEK_END) == 0) {
        last = std::fgetc(file);
    }
    std::fclose(file);
    return last != ' ';
}

// A folder of this run's own under the user's temporary folder, made new,
// never one that was there; removed with what it holds.
class PrivateFolder {
public:
    PrivateFolder()
    {
        char temp[MAX_PATH + 1];
        const DWORD n = GetTempPathA(sizeof temp, temp);
        if (n == 0 || n > MAX_PATH) {
            refuse(kFailed,
                   "the temporary folder cannot be found: " + windowsError(GetLastError()));
        }
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string candidate = std::string(temp) + "halvo-record-" +
                                          std::to_string(GetCurrentProcessId()) + "-" +
                                          std::to_string(random() % 1000000);
            if (CreateDirectoryA(candidate.c_str(), nullptr)) {
                path_ = candidate;
                return;
            }
            if (GetLastError() != ERROR_ALREADY_EXISTS) {
                refuse(kFailed, "a folder cannot be made in " + std::string(temp) + ": " +
                                    windowsError(GetLastError()));
            }
        }
        refuse(kFailed, "no new folder can be made in " + std::string(temp));
    }
    PrivateFolder(const PrivateFolder &) = delete;
    PrivateFolder &operator=(const PrivateFolder &) = delete;
    ~PrivateFolder()
    {
        // A program's file stays in use for a moment after it has ended.
        for (int attempt = 0; attempt < 100; ++attempt) {
            for (const std::string &file : files_) {
                DeleteFileA(file.c_str());
            }
            if (RemoveDirectoryA(path_.c_str())) {
                return;
            }
            Sleep(20);
        }
        std::fprintf(stderr, "halvo-record: the folder %s cannot be removed: %s\n", path_.c_str(),
                     windowsError(GetLastError()).c_str());
    }

    // `from` copied into the folder as `name`; the copy's path.
    std::string copy(const std::string &from, const std::string &name)
    {
        const std::string to = path_ + "\\" + name;
        files_.push_back(to);
        if (!CopyFileA(from.c_str(), to.c_str(), TRUE)) {
            refuse(kFailed,
                   "cannot copy " + from + " into " + path_ + ": " + windowsError(GetLastError()));
        }
        return to;
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

std::string thisProgram()
{
    std::string self(MAX_PATH, '\0');
    for (;;) {
        const DWORD n = GetModuleFileNameA(nullptr, self.data(), static_cast<DWORD>(self.size()));
        if (n == 0) {
            refuse(kFailed, "cannot find where halvo-record is: " + windowsError(GetLastError()));
        }
        if (n < self.size()) {
            self.resize(n);
            return self;
        }
        self.resize(self.size() * 2);
    }
}

void setEnvironment(const char *name, const std::string &value)
{
    if (!SetEnvironmentVariableA(name, value.c_str())) {
        refuse(kFailed,
               std::string("the environment cannot be set: ") + windowsError(GetLastError()));
    }
}

}  // namespace

std::string fullPath(const std::string &path)
{
    const DWORD n = GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
    std::string full(n, '\0');
    if (n == 0 || GetFullPathNameA(path.c_str(), n, full.data(), nullptr) + 1 != n) {
        refuse(kFailed, path + " cannot be made a full path: " + windowsError(GetLastError()));
    }
    full.resize(n - 1);
    return full;
}

void checkDriver(const std::string &driver)
{
    const DWORD attributes = GetFileAttributesA(driver.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        refuse(kUsage, "--driver " + driver + " is a folder; the driver is a file (libhalvo.dll)");
    }
    // Looked at, not read: loading a pipe or a device would wait for it, or read it.
    const HANDLE file =
        CreateFileA(driver.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        refuse(kUsage, "--driver " + driver + ": " + windowsError(GetLastError()));
    }
    const DWORD type = GetFileType(file);
    CloseHandle(file);
    if (type != FILE_TYPE_DISK) {
        refuse(kUsage, "--driver " + driver + " is " +
                           (type == FILE_TYPE_PIPE ? "a pipe" : "a device") +
                           "; the driver is a file (libhalvo.dll)");
    }
}

std::string recordingDriver()
{
    const std::string recording =
        folderOf(thisProgram()) + "\\" HALVO_RECORDING_DRIVER_FROM_BIN "\\libhalvo.dll";
    if (!isFile(recording)) {
        refuse(kFailed, "the recording driver " + recording + " is missing");
    }
    return recording;
}

std::string findProgram(const std::string &program)
{
    const std::string found = lookUp(program);
    if (found.empty()) {
        refuse(kFailed, "cannot run " + program + ": " + windowsError(ERROR_FILE_NOT_FOUND));
    }
    return found;
}

// Windows looks for a program's DLLs in the program's own folder before
// any other, so no setting puts the recording libhalvo in front of the one
// beside the program: the program runs as a copy, in a new folder beside
// the recording libhalvo, and its own folder goes first on PATH for the
// other DLLs it needs.
System system()
{
    // GetVersionEx answers as the program's manifest allows; ntdll tells the truth.
    System s{"Windows", "", ""};
    using GetVersion = LONG(WINAPI *)(OSVERSIONINFOW *);
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    FARPROC found = ntdll != nullptr ? GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
    GetVersion get = nullptr;
    std::memcpy(&get, &found, sizeof get);
    if (get != nullptr && get(&version) == 0) {
        s.version = std::to_string(version.dwMajorVersion) + "." +
                    std::to_string(version.dwMinorVersion) + "." +
                    std::to_string(version.dwBuildNumber);
    }
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: s.machine = "x86_64"; break;
    case PROCESSOR_ARCHITECTURE_ARM64: s.machine = "arm64"; break;
    case PROCESSOR_ARCHITECTURE_INTEL: s.machine = "x86"; break;
    default: s.machine = "unknown"; break;
    }
    return s;
}

Ended runRecorded(const std::string &driver, const std::string &recording,
                  const session_file::Place &place, const std::vector<std::string> &program,
                  const std::string &found, int64_t startedNs)
{
    PrivateFolder folder;
    const std::string copy = folder.copy(found, fileNameOf(found));
    folder.copy(recording, "libhalvo.dll");

    const char *before = std::getenv("PATH");
    setEnvironment(
        "PATH", folderOf(found) + (before != nullptr && *before != '\0' ? ";" + std::string(before)
                                                                        : std::string()));
    setEnvironment("HALVO_RECORD_DRIVER", driver);
    setEnvironment("HALVO_RECORD_SESSION", place.target);
    setEnvironment("HALVO_RECORD_SESSION_FILE", place.temporary);
    setEnvironment("HALVO_RECORD_STARTED_NS", std::to_string(startedNs));

    std::string line;
    appendArgument(line, copy);
    for (std::size_t i = 1; i < program.size(); ++i) {
        appendArgument(line, program[i]);
    }
    // The program's standard streams are this one's.
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    HANDLE *const streams[] = {&startup.hStdInput, &startup.hStdOutput, &startup.hStdError};
    const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        *streams[i] = GetStdHandle(which[i]);
        if (*streams[i] != nullptr && *streams[i] != INVALID_HANDLE_VALUE) {
            SetHandleInformation(*streams[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        }
    }
    SetConsoleCtrlHandler(survive, TRUE);
    PROCESS_INFORMATION started{};
    std::fflush(nullptr);
    if (!CreateProcessA(copy.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &started)) {
        refuse(kFailed, "cannot run " + program[0] + ": " + windowsError(GetLastError()));
    }
    CloseHandle(started.hThread);
    WaitForSingleObject(started.hProcess, INFINITE);
    Ended ended;
    ended.end.atUs = (nowNs() - startedNs) / 1000;
    DWORD status = kFailed;
    GetExitCodeProcess(started.hProcess, &status);
    CloseHandle(started.hProcess);
    ended.status = static_cast<int>(status);
    ended.end.status = status;
    if (closedByTheDriver(place.temporary)) {
        ended.end.how = RunEnd::How::Exit;
    } else if (status >= 0xC0000000u) {
        ended.end.how = RunEnd::How::Exception;
        ended.end.code = status;
    } else {
        ended.end.how = RunEnd::How::Terminated;
    }
    std::lock_guard<std::mutex> lock(interruptsMutex);
    for (const auto &[name, ns] : interruptedNs) {
        ended.interrupts.push_back({name, std::max<int64_t>(0, (ns - startedNs) / 1000)});
    }
    return ended;
}

void endAs(const Ended &ended, int status)
{
    std::fflush(nullptr);
    std::exit(status != 0 ? status : ended.status);
}

}  // namespace halvo_record::platform
