// As a person does it, in a real terminal: hotplug-watch in one tmux window,
// sample-stream in another, halvo-sim typed in a third, all on one bench.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "expected.hpp"
#include "harness.h"
#include "tool.h"

namespace {

using namespace std::chrono_literals;
using halvo_sim_test::runCommand;
using halvo_test::Platform;

// A shell with a prompt of its own, whoever runs the tests (root's is "# ").
const char *const kShell = "env PS1='$ ' sh";

// One tmux server of the test's own, its windows named after what runs in them.
class Tmux {
public:
    explicit Tmux(const std::string &bench)
    {
        for (char **e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("HALVO_SIM_", 0) != 0 && entry.rfind("TMUX", 0) != 0 &&
                entry.rfind("PS1=", 0) != 0 && entry.rfind("ENV=", 0) != 0) {
                env_.push_back(entry);
            }
        }
        env_.push_back("HALVO_SIM_BENCH=" + bench);
        // Each command the shells run is found in the build's bin folder.
        env_.push_back("PATH=" + Platform::current().binDir + ":/usr/bin:/bin");
        if (std::none_of(env_.begin(), env_.end(),
                         [](const std::string &e) { return e.rfind("TERM=", 0) == 0; })) {
            env_.push_back("TERM=xterm");
        }
    }
    ~Tmux() { tmux({"kill-server"}); }
    Tmux(const Tmux &) = delete;
    Tmux &operator=(const Tmux &) = delete;

    // A window with a shell in it, as a person opens a terminal.
    void open(const std::string &window)
    {
        if (opened_) {
            tmux({"new-window", "-d", "-n", window, kShell});
        } else {
            tmux({"new-session", "-d", "-s", "bench", "-n", window, "-x", "150", "-y", "40",
                  kShell});
            opened_ = true;
        }
    }
    void type(const std::string &window, const std::string &keys)
    {
        tmux({"send-keys", "-t", "bench:" + window, keys});
    }
    void enter(const std::string &window, const std::string &line)
    {
        tmux({"send-keys", "-t", "bench:" + window, "-l", line});
        type(window, "Enter");
    }
    std::string screen(const std::string &window)
    {
        return tmux({"capture-pane", "-p", "-S", "-", "-t", "bench:" + window}).out;
    }
    bool waitFor(const std::string &window, const std::string &text, size_t times = 1,
                 std::chrono::milliseconds timeout = 5s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            if (halvo_test::countOf(screen(window), text) >= times) return true;
            std::this_thread::sleep_for(30ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

private:
    halvo_sim_test::ToolRun tmux(const std::vector<std::string> &args)
    {
        std::vector<std::string> all = {"tmux", "-S", dir_.file("tmux.sock"), "-f", "/dev/null"};
        all.insert(all.end(), args.begin(), args.end());
        return runCommand(all, env_);
    }

    halvo_test::TempDir dir_;
    std::vector<std::string> env_;
    bool opened_ = false;
};

TEST(LiveBenchInTmux, ThreeWindowsOneBenchAsAPersonDoesIt)
{
    if (Platform::current().windows) {
        GTEST_SKIP() << "the terminal here is Linux's, not a Windows console";
    }
    if (runCommand({"tmux", "-V"}, {"PATH=/usr/bin:/bin"}).exitCode != 0) {
        GTEST_SKIP() << "tmux is not installed";
    }
    halvo_test::TempDir dir;
    Tmux t(dir.file("bench"));
    t.open("sim");
    t.open("watch");
    t.open("stream");
    ASSERT_TRUE(t.waitFor("sim", "$")) << t.screen("sim");

    t.enter("sim", "halvo-sim plug dev2");  // dev2 stays: the watcher is told of dev1 alone
    ASSERT_TRUE(t.waitFor("sim", "dev2: online")) << t.screen("sim");
    t.enter("watch", "hotplug-watch");
    ASSERT_TRUE(t.waitFor("watch", "Press Ctrl+C to stop.")) << t.screen("watch");

    // Its setup-failure row: a fault set before it starts.
    t.enter("sim", "halvo-sim fail HalvoCreateTask");
    ASSERT_TRUE(t.waitFor("sim", "the next 1 call of HalvoCreateTask fails")) << t.screen("sim");
    t.enter("stream", "sample-stream");
    ASSERT_TRUE(
        t.waitFor("stream", halvo_expected::withoutLineEnd(halvo_expected::sample_stream::errorLine(
                                halvo_expected::simulator::kInjectedFault))))
        << t.screen("stream");
    ASSERT_TRUE(t.waitFor("stream", "End of program, press Enter key to quit"))
        << t.screen("stream");
    t.type("stream", "Enter");
    t.enter("stream", "echo status $?");
    ASSERT_TRUE(t.waitFor("stream", "status 1")) << t.screen("stream");

    t.enter("stream", "sample-stream");
    ASSERT_TRUE(t.waitFor("stream", "Current= ")) << t.screen("stream");
    t.enter("sim", "halvo-sim set dev1/AIN1 0.0123");
    EXPECT_TRUE(t.waitFor("stream", "Current= 0.012300 A")) << t.screen("stream");

    t.enter("sim", "halvo-sim unplug dev1");
    EXPECT_TRUE(t.waitFor("watch", "[Device offline] dev1")) << t.screen("watch");
    EXPECT_TRUE(t.waitFor("stream",
                          "Halvo Error: The device \"dev1\" was removed while the task "
                          "\"HalvoTaskHandle\" was running;"))
        << t.screen("stream");
    EXPECT_TRUE(t.waitFor("stream", "End of program, press Enter key to quit", 2))
        << t.screen("stream");
    t.type("stream", "Enter");
    t.enter("stream", "echo status $?");
    EXPECT_TRUE(t.waitFor("stream", "status 1", 2)) << t.screen("stream");

    t.enter("sim", "halvo-sim plug dev1");
    EXPECT_TRUE(t.waitFor("watch", "[Device online] dev1")) << t.screen("watch");
    t.type("watch", "C-c");
    EXPECT_TRUE(t.waitFor("watch", "Monitoring ended. Online events 1, offline events 1."))
        << t.screen("watch");
}

}  // namespace
