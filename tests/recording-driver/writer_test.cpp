// The session writer behind halvo-record, the simulated driver in front as
// the real one: a disk that fills part-way is one line, the program runs on
// unrecorded and halvo-record tells the session is short; a disk that falls
// behind loses no entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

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

// Recorded into `session`, a file of `dir`, whose disk `disk` describes
// (HALVO_TEST_DISK_ settings of the preloaded write()).
Launch recordedInto(Launch run, const halvo_test::TempDir &dir, const std::string &session,
                    const std::string &disk)
{
    run.runUnder = {Platform::current().programPath("halvo-record"),
                    "--driver",
                    HALVO_SIMULATED_DRIVER,
                    "--out",
                    session,
                    "--"};
    run.environment = {"LD_PRELOAD=" DISK_PRELOAD, "HALVO_TEST_DISK_FOLDER=" + dir.path(), disk};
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

TEST_P(DiskFull, IsOneLineTheProgramRunsOnUnrecordedAndTheStatusIs125)
{
    const WriteError &c = GetParam();
    const Result plain = halvo_test::run(scriptedSampleStream(c.reads, c.delayMs));
    ASSERT_TRUE(plain.exited && plain.exitCode == 0) << plain.describe();
    halvo_test::TempDir dir;
    const std::string session = dir.file("session.json");
    // Room for the session's start, which the writer writes as it opens it.
    const Result full = halvo_test::run(recordedInto(scriptedSampleStream(c.reads, c.delayMs), dir,
                                                     session, "HALVO_TEST_DISK_FULL_AFTER=13"));
    ASSERT_TRUE(full.exited) << full.describe();
    EXPECT_EQ(full.exitCode, 125) << full.describe();
    EXPECT_EQ(full.out, plain.out);
    EXPECT_EQ(full.err, plain.err + "libhalvo (recording): session " + session +
                            ": writing failed: No space left on device; the program runs on "
                            "unrecorded\n"
                            "halvo-record: session " +
                            session + " is cut short, where the recording stopped; " +
                            Platform::current().programPath("sample-stream") +
                            " ended with status 0\n");
    auto masked = [](std::vector<std::string> trace) {
        for (std::string &line : trace) line = halvo_expected::trace::maskAddresses(line);
        return trace;
    };
    EXPECT_EQ(masked(full.trace), masked(plain.trace));
    // What was written is there, under its name, and nothing else is.
    EXPECT_EQ(halvo_test::readFile(session), "{\"session\": [");
    EXPECT_EQ(halvo_test::fileNamesIn(dir.path()), std::set<std::string>{"session.json"});
}

INSTANTIATE_TEST_SUITE_P(Writer, DiskFull, ::testing::ValuesIn(kWriteErrors),
                         [](const auto &info) { return info.param.name; });

// Entries come far faster than the disk takes them: the driver calls wait
// for room rather than lose an entry or grow without bound.
TEST(SlowDisk, LosesNoEntry)
{
    halvo_test::TempDir dir;
    const std::string file = dir.file("session.json");
    // Reads of the task's own noisy signal: each entry holds 1000 values
    // that do not repeat, some 10 KB, so that the ring fills in a few
    // hundred reads, under the sanitizers too; the disk takes about 4 MB a
    // second, against the 20 or more the reads make.
    const int reads = 1000;
    Launch run = scriptedSampleStream(reads, 0);
    run.scenario = R"({"reads": [{"count": 1000, "repeat": )" + std::to_string(reads - 1) +
                   R"(}, {"count": 1000, "raise": "SIGINT"}]})";
    const Result recorded = halvo_test::run(recordedInto(run, dir, file, "HALVO_TEST_DISK_SLOW=1"));
    ASSERT_TRUE(recorded.exited && recorded.exitCode == 0) << recorded.describe();
    EXPECT_EQ(recorded.err, "");
    const std::string session = halvo_test::readFile(file);
    ASSERT_GT(session.size(), std::size_t{10} << 20) << "the ring of 4 MB must have filled";
    const halvo_sim::Scenario loaded = halvo_sim::parseScenario(session, file);
    const auto readEntries = std::count_if(
        loaded.session->begin(), loaded.session->end(), [](const halvo_sim::SessionCall &call) {
            return call.function == halvo_sim::Function::HalvoGetTaskData;
        });
    EXPECT_EQ(readEntries, reads);
    EXPECT_EQ(halvo_test::countOf(recorded.out, "Current="), static_cast<std::size_t>(reads));
}

}  // namespace
