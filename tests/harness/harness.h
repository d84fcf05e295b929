// Runs a built program the way a person does: with a driver scenario, an
// input, signals, and its output and exit status read back.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace halvo_test {

// Where the programs under test are and how they are run: natively, or a
// Windows build through Wine.  CTest picks the leg with HALVO_TEST_LEG.
struct Platform {
    std::string binDir;
    std::string runner;     // empty, the Wine loader, or HALVO_TEST_RUNNER on Linux
    std::string exeSuffix;  // ".exe" for Windows builds
    bool windows = false;

    static const Platform &current();

    std::string programPath(const std::string &name) const;
    // A path on this machine as the program under test sees it.
    std::string pathForProgram(const std::string &hostPath) const;
    // What the program writes for text with "\n" line ends: text-mode
    // stdout on Windows writes CRLF.
    std::string text(const std::string &lines) const;
};

struct Result {
    std::string out;
    std::string err;
    bool exited = false;
    int exitCode = -1;   // valid when exited
    int termSignal = 0;  // the signal that ended it, when !exited
    bool timedOut = false;
    std::vector<std::string> trace;  // the simulated driver's call trace

    std::string describe() const;  // for failure messages
};

struct Options {
    std::string program;                       // "sample-stream" or "hotplug-watch"
    std::string executable;                    // a copy of it to run instead of the built one
    std::optional<std::string> scenario;       // JSON text of the driver scenario
    std::optional<std::string> input;          // standard input, then end of input; none: /dev/null
    bool keepInputOpen = false;                // leave stdin open until closeInput()
    std::vector<std::string> environment;      // extra NAME=value entries
    std::string workingDirectory;              // the folder it starts in; empty: the test's
    int outputPipeBytes = 0;                   // see child_process::Command
    std::chrono::milliseconds timeout{20000};  // then the program is killed
    std::vector<int> closedStreams;            // started without these (0, 1, 2)
    bool trace = true;                         // HALVO_SIM_TRACE, read into Result::trace
    // A command found on PATH that runs the program, e.g. prlimit with its limits.
    std::vector<std::string> runUnder;
};

// One running program.  Output is collected in the background while the
// test waits for text, sends Ctrl+C or ends the input.
class Process {
public:
    explicit Process(const Options &options);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // Waits until stdout has received `text` (true) or the timeout passes
    // or the program ends (false).
    bool waitForOutput(const std::string &text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until stdout has received at least `count` occurrences of `text`.
    bool waitForCount(const std::string &text, size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string outputSoFar();
    // Stops reading its output, as a terminal paused with Ctrl+S: once the
    // pipe is full, the program's next write waits.  wait() resumes it.
    void pauseOutput();
    void resumeOutput();
    std::vector<std::string> traceSoFar();

    // Ctrl+C as the user gives it: SIGINT to the program.
    void interrupt();
    void writeInput(const std::string &text);
    void closeInput();

    // Waits for the program to end and returns all it did.
    Result wait();

    pid_t pid() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Starts the program, ends its input and waits for it.
Result run(const Options &options);

// Runs `copy`, a copy of `program` with no libhalvo where it looks, and
// checks that the system's loader refused to start it: on Linux started from
// a folder that holds a libhalvo.so, which it must not load.
void expectRefusedForWantOfDriver(const std::string &program, const std::string &copy);

// A scratch folder removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::vector<std::string> readLines(const std::string &path);
void writeFile(const std::string &path, const std::string &contents);

// Occurrences of `needle` in `haystack`.
size_t countOf(const std::string &haystack, const std::string &needle);

}  // namespace halvo_test
