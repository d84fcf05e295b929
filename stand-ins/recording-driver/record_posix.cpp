// halvo-record on Linux: the program runs as a child, with the recording
// libhalvo first on its library path; halvo-record waits for it, names the
// session and ends as it ended.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "record_platform.hpp"
#include "refusal.hpp"

namespace halvo_record::platform {

namespace {

using halvo_tool::kFailed;
using halvo_tool::kUsage;
using halvo_tool::refuse;

std::string errnoText(int error = errno)
{
    return std::generic_category().message(error);
}

// Signals a person or a program sends halvo-record, which are meant for the
// program; those of the terminal reach the program themselves.  Taken with
// sigwaitinfo, with SIGCHLD, so that no handler runs (a sanitizer's runtime
// may hold one back while halvo-record waits) and none is inherited.
constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The moments SIGINT reached the program, in the steady clock's nanoseconds,
// for the session.
constexpr int kInterruptsKept = 256;
int64_t interruptedNs[kInterruptsKept];
int interruptCount = 0;

int64_t nowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // the steady clock's, as the recording driver's
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

sigset_t waitedSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int number : kPassedOn) {
        sigaddset(&set, number);
    }
    sigaddset(&set, SIGCHLD);
    return set;
}

}  // namespace

std::string fullPath(const std::string &path)
{
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr) {
        refuse(kFailed, "the current folder cannot be named: " + errnoText());
    }
    return std::string(here) + "/" + path;
}

void checkDriver(const std::string &driver)
{
    struct stat st {};
    if (stat(driver.c_str(), &st) != 0 || access(driver.c_str(), R_OK) != 0) {
        refuse(kUsage, "--driver " + driver + ": " + errnoText());
    }
    // Loading a FIFO or a device would wait for it, or read it.
    if (!S_ISREG(st.st_mode)) {
        refuse(kUsage, "--driver " + driver + " is " +
                           (S_ISDIR(st.st_mode)    ? "a folder"
                            : S_ISFIFO(st.st_mode) ? "a FIFO"
                                                   : "a device") +
                           "; the driver is a regular file (libhalvo.so)");
    }
}

std::string recordingDriver()
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        refuse(kFailed, "cannot find where halvo-record is: " + errnoText());
    }
    std::string dir(self, static_cast<std::size_t>(n));
    dir.erase(dir.rfind('/'));
    std::string recording =
        std::filesystem::path(dir + "/" HALVO_RECORDING_DRIVER_FROM_BIN "/libhalvo.so")
            .lexically_normal()
            .string();
    if (access(recording.c_str(), R_OK) != 0) {
        refuse(kFailed, "the recording driver " + recording + " is missing");
    }
    return recording;
}

// As execvp looks: a path as it is, a name in the folders of PATH.
std::string findProgram(const std::string &program)
{
    auto runnable = [](const std::string &file) {
        struct stat st {};
        return stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               access(file.c_str(), X_OK) == 0;
    };
    if (program.find('/') != std::string::npos) {
        return fullPath(program);
    }
    const char *path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
    const std::string folders = path != nullptr ? path : "/bin:/usr/bin";
    for (std::size_t at = 0; at <= folders.size();) {
        std::size_t end = folders.find(':', at);
        end = end == std::string::npos ? folders.size() : end;
        const std::string folder = end > at ? folders.substr(at, end - at) : ".";
        at = end + 1;
        std::string file = folder;
        file.append("/").append(program);
        if (program.size() <= NAME_MAX && runnable(file)) {
            return fullPath(file);
        }
    }
    refuse(kFailed, "cannot run " + program + ": " + errnoText(ENOENT));
}

System system()
{
    struct utsname name {};
    if (uname(&name) != 0) {
        return {"Linux", "", ""};
    }
    return {name.sysname, name.release, name.machine};
}

