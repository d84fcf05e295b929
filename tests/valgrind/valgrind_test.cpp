// The programs' main paths under memcheck (the runner the harness is given):
// a memory error or a leak shows as memcheck's report on stderr and as
// status 99, so each case compares stderr and the status exactly.
#include <gtest/gtest.h>

#include <string>

#include "expected.hpp"
#include "run.hpp"

namespace {

using halvo_test::countOf;
using halvo_test::Launch;
using halvo_test::Platform;
using halvo_test::Result;
using namespace halvo_expected::sample_stream;
using namespace halvo_expected::hotplug_watch;

class UnderMemcheck : public testing::Test {
protected:
    void SetUp() override
    {
        // Run natively, these cases would pass without checking anything.
        ASSERT_NE(Platform::current().runner.find("memcheck"), std::string::npos)
            << "HALVO_TEST_RUNNER does not name the memcheck runner";
    }

    static Result run(const std::string &program, const std::string &scenario)
    {
        Launch options;
        options.program = program;
        options.scenario = scenario;
        if (program == "sample-stream") options.input = "\n";
        options.timeout = std::chrono::seconds(60);
        return halvo_test::run(options);
    }
};

TEST_F(UnderMemcheck, SampleStreamManyReadsThenCtrlC)
{
    Result r = run("sample-stream", R"({"reads": [
        {"count": 1000, "values": [0.004, 0.02], "repeat": 300},
        {"count": 0, "repeat": 5},
        {"count": 500, "values": [0.01], "raise": "SIGINT"}]})");

    std::string readings;
    for (int i = 0; i < 300; ++i) readings += reading("0.004000");
    EXPECT_EQ(r.err, "") << r.describe();
    EXPECT_EQ(r.out, kAcquiring + readings + reading("0.010000") + kPrompt) << r.describe();
    EXPECT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(r.trace.size(), 4u + 306u + 2u) << r.describe();
}

TEST_F(UnderMemcheck, SampleStreamSetupFailure)
{
    Result r = run("sample-stream", R"({"calls": {"HalvoCfgSampClkTiming":
        {"status": -200077, "error": "Rate out of range."}}})");

    EXPECT_EQ(r.err, "") << r.describe();
    EXPECT_EQ(r.out, errorLine("Rate out of range.") + kPrompt) << r.describe();
    EXPECT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exitCode, 1) << r.describe();
}

TEST_F(UnderMemcheck, HotplugWatchEventsFromSeveralThreadsThenCtrlC)
{
    // The Ctrl+C comes well after the flood, even at memcheck's pace on a
    // busy machine, so every event is counted; the flood may overtake the
    // banner, and the unload event comes after main and is not reported.
    Result r = run("hotplug-watch", R"({"notifications": [
        {"at": "registration", "device": "dev2", "event": 0},
        {"at": 20, "device": "dev3", "event": 0, "threads": 4, "repeat": 25},
        {"at": 20, "device": null, "event": 1, "threads": 4, "repeat": 25},
        {"at": 4000, "raise": "SIGINT"},
        {"at": "unload", "device": "dev2", "event": 1}]})");

    EXPECT_EQ(r.err, "") << r.describe();
    EXPECT_EQ(r.out.rfind(onlineLine("dev2"), 0), 0u) << r.describe();
    EXPECT_EQ(countOf(r.out, "\n" + kStartLine), 1u) << r.describe();
    const std::string tail = summaryLine(101, 100);
    ASSERT_GE(r.out.size(), tail.size()) << r.describe();
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.describe();
    EXPECT_EQ(countOf(r.out, onlineLine("dev3")), 100u) << r.describe();
    EXPECT_EQ(countOf(r.out, offlineLine(kUnknownDevice)), 100u) << r.describe();
    EXPECT_EQ(countOf(r.out, "\n"), 203u) << r.describe();
    EXPECT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exitCode, 0) << r.describe();
}

TEST_F(UnderMemcheck, HotplugWatchFailedRegistration)
{
    Result r = run("hotplug-watch", R"({"calls": {"HalvoSetDeviceNotifyCallback":
        {"status": -90300, "error": "Notifications are not available."}}})");

    EXPECT_EQ(r.err, registrationFailedLine(-90300, "Notifications are not available."))
        << r.describe();
    EXPECT_EQ(r.out, "") << r.describe();
    EXPECT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exitCode, 1) << r.describe();
}

}  // namespace
