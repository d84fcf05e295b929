// hotplug-watch as a person runs it: in a terminal (tmux), against the
// simulated driver's own plug events, stopped with Ctrl+C typed at the keyboard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"

namespace {

using namespace std::chrono_literals;

struct Ran {
    bool started = false;
    int exitCode = -1;
    std::string out;
};

// Runs a command found on PATH with `env`, stdin from /dev/null, stderr with
// stdout.
Ran runCommand(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    Ran ran;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<std::string> argStore = args;
    std::vector<std::string> envStore = env;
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
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc == 0) {
        ran.started = true;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) ran.out.append(buffer, static_cast<size_t>(n));
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status)) ran.exitCode = WEXITSTATUS(status);
    }
    close(fds[0]);
    return ran;
}

// The test's environment without the driver's settings, so that the program
// meets the default simulation.  bash for the pane's shell: dash, sh on
// Debian, dies of the same Ctrl+C and takes the EXIT line with it.
std::vector<std::string> terminalEnvironment()
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "HALVO_SIM_", 10) == 0 || std::strncmp(*e, "SHELL=", 6) == 0 ||
            std::strncmp(*e, "TMUX", 4) == 0) {
            continue;
        }
        env.push_back(*e);
    }
    env.push_back("SHELL=/bin/bash");
    return env;
}

// A tmux server of the test's own, on a socket in a scratch folder, killed
// with the object whatever the test's outcome.
class Tmux {
public:
    Tmux() : socket_(dir_.file("tmux.sock")), env_(terminalEnvironment()) {}
    ~Tmux()
    {
        try {
            tmux({"kill-server"});
        } catch (...) {
            // Nothing more to do for a server that cannot be reached.
        }
    }
    Tmux(const Tmux &) = delete;
    Tmux &operator=(const Tmux &) = delete;

    Ran tmux(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"tmux", "-S", socket_, "-f", "/dev/null"});
        return runCommand(args, env_);
    }

    std::string screen() const
    {
        return tmux({"capture-pane", "-p", "-S", "-", "-t", "watch"}).out;
    }

    bool waitForScreen(const std::string &text, std::chrono::milliseconds timeout) const
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (screen().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

private:
    halvo_test::TempDir dir_;
    std::string socket_;
    std::vector<std::string> env_;
};

TEST(HotplugWatchTerminal, CtrlCInARealTerminalEndsWithTheCountsOnScreen)
{
    const halvo_test::Platform &platform = halvo_test::Platform::current();
    if (platform.windows)
        GTEST_SKIP() << "tmux runs Linux programs; the Windows leg has no terminal";
    if (!runCommand({"tmux", "-V"}, terminalEnvironment()).started) {
        GTEST_SKIP() << "tmux is not installed";
    }

    Tmux tmux;
    Ran created =
        tmux.tmux({"new-session", "-d", "-s", "watch", "-x", "120", "-y", "30",
                   "'" + platform.programPath("hotplug-watch") + "'; echo EXIT=$?; sleep 30"});
    ASSERT_EQ(created.exitCode, 0) << created.out;

    // The default simulation plugs dev2 in every few seconds.
    ASSERT_TRUE(tmux.waitForScreen("[Device online] dev2", 20s)) << tmux.screen();
    Ran keys = tmux.tmux({"send-keys", "-t", "watch", "C-c"});
    ASSERT_EQ(keys.exitCode, 0) << keys.out;
    ASSERT_TRUE(tmux.waitForScreen("EXIT=", 10s)) << tmux.screen();

    std::string screen = tmux.screen();
    size_t online = 0;
    size_t offline = 0;
    size_t starts = 0;
    long shownOnline = -1;
    long shownOffline = -1;
    bool exitZero = false;
    const std::regex summary(R"(Monitoring ended\. Online events (\d+), offline events (\d+)\.)");
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);) {
        // The terminal echoes the Ctrl+C as "^C" where the cursor stood.
        if (line.rfind("^C", 0) == 0) line.erase(0, 2);
        std::smatch m;
        if (line == "Monitoring device notifications for 600 seconds. Press Ctrl+C to stop.") {
            ++starts;
        } else if (line == "[Device online] dev2") {
            ++online;
        } else if (line == "[Device offline] dev2") {
            ++offline;
        } else if (std::regex_match(line, m, summary)) {
            shownOnline = std::stol(m[1]);
            shownOffline = std::stol(m[2]);
        } else if (line == "EXIT=0") {
            exitZero = true;
        } else {
            EXPECT_EQ(line, "") << "unexpected on screen:\n" << screen;
        }
    }
    EXPECT_EQ(starts, 1u) << screen;
    EXPECT_GE(online, 1u) << screen;
    EXPECT_EQ(shownOnline, static_cast<long>(online)) << screen;
    EXPECT_EQ(shownOffline, static_cast<long>(offline)) << screen;
    EXPECT_TRUE(exitZero) << screen;
}

}  // namespace
