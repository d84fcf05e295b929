// As a person does it, in a real terminal: hotplug-watch in one tmux window,
// sample-stream in another, halvo-sim typed in a third, all on one bench.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "expected.hpp"
#include "terminal.hpp"

namespace {

using namespace std::chrono_literals;
using halvo_test::Platform;
using halvo_test::Terminal;
namespace expected = halvo_expected;

TEST(LiveBenchInTmux, ThreeWindowsOneBenchAsAPersonDoesIt)
{
    if (Platform::current().windows) {
        GTEST_SKIP() << "the terminal here is Linux's, not a Windows console";
    }
    if (!Terminal::available()) GTEST_SKIP() << "tmux is not installed";
    halvo_test::TempDir dir;
    // Each command the shells run is found in the build's bin folder.
    halvo_test::Launch shells = halvo_test::command({});
    shells.bench = halvo_test::Bench::shared;
    shells.benchPath = dir.file("bench");
    shells.binOnPath = true;
    Terminal t(150, 40, shells);
    const auto shown = [&t](const std::string &window, const std::string &text, size_t times = 1) {
        return t.waitForCount(window, text, times, 5s);
    };
    t.openShell("sim");
    t.openShell("watch");
    t.openShell("stream");
    ASSERT_TRUE(shown("sim", "$")) << t.dump("sim");

    t.typeLine("sim", "halvo-sim plug dev2");  // dev2 stays: the watcher is told of dev1 alone
    ASSERT_TRUE(shown("sim", "dev2: online")) << t.dump("sim");
    t.typeLine("watch", "hotplug-watch");
    ASSERT_TRUE(shown("watch", "Press Ctrl+C to stop.")) << t.dump("watch");

    // Each failure ends sample-stream at its prompt, and Enter with status 1:
    // a fault set before it starts (its setup-failure row), then the device
    // unplugged while it reads.
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> beforeStart;   // typed, then shown
        std::vector<std::pair<std::string, std::string>> whileReading;  // typed, then shown
        std::string fails;
    } failures[] = {
        {"a fault set before it starts",
         {{"halvo-sim fail HalvoCreateTask", "the next call of HalvoCreateTask fails"}},
         {},
         expected::sample_stream::errorLine(expected::simulator::kInjectedFault)},
        {"the device unplugged while it reads",
         {},
         {{"halvo-sim set dev1/AIN1 0.0123", "Current= 0.012300 A"}, {"halvo-sim unplug dev1", ""}},
         "Halvo Error: The device \"dev1\" was removed while the task \"HalvoTaskHandle\" was "
         "running;"},
    };
    size_t ended = 0;
    for (const auto &f : failures) {
        SCOPED_TRACE(f.name);
        for (const auto &[line, answer] : f.beforeStart) {
            t.typeLine("sim", line);
            ASSERT_TRUE(shown("sim", answer)) << t.dump("sim");
        }
        t.typeLine("stream", "sample-stream");
        if (!f.whileReading.empty()) {
            ASSERT_TRUE(shown("stream", "Current= ")) << t.dump("stream");
        }
        for (const auto &[line, answer] : f.whileReading) {
            t.typeLine("sim", line);
            if (!answer.empty()) {
                EXPECT_TRUE(shown("stream", answer)) << t.dump("stream");
            }
        }
        ++ended;
        ASSERT_TRUE(shown("stream", expected::withoutLineEnd(f.fails))) << t.dump("stream");
        ASSERT_TRUE(shown("stream", "End of program, press Enter key to quit", ended))
            << t.dump("stream");
        t.sendKeys("stream", "Enter");
        t.typeLine("stream", "echo status $?");
        ASSERT_TRUE(shown("stream", "status 1", ended)) << t.dump("stream");
    }
    EXPECT_TRUE(shown("watch", "[Device offline] dev1")) << t.dump("watch");

    t.typeLine("sim", "halvo-sim plug dev1");
    EXPECT_TRUE(shown("watch", "[Device online] dev1")) << t.dump("watch");
    t.sendKeys("watch", "C-c");
    EXPECT_TRUE(shown("watch", "Monitoring ended. Online events 1, offline events 1."))
        << t.dump("watch");
}

}  // namespace
