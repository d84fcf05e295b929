// The 600-second limit on the virtual clock (virtual_clock.hpp): on Linux
// hotplug-watch's own source linked with it, on Windows a copy of the built
// program whose KERNEL32 calls go through the hook DLL that serves it.  Every
// reading and sleep the program makes is in the clock's log, so the tests see
// the exact course of the wait.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "hooked_copy.hpp"
#include "shared.hpp"

namespace {

using namespace hotplug_watch_test;
using halvo_test::Result;

std::string reading(uint64_t ms)
{
    return "GetTickCount64() -> " + std::to_string(ms);
}

const std::string kSleep = "Sleep(1000)";

// The wait on a clock that only sleeps move: a reading for the start, then
// one before each of the 600 sleeps of 1000 ms, and the one that finds the
// limit reached.  Unsigned, so a start near the top wraps as the tick count does.
std::vector<std::string> fullWait(uint64_t start)
{
    std::vector<std::string> log{reading(start)};
    for (uint64_t slept = 0; slept < 600000; slept += 1000) {
        log.push_back(reading(start + slept));
        log.push_back(kSleep);
    }
    log.push_back(reading(start + 600000));
    return log;
}

struct ClockCase {
    std::string label;
    std::vector<std::string> environment;  // the virtual clock's settings
    std::string scenario;
    std::vector<std::string> log;
};

void PrintTo(const ClockCase &c, std::ostream *os)
{
    *os << c.label;
}

class HotplugWatchTimeLimit : public testing::TestWithParam<ClockCase> {};

TEST_P(HotplugWatchTimeLimit, WaitsAsTheClockSays)
{
    const ClockCase &c = GetParam();
    const halvo_test::Platform &platform = halvo_test::Platform::current();
    halvo_test::TempDir dir;
    halvo_test::Launch options;
    options.program = "hotplug-watch";
    options.scenario = c.scenario;
    options.environment = c.environment;
    // On Windows the built program itself, its KERNEL32 calls through the hook.
    if (platform.windows) {
        options.executable = hookedCopy(platform.programPath("hotplug-watch"), dir.path());
        ASSERT_FALSE(options.executable.empty());
        options.environment.emplace_back("HALVO_TEST_KERNEL32_HOOK=clock");
    } else {
        options.executable = HOTPLUG_WATCH_VIRTUAL_CLOCK;
    }
    options.environment.push_back("HALVO_TEST_CLOCK_LOG=" +
                                  platform.pathForProgram(dir.file("clock.log")));

    Result r = halvo_test::run(options);

    EXPECT_EQ(r.out, startLine() + summaryLine(0, 0)) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(halvo_test::readLines(dir.file("clock.log")), c.log);
}

const std::string kNoEvents = R"({"notifications": []})";
const std::string kStopAtRegistration =
    R"({"calls": {"HalvoSetDeviceNotifyCallback": {"raise": "SIGINT"}}, "notifications": []})";
constexpr uint64_t kNearTop = std::numeric_limits<uint64_t>::max() - 1500;

INSTANTIATE_TEST_SUITE_P(
    Limit, HotplugWatchTimeLimit,
    testing::Values(ClockCase{"SixHundredSleepsOfOneSecond", {}, kNoEvents, fullWait(0)},
                    ClockCase{"StartNearTheTopWraps",
                              {"HALVO_TEST_CLOCK_START=" + std::to_string(kNearTop)},
                              kNoEvents,
                              fullWait(kNearTop)},
                    ClockCase{"ExactlyTheLimitEndsTheWait",
                              {"HALVO_TEST_TICKS=7000,607000"},
                              kNoEvents,
                              {reading(7000), reading(607000)}},
                    ClockCase{"OneMillisecondShortSleepsOnceMore",
                              {"HALVO_TEST_TICKS=7000,606999,607000"},
                              kNoEvents,
                              {reading(7000), reading(606999), kSleep, reading(607000)}}),
    [](const testing::TestParamInfo<ClockCase> &info) { return info.param.label; });

// Ctrl+C ends the wait after the sleep it came in, with no further sleep, and
// before any sleep when it came during registration.
INSTANTIATE_TEST_SUITE_P(
    CtrlC, HotplugWatchTimeLimit,
    testing::Values(ClockCase{"DuringRegistration", {}, kStopAtRegistration, {reading(0)}},
                    ClockCase{"InTheFirstSleep",
                              {"HALVO_TEST_SIGINT_IN_SLEEP=1"},
                              kNoEvents,
                              {reading(0), reading(0), kSleep}},
                    ClockCase{"InTheThirdSleep",
                              {"HALVO_TEST_SIGINT_IN_SLEEP=3"},
                              kNoEvents,
                              {reading(0), reading(0), kSleep, reading(1000), kSleep, reading(2000),
                               kSleep}}),
    [](const testing::TestParamInfo<ClockCase> &info) { return info.param.label; });

}  // namespace
