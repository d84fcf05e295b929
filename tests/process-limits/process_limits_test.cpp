// Both programs started as a careless shell or a crowded machine starts
// them: without a standard stream, or with no room for the driver's threads.
// The driver must neither take a stream's place nor end the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "expected.hpp"
#include "run.hpp"

namespace {

using halvo_test::Launch;
using halvo_test::Platform;
using halvo_test::Process;
using halvo_test::Result;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;
namespace hotplug = halvo_expected::hotplug_watch;
namespace sample = halvo_expected::sample_stream;
namespace simulator = halvo_expected::simulator;
namespace trace = halvo_expected::trace;

using halvo_test::endsWith;
using halvo_test::startsWith;

// Without its line end.
std::string lastLine(const std::string &out)
{
    const std::string text = out.substr(0, out.find_last_not_of("\r\n") + 1);
    return text.substr(text.find_last_of('\n') + 1);
}

// What the program's descriptors show of the driver's: one at a stream's
// number that was closed at the start, or one a started program would inherit.
struct Descriptors {
    bool driverFollowing = false;  // the bench's watch is open
    Lines faults;
};

Descriptors descriptorsOf(pid_t pid, int closedStream)
{
    Descriptors seen;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
        const std::string name = entry.path().filename().string();
        const int number = std::stoi(name);
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        // Gone meanwhile: a file the driver read and closed.
        if (error) continue;
        seen.driverFollowing = seen.driverFollowing || target == "anon_inode:inotify";
        if (number == closedStream) {
            seen.faults.push_back(
                std::string("the closed stream ").append(name).append(" is now ").append(target));
        }
        if (number <= 2) continue;
        std::ifstream info(std::filesystem::path(proc) / "fdinfo" / name);
        std::string key;
        std::string octal;
        while (info >> key >> octal && key != "flags:") {
        }
        if (key == "flags:" && (std::stoul(octal, nullptr, 8) & O_CLOEXEC) == 0) {
            seen.faults.push_back(std::string("descriptor ")
                                      .append(name)
                                      .append(" (")
                                      .append(target)
                                      .append(") is not close-on-exec"));
        }
    }
    return seen;
}

bool anyStartsWith(const Lines &lines, const std::string &start)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &line) { return startsWith(line, start); });
}

// ---- A standard stream closed ----

struct StreamCase {
    std::string name;
    std::string program;
    int closed;  // -1: none, only the descriptors' close-on-exec to see
    bool traced;
};

void PrintTo(const StreamCase &c, std::ostream *os)
{
    *os << c.name;
}

class ClosedStream : public testing::TestWithParam<StreamCase> {};

