#include "harness.h"

#include "child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvo_test {
namespace {

using child_process::closeFd;

std::string envOr(const char *name, const std::string &fallback)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

[[noreturn]] void fail(const std::string &what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

const Platform &Platform::current()
{
    static const Platform platform = [] {
        Platform p;
        p.windows = envOr("HALVO_TEST_LEG", "linux") == "windows";
        if (p.windows) {
            p.binDir = HALVO_WINDOWS_BIN_DIR;
            p.runner = HALVO_WINE_LOADER;
            p.exeSuffix = ".exe";
        } else {
            p.binDir = HALVO_LINUX_BIN_DIR;
            // A checker to run the programs under, as the valgrind.* tests do.
            p.runner = envOr("HALVO_TEST_RUNNER", "");
        }
        if (p.binDir.empty()) {
            throw std::runtime_error("this build has no programs for the " +
                                     envOr("HALVO_TEST_LEG", "linux") + " leg");
        }
        return p;
    }();
    return platform;
}

std::string Platform::programPath(const std::string &name) const
{
    return binDir + "/" + name + exeSuffix;
}

std::string Platform::pathForProgram(const std::string &hostPath) const
{
    // Wine maps the host's root to drive Z:.
    return windows ? "Z:" + hostPath : hostPath;
}

std::string Platform::text(const std::string &lines) const
{
    if (!windows) return lines;
    std::string converted;
    for (char c : lines) {
        if (c == '\n') converted += '\r';
        converted += c;
    }
    return converted;
}

std::string Result::describe() const
{
    std::ostringstream s;
    if (timedOut) s << "timed out; ";
    if (exited) {
        s << "exit status " << exitCode;
    } else {
        s << "killed by signal " << termSignal;
    }
    s << "\n--- stdout ---\n" << out << "\n--- stderr ---\n" << err << "\n--- trace ---\n";
    for (const auto &line : trace) s << line << "\n";
    return s.str();
}

struct Process::State {
    Options options;
    TempDir dir;
    std::string tracePath;
    pid_t pid = -1;
    int inputFd = -1;
    int outFd = -1;
    int errFd = -1;
    std::chrono::steady_clock::time_point deadline;

    std::mutex mutex;
    std::condition_variable changed;
    std::string out;
    std::string err;
    bool outputClosed = false;
    std::thread reader;

    bool reaped = false;
    int status = 0;

    void readOutput()
    {
        pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        int open = 2;
        char buffer[65536];
        while (open > 0) {
            if (poll(fds, 2, 100) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    std::lock_guard<std::mutex> lock(mutex);
                    (i == 0 ? out : err).append(buffer, static_cast<size_t>(n));
                    changed.notify_all();
                } else if (n == 0 || errno != EINTR) {
                    fds[i].fd = -1;
                    --open;
                }
            }
            std::lock_guard<std::mutex> lock(mutex);
            if (outputClosed) break;  // given up on after the program ended
        }
        std::lock_guard<std::mutex> lock(mutex);
        outputClosed = true;
        changed.notify_all();
    }

    bool tryReap()
    {
        if (reaped) return true;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) reaped = true;
        return reaped;
    }
};

Process::Process(const Options &options) : state_(std::make_unique<State>())
{
    State &s = *state_;
    s.options = options;
    const Platform &platform = Platform::current();

    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        // The tests decide what the driver sees.
        if (entry.rfind("HALVO_SIM_", 0) == 0) continue;
        env.push_back(entry);
    }
    s.tracePath = s.dir.file("trace.txt");
    env.push_back("HALVO_SIM_TRACE=" + platform.pathForProgram(s.tracePath));
    if (options.scenario) {
        std::string scenarioPath = s.dir.file("scenario.json");
        writeFile(scenarioPath, *options.scenario);
        env.push_back("HALVO_SIM_SCENARIO=" + platform.pathForProgram(scenarioPath));
    }
    // A bench of its own, never changed, unless the test shares one: a
    // person's halvo-sim changes must not reach the tests.
    if (std::none_of(options.environment.begin(), options.environment.end(),
                     [](const std::string &e) { return e.rfind("HALVO_SIM_BENCH=", 0) == 0; })) {
        env.push_back("HALVO_SIM_BENCH=" + platform.pathForProgram(s.dir.file("bench")));
    }
    std::copy(options.environment.begin(), options.environment.end(), std::back_inserter(env));

    std::vector<std::string> args;
    if (!platform.runner.empty()) args.push_back(platform.runner);
    args.push_back(options.executable.empty() ? platform.programPath(options.program)
                                              : options.executable);

    const child_process::Spawned child =
        child_process::spawn(args, env, options.input || options.keepInputOpen);
    s.pid = child.pid;
    s.inputFd = child.input;
    s.outFd = child.output;
    s.errFd = child.error;
    s.deadline = std::chrono::steady_clock::now() + options.timeout;
    s.reader = std::thread([&s] { s.readOutput(); });

    if (options.input) {
        writeInput(*options.input);
        if (!options.keepInputOpen) closeInput();
    } else if (!options.keepInputOpen) {
        closeFd(s.inputFd);
    }
}

