// A program under measurement, started the way a shell starts it, with its
// output read line by line as it arrives and its end seen the moment it
// comes (through a pidfd), with the resources it used.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace halvo_bench {

using Clock = std::chrono::steady_clock;

struct Launch {
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> environment;  // NAME=value entries added to this one's
    bool hasInput = false;                 // else standard input is /dev/null
    std::string input;                     // written, then end of input
};

class Child {
public:
    explicit Child(const Launch &launch);
    ~Child();  // kills it if still running
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Called for each piece of stdout ended by '\n' or '\r', with the time
    // the piece was read.
    std::function<void(std::string_view line, Clock::time_point when)> onLine;

    pid_t pid() const { return pid_; }
    bool running() const { return !exited_; }
    bool exitedWith(int code) const;
    std::string describeEnd() const;
    const rusage &usage() const { return usage_; }  // valid once ended
    Clock::time_point startTime() const { return start_; }
    Clock::time_point endTime() const { return end_; }
    const std::string &errorOutput() const { return err_; }

    // Ctrl+C; returns the time it was sent.
    Clock::time_point interrupt() const;

private:
    friend bool pump(const std::vector<Child *> &, const std::function<bool()> &, Clock::duration);
    void readOut(Clock::time_point when);
    void readErr();
    void reap();

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    int pidFd_ = -1;
    bool exited_ = false;
    int status_ = 0;
    rusage usage_{};
    Clock::time_point start_;
    Clock::time_point end_;
    std::string partial_;
    std::string err_;
};

// Reads the children's output and watches for their ends until `done`
// returns true (checked after each event) or `timeout` passes, and returns
// whether `done` was met.  With no `done`, waits for all to end.
bool pump(const std::vector<Child *> &children, const std::function<bool()> &done,
          Clock::duration timeout);

// Ends every running child with Ctrl+C and waits up to `timeout`.
bool interruptAll(const std::vector<Child *> &children, Clock::duration timeout);

struct TaskStats {
    int threads = 0;
    unsigned long long voluntarySwitches = 0;    // the thread went to sleep
    unsigned long long involuntarySwitches = 0;  // the thread was preempted
    unsigned long long runNs = 0;                // CPU time
    unsigned long long mainVoluntarySwitches = 0;
};

// The sum over the process's threads at this moment, from /proc.
TaskStats taskStats(pid_t pid);

}  // namespace halvo_bench
