/*
 * Starts a program, or a forked copy of this process that runs a function, with its streams on
 * pipes, and collects what it writes and how it ends. The constructor launches the child; after
 * that, pump() is what moves things on, polling the pipes and a pidfd and calling the readers and
 * reap(). They store output and end under mutex_ and signal changed_, which lets other threads
 * look at a Child or block in waitUntil(). Since waitUntil() reads nothing itself, some thread
 * must be pumping meanwhile. A Child destroyed while still running is killed and reaped.
 */
#include "child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvo_test {
namespace {

// The error is passed in rather than read from errno, because posix_spawn returns its error and
// cleaning up before the throw can overwrite errno.
[[noreturn]] void fail(int error, const std::string &what)
{
    throw std::system_error(error, std::generic_category(), what);
}

// O_CLOEXEC: only the ends dup'ed onto 0, 1 and 2 reach a spawned program.
struct Pipe {
    // -1 means no descriptor. An end that is to outlive the Pipe is swapped for -1, and the
    // destructor then closes only what is left.
    int read = -1;
    int write = -1;
    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) fail(errno, "pipe2");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe()
    {
        closeFd(read);
        closeFd(write);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
};

// The pointers lead into the given strings, which must stay alive and unchanged while the result
// is used. The null at the end is how exec finds the end of the list.
std::vector<char *> cStrings(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    pointers.reserve(strings.size() + 1);
    std::transform(strings.begin(), strings.end(), std::back_inserter(pointers),
                   [](std::string &s) { return s.data(); });
    pointers.push_back(nullptr);
    return pointers;
}

// Every signal that can be set, to its default action, as a shell starts a
// program: whatever this process ignores or handles.
sigset_t resettable()
{
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    return all;
}

pid_t spawnProgram(const Command &command, const Pipe &in, const Pipe &out, const Pipe &err)
{
    std::vector<std::string> argStore = command.args;
    std::vector<std::string> envStore = command.environment;
    std::vector<char *> argv = cStrings(argStore);
    std::vector<char *> envp = cStrings(envStore);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file actions run in the child in the order they are added here, so the closing of
    // streams must come after the redirections or it would be undone.
    if (command.pipeInput) {
        posix_spawn_file_actions_adddup2(&actions, in.read, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    if (!command.workingDirectory.empty()) {
        // The change happens before the program is executed, so a relative program path is looked
        // up from the new directory.
        posix_spawn_file_actions_addchdir_np(&actions, command.workingDirectory.c_str());
    }
    for (const int stream : command.closedStreams) {
        posix_spawn_file_actions_addclose(&actions, stream);
    }
    // Nothing of this process's beyond them, not even what it inherited
    // without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    const sigset_t defaults = resettable();
    sigset_t none;
    // A blocked signal stays blocked across exec, so the mask is emptied as well as the actions
    // reset.
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without these flags the two sets stored above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    // The search uses this process's PATH, not the one in the environment handed to the program.
    const int rc = command.searchPath
                       ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                       : posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) fail(rc, "cannot start " + command.args.at(0));
    return pid;
}

pid_t forkFunction(const Command &command, const Pipe &in, const Pipe &out, const Pipe &err)
{
    std::vector<std::string> envStore = command.environment;
    std::vector<char *> envp = cStrings(envStore);
    // What this process has buffered would be written twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) fail(errno, "fork");
    if (pid != 0) return pid;

    const int input = command.pipeInput ? in.read : open("/dev/null", O_RDONLY);
    // dup2 leaves the new descriptor without close-on-exec, so 0, 1 and 2 also survive if the
    // function executes something.
    if (input < 0 || dup2(input, 0) < 0 || dup2(out.write, 1) < 0 || dup2(err.write, 2) < 0) {
        // _exit runs no exit handlers and flushes no buffers copied from the parent.
        _exit(127);
    }
    for (const int stream : command.closedStreams) close(stream);
    // Nothing else of this process's: another child's pipe kept open here
    // would hold back that child's end of output.
    close_range(3, ~0U, 0);
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    const sigset_t defaults = resettable();
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&defaults, s) == 1) sigaction(s, &byDefault, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // The array and its strings live in this frame, which lasts as long as the process does
    // because exit does not return.
    environ = envp.data();
    // The forked copy has this one thread.
    std::exit(command.function());  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace

// Resetting the variable makes a second call harmless; otherwise it could close an unrelated file
// that has been given the same number since.
void closeFd(int &fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Prefixes are compared with the whole NAME=value entry: "LANG" drops LANGUAGE=en as well, while
// "LANG=" drops only LANG. An empty prefix drops everything.
std::vector<std::string> environmentWithout(const std::vector<std::string> &prefixes)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const bool dropped = std::any_of(prefixes.begin(), prefixes.end(), [&](const auto &p) {
            return entry.compare(0, p.size(), p) == 0;
        });
        if (!dropped) env.push_back(entry);
    }
    return env;
}

std::string Outcome::describe() const
{
    std::ostringstream s;
    if (exited) {
        s << "exit status " << exitCode;
    } else {
        s << "killed by signal " << termSignal;
    }
    s << "\n--- stdout ---\n" << out << "\n--- stderr ---\n" << err;
    return s.str();
}

// The clock is read before the launch, so the time a child ran includes starting it.
Child::Child(const Command &command) : start_(Clock::now())
{
    Pipe inPipe;
    Pipe outPipe;
    Pipe errPipe;
    if (command.outputPipeBytes > 0 &&
        fcntl(outPipe.write, F_SETPIPE_SZ, command.outputPipeBytes) < 0) {
        fail(errno, "F_SETPIPE_SZ");
    }
    pid_ = command.function ? forkFunction(command, inPipe, outPipe, errPipe)
                            : spawnProgram(command, inPipe, outPipe, errPipe);
    // Through syscall(): glibc's header declares pidfd_open without C linkage.
    pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    // A constructor that throws gets no destructor call, so the child is killed and reaped here.
    // errno is saved first because both calls may change it.
    if (pidFd_ < 0) {
        const int error = errno;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        fail(error, "pidfd_open");
    }
    if (command.pipeInput) inputFd_ = std::exchange(inPipe.write, -1);
    outFd_ = std::exchange(outPipe.read, -1);
    errFd_ = std::exchange(errPipe.read, -1);
    // readOut() and readErr() read until nothing is left, and would block there on a pipe still
    // open. The flag belongs to this end of the pipe alone, so the child's writes still block as
    // usual.
    fcntl(outFd_, F_SETFL, O_NONBLOCK);
    fcntl(errFd_, F_SETFL, O_NONBLOCK);
    if (command.pipeInput) {
        writeInput(command.input);
        if (!command.keepInputOpen) closeInput();
    }
}

Child::~Child()
{
    // True also for a child that has ended but was not reaped yet; the signal then does nothing
    // and the wait collects it.
    if (running()) {
        signal(SIGKILL);
        while (wait4(pid_, &status_, 0, &usage_) < 0 && errno == EINTR) {
        }
    }
    closeFd(pidFd_);
    closeFd(inputFd_);
    closeFd(outFd_);
    closeFd(errFd_);
}

bool Child::writeInput(std::string_view text)
{
    // Input to a program that has already ended fails with EPIPE below,
    // rather than ending this whole process with SIGPIPE.
    static const bool pipeSignalIgnored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)pipeSignalIgnored;
    // A write may take only part of the text, so the rest is tried again. Empty text succeeds even
    // when the input is closed.
    while (!text.empty()) {
        if (inputFd_ < 0) return false;
        const ssize_t n = ::write(inputFd_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            closeInput();  // nobody reads it any more
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void Child::closeInput()
{
    closeFd(inputFd_);
}

// The pidfd stands for this one process, so a reused process number cannot be hit. Once the child
// has been reaped the call fails and the result is false.
bool Child::signal(int number) const
{
    return syscall(SYS_pidfd_send_signal, pidFd_, number, nullptr, 0U) == 0;
}

Clock::time_point Child::interrupt() const
{
    signal(SIGINT);
    return Clock::now();
}

// Changes when reap() has collected the child, not at the moment it exits.
bool Child::running() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !ended_;
}

// Can stay true after the child's end, while a process it started still holds the pipe or output
// is still unread.
bool Child::outputOpen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outFd_ >= 0 || errFd_ >= 0;
}

std::string Child::out() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string Child::err() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

// The condition is called with mutex_ held, so it must look at the Progress it is given; calling
// out(), running() or another locking method of this Child would deadlock. It is tested before the
// deadline, so even a zero timeout gets one look.
bool Child::waitUntil(const std::function<bool(const Progress &)> &met, Clock::duration timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    // Looked at again now and then too, for what the program changes
    // without a word: a file, a lock.
    while (!met(Progress{out_, err_, !ended_, outFd_ >= 0 || errFd_ >= 0})) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        changed_.wait_for(
            lock, std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100)));
    }
    return true;
}

