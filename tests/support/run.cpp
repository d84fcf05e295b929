#include "run.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace halvo_test {
namespace {

// The environment entry that marks a Windows run's processes, naming its scratch folder.
constexpr const char *kWindowsRun = "HALVO_TEST_WINDOWS_RUN";

// Runs a program of a build (not a command as it is, nor a fork of this process).
bool runsAProgram(const Launch &launch)
{
    return launch.command.empty() && !launch.function;
}

}  // namespace

Launch program(const std::string &name)
{
    Launch launch;
    launch.program = name;
    return launch;
}

Launch command(const std::vector<std::string> &args)
{
    Launch launch;
    launch.command = args;
    launch.trace = false;
    return launch;
}

Launch bareTool(const std::vector<std::string> &args, const std::string &bench)
{
    Launch launch = tool(args, bench, Leg::linuxBuild);
    launch.inherit = false;
    launch.environment = {"PATH=/usr/bin:/bin"};
    return launch;
}

Launch forked(std::function<int()> body, const std::string &bench)
{
    Launch launch;
    launch.function = std::move(body);
    launch.leg = Leg::linuxBuild;
    launch.bench = Bench::shared;
    launch.benchPath = bench;
    launch.trace = false;
    launch.timeout = std::chrono::minutes(1);
    return launch;
}

Launch tool(const std::vector<std::string> &args, const std::string &bench, Leg leg)
{
    Launch launch;
    launch.program = "halvo-sim";
    launch.args = args;
    launch.leg = leg;
    launch.bench = Bench::shared;
    launch.benchPath = bench;
    launch.trace = false;
    launch.timeout = std::chrono::minutes(1);
    return launch;
}

std::string tracePathFor(const Launch &launch, const std::string &scratch)
{
    if (!launch.trace) return "";
    return launch.tracePath.empty() ? scratch + "/trace.txt" : launch.tracePath;
}

Command commandFor(const Launch &launch, const std::string &scratch)
{
    if (scratch.empty() && (launch.scenario || launch.bench == Bench::own ||
                            (launch.trace && launch.tracePath.empty()))) {
        throw std::logic_error("a run with files of its own needs a scratch folder");
    }
    const Platform &platform = Platform::of(launch.leg);
    // Paths as the program sees them: a Windows program under Wine sees Z:.
    const auto seen = [&](const std::string &path) {
        return runsAProgram(launch) ? platform.pathForProgram(path) : path;
    };

    Command made;
    // The tests decide what the driver sees: nothing of a person's settings.
    if (launch.inherit) {
        std::vector<std::string> dropped = {"HALVO_SIM_"};
        dropped.insert(dropped.end(), launch.drop.begin(), launch.drop.end());
        made.environment = environmentWithout(dropped);
    }
    if (launch.binOnPath) {
        made.environment.erase(
            std::remove_if(made.environment.begin(), made.environment.end(),
                           [](const std::string &e) { return e.rfind("PATH=", 0) == 0; }),
            made.environment.end());
        made.environment.push_back("PATH=" + platform.binDir + ":/usr/bin:/bin");
    }
    if (launch.trace) {
        made.environment.push_back("HALVO_SIM_TRACE=" + seen(tracePathFor(launch, scratch)));
    }
    if (launch.scenario) {
        const std::string path = scratch + "/scenario.json";
        writeFile(path, *launch.scenario);
        made.environment.push_back("HALVO_SIM_SCENARIO=" + seen(path));
    } else if (!launch.scenarioPath.empty()) {
        made.environment.push_back("HALVO_SIM_SCENARIO=" + seen(launch.scenarioPath));
    }
    switch (launch.bench) {
    case Bench::own:
        made.environment.push_back("HALVO_SIM_BENCH=" + seen(scratch + "/bench"));
        break;
    case Bench::shared:
        made.environment.push_back("HALVO_SIM_BENCH=" + seen(launch.benchPath));
        break;
    case Bench::none:
        made.environment.emplace_back("HALVO_SIM_BENCH=/nonexistent/halvo-sim-bench");
        break;
    case Bench::unset: break;
    }
    // What tells this run's Wine processes from others': Wine starts a
    // program's own programs apart from it, not as its descendants.
    if (platform.windows && !scratch.empty()) {
        made.environment.push_back(std::string(kWindowsRun) + "=" + scratch);
    }
    made.environment.insert(made.environment.end(), launch.environment.begin(),
                            launch.environment.end());

    if (launch.function) {
        made.function = launch.function;
    } else if (!launch.command.empty()) {
        made.args = launch.command;
        made.searchPath = true;
    } else {
        made.args = launch.runUnder;
        made.searchPath = !launch.runUnder.empty();
        if (!platform.runner.empty()) made.args.push_back(platform.runner);
        const std::string path =
            launch.executable.empty() ? platform.programPath(launch.program) : launch.executable;
        if (launch.launcher.empty()) {
            made.args.push_back(path);
        } else {
            made.args.insert(made.args.end(), launch.launcher.begin(), launch.launcher.end());
            made.args.push_back(platform.pathForProgram(path));
        }
    }
    made.args.insert(made.args.end(), launch.args.begin(), launch.args.end());
    made.workingDirectory = launch.workingDirectory;
    made.pipeInput = launch.input || launch.keepInputOpen;
    made.input = launch.input.value_or("");
    made.keepInputOpen = launch.keepInputOpen;
    made.outputPipeBytes = launch.outputPipeBytes;
    made.closedStreams = launch.closedStreams;
    return made;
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
    s << "\n--- stdout ---\n" << out << "\n--- stderr ---\n" << err;
    if (!trace.empty()) {
        s << "\n--- trace ---\n";
        for (const auto &line : trace) s << line << "\n";
    }
    return s.str();
}

