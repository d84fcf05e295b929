// The session writer behind halvo-record, the simulated driver in front as
// the real one: a disk that fills part-way is one line, the program runs on
// unrecorded and halvo-record tells the session is short; a disk that falls
// behind loses no entry; one with no room at all is refused before the run;
// no thread for the writer is one line too.  And the bench on a disk that is
// full: its faults cannot be taken, and status says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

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

// sample-stream over `reads` reads of the task's own noisy signal: each
// entry holds 1000 values that do not repeat, some 10 KB, so that a few
// hundred reads fill a chunk of the session's room.
Launch noisySampleStream(int reads)
{
    Launch run = scriptedSampleStream(reads, 0);
    run.scenario = R"({"reads": [{"count": 1000, "repeat": )" + std::to_string(reads - 1) +
                   R"(}, {"count": 1000, "raise": "SIGINT"}]})";
    return run;
}

std::size_t readEntries(const halvo_sim::Scenario &loaded)
{
    return static_cast<std::size_t>(std::count_if(
        loaded.session->begin(), loaded.session->end(), [](const halvo_sim::SessionCall &call) {
            return call.function == halvo_sim::Function::HalvoGetTaskData;
        }));
}

// A disk with no room for the session's header: one line, before the program runs.
TEST(DiskFull, BeforeTheProgramRunsIsOneLineAndExitStatus1)
{
    halvo_test::TempDir dir;
    const std::string session = dir.file("session.json");
    const Result full = halvo_test::run(
        recordedInto(scriptedSampleStream(3, 0), dir, session, "HALVO_TEST_DISK_FULL_AFTER=13"));
    ASSERT_TRUE(full.exited) << full.describe();
    EXPECT_EQ(full.exitCode, 1) << full.describe();
    EXPECT_EQ(full.out, "");
    EXPECT_EQ(full.err,
              "halvo-record: --out " + session + " cannot be written: No space left on device\n");
    EXPECT_TRUE(full.trace.empty());
    EXPECT_EQ(halvo_test::fileNamesIn(dir.path()), std::set<std::string>{});
}

// The disk fills while the program runs: the recording driver's one line,
// the program runs on unrecorded, and halvo-record tells that the session,
// which says so itself, is short, with status 125.
TEST(DiskFull, WhileItRunsIsOneLineTheProgramRunsOnUnrecordedAndTheStatusIs125)
{
    const int reads = 1000;
    const Result plain = halvo_test::run(noisySampleStream(reads));
    ASSERT_TRUE(plain.exited && plain.exitCode == 0) << plain.describe();
    halvo_test::TempDir dir;
    const std::string session = dir.file("session.json");
    // Room for a chunk and a half.
    const Result full = halvo_test::run(recordedInto(noisySampleStream(reads), dir, session,
                                                     "HALVO_TEST_DISK_FULL_AFTER=12000000"));
    ASSERT_TRUE(full.exited) << full.describe();
    EXPECT_EQ(full.exitCode, 125) << full.describe();
    // The signal's readings differ from run to run in their last digits.
    EXPECT_EQ(halvo_test::countOf(full.out, "Current="), static_cast<std::size_t>(reads));
    const std::string why = "writing failed: No space left on device";
    EXPECT_EQ(full.err, plain.err + "libhalvo (recording): session " + session + ": " + why +
                            "; the program runs on unrecorded\n"
                            "halvo-record: session " +
                            session + " is cut short, where the recording stopped: " + why + "; " +
                            Platform::current().programPath("sample-stream") +
                            " ended with status 0\n");
    auto masked = [](std::vector<std::string> trace) {
        for (std::string &line : trace) line = halvo_expected::trace::maskAddresses(line);
        return trace;
    };
    EXPECT_EQ(masked(full.trace), masked(plain.trace));
    // What was written is there, under its name, and says why it stops.
    const halvo_sim::Scenario loaded =
        halvo_sim::parseScenario(halvo_test::readFile(session), session);
    EXPECT_EQ(loaded.writtenShort, why);
    ASSERT_TRUE(loaded.end);
    EXPECT_EQ(loaded.end->how, halvo_sim::SessionEnd::How::Exit);
    EXPECT_GT(readEntries(loaded), 300u);
    EXPECT_LT(readEntries(loaded), static_cast<std::size_t>(reads));
    EXPECT_EQ(halvo_test::fileNamesIn(dir.path()), std::set<std::string>{"session.json"});
}

