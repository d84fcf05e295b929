// Sessions of runs that end badly, and of a program that calls from two
// threads, recorded with halvo-record in front of the simulated driver (as
// the real one) and replayed: every session loads, holds every reading the
// program printed, and replays to the same end with the same output.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "scenario.hpp"
#include "suite.hpp"

namespace {

using namespace halvo_record_replay;
using halvo_sim::SessionEnd;

Launch suiteRun(const std::string &name, const std::vector<std::string> &args)
{
    Launch run = halvo_test::program("");
    run.executable = suiteProgram(name);
    run.args = args;
    run.timeout = 60s;
    return run;
}

Launch recordedInto(Launch run, const std::string &session)
{
    const Platform &platform = Platform::current();
    run.launcher = {platform.programPath("halvo-record"), "--driver", simulatedDriver(), "--out",
                    platform.pathForProgram(session),     "--"};
    return run;
}

halvo_sim::Scenario loaded(const std::string &session)
{
    return halvo_sim::parseScenario(halvo_test::readFile(session), session);
}

// ---- Ended every way a program ends ----

enum class Leg { Both, Linux, Windows };

struct Ending {
    std::string name;  // cppcheck-suppress unusedStructMember ; the test's name
    Leg leg;
    std::string how;  // ending.cpp's
    long atUs;        // from the program's start
    SessionEnd::How recorded;
    int value;  // the exit status, the signal, the exception's code
};

// Reads of 30 ms and sleeps of 20 ms between them: the moments spread over
// a read and a sleep.
constexpr long kPeriodUs = 50000;

std::vector<Ending> endings()
{
    std::vector<Ending> all;
    const auto at = [](int k, int of) { return 200000 + k * kPeriodUs / of; };
    for (int k = 0; k < 22; ++k) {
        all.push_back({"SigkillAt" + std::to_string(at(k, 22)), Leg::Linux, "kill", at(k, 22),
                       SessionEnd::How::Signal, 9});
        all.push_back({"TerminateProcessAt" + std::to_string(at(k, 22)), Leg::Windows,
                       "TerminateProcess", at(k, 22), SessionEnd::How::Terminated, 9});
    }
    // Two moments for each other end: in a read and in a sleep.
    for (int k : {1, 4}) {
        const long t = at(k, 5);
        const std::string when = "At" + std::to_string(t);
        all.push_back({"ExitFromAThread" + when, Leg::Both, "exit", t, SessionEnd::How::Exit, 3});
        all.push_back({"UnderscoreExit" + when, Leg::Both, "_exit", t, SessionEnd::How::Exit, 4});
        all.push_back({"ReturnFromMain" + when, Leg::Both, "return", t, SessionEnd::How::Exit, 6});
        all.push_back({"Sigsegv" + when, Leg::Linux, "segv", t, SessionEnd::How::Signal, 11});
        all.push_back({"Abort" + when, Leg::Linux, "abort", t, SessionEnd::How::Signal, 6});
        all.push_back(
            {"UncaughtException" + when, Leg::Linux, "throw", t, SessionEnd::How::Signal, 6});
        all.push_back(
            {"ExitProcess" + when, Leg::Windows, "ExitProcess", t, SessionEnd::How::Exit, 5});
        all.push_back({"UnhandledException" + when, Leg::Windows, "unhandled", t,
                       SessionEnd::How::Exception, static_cast<int>(0xE0000001u)});
    }
    return all;
}

class EndedAnyWay : public ::testing::TestWithParam<Ending> {};

// The program's end as a test sees it: its exit status, or its signal.
int endOf(const Result &r)
{
    return r.exited ? r.exitCode : -r.termSignal;
}

TEST_P(EndedAnyWay, TheSessionLoadsHoldsEveryPrintedReadingAndReplaysToTheSameEnd)
{
    const Ending &c = GetParam();
    const Platform &platform = Platform::current();
    if (c.leg == Leg::Linux && platform.windows) {
        GTEST_SKIP() << "a signal: Windows has none of them";
    }
    if (c.leg == Leg::Windows && !platform.windows) {
        GTEST_SKIP() << "a Windows end: Linux has no such call";
    }
    TempDir dir;
    const std::string session = dir.file("session.json");
    Launch record =
        recordedInto(suiteRun("record-replay-ending", {c.how, std::to_string(c.atUs)}), session);
    record.scenario =
        R"({"reads": [{"count": 1, "values": [0.0123], "delayMs": 30, "repeat": 1000}]})";
    const Result recorded = halvo_test::run(record);
    ASSERT_FALSE(recorded.timedOut) << recorded.describe();
    // halvo-record ends as the program ended: under Wine a Windows exit code
    // reaches this side as a Linux exit status does, its low 8 bits.
    const bool signal = c.recorded == SessionEnd::How::Signal;
    EXPECT_EQ(endOf(recorded), signal             ? -c.value
                               : platform.windows ? c.value & 0xFF
                                                  : c.value)
        << recorded.describe();

    const halvo_sim::Scenario s = loaded(session);
    ASSERT_TRUE(s.end) << "the session has no end";
    EXPECT_EQ(s.end->how, c.recorded);
    if (signal) {
        EXPECT_EQ(s.end->number, c.value);
    } else if (c.recorded == SessionEnd::How::Exception) {
        EXPECT_EQ(s.end->code, static_cast<uint32_t>(c.value));
    } else {
        EXPECT_EQ(s.end->status, c.value);
    }
    const std::size_t printed = halvo_test::countOf(recorded.out, "Current=");
    const auto reads = static_cast<std::size_t>(
        std::count_if(s.session->begin(), s.session->end(), [](const halvo_sim::SessionCall &call) {
            return call.function == halvo_sim::Function::HalvoGetTaskData && call.status > 0;
        }));
    EXPECT_GE(reads, printed) << "a reading the program printed is not in the session";
    EXPECT_GT(printed, 0u);
    std::printf("ended by %s at %ld us: %zu readings printed, %zu reads recorded\n", c.how.c_str(),
                c.atUs, printed, reads);

    // The replayed program is not told to end: the session ends it; but a
    // return from main, the program's own way out after its last calls.
    Launch replay =
        suiteRun("record-replay-ending",
                 c.how == "return" ? std::vector<std::string>{c.how, std::to_string(c.atUs)}
                                   : std::vector<std::string>{"none"});
    replay.scenario = halvo_test::readFile(session);
    const Result replayed = halvo_test::run(replay);
    ASSERT_FALSE(replayed.timedOut) << replayed.describe();
    EXPECT_EQ(endOf(replayed), endOf(recorded)) << replayed.describe();
    // An end that came as a read returned may have come before its reading
    // reached the console or after it, as the scheduler had it: the replay
    // may show that one reading more, never one fewer.
    const std::size_t first = recorded.out.find("Current=");
    const std::string aReading =
        first == std::string::npos
            ? ""
            : recorded.out.substr(first, recorded.out.find('\n', first) + 1 - first);
    if (aReading.empty() || replayed.out != recorded.out + aReading) {
        EXPECT_EQ(replayed.out, recorded.out);
    }
}

INSTANTIATE_TEST_SUITE_P(Sessions, EndedAnyWay, ::testing::ValuesIn(endings()),
                         [](const auto &info) { return info.param.name; });

// ---- Calls from two threads ----

// The program of two threads recorded with its stop made during the read.
class TwoThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        recorded = halvo_test::run(
            recordedInto(suiteRun("record-replay-two-threads", {"during"}), session));
        ASSERT_TRUE(recorded.exited && recorded.exitCode == 0) << recorded.describe();
    }

    TempDir dir;
    const std::string session = dir.file("session.json");
    Result recorded;
};