// On the live bench, so that the driver holds its descriptors (the trace,
// the bench's watch and wake-up) while the program runs; Ctrl+C then ends it,
// and a closed stdin is the end of input at sample-stream's prompt.
TEST_P(ClosedStream, IsLeftClosedAndTheProgramEndsAsAtEndOfFile)
{
    const StreamCase &c = GetParam();
    const Platform &platform = Platform::current();
    const bool sampling = c.program == "sample-stream";
    Launch options;
    options.program = c.program;
    if (c.closed >= 0) options.closedStreams = {c.closed};
    options.trace = c.traced;
    options.timeout = std::chrono::seconds(20);
    Process process(options);

    // Running: reading (sample-stream) or watching (hotplug-watch).
    const std::string running = sampling ? "HalvoGetTaskData(" : "HalvoSetDeviceNotifyCallback(";
    if (c.traced) {
        ASSERT_TRUE(process.waitForTrace(
            [&](const Lines &trace) { return anyStartsWith(trace, running); }, 15s))
            << "it never got to " << running;
    } else {
        ASSERT_NE(c.closed, 1) << "a run without a trace is seen on its output";
        ASSERT_TRUE(process.waitForOutput(
            sampling ? sample::kReadingLabel : halvo_expected::withoutLineEnd(hotplug::kStartLine),
            15s))
            << process.outputSoFar();
    }
    if (!platform.windows) {
        Descriptors seen;
        EXPECT_TRUE(halvo_test::waitFor(
            [&] {
                seen = descriptorsOf(process.pid(), c.closed);
                return seen.driverFollowing;
            },
            10s))
            << "the driver never watched the bench";
        EXPECT_EQ(seen.faults, Lines{});
    }
    process.interrupt();
    const Result r = process.wait();

    EXPECT_TRUE(r.exited && r.exitCode == 0) << r.describe();
    if (c.closed != 1 && sampling) {
        EXPECT_TRUE(endsWith(r.out, platform.text(sample::kPrompt))) << r.describe();
    } else if (c.closed != 1) {
        EXPECT_TRUE(hotplug::summaryCounts(lastLine(r.out))) << r.describe();
    }
    if (c.closed != 2) {
        EXPECT_EQ(r.err, "") << r.describe();
    }
    // Nothing the program wrote ended up in the trace.
    for (const std::string &line : r.trace) {
        EXPECT_TRUE(startsWith(line, "Halvo") || startsWith(line, "notification("))
            << "not a trace line: " << line;
    }
    if (c.traced) {
        EXPECT_TRUE(anyStartsWith(r.trace, sampling ? "HalvoClearTask(" : running)) << r.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(
    BothPrograms, ClosedStream,
    testing::Values(StreamCase{"SampleStreamNone", "sample-stream", -1, true},
                    StreamCase{"SampleStreamInput", "sample-stream", 0, true},
                    StreamCase{"SampleStreamInputUntraced", "sample-stream", 0, false},
                    StreamCase{"SampleStreamOutput", "sample-stream", 1, true},
                    StreamCase{"SampleStreamError", "sample-stream", 2, true},
                    StreamCase{"HotplugWatchInput", "hotplug-watch", 0, true},
                    StreamCase{"HotplugWatchInputUntraced", "hotplug-watch", 0, false},
                    StreamCase{"HotplugWatchOutput", "hotplug-watch", 1, true},
                    StreamCase{"HotplugWatchError", "hotplug-watch", 2, true}),
    [](const testing::TestParamInfo<StreamCase> &info) { return info.param.name; });

// ---- No room for the driver's threads ----

// Each thread's stack is as large as the stack limit says, and the address
// space limit holds fewer of them than the case asks for.
struct ThreadCase {
    std::string name;
    std::string program;
    std::optional<std::string> scenario;  // none: the live bench
    long stackMiB;
    long addressSpaceMiB;
};

void PrintTo(const ThreadCase &c, std::ostream *os)
{
    *os << c.name;
}

std::string notFollowingLine(const std::string &bench)
{
    return "libhalvo (simulated): cannot follow the bench " + bench +
           ": no thread can be started (Resource temporarily unavailable); this program keeps "
           "the bench as it is now\n";
}

// Why a run under prlimit's limits shows nothing here, where it cannot.
std::optional<std::string> whyALimitCannotShowIt()
{
    if (Platform::current().windows) {
        return "Wine reserves its address space up front: under such a limit Wine itself cannot "
               "start";
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return "the sanitizer's shadow memory needs terabytes of address space";
#else
    if (access("/usr/bin/prlimit", X_OK) != 0) return "prlimit is not installed";
    return std::nullopt;
#endif
}

class NoRoomForThreads : public testing::TestWithParam<ThreadCase> {};

TEST_P(NoRoomForThreads, IsAFailureOfTheDriverNotAnAbort)
{
    const ThreadCase &c = GetParam();
    // hotplug-watch is refused its registration; sample-stream reads until Ctrl+C.
    const bool registering = c.program == "hotplug-watch";
    if (const auto why = whyALimitCannotShowIt()) GTEST_SKIP() << *why;

    halvo_test::TempDir bench;
    Launch options;
    options.program = c.program;
    options.scenario = c.scenario;
    options.bench = halvo_test::Bench::shared;
    options.benchPath = bench.path();
    options.runUnder = {"prlimit", "--stack=" + std::to_string(c.stackMiB << 20),
                        "--as=" + std::to_string(c.addressSpaceMiB << 20), "--"};
    Result r;
    if (registering) {
        r = halvo_test::run(options);
    } else {
        Process process(options);
        ASSERT_TRUE(process.waitForCount(sample::kReadingLabel, 3, 15s)) << process.outputSoFar();
        process.interrupt();
        r = process.wait();
    }

    // On the live bench, its follower cannot start either.
    const std::string followerLine = c.scenario ? "" : notFollowingLine(bench.path());
    if (registering) {
        EXPECT_TRUE(r.exited && r.exitCode == 1) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  followerLine + hotplug::registrationFailedLine(-90118, simulator::kNoThreads));
        Lines calls;
        std::transform(r.trace.begin(), r.trace.end(), std::back_inserter(calls),
                       trace::maskAddresses);
        EXPECT_EQ(calls,
                  (Lines{trace::registration(-90118), trace::lastError(simulator::kNoThreads)}));
    } else {
        EXPECT_TRUE(r.exited && r.exitCode == 0) << r.describe();
        EXPECT_TRUE(startsWith(r.out, sample::kAcquiring) && endsWith(r.out, sample::kPrompt))
            << r.describe();
        EXPECT_EQ(r.err, followerLine);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BothPrograms, NoRoomForThreads,
    testing::Values(
        // Some of the entry's threads start, and are let go again.
        ThreadCase{
            "ScenarioOf1024Threads", "hotplug-watch",
            R"({"notifications": [{"at": 100, "device": "dev2", "event": 0, "threads": 1024}]})", 8,
            512},
        ThreadCase{"LiveBenchNotOneThread", "hotplug-watch", std::nullopt, 256, 128},
        ThreadCase{"LiveBenchSamplingWithoutItsFollower", "sample-stream", std::nullopt, 256, 128}),
    [](const testing::TestParamInfo<ThreadCase> &info) { return info.param.name; });

// ---- A replay with no room for its threads ----

// A recorded session replayed where no thread can start: the replay cannot
// be the session's, which is the machine's doing, not the program's.
struct ReplayThreadCase {
    std::string name;
    std::string session;
    std::string says;  // the line after "session PATH: "
};

void PrintTo(const ReplayThreadCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::string kRegistration = R"(
  {"call": "HalvoSetDeviceNotifyCallback", "args": ["0x55ce4a3032c0"], "status": 0, "thread": 1, "seq": 0, "atUs": 0},
  {"atUs": 500000, "thread": 1, "device": "dev1", "event": 1})";

class NoRoomForTheReplaysThreads : public testing::TestWithParam<ReplayThreadCase> {};

TEST_P(NoRoomForTheReplaysThreads, IsOneLineSayingWhyAndExitStatus2)
{
    const ReplayThreadCase &c = GetParam();
    if (const auto why = whyALimitCannotShowIt()) GTEST_SKIP() << *why;

    Launch replay = halvo_test::program("hotplug-watch");
    replay.scenario = c.session;
    replay.runUnder = {"prlimit", "--stack=" + std::to_string(256L << 20),
                       "--as=" + std::to_string(128L << 20), "--"};
    // Given the recorded status, it would wait for a Ctrl+C that never comes.
    replay.timeout = std::chrono::seconds(10);
    const Result r = halvo_test::run(replay);

    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exitCode, 2) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(startsWith(r.err, simulator::kReplayLineStart)) << r.err;
    EXPECT_TRUE(endsWith(r.err, ": " + c.says + "\n")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    HotplugWatch, NoRoomForTheReplaysThreads,
    testing::Values(
        // The replay's own, which raises the recorded Ctrl+C and the end.
        ReplayThreadCase{"WithItsCtrlCAndEnd", R"({"session": [)" + kRegistration + R"(,
  {"interrupt": "SIGINT", "atUs": 1500000, "after": 0},
  {"end": "exit", "status": 0, "atUs": 2010000}
]})",
                         "the replay's own thread cannot be started: Resource temporarily "
                         "unavailable"},
        // The ones that deliver the recorded notifications.
        ReplayThreadCase{
            "CutBeforeItsCtrlC", R"({"session": [)" + kRegistration + "\n]}",
            "the recorded notifications' threads cannot be started: " + simulator::kNoThreads}),
    [](const testing::TestParamInfo<ReplayThreadCase> &info) { return info.param.name; });

}  // namespace
