/*
 * Launches a program through posix_spawn with its standard streams redirected, and hands the
 * caller the parent's pipe ends. Pipe objects own both descriptors until spawn moves the wanted
 * ends into the result; whatever remains is closed when they go out of scope, on success and on a
 * throw alike. The caller must close the descriptors it receives and wait for the pid.
 */
#include "child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

namespace child_process {
namespace {

[[noreturn]] void fail(int error, const std::string &what)
{
    throw std::system_error(error, std::generic_category(), what);
}

// O_CLOEXEC: only the ends dup'ed onto 0, 1 and 2 reach the child.
struct Pipe {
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

// The pointers lead into the given strings, which must outlive the result and stay unmodified. The
// closing null marks the end of the array for posix_spawn.
std::vector<char *> cStrings(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    pointers.reserve(strings.size() + 1);
    std::transform(strings.begin(), strings.end(), std::back_inserter(pointers),
                   [](std::string &s) { return s.data(); });
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

void closeFd(int &fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

Spawned spawn(const std::vector<std::string> &args, const std::vector<std::string> &environment,
              bool pipeInput)
{
    std::vector<std::string> argStore = args;
    std::vector<std::string> envStore = environment;
    std::vector<char *> argv = cStrings(argStore);
    std::vector<char *> envp = cStrings(envStore);

    // Made even without pipeInput; both ends then close on return.
    Pipe in;
    Pipe out;
    Pipe err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipeInput) {
        posix_spawn_file_actions_adddup2(&actions, in.read, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);

    // As from a shell: whatever this process does with them, the program
    // starts with SIGINT and SIGPIPE at their defaults and nothing blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    Spawned child;
    // posix_spawn returns its error number instead of setting errno, hence rc goes to fail.
    // argv[0] is taken as a path, with no PATH search.
    const int rc = posix_spawn(&child.pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) fail(rc, "posix_spawn " + args.at(0));

    // Leaving -1 behind keeps the destructor from closing an end the caller now owns. The parent's
    // out.write and err.write do close there; otherwise reading the output would never reach end
    // of file.
    if (pipeInput) child.input = std::exchange(in.write, -1);
    child.output = std::exchange(out.read, -1);
    child.error = std::exchange(err.read, -1);
    return child;
}

}  // namespace child_process