// A stop from a second thread while the main thread's read waits: recorded
// as it was entered, before the read returned, and replayed so: the read
// fails as it failed then.
TEST_F(TwoThreads, AStopDuringAReadReplaysAsRecorded)
{
    ASSERT_NE(recorded.out.find("read: -"), std::string::npos) << recorded.out;
    const halvo_sim::Scenario s = loaded(session);
    // The read first, as it was entered first, though it returned last.
    std::vector<std::pair<halvo_sim::Function, int32_t>> order(s.session->size());
    std::transform(s.session->begin(), s.session->end(), order.begin(),
                   [](const halvo_sim::SessionCall &call) {
                       return std::make_pair(call.function, call.thread);
                   });
    ASSERT_GE(order.size(), 6u);
    EXPECT_EQ(order[4], std::make_pair(halvo_sim::Function::HalvoGetTaskData, 1));
    EXPECT_EQ(order[5], std::make_pair(halvo_sim::Function::HalvoStopTask, 2));

    Launch replay = suiteRun("record-replay-two-threads", {"during"});
    replay.scenario = halvo_test::readFile(session);
    const Result replayed = halvo_test::run(replay);
    ASSERT_TRUE(replayed.exited) << replayed.describe();
    EXPECT_EQ(replayed.exitCode, 0) << replayed.describe();
    EXPECT_EQ(replayed.out, recorded.out);
    EXPECT_EQ(replayed.err, recorded.err);
}

