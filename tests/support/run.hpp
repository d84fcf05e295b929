// A run of a program, a tool or a command, described once: what runs, on
// which leg, what the driver sees (scenario, bench, trace) and what the
// streams are.  commandFor() is the one place where a run's environment and
// command line are made; Process and run() start it and read it back.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "child_process.hpp"
#include "files.hpp"
#include "platform.hpp"

namespace halvo_test {

// Which bench the driver and halvo-sim see.
enum class Bench {
    own,     // a folder of the run's own, never changed by a person's halvo-sim
    shared,  // Launch::benchPath, which the test changes with halvo-sim
    none,    // a folder that never exists: the default devices, read-only
    unset,   // no HALVO_SIM_BENCH at all: the per-user default folder
};

struct Launch {
    // What runs, one of: a program of the leg's build ("sample-stream",
    // "hotplug-watch", "halvo-sim"); a file run as the leg runs its programs
    // (a copy, an installed one); a command as it is, args[0] a path or a
    // name found on PATH; or a fork of this process that exit()s with what
    // the function returns (this process must have no other thread).
    std::string program;
    std::string executable;
    std::vector<std::string> command;
    std::function<int()> function;
    std::vector<std::string> args;  // after the program or the file
    // A command found on PATH that runs the program, e.g. prlimit with its limits.
    std::vector<std::string> runUnder;
    // A program of the leg's build that starts the program, as the leg runs
    // its programs: its path and the arguments before the program's path
    // (halvo-record --driver PATH --out SESSION --).
    std::vector<std::string> launcher;

    // What the driver sees.
    std::optional<std::string> scenario;  // JSON text, written for the run
    std::string scenarioPath;             // or a file the test wrote (or did not)
    std::string benchPath;                // with Bench::shared, a path on this machine
    std::string tracePath;                // instead of the run's own file

    // The rest of its environment: this process's (unless !inherit), less
    // every HALVO_SIM_ entry and those starting with a `drop` prefix; then
    // PATH with the leg's bin/ first if binOnPath; then `environment`.
    std::vector<std::string> drop;
    std::vector<std::string> environment;  // NAME=value entries, last

    // Its streams and folder.
    std::optional<std::string> input;          // standard input, then its end; none: /dev/null
    std::vector<int> closedStreams;            // started without these (0, 1, 2)
    std::string workingDirectory;              // empty: the test's
    std::chrono::milliseconds timeout{20000};  // then it is killed
    int outputPipeBytes = 0;                   // see Command

    Leg leg = Leg::underTest;
    Bench bench = Bench::own;
    bool trace = true;           // HALVO_SIM_TRACE, read into Result::trace
    bool inherit = true;         // see above
    bool binOnPath = false;      // see above
    bool keepInputOpen = false;  // stdin left open until closeInput()
};

// A program of the leg under test, on a bench of its own, traced.
Launch program(const std::string &name);
// A command as it is (args[0] found on PATH), untraced, on a bench of its own.
Launch command(const std::vector<std::string> &args);
// halvo-sim of the leg with `args` on `bench` (a path on this machine).
Launch tool(const std::vector<std::string> &args, const std::string &bench,
            Leg leg = Leg::underTest);

// halvo-sim of the Linux build as above, with nothing of an environment but PATH.
Launch bareTool(const std::vector<std::string> &args, const std::string &bench);
// This process's own `body` in a fork on `bench` (a path on this machine),
// calling the driver it links, untraced; what `body` returns is its exit status.
Launch forked(std::function<int()> body, const std::string &bench);

// The command that starts `run`; the files it needs (scenario, its own
// bench and trace) go into `scratch`, which must outlast the run.
Command commandFor(const Launch &run, const std::string &scratch);
// The trace file the run writes, or "" when it writes none.
std::string tracePathFor(const Launch &run, const std::string &scratch);

// What a run did: how it ended and what it wrote (the launcher's Outcome),
// and what the driver traced.
struct Result : Outcome {
    bool timedOut = false;           // and so killed
    std::vector<std::string> trace;  // the simulated driver's call trace

    std::string describe() const;  // for failure messages
};

// One running program.  Its output is read on a thread of its own while the
// test waits for text, sends Ctrl+C or ends the input; every wait is on the
// Child's condition variable, woken by each piece of output and by its end.
class Process {
public:
    explicit Process(const Launch &run);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // Until stdout holds `text` (true), or the timeout passes or the
    // program's output ends (false).
    bool waitForOutput(const std::string &text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Until stdout holds at least `count` occurrences of `text`.
    bool waitForCount(const std::string &text, size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Until `met` holds of stdout so far (true), or as above (false).
    bool waitUntil(const std::function<bool(const std::string &out)> &met,
                   std::chrono::milliseconds timeout);
    std::string outputSoFar();
    // Stops reading its output, as a terminal paused with Ctrl+S: once the
    // pipe is full, the program's next write waits.  wait() resumes it.
    void pauseOutput();
    void resumeOutput();
    std::vector<std::string> traceSoFar();
    // Until `met` holds of the trace so far (true), or the timeout passes or
    // the program ends first (false).
    bool waitForTrace(const std::function<bool(const std::vector<std::string> &trace)> &met,
                      std::chrono::milliseconds timeout);

    // Ctrl+C as the user gives it: SIGINT to the program, and on Windows,
    // where a console's Ctrl+C reaches every process on it, to its launcher.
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

// Until `met` holds (true) or the timeout passes (false), for what no
// process tells: a file's text, another process's descriptors.  Looked at
// again every 20 ms.
bool waitFor(const std::function<bool()> &met, std::chrono::milliseconds timeout);

// Starts it, ends its input and waits for it.
Result run(const Launch &launch);
// halvo-sim of the leg with `args` on `bench`, run to its end: run(tool(...)).
Result sim(const std::vector<std::string> &args, const std::string &bench,
           Leg leg = Leg::underTest);

}  // namespace halvo_test
