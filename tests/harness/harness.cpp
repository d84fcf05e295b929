#include "harness.h"

#include "child_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace halvo_test {
namespace {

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
    // Wine maps the host's root to drive Z:; a relative path is the same on both.
    return windows && hostPath.rfind('/', 0) == 0 ? "Z:" + hostPath : hostPath;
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
    std::unique_ptr<child_process::Child> child;
    std::chrono::steady_clock::time_point deadline;
    // The output is read on its own thread, so that the program never waits
    // on a full pipe while the test waits for something else.
    std::atomic<bool> stopReading{false};
    std::atomic<bool> paused{false};
    std::mutex pauseMutex;
    std::condition_variable resumed;
    std::thread reader;

    void read()
    {
        while (!stopReading) {
            child_process::pump(
                {child.get()}, [this] { return stopReading || paused; }, std::chrono::hours(24));
            std::unique_lock<std::mutex> lock(pauseMutex);
            resumed.wait(lock, [this] { return stopReading || !paused; });
        }
    }

    void setPaused(bool value)
    {
        {
            std::lock_guard<std::mutex> lock(pauseMutex);
            paused = value;
        }
        resumed.notify_all();
    }

    void stopReader()
    {
        {
            std::lock_guard<std::mutex> lock(pauseMutex);
            stopReading = true;
        }
        resumed.notify_all();
        if (reader.joinable()) reader.join();
    }
};

Process::Process(const Options &options) : state_(std::make_unique<State>())
{
    State &s = *state_;
    s.options = options;
    const Platform &platform = Platform::current();

    // The tests decide what the driver sees.
    child_process::Command command;
    command.environment = child_process::environmentWithout({"HALVO_SIM_"});
    s.tracePath = s.dir.file("trace.txt");
    if (options.trace) {
        command.environment.push_back("HALVO_SIM_TRACE=" + platform.pathForProgram(s.tracePath));
    }
    if (options.scenario) {
        std::string scenarioPath = s.dir.file("scenario.json");
        writeFile(scenarioPath, *options.scenario);
        command.environment.push_back("HALVO_SIM_SCENARIO=" +
                                      platform.pathForProgram(scenarioPath));
    }
    // A bench of its own, never changed, unless the test shares one: a
    // person's halvo-sim changes must not reach the tests.
    if (std::none_of(options.environment.begin(), options.environment.end(),
                     [](const std::string &e) { return e.rfind("HALVO_SIM_BENCH=", 0) == 0; })) {
        command.environment.push_back("HALVO_SIM_BENCH=" +
                                      platform.pathForProgram(s.dir.file("bench")));
    }
    command.environment.insert(command.environment.end(), options.environment.begin(),
                               options.environment.end());
    command.args = options.runUnder;
    command.searchPath = !options.runUnder.empty();
    if (!platform.runner.empty()) command.args.push_back(platform.runner);
    command.args.push_back(options.executable.empty() ? platform.programPath(options.program)
                                                      : options.executable);
    command.workingDirectory = options.workingDirectory;
    command.pipeInput = options.input || options.keepInputOpen;
    command.input = options.input.value_or("");
    command.keepInputOpen = options.keepInputOpen;
    command.outputPipeBytes = options.outputPipeBytes;
    command.closedStreams = options.closedStreams;

    s.child = std::make_unique<child_process::Child>(command);
    s.deadline = std::chrono::steady_clock::now() + options.timeout;
    s.reader = std::thread([&s] { s.read(); });
}

Process::~Process()
{
    State &s = *state_;
    s.child->signal(SIGKILL);
    s.stopReader();
}

pid_t Process::pid() const
{
    return state_->child->pid();
}

bool Process::waitForCount(const std::string &text, size_t count, std::chrono::milliseconds timeout)
{
    return state_->child->waitUntil(
               [&](const child_process::Progress &p) {
                   return countOf(p.out, text) >= count || !p.outputOpen;
               },
               timeout) &&
           countOf(outputSoFar(), text) >= count;
}

bool Process::waitForOutput(const std::string &text, std::chrono::milliseconds timeout)
{
    return waitForCount(text, 1, timeout);
}

std::string Process::outputSoFar()
{
    return state_->child->out();
}

void Process::pauseOutput()
{
    state_->setPaused(true);
}

void Process::resumeOutput()
{
    state_->setPaused(false);
}

std::vector<std::string> Process::traceSoFar()
{
    return readLines(state_->tracePath);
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
    if (platform.windows) {
        // The spawned process is Wine's loader: Ctrl+C goes to the one that
        // runs the program.
        pid_t program = windowsProgramProcess(pid(), platform.programPath(state_->options.program));
        if (program > 0) {
            kill(program, SIGINT);
            return;
        }
    }
    state_->child->interrupt();
}

void Process::writeInput(const std::string &text)
{
    // A program that has gone is no failure here: what it read is what counts.
    state_->child->writeInput(text);
}

void Process::closeInput()
{
    state_->child->closeInput();
}

Result Process::wait()
{
    State &s = *state_;
    child_process::Child &child = *s.child;
    s.setPaused(false);
    const auto ended = [](const child_process::Progress &p) { return !p.running; };
    Result result;
    if (!child.waitUntil(ended, s.deadline - std::chrono::steady_clock::now())) {
        result.timedOut = true;
        child.signal(SIGKILL);
        child.waitUntil(ended, std::chrono::seconds(10));
    }
    // Output may stay open in a helper the program left behind (the Wine
    // server); give the pipes a moment to drain, then stop reading.
    child.waitUntil([](const child_process::Progress &p) { return !p.outputOpen; },
                    std::chrono::seconds(2));
    s.stopReader();

    const child_process::Outcome outcome = child.outcome();
    result.out = outcome.out;
    result.err = outcome.err;
    result.exited = outcome.exited;
    result.exitCode = outcome.exitCode;
    result.termSignal = outcome.termSignal;
    result.trace = readLines(s.tracePath);
    return result;
}

Result run(const Options &options)
{
    Process process(options);
    return process.wait();
}

void expectRefusedForWantOfDriver(const std::string &program, const std::string &copy)
{
    Options options;
    options.program = program;
    options.executable = copy;
    options.input = "\n";
    // Windows looks for a DLL in the working folder too, after the program's
    // own and the system's: there it would be found, by the platform's rule.
    if (!Platform::current().windows) options.workingDirectory = HALVO_DECOY_DIR;
    const Result r = run(options);

    EXPECT_EQ(r.err.find("decoy"), std::string::npos) << r.describe();
    EXPECT_EQ(r.out, "") << r.describe();
    EXPECT_TRUE(r.trace.empty()) << r.describe();
    ASSERT_TRUE(r.exited) << r.describe();
    if (Platform::current().windows) {
        // STATUS_DLL_NOT_FOUND (0xC0000135), cut to the 8 bits a Linux
        // exit status holds; Wine's own message goes to its server's log.
        EXPECT_EQ(r.exitCode, 0x35) << r.describe();
    } else {
        EXPECT_EQ(r.exitCode, 127) << r.describe();
        EXPECT_NE(r.err.find("libhalvo.so: cannot open shared object file"), std::string::npos)
            << r.describe();
    }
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