Process::~Process()
{
    State &s = *state_;
    if (!s.tryReap()) {
        kill(s.pid, SIGKILL);
        waitpid(s.pid, &s.status, 0);
        s.reaped = true;
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.outputClosed = true;
    }
    if (s.reader.joinable()) s.reader.join();
    closeFd(s.inputFd);
    closeFd(s.outFd);
    closeFd(s.errFd);
}

pid_t Process::pid() const
{
    return state_->pid;
}

bool Process::waitForCount(const std::string &text, size_t count, std::chrono::milliseconds timeout)
{
    State &s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.changed.wait_for(lock, timeout, [&] {
        return countOf(s.out, text) >= count || s.outputClosed;
    }) && countOf(s.out, text) >= count;
}

bool Process::waitForOutput(const std::string &text, std::chrono::milliseconds timeout)
{
    return waitForCount(text, 1, timeout);
}

std::string Process::outputSoFar()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->out;
}

namespace {

pid_t parentOf(pid_t pid)
{
    // The command name in /proc/<pid>/stat may hold spaces and parentheses:
    // the fields after it start past its last ')'.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(stat.substr(end + 1));
    std::string state;
    pid_t parent = -1;
    fields >> state >> parent;
    return parent;
}

std::string commandLineOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line;
}

// The process that runs `exe` under Wine: the spawned loader itself once it
// has exec()ed into the preloader or rewritten its command line to the
// program's, or else one of its descendants.  -1 if there is none yet.
pid_t windowsProgramProcess(pid_t spawned, const std::string &exe)
{
    std::vector<pid_t> family{spawned};
    std::error_code ignored;
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto &entry : std::filesystem::directory_iterator("/proc", ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            pid_t pid = static_cast<pid_t>(std::stol(name));
            if (std::find(family.begin(), family.end(), pid) != family.end()) continue;
            if (std::find(family.begin(), family.end(), parentOf(pid)) != family.end()) {
                family.push_back(pid);
                grew = true;
            }
        }
    }
    const std::string exeName = std::filesystem::path(exe).filename().string();
    const auto found = std::find_if(family.begin(), family.end(), [&](pid_t pid) {
        return commandLineOf(pid).find(exeName) != std::string::npos;
    });
    return found != family.end() ? *found : -1;
}

}  // namespace

void Process::interrupt()
{
    const Platform &platform = Platform::current();
    pid_t target = state_->pid;
    if (platform.windows) {
        pid_t program =
            windowsProgramProcess(state_->pid, platform.programPath(state_->options.program));
        if (program > 0) target = program;
    }
    kill(target, SIGINT);
}

void Process::writeInput(const std::string &text)
{
    // Input to a program that has already ended fails with EPIPE below,
    // rather than ending the whole test binary with SIGPIPE.
    static const bool pipeSignalIgnored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)pipeSignalIgnored;
    State &s = *state_;
    size_t done = 0;
    while (done < text.size() && s.inputFd >= 0) {
        ssize_t n = ::write(s.inputFd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // the program has gone; what it read is what counts
        }
        done += static_cast<size_t>(n);
    }
}

void Process::closeInput()
{
    closeFd(state_->inputFd);
}

Result Process::wait()
{
    State &s = *state_;
    Result result;
    while (!s.tryReap()) {
        if (std::chrono::steady_clock::now() >= s.deadline) {
            result.timedOut = true;
            kill(s.pid, SIGKILL);
            waitpid(s.pid, &s.status, 0);
            s.reaped = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    {
        // Output may stay open in a helper the program left behind (the Wine
        // server); give the pipes a moment to drain, then stop reading.
        std::unique_lock<std::mutex> lock(s.mutex);
        s.changed.wait_for(lock, std::chrono::seconds(2), [&] { return s.outputClosed; });
        s.outputClosed = true;
    }
    if (s.reader.joinable()) s.reader.join();

    result.out = s.out;
    result.err = s.err;
    if (WIFEXITED(s.status)) {
        result.exited = true;
        result.exitCode = WEXITSTATUS(s.status);
    } else if (WIFSIGNALED(s.status)) {
        result.termSignal = WTERMSIG(s.status);
    }
    result.trace = readLines(s.tracePath);
    return result;
}

Result run(const Options &options)
{
    Process process(options);
    return process.wait();
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "halvo-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> readLines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

void writeFile(const std::string &path, const std::string &contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

size_t countOf(const std::string &haystack, const std::string &needle)
{
    if (needle.empty()) return 0;
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

}  // namespace halvo_test