// The stop ends the read under way as it is made, as the driver ends a read
// whose task is stopped under it: not when the read's recorded time is up.
// Here the read is made to have taken 6.5 s, as far as its timeout of 5 s
// allows; the replay still ends as soon as the one of the session as it was.
TEST_F(TwoThreads, AStopEndsTheReplayedReadAsItIsMade)
{
    ASSERT_NE(recorded.out.find("read: -"), std::string::npos) << recorded.out;
    const std::string text = halvo_test::readFile(session);
    const std::regex tookUs(R"(("call": "HalvoGetTaskData".*"tookUs": )\d+)");
    const std::string longer = std::regex_replace(text, tookUs, "$016500000");
    ASSERT_NE(longer, text);

    Launch replay = suiteRun("record-replay-two-threads", {"during"});
    replay.scenario = text;
    const Result asRecorded = halvo_test::run(replay);
    replay.scenario = longer;
    const Result replayed = halvo_test::run(replay);
    for (const Result *r : {&asRecorded, &replayed}) {
        ASSERT_TRUE(r->exited && r->exitCode == 0) << r->describe();
        EXPECT_EQ(r->out, recorded.out);
    }
    const auto seconds = [](std::chrono::steady_clock::duration d) {
        return std::chrono::duration<double>(d).count();
    };
    EXPECT_LT(seconds(replayed.ran), 2 * seconds(asRecorded.ran))
        << "the read waited out its recorded time";
}

// The same calls in another order: the stop first, the read after it.
TEST_F(TwoThreads, CallsInAnotherOrderThanRecordedDepartWithOneLine)
{
    Launch replay = suiteRun("record-replay-two-threads", {"before"});
    replay.scenario = halvo_test::readFile(session);
    const Result replayed = halvo_test::run(replay);
    ASSERT_TRUE(replayed.exited) << replayed.describe();
    EXPECT_EQ(replayed.exitCode, 2) << replayed.describe();
    EXPECT_EQ(halvo_test::countOf(replayed.err, "\n"), 1u) << replayed.err;
    // The read, recorded first, stands where it was written: as it returned,
    // before the stop's entry or after it.
    const halvo_sim::Scenario s = loaded(session);
    const auto read = std::find_if(s.session->begin(), s.session->end(), [](const auto &call) {
        return call.function == halvo_sim::Function::HalvoGetTaskData;
    });
    ASSERT_NE(read, s.session->end());
    const std::string difference =
        "session[" + std::to_string(read->entry) +
        "]: recorded HalvoGetTaskData(\"HalvoTaskHandle\", an address, 20000, 0, 5), made "
        "HalvoStopTask(\"HalvoTaskHandle\") first, on another thread\n";
    const std::string line = Platform::current().text(difference);
    ASSERT_GE(replayed.err.size(), line.size());
    EXPECT_EQ(replayed.err.substr(replayed.err.size() - line.size()), line);
}

}  // namespace
