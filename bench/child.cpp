/*
 * Runs a program under measurement and turns its pipes and its end into timed events. The
 * constructor spawns it and opens a pidfd; pump then polls the output, error and end descriptors
 * of several children at once and passes each ready one to readOut, readErr or reap. A negative
 * descriptor marks a source that is finished, and pump leaves it out of the poll. taskStats stands
 * apart and samples a live process from /proc.
 */
#include "child.h"

#include "child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvo_bench {
namespace {

using child_process::closeFd;

// Reads errno, so call it straight after the failed call.
[[noreturn]] void fail(const std::string &what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

Child::Child(const Launch &launch)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        // Only the benchmark decides what the driver and the loader see.
        if (entry.rfind("HALVO_SIM_", 0) == 0 || entry.rfind("LD_PRELOAD=", 0) == 0) continue;
        env.push_back(entry);
    }
    // Added after the filter, so a HALVO_SIM_ or LD_PRELOAD entry given in the launch does reach
    // the program.
    std::copy(launch.environment.begin(), launch.environment.end(), std::back_inserter(env));

    std::vector<std::string> args{launch.path};
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    // Taken before the spawn, so times measured from it include process creation.
    start_ = Clock::now();
    child_process::Spawned child = child_process::spawn(args, env, launch.hasInput);
    pid_ = child.pid;
    // Through syscall(): glibc's header declares pidfd_open without C linkage.
    pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidFd_ < 0) fail("pidfd_open");

    if (launch.hasInput) {
        // Small enough for the pipe's buffer: the program need not read it yet.
        size_t done = 0;
        // A write may take just part of the input, so each pass resumes at done; an error other
        // than EINTR ends the sending.
        while (done < launch.input.size()) {
            ssize_t n = write(child.input, launch.input.data() + done, launch.input.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            done += static_cast<size_t>(n);
        }
    }
    closeFd(child.input);
    outFd_ = child.output;
    errFd_ = child.error;
    // Non-blocking, because readOut and readErr read until the pipe is empty; a blocking read
    // there would stall pump for every other child.
    fcntl(outFd_, F_SETFL, O_NONBLOCK);
    fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

Child::~Child()
{
    // A child not yet reaped keeps its pid, so the signal cannot hit another process. SIGKILL
    // cannot be caught, so the blocking wait4 comes to an end.
    if (!exited_) {
        kill(pid_, SIGKILL);
        wait4(pid_, &status_, 0, &usage_);
    }
    closeFd(outFd_);
    closeFd(errFd_);
    closeFd(pidFd_);
}

bool Child::exitedWith(int code) const
{
    // status_ starts at 0, which WIFEXITED and WEXITSTATUS read as a normal exit with code 0,
    // hence the test of exited_ first.
    return exited_ && WIFEXITED(status_) && WEXITSTATUS(status_) == code;
}

std::string Child::describeEnd() const
{
    std::ostringstream s;
    if (!exited_) {
        s << "still running";
    } else if (WIFEXITED(status_)) {
        s << "exit status " << WEXITSTATUS(status_);
    } else if (WIFSIGNALED(status_)) {
        s << "killed by signal " << WTERMSIG(status_);
    }
    if (!err_.empty()) s << "; stderr: " << err_;
    return s.str();
}

Clock::time_point Child::interrupt() const
{
    if (!exited_) kill(pid_, SIGINT);
    return Clock::now();
}

// Drains the pipe; all lines found in one call get the same time.
void Child::readOut(Clock::time_point when)
{
    char buffer[65536];
    for (;;) {
        ssize_t n = read(outFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;  // nothing more for now
        if (n == 0) {
            closeFd(outFd_);
            return;
        }
        std::string_view chunk(buffer, static_cast<size_t>(n));
        while (!chunk.empty()) {
            // "ab\r\ncd" gives "ab", then an empty piece that is dropped, and "cd" waits in
            // partial_ for the next read.
            size_t end = chunk.find_first_of("\r\n");
            if (end == std::string_view::npos) {
                partial_.append(chunk);
                break;
            }
            std::string_view line = chunk.substr(0, end);
            if (!partial_.empty()) {
                partial_.append(line);
                // The view now points into partial_, which is cleared after the callback; onLine
                // must copy what it wants to keep.
                line = partial_;
            }
            if (!line.empty() && onLine) onLine(line, when);
            partial_.clear();
            chunk.remove_prefix(end + 1);
        }
    }
}

void Child::readErr()
{
    char buffer[4096];
    for (;;) {
        ssize_t n = read(errFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) {
            closeFd(errFd_);
            return;
        }
        err_.append(buffer, static_cast<size_t>(n));
    }
}

void Child::reap()
{
    // WNOHANG gives 0 while the child still runs, and nothing changes then.
    if (wait4(pid_, &status_, WNOHANG, &usage_) == pid_) {
        end_ = Clock::now();
        exited_ = true;
        // An ended process leaves its pidfd readable, so keeping it in the poll set would make
        // every poll return at once.
        closeFd(pidFd_);
    }
}

bool pump(const std::vector<Child *> &children, const std::function<bool()> &done,
          Clock::duration timeout)
{
    auto allEnded = [&] {
        // The exit alone is not enough: output may still sit in the pipes, so both must also reach
        // end of file.
        return std::none_of(children.begin(), children.end(), [](const Child *c) {
            return c->running() || c->outFd_ >= 0 || c->errFd_ >= 0;
        });
    };
    auto met = [&] { return done ? done() : allEnded(); };
    Clock::time_point deadline = Clock::now() + timeout;
    while (!met()) {
        std::vector<pollfd> fds;
        std::vector<std::pair<Child *, int>> owners;  // 0 out, 1 err, 2 end
        for (Child *c : children) {
            int which = 0;
            for (int fd : {c->outFd_, c->errFd_, c->pidFd_}) {
                if (fd >= 0) {
                    fds.push_back({fd, POLLIN, 0});
                    owners.emplace_back(c, which);
                }
                ++which;
            }
        }
        // No event can come any more, so done gets a last test instead of a wait for the deadline.
        if (fds.empty()) return met();
        Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // The cast rounds down: with 0.4 ms left it gives 0 and poll would spin, so 1 is added.
        int ready = poll(fds.data(), fds.size(), static_cast<int>(left) + 1);
        // After EINTR the freshly built revents are still 0, and the loop below skips them all.
        if (ready < 0 && errno != EINTR) fail("poll");
        Clock::time_point when = Clock::now();
        for (size_t i = 0; i < fds.size(); ++i) {
            // Any bit counts, not just POLLIN: a closed pipe may report POLLHUP alone, and the
            // read that follows finds the end of file.
            if (fds[i].revents == 0) continue;
            Child *c = owners[i].first;
            switch (owners[i].second) {
            case 0: c->readOut(when); break;
            case 1: c->readErr(); break;
            default: c->reap(); break;
            }
        }
    }
    return true;
}

bool interruptAll(const std::vector<Child *> &children, Clock::duration timeout)
{
    // All are signalled before the wait, so they shut down side by side.
    for (Child *c : children) c->interrupt();
    return pump(children, nullptr, timeout);
}

TaskStats taskStats(pid_t pid)
{
    TaskStats stats;
    std::string root = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    // If the directory cannot be opened, the loop has no entries and the counts stay 0.
    for (const auto &task : std::filesystem::directory_iterator(root, error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        bool counted = false;
        unsigned long long voluntary = 0;
        // The number after "name:" on a line that starts with it.
        auto field = [&line](std::string_view name, unsigned long long &value) {
            // Matching at position 0 keeps "nonvoluntary_ctxt_switches:" from being taken for the
            // voluntary count.
            if (line.compare(0, name.size(), name) != 0) return false;
            value = std::strtoull(line.c_str() + name.size(), nullptr, 10);
            return true;
        };
        while (std::getline(status, line)) {
            unsigned long long value = 0;
            if (field("voluntary_ctxt_switches:", value)) {
                voluntary = value;
                stats.voluntarySwitches += value;
                counted = true;
            } else if (field("nonvoluntary_ctxt_switches:", value)) {
                stats.involuntarySwitches += value;
            }
        }
        if (!counted) continue;  // the thread ended meanwhile
        // On Linux the main thread's id equals the process id.
        if (task.path().filename() == std::to_string(pid)) stats.mainVoluntarySwitches = voluntary;
        std::ifstream schedstat(task.path() / "schedstat");
        unsigned long long runNs = 0;
        // The first number in schedstat is the thread's time on the CPU, in nanoseconds.
        if (schedstat >> runNs) stats.runNs += runNs;
        ++stats.threads;
    }
    return stats;
}

}  // namespace halvo_bench