// Entries come far faster than the disk takes them: the driver calls wait
// for room rather than lose an entry or grow without bound.
TEST(SlowDisk, LosesNoEntry)
{
    halvo_test::TempDir dir;
    const std::string file = dir.file("session.json");
    // The disk takes about 4 MB a second, against the 20 or more the reads
    // make: they outrun the room made for them past the first chunk of 8 MB.
    const int reads = 1000;
    const Result recorded = halvo_test::run(
        recordedInto(noisySampleStream(reads), dir, file, "HALVO_TEST_DISK_SLOW=1"));
    ASSERT_TRUE(recorded.exited && recorded.exitCode == 0) << recorded.describe();
    EXPECT_EQ(recorded.err, "");
    const std::string session = halvo_test::readFile(file);
    ASSERT_GT(session.size(), std::size_t{9} << 20) << "past the first chunk of 8 MB";
    // The room made and not used is cut off.
    EXPECT_EQ(session.substr(session.size() - 4), "\n]}\n");
    const halvo_sim::Scenario loaded = halvo_sim::parseScenario(session, file);
    EXPECT_EQ(readEntries(loaded), static_cast<std::size_t>(reads));
    EXPECT_EQ(halvo_test::countOf(recorded.out, "Current="), static_cast<std::size_t>(reads));
}

// No thread can start: the writer has none, and says so once; the session
// holds its start, and halvo-record tells it is cut short.
TEST(NoThread, ForTheWriterIsOneLineAndTheSessionIsToldCutShort)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow memory needs terabytes of address space";
#endif
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
    halvo_test::TempDir dir;
    const std::string session = dir.file("session.json");
    Launch run = recordedInto(scriptedSampleStream(3, 0), dir, session, "");
    run.environment.clear();
    // Each thread's stack as large as the address space holds none of.
    run.runUnder.insert(run.runUnder.begin(), {"prlimit", "--stack=" + std::to_string(256 << 20),
                                               "--as=" + std::to_string(128 << 20), "--"});
    const Result r = halvo_test::run(run);
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exitCode, 125) << r.describe();
    const std::string why = "no thread to write it: Resource temporarily unavailable";
    EXPECT_EQ(r.err, "libhalvo (recording): session " + session + " cannot be written: " + why +
                         "; the program runs on unrecorded\n"
                         "halvo-record: session " +
                         session + " is cut short, where the recording stopped: " + why + "; " +
                         Platform::current().programPath("sample-stream") +
                         " ended with status 0\n");
    // The session holds no call, and says why.
    const halvo_sim::Scenario loaded =
        halvo_sim::parseScenario(halvo_test::readFile(session), session);
    EXPECT_TRUE(loaded.session->empty());
    EXPECT_EQ(loaded.writtenShort, why);
}

// A fault set on a bench whose disk then fills is not taken: each run
// creates its task, and status says why instead of listing the fault.
TEST(FullDisk, UnderTheBenchKeepsItsFaultsAndStatusSaysSo)
{
    halvo_test::TempDir bench;
    ASSERT_TRUE(halvo_test::sim({"fail", "HalvoCreateTask"}, bench.path()).exitCode == 0);
    const std::vector<std::string> full = {"LD_PRELOAD=" DISK_PRELOAD,
                                           "HALVO_TEST_DISK_FOLDER=" + bench.path(),
                                           "HALVO_TEST_DISK_FULL_AFTER=0"};
    for (int run = 0; run < 3; ++run) {
        Launch program = halvo_test::program("sample-stream");
        program.scenario.reset();
        program.bench = halvo_test::Bench::shared;
        program.benchPath = bench.path();
        program.environment = full;
        halvo_test::Process p(program);
        ASSERT_TRUE(p.waitForOutput("Current= ")) << p.outputSoFar();
        p.interrupt();
        p.writeInput("\n");
        const Result r = p.wait();
        EXPECT_TRUE(r.exited && r.exitCode == 0) << r.describe();
    }
    Launch status = halvo_test::tool({"status"}, bench.path());
    status.environment = full;
    const Result r = halvo_test::run(status);
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "halvo-sim: cannot replace the bench file " + bench.path() +
                         "/bench.json: No space left on device; the faults pending are not "
                         "taken until it can be\n");
}

}  // namespace
