// The session writer behind halvo-record, the simulated driver in front as
// the real one: a disk that fails part-way is one line and the program runs
// on unrecorded; a disk that falls behind loses no entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "expected.hpp"
#include "files.hpp"
#include "run.hpp"
#include "scenario.hpp"

namespace {

using halvo_test::Launch;
using halvo_test::Platform;
using halvo_test::Result;
using namespace std::chrono_literals;

// sample-stream over `reads` scripted reads of one value, each taking
// `delayMs`, the last one followed by Ctrl+C.
Launch scriptedSampleStream(int reads, int delayMs)
{
    Launch run = halvo_test::program("sample-stream");
    const std::string read =
        R"({"count": 1, "values": [0.0123], "delayMs": )" + std::to_string(delayMs);
    run.scenario = R"({"reads": [)" + read + ", \"repeat\": " + std::to_string(reads - 1) + "}, " +
                   read + R"(, "raise": "SIGINT"}]})";
    run.input = "\n";
    run.timeout = 60s;
    return run;
}

Launch recordedInto(Launch run, const std::string &session)
{
    run.runUnder = {Platform::current().programPath("halvo-record"),
                    "--driver",
                    HALVO_SIMULATED_DRIVER,
                    "--out",
                    session,
                    "--"};
    return run;
}

struct WriteError {
    const char *name;  // cppcheck-suppress unusedStructMember ; the test's name
    int reads;
    int delayMs;
};

// Ended before the writer's first write, the error is close()'s; running on,
// the writer thread's.
const WriteError kWriteErrors[] = {{"AtTheEnd", 3, 0}, {"WhileItRuns", 15, 100}};

class DiskFull : public ::testing::TestWithParam<WriteError> {};

TEST_P(DiskFull, IsOneLineAndTheProgramRunsOnUnrecorded)
{
    const WriteError &c = GetParam();
    const Result plain = halvo_test::run(scriptedSampleStream(c.reads, c.delayMs));
    ASSERT_TRUE(plain.exited && plain.exitCode == 0) << plain.describe();
    // /dev/full opens, and every write to it fails.
    const Result full =
        halvo_test::run(recordedInto(scriptedSampleStream(c.reads, c.delayMs), "/dev/full"));
    ASSERT_TRUE(full.exited) << full.describe();
    EXPECT_EQ(full.exitCode, plain.exitCode);
    EXPECT_EQ(full.out, plain.out);
    EXPECT_EQ(full.err, plain.err +
                            "libhalvo (recording): session /dev/full: writing failed: No space "
                            "left on device; the program runs on unrecorded\n");
    auto masked = [](std::vector<std::string> trace) {
        for (std::string &line : trace) line = halvo_expected::trace::maskAddresses(line);
        return trace;
    };
    EXPECT_EQ(masked(full.trace), masked(plain.trace));
}

INSTANTIATE_TEST_SUITE_P(Writer, DiskFull, ::testing::ValuesIn(kWriteErrors),
                         [](const auto &info) { return info.param.name; });

// Entries come far faster than the disk takes them: the driver calls wait
// for room rather than lose an entry or grow without bound.
TEST(SlowDisk, LosesNoEntry)
{
    halvo_test::TempDir dir;
    const std::string fifo = dir.file("session.json");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::generic_category().message(errno);
    // Open before the program, so that the recording driver finds a reader.
    const int in = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(in, 0) << std::generic_category().message(errno);
    ASSERT_EQ(fcntl(in, F_SETFL, fcntl(in, F_GETFL) & ~O_NONBLOCK), 0);
    std::string session;
    std::atomic<bool> ended{false};
    std::thread reader([in, &session, &ended] {
        // About 4 MB a second, against the 20 or more the reads make; no
        // writer yet, or none any more, reads as the end.
        char chunk[65536];
        for (;;) {
            const ssize_t got = read(in, chunk, sizeof chunk);
            if (got > 0) {
                session.append(chunk, static_cast<std::size_t>(got));
                std::this_thread::sleep_for(15ms);
            } else if ((got == 0 && ended.load()) || (got < 0 && errno != EINTR)) {
                break;
            } else if (got == 0) {
                std::this_thread::sleep_for(1ms);
            }
        }
        close(in);
    });
    // Reads of the task's own noisy signal: each entry holds 1000 values
    // that do not repeat, some 10 KB, so that the ring fills in a few
    // hundred reads, under the sanitizers too.
    const int reads = 1000;
    Launch run = scriptedSampleStream(reads, 0);
    run.scenario = R"({"reads": [{"count": 1000, "repeat": )" + std::to_string(reads - 1) +
                   R"(}, {"count": 1000, "raise": "SIGINT"}]})";
    const Result recorded = halvo_test::run(recordedInto(run, fifo));
    ended.store(true);
    reader.join();
    ASSERT_TRUE(recorded.exited && recorded.exitCode == 0) << recorded.describe();
    EXPECT_EQ(recorded.err, "");
    ASSERT_GT(session.size(), std::size_t{10} << 20) << "the ring of 4 MB must have filled";
    const halvo_sim::Scenario loaded = halvo_sim::parseScenario(session, fifo);
    const auto readEntries = std::count_if(
        loaded.session->begin(), loaded.session->end(), [](const halvo_sim::SessionCall &call) {
            return call.function == halvo_sim::Function::HalvoGetTaskData;
        });
    EXPECT_EQ(readEntries, reads);
    EXPECT_EQ(halvo_test::countOf(recorded.out, "Current="), static_cast<std::size_t>(reads));
}

}  // namespace
