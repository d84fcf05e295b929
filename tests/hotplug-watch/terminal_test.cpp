// hotplug-watch as a person runs it: in a terminal (tmux), against the
// simulated driver's own plug events, stopped with Ctrl+C typed at the keyboard.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "shared.hpp"
#include "terminal.hpp"

namespace {

using namespace std::chrono_literals;
using halvo_expected::withoutLineEnd;
using halvo_test::Terminal;
namespace expected = halvo_expected::hotplug_watch;

TEST(HotplugWatchTerminal, CtrlCInARealTerminalEndsWithTheCountsOnScreen)
{
    const halvo_test::Platform &platform = halvo_test::Platform::current();
    if (platform.windows)
        GTEST_SKIP() << "tmux runs Linux programs; the Windows leg has no terminal";
    if (!Terminal::available()) GTEST_SKIP() << "tmux is not installed";

    // The default simulation plugs dev2 in every few seconds.
    Terminal terminal(120, 30);
    terminal.start("watch", platform.programPath("hotplug-watch"));
    const std::string online = withoutLineEnd(expected::onlineLine("dev2"));
    const std::string offline = withoutLineEnd(expected::offlineLine("dev2"));
    ASSERT_TRUE(terminal.waitForText("watch", online, 20s)) << terminal.dump("watch");
    terminal.sendKeys("watch", "C-c");
    ASSERT_TRUE(terminal.waitForExit("watch", 10s)) << terminal.dump("watch");

    const std::string screen = terminal.dump("watch");
    size_t onlines = 0;
    size_t offlines = 0;
    size_t starts = 0;
    long shownOnline = -1;
    long shownOffline = -1;
    bool exitZero = false;
    for (std::string line : terminal.history("watch")) {
        // The terminal echoes the Ctrl+C as "^C" where the cursor stood.
        if (line.rfind("^C", 0) == 0) line.erase(0, 2);
        if (line == withoutLineEnd(expected::kStartLine)) {
            ++starts;
        } else if (line == online) {
            ++onlines;
        } else if (line == offline) {
            ++offlines;
        } else if (const auto counts = expected::summaryCounts(line)) {
            shownOnline = counts->first;
            shownOffline = counts->second;
        } else if (line == Terminal::exitLine(0)) {
            exitZero = true;
        } else {
            EXPECT_EQ(line, "") << "unexpected on screen:\n" << screen;
        }
    }
    EXPECT_EQ(starts, 1u) << screen;
    EXPECT_GE(onlines, 1u) << screen;
    EXPECT_EQ(shownOnline, static_cast<long>(onlines)) << screen;
    EXPECT_EQ(shownOffline, static_cast<long>(offlines)) << screen;
    EXPECT_TRUE(exitZero) << screen;
}

}  // namespace