Ended runRecorded(const std::string &driver, const std::string &recording,
                  const session_file::Place &place, const std::vector<std::string> &program,
                  const std::string &, int64_t startedNs)
{
    const std::string dir = recording.substr(0, recording.rfind('/'));
    // LD_LIBRARY_PATH comes before the programs' run path, which names the
    // driver they were built with.
    const char *before = std::getenv("LD_LIBRARY_PATH");  // NOLINT(concurrency-mt-unsafe)
    const std::string path = before != nullptr && *before != '\0' ? dir + ":" + before : dir;
    // One thread here: nothing reads the environment meanwhile.
    // NOLINTBEGIN(concurrency-mt-unsafe)
    if (setenv("LD_LIBRARY_PATH", path.c_str(), 1) != 0 ||
        setenv("HALVO_RECORD_DRIVER", driver.c_str(), 1) != 0 ||
        setenv("HALVO_RECORD_SESSION", place.target.c_str(), 1) != 0 ||
        setenv("HALVO_RECORD_SESSION_FILE", place.temporary.c_str(), 1) != 0 ||
        setenv("HALVO_RECORD_STARTED_NS", std::to_string(startedNs).c_str(), 1) != 0) {
        refuse(kFailed, "the environment cannot be set: " + errnoText());
    }
    // NOLINTEND(concurrency-mt-unsafe)
    std::vector<char *> argv(program.size() + 1, nullptr);
    std::transform(program.begin(), program.end(), argv.begin(),
                   [](const std::string &arg) { return const_cast<char *>(arg.c_str()); });
    // The child's exec failure comes back through it; a successful exec closes it.
    int failure[2];
    if (pipe2(failure, O_CLOEXEC) != 0) {
        refuse(kFailed, "cannot run " + program[0] + ": " + errnoText());
    }
    std::fflush(nullptr);
    const sigset_t waited = waitedSet();
    sigset_t beforeMask;
    pthread_sigmask(SIG_BLOCK, &waited, &beforeMask);
    // SIGCHLD ignored would leave no child to wait for.
    struct sigaction childEnded {};
    struct sigaction beforeChildEnded {};
    childEnded.sa_handler = SIG_DFL;
    sigemptyset(&childEnded.sa_mask);
    sigaction(SIGCHLD, &childEnded, &beforeChildEnded);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The program gets the signals' actions and the mask it would have had.
        sigaction(SIGCHLD, &beforeChildEnded, nullptr);
        pthread_sigmask(SIG_SETMASK, &beforeMask, nullptr);
        // Not left running if halvo-record is killed.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) {
            _exit(kFailed);
        }
        execvp(argv[0], argv.data());
        const int error = errno;
        ssize_t ignored = ::write(failure[1], &error, sizeof error);
        static_cast<void>(ignored);
        _exit(127);
    }
    const int forkError = errno;
    close(failure[1]);
    const auto restore = [&] {
        sigaction(SIGCHLD, &beforeChildEnded, nullptr);
        pthread_sigmask(SIG_SETMASK, &beforeMask, nullptr);
    };
    if (pid < 0) {
        close(failure[0]);
        restore();
        refuse(kFailed, "cannot run " + program[0] + ": " + errnoText(forkError));
    }
    int error = 0;
    ssize_t got = 0;
    while ((got = ::read(failure[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(failure[0]);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
            break;
        }
        siginfo_t info{};
        const int number = sigwaitinfo(&waited, &info);
        if (number == SIGINT && interruptCount < kInterruptsKept) {
            interruptedNs[interruptCount++] = nowNs();
        }
        if (number > 0 && number != SIGCHLD && info.si_code <= 0) {
            kill(pid, number);
        }
    }
    restore();
    const int64_t endedNs = nowNs();
    if (got == static_cast<ssize_t>(sizeof error)) {
        refuse(kFailed, "cannot run " + program[0] + ": " + errnoText(error));
    }
    Ended ended;
    ended.end.atUs = (endedNs - startedNs) / 1000;
    if (WIFSIGNALED(status)) {
        ended.signal = WTERMSIG(status);
        ended.end.how = RunEnd::How::Signal;
        ended.end.signal = ended.signal;
    } else {
        ended.status = WEXITSTATUS(status);
        ended.end.how = RunEnd::How::Exit;
        ended.end.status = ended.status;
    }
    for (int i = 0; i < interruptCount; ++i) {
        ended.interrupts.push_back(
            {"SIGINT", std::max<int64_t>(0, (interruptedNs[i] - startedNs) / 1000)});
    }
    return ended;
}

void endAs(const Ended &ended, int status)
{
    std::fflush(nullptr);
    if (status == 0 && ended.signal != 0) {
        // As the program ended, with no core of halvo-record's own.
        const struct rlimit none {
        };
        setrlimit(RLIMIT_CORE, &none);
        std::signal(ended.signal, SIG_DFL);  // NOLINT(concurrency-mt-unsafe): one thread
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, ended.signal);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        raise(ended.signal);
        // A signal whose action is to go on: as a shell tells it.
        // cppcheck-suppress unreachableCode
        status = 128 + ended.signal;
    }
    std::exit(status != 0 ? status : ended.status);  // NOLINT(concurrency-mt-unsafe): one thread
}

}  // namespace halvo_record::platform
