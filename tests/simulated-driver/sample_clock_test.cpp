// The device's buffer at its edge, on a clock this test holds: the
// process's CLOCK_MONOTONIC, which the simulated driver's steady clock reads,
// is defined here in front of the C library's, so that a read finds exactly
// as many samples waiting as the case says.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "expected.hpp"
#include "halvo.h"

namespace {

std::atomic<bool> held{false};
std::atomic<int64_t> heldNs{0};

int64_t systemNs()
{
    timespec now{};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec *at) noexcept
{
    if (id != CLOCK_MONOTONIC || !held.load()) {
        return static_cast<int>(syscall(SYS_clock_gettime, id, at));
    }
    const int64_t ns = heldNs.load();
    at->tv_sec = static_cast<time_t>(ns / 1000000000);
    at->tv_nsec = static_cast<long>(ns % 1000000000);
    return 0;
}

namespace {

struct Backlog {
    std::string name;  // cppcheck-suppress unusedStructMember ; the test's name
    int64_t waiting;   // samples acquired and not yet read, the buffer holding 5
    int32_t result;    // what the read returns
};

class SampleClock : public ::testing::TestWithParam<Backlog> {
protected:
    void TearDown() override { held = false; }
};

TEST_P(SampleClock, AFullBufferIsReadAndOneSampleMoreOverflows)
{
    const Backlog &b = GetParam();
    const std::string task = "backlog-" + b.name;
    static double values[1000];
    heldNs = systemNs();
    held = true;
    // One sample a second, so that whole seconds are whole samples.
    ASSERT_EQ(HalvoCreateTask(task.c_str()), 0) << HalvoGetLastErrorInfo();
    ASSERT_EQ(HalvoCreateAICurrentChan(task.c_str(), "dev1/AIN1", "", 0, 0.0, 0.02, 0, ""), 0)
        << HalvoGetLastErrorInfo();
    ASSERT_EQ(HalvoCfgSampClkTiming(task.c_str(), nullptr, 1.0, 1, 0, 5), 0)
        << HalvoGetLastErrorInfo();
    ASSERT_EQ(HalvoStartTask(task.c_str()), 0) << HalvoGetLastErrorInfo();
    heldNs += b.waiting * 1000000000;

    const int32_t got = HalvoGetTaskData(task.c_str(), values, 1000, 0, 0.0);
    EXPECT_EQ(got, b.result);
    if (b.result < 0) {
        EXPECT_EQ(HalvoGetLastErrorInfo(), halvo_expected::simulator::overflow(task, 5));
    }
    HalvoClearTask(task.c_str());
}

INSTANTIATE_TEST_SUITE_P(Buffer, SampleClock,
                         ::testing::Values(Backlog{"ExactlyABuffersWorth", 5, 5},
                                           Backlog{"OneSampleMore", 6, -90112}),
                         [](const auto &info) { return info.param.name; });

}  // namespace
