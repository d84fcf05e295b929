// halvo-record: runs a program with the recording libhalvo in front of a
// real driver, so that the session can be replayed without the hardware.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "refusal.hpp"

#ifdef _WIN32
#  include <windows.h>
#else
#  include <climits>
#  include <unistd.h>
#endif

// The tree's version, from its CMakeLists.txt.
#ifndef HALVO_VERSION
#  define HALVO_VERSION "unknown"
#endif

namespace {

using halvo_tool::kFailed;
using halvo_tool::kUsage;
using halvo_tool::refuse;
using halvo_tool::Refused;

#ifndef _WIN32

std::string absolute(const std::string &path)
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

[[noreturn]] void runRecorded(const std::string &driver, const std::string &session,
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

#endif

int run(int argc, char **argv)
{
    int split = 1;
    while (split < argc && std::string(argv[split]) != "--") {
        ++split;
    }
    CLI::App app{
        "Runs PROGRAM with the recording libhalvo in front of the driver at PATH, and "
        "writes every driver call and notification to SESSION, which the simulated "
        "driver replays (HALVO_SIM_SCENARIO=SESSION).\n"
        "Usage: halvo-record --driver PATH --out SESSION -- PROGRAM [ARGS]",
        "halvo-record"};
    app.set_version_flag("--version", std::string("halvo-record ") + HALVO_VERSION,
                         "The version of the examples this halvo-record belongs to");
    std::string driver;
    std::string session;
    app.add_option("--driver", driver, "the real driver's libhalvo, loaded from this path")
        ->type_name("PATH")
        ->required();
    app.add_option("--out", session, "the session file to write (replaced if it is there)")
        ->type_name("SESSION")
        ->required();
    try {
        app.parse(split, argv);
    } catch (const CLI::Success &e) {  // --help, --version
        return app.exit(e);
    } catch (const CLI::RequiredError &) {
        refuse(kUsage, std::string(driver.empty() ? "--driver PATH" : "--out SESSION") +
                           " is required (halvo-record --help tells more)");
    } catch (const CLI::ParseError &e) {
        refuse(kUsage, std::string("the command line is not understood: ") + e.what() +
                           " (halvo-record --help tells more)");
    }
    if (split + 1 >= argc) {
        refuse(kUsage,
               "the program to run is required after \"--\" (halvo-record --help tells more)");
    }
    const std::vector<std::string> program(argv + split + 1, argv + argc);
    if (driver.empty() || session.empty()) {
        refuse(kUsage, std::string(driver.empty() ? "--driver" : "--out") + " needs a path");
    }
#ifdef _WIN32
    refuse(kFailed, "recording on Windows is not built yet");
#else
    driver = absolute(driver);
    if (access(driver.c_str(), R_OK) != 0) {
        refuse(kUsage, "--driver " + driver + ": " + std::generic_category().message(errno));
    }
    runRecorded(driver, absolute(session), program);
#endif
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const Refused &r) {
        std::fprintf(stderr, "halvo-record: %s\n", r.message.c_str());
        return r.status;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "halvo-record: %s\n", e.what());
        return kFailed;
    }
}