struct Process::State {
    Launch launch;
    TempDir dir;
    std::string tracePath;
    std::unique_ptr<Child> child;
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
            pump(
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

Process::Process(const Launch &launch) : state_(std::make_unique<State>())
{
    State &s = *state_;
    s.launch = launch;
    s.tracePath = tracePathFor(launch, s.dir.path());
    s.child = std::make_unique<Child>(commandFor(launch, s.dir.path()));
    s.deadline = std::chrono::steady_clock::now() + launch.timeout;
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
               [&](const Progress &p) { return countOf(p.out, text) >= count || !p.outputOpen; },
               timeout) &&
           countOf(outputSoFar(), text) >= count;
}

bool Process::waitUntil(const std::function<bool(const std::string &)> &met,
                        std::chrono::milliseconds timeout)
{
    return state_->child->waitUntil([&](const Progress &p) { return met(p.out) || !p.outputOpen; },
                                    timeout) &&
           met(outputSoFar());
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
    return state_->tracePath.empty() ? std::vector<std::string>{} : readLines(state_->tracePath);
}

bool Process::waitForTrace(const std::function<bool(const std::vector<std::string> &)> &met,
                           std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (met(traceSoFar())) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Woken early by the program's end: its last lines are then all there.
        const bool ended =
            state_->child->waitUntil([](const Progress &p) { return !p.running; },
                                     std::min<std::chrono::steady_clock::duration>(
                                         std::chrono::milliseconds(20), deadline - now));
        if (ended) return met(traceSoFar());
    }
}

bool waitFor(const std::function<bool()> &met, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!met()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

namespace {

std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string fileNameOf(const std::string &path)
{
    return path.substr(path.find_last_of("/\\") + 1);
}

// The processes of a Windows run that run one of `exeNames`: the spawned
// loader itself once it has exec()ed into the preloader or rewritten its
// command line to the program's, a descendant, or a program that one of
// them started, which Wine makes no descendant.  Each carries the run's
// environment entry `mark`.
std::vector<pid_t> windowsProgramProcesses(const std::string &mark, const std::string &loader,
                                           const std::vector<std::string> &exeNames)
{
    const auto isExe = [&](const std::string &word) {
        return std::find(exeNames.begin(), exeNames.end(), fileNameOf(word)) != exeNames.end();
    };
    const std::string nul(1, '\0');
    std::string wanted = nul;
    wanted += mark;
    wanted += nul;
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string proc = "/proc/" + name;
        std::string environ = nul;
        environ += readAll(proc + "/environ");
        if (environ.find(wanted) == std::string::npos) continue;
        // Its program: the first word, or the second after the Wine loader.
        std::istringstream line(readAll(proc + "/cmdline"));
        std::string first;
        std::string second;
        std::getline(line, first, '\0');
        std::getline(line, second, '\0');
        if (isExe(first) || (fileNameOf(first) == fileNameOf(loader) && isExe(second))) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

}  // namespace

void Process::interrupt()
{
    const State &s = *state_;
    const Platform &platform = Platform::of(s.launch.leg);
    if (platform.windows) {
        // The spawned process is Wine's loader: Ctrl+C goes to the ones that
        // run the program and its launcher.
        const Launch &launch = s.launch;
        std::vector<std::string> exeNames = {fileNameOf(
            launch.executable.empty() ? platform.programPath(launch.program) : launch.executable)};
        if (!launch.launcher.empty()) exeNames.push_back(fileNameOf(launch.launcher.front()));
        const std::vector<pid_t> targets = windowsProgramProcesses(
            std::string(kWindowsRun) + "=" + s.dir.path(), platform.runner, exeNames);
        for (const pid_t target : targets) kill(target, SIGINT);
        if (!targets.empty()) return;
    }
    s.child->interrupt();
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
    Child &child = *s.child;
    s.setPaused(false);
    const auto ended = [](const Progress &p) { return !p.running; };
    Result result;
    if (!child.waitUntil(ended, s.deadline - std::chrono::steady_clock::now())) {
        result.timedOut = true;
        child.signal(SIGKILL);
        child.waitUntil(ended, std::chrono::seconds(10));
    }
    // Output may stay open in a helper the program left behind (the Wine
    // server); give the pipes a moment to drain, then stop reading.
    child.waitUntil([](const Progress &p) { return !p.outputOpen; }, std::chrono::seconds(2));
    s.stopReader();

    static_cast<Outcome &>(result) = child.outcome();
    // Only a file: a trace sent to a device (/dev/full) is no text to read back.
    std::error_code ignored;
    if (std::filesystem::is_regular_file(s.tracePath, ignored)) {
        result.trace = readLines(s.tracePath);
    }
    return result;
}

Result run(const Launch &launch)
{
    Process process(launch);
    return process.wait();
}

Result sim(const std::vector<std::string> &args, const std::string &bench, Leg leg)
{
    const Launch launch = tool(args, bench, leg);
    Result result = run(launch);
    // Under load Wine at times cannot lay out a new process ("failed to map
    // the shared user data", hidden by WINEDEBUG=-all) and ends it with
    // status 1 before it runs.  halvo-sim itself never ends with 1 unheard:
    // each of its failures writes a line.  So such a run is Wine's, and is
    // made again; a halvo-sim that really fails still fails.
    for (int again = 0; again < 2 && Platform::of(leg).windows && result.exited &&
                        result.exitCode == 1 && result.out.empty() && result.err.empty();
         ++again) {
        result = run(launch);
    }
    return result;
}

}  // namespace halvo_test
