#include "tool.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace halvo_sim_test {

ToolRun halvoSim(const std::vector<std::string> &args, const std::string &benchPath)
{
    const halvo_test::Platform &platform = halvo_test::Platform::current();
    std::vector<std::string> argStore;
    if (!platform.runner.empty()) argStore.push_back(platform.runner);
    argStore.push_back(platform.programPath("halvo-sim"));
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("HALVO_SIM_", 0) != 0) envStore.push_back(entry);
    }
    envStore.push_back("HALVO_SIM_BENCH=" + platform.pathForProgram(benchPath));
    return runCommand(argStore, envStore);
}

ToolRun runCommand(const std::vector<std::string> &args,
                   const std::vector<std::string> &environment)
{
    std::vector<std::string> argStore = args;
    std::vector<std::string> envStore = environment;
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    if (pipe2(err, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char *> argv;
    argv.reserve(argStore.size() + 1);
    std::transform(argStore.begin(), argStore.end(), std::back_inserter(argv),
                   [](std::string &a) { return a.data(); });
    argv.push_back(nullptr);
    std::vector<char *> envp;
    envp.reserve(envStore.size() + 1);
    std::transform(envStore.begin(), envStore.end(), std::back_inserter(envp),
                   [](std::string &e) { return e.data(); });
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    ToolRun run;
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        throw std::system_error(rc, std::generic_category(), "posix_spawn " + argStore[0]);
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *texts[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                texts[i]->append(chunk, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The Windows build's text-mode output ends its lines in CRLF.
    for (std::string *text : texts) {
        text->erase(std::remove(text->begin(), text->end(), '\r'), text->end());
    }
    return run;
}

std::string describe(const ToolRun &run)
{
    return "halvo-sim exit status " + std::to_string(run.exitCode) + "\n--- stdout ---\n" +
           run.out + "\n--- stderr ---\n" + run.err;
}

}  // namespace halvo_sim_test
