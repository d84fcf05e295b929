// halvo-record on Linux: the program takes halvo-record's place, with the
// recording libhalvo first on its library path.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "record_platform.hpp"
#include "refusal.hpp"

namespace halvo_record::platform {

namespace {

using halvo_tool::kFailed;
using halvo_tool::kUsage;
using halvo_tool::refuse;

// The recording libhalvo's folder, from where this halvo-record is.
std::string recordingDriverDir()
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        refuse(kFailed,
               "cannot find where halvo-record is: " + std::generic_category().message(errno));
    }
    std::string dir(self, static_cast<std::size_t>(n));
    dir.erase(dir.rfind('/'));
    return dir + "/" HALVO_RECORDING_DRIVER_FROM_BIN;
}

}  // namespace

std::string fullPath(const std::string &path)
{
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr) {
        refuse(kFailed,
               "the current folder cannot be named: " + std::generic_category().message(errno));
    }
    return std::string(here) + "/" + path;
}

void checkDriver(const std::string &driver)
{
    if (access(driver.c_str(), R_OK) != 0) {
        refuse(kUsage, "--driver " + driver + ": " + std::generic_category().message(errno));
    }
}

int runRecorded(const std::string &driver, const std::string &session,
                const std::vector<std::string> &program)
{
    const std::string dir = recordingDriverDir();
    if (access((dir + "/libhalvo.so").c_str(), R_OK) != 0) {
        refuse(kFailed, "the recording driver " + dir + "/libhalvo.so is missing");
    }
    // LD_LIBRARY_PATH comes before the programs' run path, which names the
    // driver they were built with.
    const char *before = std::getenv("LD_LIBRARY_PATH");
    const std::string path = before != nullptr && *before != '\0' ? dir + ":" + before : dir;
    // One thread here, and exec next: nothing reads the environment meanwhile.
    // NOLINTBEGIN(concurrency-mt-unsafe)
    if (setenv("LD_LIBRARY_PATH", path.c_str(), 1) != 0 ||
        setenv("HALVO_RECORD_DRIVER", driver.c_str(), 1) != 0 ||
        setenv("HALVO_RECORD_SESSION", session.c_str(), 1) != 0) {
        refuse(kFailed, "the environment cannot be set: " + std::generic_category().message(errno));
    }
    // NOLINTEND(concurrency-mt-unsafe)
    std::vector<char *> argv(program.size() + 1, nullptr);
    std::transform(program.begin(), program.end(), argv.begin(),
                   [](const std::string &arg) { return const_cast<char *>(arg.c_str()); });
    std::fflush(nullptr);
    // The program takes this process's place: its exit status and its
    // signals are the program's own.
    execvp(argv[0], argv.data());
    refuse(kFailed, "cannot run " + program[0] + ": " + std::generic_category().message(errno));
}

}  // namespace halvo_record::platform