// False while the child runs and also when a signal killed it.
bool Child::exitedWith(int code) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == code;
}

std::string Child::describeEnd() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::ostringstream s;
    if (!ended_) {
        s << "still running";
    } else if (WIFEXITED(status_)) {
        s << "exit status " << WEXITSTATUS(status_);
    } else if (WIFSIGNALED(status_)) {
        s << "killed by signal " << WTERMSIG(status_);
    }
    if (!err_.empty()) s << "; stderr: " << err_;
    return s.str();
}

// Everything is copied under one lock, so the parts belong to the same moment. The running time is
// filled in only after the end.
Outcome Child::outcome() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    Outcome o;
    o.exited = ended_ && WIFEXITED(status_);
    if (o.exited) o.exitCode = WEXITSTATUS(status_);
    if (ended_ && WIFSIGNALED(status_)) o.termSignal = WTERMSIG(status_);
    o.out = out_;
    o.err = err_;
    if (ended_) o.ran = end_ - start_;
    return o;
}

void Child::closeOutput(int &fd)
{
    // Other threads read the descriptors under this lock to learn whether output is open.
    std::lock_guard<std::mutex> lock(mutex_);
    closeFd(fd);
    changed_.notify_all();
}

void Child::readOut(Clock::time_point when)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(outFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // The pipe is empty but still open; poll reports the next output.
        if (n < 0) return;  // nothing more for now
        if (n == 0) {
            closeOutput(outFd_);
            return;
        }
        size_t from = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // What was there before has already been searched for line ends, so the search starts
            // at the new bytes.
            from = out_.size();
            out_.append(buffer, static_cast<size_t>(n));
            changed_.notify_all();
        }
        // Only this thread changes out_: the views stay valid unlocked.
        const std::string_view text(out_);
        // A line may arrive in pieces. With "ab" stored and "c\r\nd" new, the search starts at 2
        // and finds \r at 3, giving "abc"; \n at 4 then ends an empty line, which is skipped, and
        // "d" waits for its own end. Text never ended this way stays in out_ but is not passed to
        // onLine.
        for (size_t end = text.find_first_of("\r\n", from); end != std::string_view::npos;
             end = text.find_first_of("\r\n", lineStart_)) {
            const std::string_view line = text.substr(lineStart_, end - lineStart_);
            lineStart_ = end + 1;
            // Called without the lock, so the callback may use the locking methods of this Child.
            if (!line.empty() && onLine) onLine(line, when);
        }
    }
}

