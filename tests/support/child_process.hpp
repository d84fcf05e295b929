// Starting a program as a shell would, with pipes to its standard streams,
// and watching it: what it prints, when, and how it ends.  The tests and the
// benchmarks start every program this way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace halvo_test {

using Clock = std::chrono::steady_clock;

struct Command {
    // The program and its arguments: args[0] is a path, or with searchPath a
    // name looked up on PATH.
    std::vector<std::string> args;
    bool searchPath = false;
    // The folder it starts in (with args only); empty: this process's.
    std::string workingDirectory;
    // Instead of args: run in a fork of this process, which must have no
    // other thread, and exit() with what it returns, so that the libraries
    // unload as at a program's end.
    std::function<int()> function;
    // NAME=value entries, exactly what the program gets; see environmentWithout.
    std::vector<std::string> environment;
    // Standard input: /dev/null unless pipeInput.  Then `input` is written to
    // it at the start (small enough for the pipe's buffer: the program need
    // not read it yet), and it ends there unless keepInputOpen.
    bool pipeInput = false;
    std::string input;
    bool keepInputOpen = false;
    // What standard output's pipe holds before the program's writes block
    // (rounded up to a page); 0: the system's default.  A small one, not
    // read for a while, is a program whose output drains slowly.
    int outputPipeBytes = 0;
    // Standard streams (0, 1, 2) the program starts without, as after a
    // shell's <&-, >&- or 2>&-.
    std::vector<int> closedStreams;
};

// This process's environment without the entries that start with any of
// `prefixes` (e.g. "HALVO_SIM_", "LD_PRELOAD=").
std::vector<std::string> environmentWithout(const std::vector<std::string> &prefixes);

// What the child has shown so far, seen under its lock.
struct Progress {
    const std::string &out;
    const std::string &err;
    bool running;     // not yet ended
    bool outputOpen;  // its stdout or stderr not yet at end of file
};

// What an ended child did.
struct Outcome {
    bool exited = false;
    int exitCode = -1;   // when exited
    int termSignal = 0;  // the signal that ended it, when not exited
    std::string out;
    std::string err;
    Clock::duration ran{};  // from its start to its end

    std::string describe() const;  // for failure messages
};

// One started program, SIGINT and SIGPIPE at their defaults and no signal
// blocked whatever this process does with them.  Its output is read and its
// end seen only while pump() runs, on one thread at a time; the other
// members may be called from any thread meanwhile, except that input and the
// destructor belong to the thread that owns it.
class Child {
public:
    explicit Child(const Command &command);  // throws std::system_error
    ~Child();                                // kills it if still running
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Called on the pumping thread for each piece of stdout ended by '\n' or
    // '\r', with the time it was read; the view lasts for the call only.
    std::function<void(std::string_view line, Clock::time_point when)> onLine;

    pid_t pid() const { return pid_; }
    Clock::time_point startTime() const { return start_; }

    // False once the program has closed its input or ended.
    bool writeInput(std::string_view text);
    void closeInput();

    // Through a pidfd: never reaches another process that took the pid.
    bool signal(int number) const;
    Clock::time_point interrupt() const;  // SIGINT; returns when it was sent

    bool running() const;
    bool outputOpen() const;
    std::string out() const;
    std::string err() const;
    // Waits, while another thread pumps, until `met` holds or `timeout`
    // passes; `met` is asked at each piece of output and at least every 100 ms.
    bool waitUntil(const std::function<bool(const Progress &)> &met, Clock::duration timeout);

    // Once ended.
    bool exitedWith(int code) const;
    std::string describeEnd() const;
    Outcome outcome() const;
    const rusage &usage() const { return usage_; }
    Clock::time_point endTime() const { return end_; }

private:
    friend bool pump(const std::vector<Child *> &, const std::function<bool()> &, Clock::duration);
    void readOut(Clock::time_point when);
    void readErr();
    void reap();
    void closeOutput(int &fd);

    pid_t pid_ = -1;
    int pidFd_ = -1;
    int inputFd_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    Clock::time_point start_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    size_t lineStart_ = 0;  // in out_, where the piece not yet ended begins
    bool ended_ = false;
    int status_ = 0;
    rusage usage_{};
    Clock::time_point end_;
};

// The one output pump: reads the children's output and sees their ends
// until `done` returns true (checked after each event, and at least every
// 100 ms) or `timeout` passes; returns whether `done` was met.  With no
// `done`, waits until all have ended and closed their output.
bool pump(const std::vector<Child *> &children, const std::function<bool()> &done,
          Clock::duration timeout);

// Closes fd unless it is -1 already, and sets it to -1.
void closeFd(int &fd);

}  // namespace halvo_test