void Child::readErr()
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(errFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) {
            closeOutput(errFd_);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        err_.append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
    }
}

void Child::reap()
{
    int status = 0;
    rusage used{};
    // WNOHANG returns 0 at once if the child has not ended, and nothing is changed then.
    if (wait4(pid_, &status, WNOHANG, &used) != pid_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    end_ = Clock::now();
    status_ = status;
    usage_ = used;
    ended_ = true;
    changed_.notify_all();
}

bool pump(const std::vector<Child *> &children, const std::function<bool()> &done,
          Clock::duration timeout)
{
    const auto allEnded = [&] {
        return std::none_of(children.begin(), children.end(),
                            [](const Child *c) { return c->running() || c->outputOpen(); });
    };
    // Without a condition of its own, pump waits until each child is reaped and both its outputs
    // are closed, so that no late output is lost.
    const auto met = [&] { return done ? done() : allEnded(); };
    const Clock::time_point deadline = Clock::now() + timeout;
    constexpr auto kSlice = std::chrono::milliseconds(100);
    while (!met()) {
        // Built anew each round, because descriptors close as the children finish.
        std::vector<pollfd> fds;
        std::vector<std::pair<Child *, int>> owners;  // 0 out, 1 err, 2 end
        for (Child *c : children) {
            const bool ended = !c->running();
            int which = 0;
            // Output comes before the end, so in one round it is read before the child is reaped.
            // A reaped child's pidfd is left out: it would stay readable and poll would never wait
            // again.
            for (int fd : {c->outFd_, c->errFd_, ended ? -1 : c->pidFd_}) {
                if (fd >= 0) {
                    fds.push_back({fd, POLLIN, 0});
                    owners.emplace_back(c, which);
                }
                // Counted for skipped descriptors too, so that each number keeps its meaning.
                ++which;
            }
        }
        // Nothing is left that could wake poll, so the condition is asked one last time instead of
        // waiting for the deadline.
        if (fds.empty()) return met();
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        const auto left = std::min<Clock::duration>(deadline - now, kSlice);
        // The cast rounds down: 0.4 ms left would become 0 and the loop would spin, whereas with
        // the 1 added it waits 1 ms.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
        const int ready = poll(fds.data(), fds.size(), static_cast<int>(ms));
        if (ready < 0 && errno != EINTR) fail(errno, "poll");
        const Clock::time_point when = Clock::now();
        for (size_t i = 0; i < fds.size(); ++i) {
            // Any event counts, not just POLLIN: a pipe whose writers are gone may report only a
            // hang-up, and the read that follows then finds the end and closes it.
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

}  // namespace halvo_test
