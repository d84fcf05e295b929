// Sessions recorded with halvo-record in front of the simulated driver,
// standing in for a real one and loaded from its own path, on a live bench
// or under a scenario; then replayed by the simulator: the program's output,
// exit status and driver calls must be those of the recorded run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <ostream>
#include <set>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "suite.hpp"

namespace {

using namespace halvo_record_replay;
using Lines = std::vector<std::string>;

Lines masked(const Lines &trace)
{
    Lines out(trace.size());
    std::transform(trace.begin(), trace.end(), out.begin(), halvo_expected::trace::maskAddresses);
    return out;
}

Lines sortedLines(const std::string &text)
{
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

struct Case {
    std::string name;        // cppcheck-suppress unusedStructMember ; the test's name
    std::string program;     // one of the two, or a program of the suite's own
    std::string executable;  // empty: the built program
    std::string scenario;    // a ready-made scenario the "real" driver runs, or none
    std::vector<std::vector<std::string>> before;  // halvo-sim commands before the start
    // What is done while it runs: on the bench, and its Ctrl+C.
    std::function<void(Process &, const std::string &bench)> recording;
    // Notifications from many threads interleave as they will: their lines
    // are compared in any order.
    bool anyOrder = false;
    std::vector<std::string> args = {};  // the program's, recorded and replayed
};

void sim(const std::vector<std::string> &args, const std::string &bench)
{
    const Result run = halvo_test::sim(args, bench);
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.describe();
}

// The program recorded with halvo-record, the simulated driver in front as
// the real one.
void recordedInto(Launch &run, const std::string &session)
{
    const Platform &platform = Platform::current();
    run.launcher = {platform.programPath("halvo-record"), "--driver", simulatedDriver(), "--out",
                    platform.pathForProgram(session),     "--"};
}

Launch onBench(Launch run, const std::string &bench)
{
    run.bench = halvo_test::Bench::shared;
    run.benchPath = bench;
    return run;
}

// Readings until the count, then Ctrl+C.
void readingsThenCtrlC(Process &p, std::size_t readings)
{
    ASSERT_TRUE(p.waitForCount(sample_stream::kReadingLabel, readings)) << p.outputSoFar();
    p.interrupt();
}

const Case kCases[] = {
    {"SampleStreamHeldAtACurrent",
     "sample-stream",
     "",
     "",
     {{"set", "dev1/AIN1", "0.0123"}},
     [](Process &p, const std::string &) { readingsThenCtrlC(p, 5); }},
    {"SampleStreamOnItsTransmitter",
     "sample-stream",
     "",
     "",
     {},
     [](Process &p, const std::string &) { readingsThenCtrlC(p, 5); }},
    {"SampleStreamUnpluggedMidRead",
     "sample-stream",
     "",
     "",
     {},
     [](Process &p, const std::string &bench) {
         ASSERT_TRUE(p.waitForCount(sample_stream::kReadingLabel, 3)) << p.outputSoFar();
         sim({"unplug", "dev1"}, bench);
     }},
    {"SampleStreamStopFailsAfterCtrlC",
     "sample-stream",
     "",
     "",
     {},
     [](Process &p, const std::string &bench) {
         ASSERT_TRUE(p.waitForCount(sample_stream::kReadingLabel, 3)) << p.outputSoFar();
         sim({"fail", "HalvoStopTask", "--text", "The device did not stop."}, bench);
         readingsThenCtrlC(p, 5);
     }},
    {"HotplugWatchUnplugsAndPlugs",
     "hotplug-watch",
     "",
     "",
     {},
     [](Process &p, const std::string &bench) {
         ASSERT_TRUE(p.waitForOutput(text(hotplug_watch::kStartLine))) << p.outputSoFar();
         sim({"unplug", "dev1"}, bench);
         ASSERT_TRUE(p.waitForOutput(text(hotplug_watch::offlineLine("dev1"))));
         sim({"plug", "dev1"}, bench);
         ASSERT_TRUE(p.waitForOutput(text(hotplug_watch::onlineLine("dev1"))));
         // dev2 comes and goes every five seconds.
         ASSERT_TRUE(p.waitForOutput(text("] dev2\n"), 8s)) << p.outputSoFar();
         p.interrupt();
     }},
    {"HotplugWatchNullDeviceName",
     "hotplug-watch",
     "",
     "null-device-name.json",
     {},
     [](Process &p, const std::string &) {
         ASSERT_TRUE(
             p.waitForOutput(text(hotplug_watch::offlineLine(hotplug_watch::kUnknownDevice))))
             << p.outputSoFar();
         p.interrupt();
     }},
    {"HotplugWatchEventBurst",
     "hotplug-watch",
     "",
     "event-burst.json",
     {},
     [](Process &p, const std::string &) {
         ASSERT_TRUE(p.waitForCount(text("] dev3\n"), 16000, 30s)) << p.outputSoFar().size();
         p.interrupt();
     },
     true},
    {"AProgramOfOnesOwn",
     "",
     "record-replay-consumer",
     "",
     {{"set", "dev1/AIN1", "0.0042"}},
     nullptr},
    // Rates no JSON number holds, and the negative zero, which reads back as 0.
    {"ARateThatIsNaN", "", "record-replay-departing", "", {}, nullptr, false, {"nan"}},
    {"ARateThatIsInfinite", "", "record-replay-departing", "", {}, nullptr, false, {"-inf"}},
    {"ARateThatIsNegativeZero", "", "record-replay-departing", "", {}, nullptr, false, {"-0"}},
};

class RecordThenReplay : public ::testing::TestWithParam<Case> {};

TEST_P(RecordThenReplay, TheReplayShowsWhatTheRecordingDid)
{
    const Case &c = GetParam();
    TempDir dir;
    const std::string bench = dir.file("bench");
    const std::string session = dir.file("session.json");
    for (const auto &command : c.before) sim(command, bench);

    Launch record = onBench(halvo_test::program(c.program), bench);
    if (!c.executable.empty()) record.executable = suiteProgram(c.executable);
    record.args = c.args;
    if (!c.scenario.empty()) {
        record.scenario = halvo_test::readFile(std::string(HALVO_SCENARIOS_DIR) + "/" + c.scenario);
    }
    record.input = "\n";
    record.timeout = std::chrono::seconds(60);
    recordedInto(record, session);
    Process recording(record);
    if (c.recording) c.recording(recording, bench);
    const Result recorded = recording.wait();
    ASSERT_TRUE(recorded.exited) << recorded.describe();
    const std::string sessionText = halvo_test::readFile(session);
    ASSERT_EQ(sessionText.rfind("{\"header\": {\"format\": 2, ", 0), 0u)
        << sessionText.substr(0, 200);

    // The replay's bench is another, which nobody changes; nobody presses
    // Ctrl+C: the session's own comes where it came.
    Launch replay = onBench(record, dir.file("untouched-bench"));
    replay.launcher.clear();
    replay.scenario = sessionText;
    const Result replayed = halvo_test::run(replay);

    ASSERT_TRUE(replayed.exited) << replayed.describe();
    EXPECT_EQ(replayed.exitCode, recorded.exitCode) << replayed.describe();
    EXPECT_EQ(replayed.err, recorded.err);
    if (c.anyOrder) {
        // The recorded run's callbacks raced to print; every replay prints
        // them in the one order the recording received them.
        EXPECT_EQ(sortedLines(replayed.out), sortedLines(recorded.out));
        Lines a = masked(recorded.trace);
        Lines b = masked(replayed.trace);
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(b, a);
        const Result again = halvo_test::run(replay);
        EXPECT_EQ(again.out, replayed.out);
        EXPECT_EQ(masked(again.trace), masked(replayed.trace));
    } else {
        EXPECT_EQ(replayed.out, recorded.out);
        EXPECT_EQ(masked(replayed.trace), masked(recorded.trace));
    }
}

INSTANTIATE_TEST_SUITE_P(Sessions, RecordThenReplay, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return info.param.name; });

}  // namespace

namespace {

// A recorded sample-stream session, its readings stopped with Ctrl+C.
std::string recordSampleStream(const TempDir &dir)
{
    Launch record = halvo_test::program("sample-stream");
    record.input = "\n";
    recordedInto(record, dir.file("session.json"));
    Process recording(record);
    readingsThenCtrlC(recording, 3);
    const Result recorded = recording.wait();
    EXPECT_EQ(recorded.exitCode, 0) << recorded.describe();
    return halvo_test::readFile(dir.file("session.json"));
}

struct Departure {
    std::string name;        // cppcheck-suppress unusedStructMember ; the test's name
    std::string executable;  // the program replayed: empty for sample-stream
    std::size_t keptCalls;   // the session cut after this many entries; 0: whole
    std::string difference;  // the line's end, after the session's file name
};

const Departure kDepartures[] = {
    {"AnotherRate", "record-replay-departing", 0,
     ": session[2]: HalvoCfgSampClkTiming's rate: recorded 10000, made 5000\n"},
    {"ACallPastTheTrimmedSession", "", 3,
     ": the session has no more calls; made HalvoStartTask(\"HalvoTaskHandle\")\n"},
};

class ReplayDeparture : public ::testing::TestWithParam<Departure> {};

TEST_P(ReplayDeparture, IsOneLineNamingTheFirstDifferenceAndExitStatus2)
{
    const Departure &d = GetParam();
    TempDir dir;
    std::string session = recordSampleStream(dir);
    if (d.keptCalls > 0) {
        // Trimmed by hand, as a person cuts a session down for a bug report.
        std::size_t at = 0;
        for (std::size_t i = 0; i <= d.keptCalls; ++i) at = session.find("\n  {", at + 1);
        session.replace(at - 1, std::string::npos, "\n]}\n");  // less the comma before it
    }
    Launch replay = halvo_test::program("sample-stream");
    if (!d.executable.empty()) replay.executable = suiteProgram(d.executable);
    replay.scenario = session;
    replay.input = "\n";
    const Result replayed = halvo_test::run(replay);
    ASSERT_TRUE(replayed.exited) << replayed.describe();
    EXPECT_EQ(replayed.exitCode, 2) << replayed.describe();
    EXPECT_EQ(halvo_test::countOf(replayed.err, "\n"), 1u) << replayed.err;
    EXPECT_EQ(replayed.err.rfind(simulator::kReplayLineStart, 0), 0u) << replayed.err;
    const std::string difference = text(d.difference);
    ASSERT_GE(replayed.err.size(), difference.size());
    EXPECT_EQ(replayed.err.substr(replayed.err.size() - difference.size()), difference);
}

INSTANTIATE_TEST_SUITE_P(Sessions, ReplayDeparture, ::testing::ValuesIn(kDepartures),
                         [](const auto &info) { return info.param.name; });

}  // namespace

namespace {

// A person who presses Ctrl+C in a replay before the moment it was pressed
// in the recording: the program ends as it would on the real driver, with
// the recorded results of what it then calls, and nothing said of the reads
// it never made.
struct EarlierCtrlC {
    std::string name;      // cppcheck-suppress unusedStructMember ; the test's name
    std::string program;   // cppcheck-suppress unusedStructMember
    std::string scenario;  // the "real" driver's, or none
    std::vector<std::vector<std::string>> before;  // halvo-sim commands before the start
    // The recording's person, who presses Ctrl+C late.
    std::function<void(Process &, const std::string &bench)> recording;
    // When the replay's person presses it, well before the recorded moment;
    // and what they do then, until the program ends.
    std::function<void(Process &, const Result &recorded)> replaying;
    // What the replay shows then, against the recording.
    std::function<void(const Result &recorded, const Result &replayed)> shows;
};

void PrintTo(const EarlierCtrlC &c, std::ostream *os)
{
    *os << c.name;
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

Lines readsIn(const Lines &trace)
{
    Lines reads;
    std::copy_if(trace.begin(), trace.end(), std::back_inserter(reads),
                 [](const std::string &line) { return line.rfind("HalvoGetTaskData(", 0) == 0; });
    return reads;
}

const EarlierCtrlC kEarlier[] = {
    {"SampleStreamWhoseStopFails",
     "sample-stream",
     "",
     {{"set", "dev1/AIN1", "0.0123"}, {"fail", "HalvoStopTask", "--text", "It did not stop."}},
     [](Process &p, const std::string &) { readingsThenCtrlC(p, 15); },
     [](Process &p, const Result &recorded) {
         readingsThenCtrlC(p, 3);
         // At the prompt past the recorded Ctrl+C's moment: the replay does
         // not raise that one as well, which on Windows, where the handler is
         // reset once it ran, would end the program at once.
         ASSERT_TRUE(p.waitForOutput(text(sample_stream::kPrompt))) << p.outputSoFar();
         std::this_thread::sleep_for(recorded.ran);
         p.writeInput("\n");
     },
     [](const Result &recorded, const Result &replayed) {
         // Its stop fails as it failed then; it exits as it exited then.
         EXPECT_EQ(replayed.err, text(sample_stream::stopFailedLine("It did not stop.")));
         EXPECT_EQ(replayed.err, recorded.err);
         EXPECT_EQ(replayed.exitCode, 0) << replayed.describe();
         const std::size_t shown = halvo_test::countOf(replayed.out, sample_stream::kReadingLabel);
         EXPECT_GE(shown, 3u) << replayed.out;
         EXPECT_LT(shown, halvo_test::countOf(recorded.out, sample_stream::kReadingLabel));
         std::string readings;
         for (std::size_t i = 0; i < shown; ++i) readings += sample_stream::reading("0.012300");
         EXPECT_EQ(replayed.out,
                   text(sample_stream::kAcquiring + readings + sample_stream::kPrompt));
         // The recorded calls but the reads it did not make, each with its
         // recorded result.
         const Lines was = masked(recorded.trace);
         const Lines is = masked(replayed.trace);
         const std::size_t made = readsIn(is).size();
         ASSERT_LT(made, readsIn(was).size()) << replayed.describe();
         const auto firstRead = std::find_if(was.begin(), was.end(), [](const std::string &l) {
             return l.rfind("HalvoGetTaskData(", 0) == 0;
         });
         const auto stop = std::find_if(was.begin(), was.end(), [](const std::string &l) {
             return l.rfind("HalvoStopTask(", 0) == 0;
         });
         Lines expected(was.begin(), firstRead + static_cast<std::ptrdiff_t>(made));
         expected.insert(expected.end(), stop, was.end());
         EXPECT_EQ(is, expected);
     }},
    {"HotplugWatch",
     "hotplug-watch",
     R"({"notifications": [{"at": 300, "device": "dev1", "event": 1},
                           {"at": 2500, "device": "dev1", "event": 0},
                           {"at": 4000, "device": "dev2", "event": 1}]})",
     {},
     [](Process &p, const std::string &) {
         ASSERT_TRUE(p.waitForOutput(text(hotplug_watch::offlineLine("dev2")))) << p.outputSoFar();
         p.interrupt();
     },
     [](Process &p, const Result &) {
         ASSERT_TRUE(p.waitForOutput(text(hotplug_watch::offlineLine("dev1")))) << p.outputSoFar();
         p.interrupt();
     },
     [](const Result &recorded, const Result &replayed) {
         EXPECT_EQ(replayed.exitCode, 0) << replayed.describe();
         // At its own Ctrl+C, not held to the recorded one's moment or end.
         EXPECT_LT(seconds(replayed.ran), seconds(recorded.ran)) << replayed.describe();
         EXPECT_EQ(replayed.out,
                   text(hotplug_watch::kStartLine + hotplug_watch::offlineLine("dev1") +
                        hotplug_watch::summaryLine(0, 1)));
         EXPECT_EQ(replayed.err, "");
     }},
};

class ReplayInterruptedEarlier : public ::testing::TestWithParam<EarlierCtrlC> {};

TEST_P(ReplayInterruptedEarlier, EndsAsOnTheDriverWithTheRecordedResults)
{
    const EarlierCtrlC &c = GetParam();
    TempDir dir;
    const std::string bench = dir.file("bench");
    const std::string session = dir.file("session.json");
    for (const auto &command : c.before) sim(command, bench);
    Launch record = onBench(halvo_test::program(c.program), bench);
    if (!c.scenario.empty()) record.scenario = c.scenario;
    record.input = "\n";
    record.timeout = std::chrono::seconds(60);
    recordedInto(record, session);
    Process recording(record);
    c.recording(recording, bench);
    const Result recorded = recording.wait();
    ASSERT_TRUE(recorded.exited) << recorded.describe();

    Launch replay = onBench(record, dir.file("untouched-bench"));
    replay.launcher.clear();
    replay.scenario = halvo_test::readFile(session);
    replay.input.reset();
    replay.keepInputOpen = true;
    Process replaying(replay);
    c.replaying(replaying, recorded);
    const Result replayed = replaying.wait();
    ASSERT_TRUE(replayed.exited) << replayed.describe();
    c.shows(recorded, replayed);
}

INSTANTIATE_TEST_SUITE_P(Sessions, ReplayInterruptedEarlier, ::testing::ValuesIn(kEarlier),
                         [](const auto &info) { return info.param.name; });

}  // namespace

namespace {

// A real driver may start a thread for each event it tells of; the session
// numbers each delivering thread by the threads delivering at once, so that
// the replay has as many threads to start as the recorded driver ran at
// once, not one for each event.
TEST(ASessionOfADriverThatStartsAThreadPerEvent, ReplaysAsRecorded)
{
    const Platform &platform = Platform::current();
    TempDir dir;
    const std::string session = dir.file("session.json");
    Launch record = halvo_test::program("hotplug-watch");
    recordedInto(record, session);
    record.launcher[2] =
        platform.pathForProgram(suiteDir() + (platform.windows ? "/thread-per-event-driver.dll"
                                                               : "/thread-per-event-driver.so"));
    record.trace = false;
    record.timeout = std::chrono::seconds(60);
    Process recording(record);
    ASSERT_TRUE(recording.waitForCount(text("] dev3\n"), 750, 45s)) << recording.outputSoFar();
    recording.interrupt();
    const Result recorded = recording.wait();
    ASSERT_TRUE(recorded.exited && recorded.exitCode == 0) << recorded.describe();
    ASSERT_EQ(
        recorded.out, text(hotplug_watch::kStartLine) + [] {
            std::string lines;
            for (int i = 0; i < 750; ++i)
                lines += hotplug_watch::onlineLine("dev2") + hotplug_watch::offlineLine("dev3");
            return text(lines);
        }() + text(hotplug_watch::summaryLine(750, 750)));

    Launch replay = halvo_test::program("hotplug-watch");
    replay.scenario = halvo_test::readFile(session);
    replay.timeout = std::chrono::seconds(60);
    const Result replayed = halvo_test::run(replay);
    ASSERT_TRUE(replayed.exited) << replayed.describe();
    EXPECT_EQ(replayed.exitCode, 0) << replayed.describe();
    EXPECT_EQ(replayed.err, "");
    EXPECT_EQ(replayed.out, recorded.out);
}

}  // namespace

namespace {

// How halvo-record starts the program: as given, with the program's own
// status; on Windows from a copy in a folder of its own, gone afterwards.
struct Started {
    std::string name;               // cppcheck-suppress unusedStructMember ; the test's name
    std::string program;            // as given to halvo-record: a path, or a name on PATH
    std::vector<std::string> args;  // the first is the status the program ends with
    bool ctrlC = false;             // the program runs until Ctrl+C and a moment after
};

const Started kStarts[] = {
    {"ItsArgumentsAsGiven",
     "",
     {"7", "two words", "a\"quote", "a folder\\", "", "tab\there", "\\\\\"both", "%PATH%"}},
    {"ByItsNameOnPath", "record-replay-arguments", {"0"}},
    {"ThroughCtrlC", "", {"3", "--until-ctrl-c"}, true},
};

// A path as a Windows program names it in full: backslashes.
std::string windowsPath(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// The host's path of a file a Wine program names: Z: is the root, C: the prefix's.
std::string hostPath(std::string path)
{
    std::replace(path.begin(), path.end(), '\\', '/');
    const char *prefix = std::getenv("WINEPREFIX");
    if (path.rfind("C:", 0) == 0 && prefix != nullptr)
        return prefix + ("/drive_c" + path.substr(2));
    return path.rfind("Z:", 0) == 0 ? path.substr(2) : path;
}

std::string lineAfter(const std::string &out, const std::string &label)
{
    const std::size_t at = out.find("\n" + label);
    if (at == std::string::npos) return "";
    const std::size_t from = at + 1 + label.size();
    return out.substr(from, out.find_first_of("\r\n", from) - from);
}

class HalvoRecordStarts : public ::testing::TestWithParam<Started> {};

TEST_P(HalvoRecordStarts, TheProgramAsGivenAndEndsWithItsStatus)
{
    const Started &c = GetParam();
    const Platform &platform = Platform::current();
    TempDir dir;
    const std::string session = dir.file("session.json");
    Launch launch = halvo_test::program("");
    launch.executable = c.program.empty() ? suiteProgram("record-replay-arguments") : c.program;
    launch.args = c.args;
    launch.trace = false;
    launch.drop = {"HALVO_RECORD_"};
    if (!c.program.empty()) {
        // Wine puts WINEPATH in front of the Windows PATH.
        launch.drop.push_back(platform.windows ? "WINEPATH=" : "PATH=");
        launch.environment = {platform.windows
                                  ? "WINEPATH=" + windowsPath(platform.pathForProgram(suiteDir()))
                                  : "PATH=" + suiteDir() + ":/usr/bin:/bin"};
    }
    recordedInto(launch, session);
    Process process(launch);
    std::string self;
    if (c.ctrlC) {
        ASSERT_TRUE(process.waitForOutput(text("\nself: "))) << process.outputSoFar();
        ASSERT_TRUE(process.waitForOutput(text("\n"), 1s));
        self = lineAfter(process.outputSoFar(), "self: ");
        // Where it runs from is there while it runs: the check after it
        // ends looks in the right place.
        if (platform.windows) {
            EXPECT_TRUE(std::filesystem::is_regular_file(hostPath(self))) << self;
        }
        process.interrupt();
    }
    const Result started = process.wait();

    ASSERT_TRUE(started.exited) << started.describe();
    EXPECT_EQ(started.exitCode, std::stoi(c.args.front())) << started.describe();
    EXPECT_EQ(started.err, "");
    std::string arguments;
    for (const auto &arg : c.args) arguments += "argument: " + arg + "\n";
    EXPECT_EQ(started.out.substr(0, text(arguments).size()), text(arguments));
    const std::string suite = suiteProgram("record-replay-arguments");
    if (!c.ctrlC) self = lineAfter(started.out, "self: ");
    if (platform.windows) {
        EXPECT_EQ(lineAfter(started.out, "driver: "), windowsPath(simulatedDriver()));
        EXPECT_EQ(lineAfter(started.out, "session: "),
                  windowsPath(platform.pathForProgram(session)));
        // Its own folder first on PATH, for the DLLs it finds there.
        EXPECT_EQ(lineAfter(started.out, "path: "),
                  windowsPath(platform.pathForProgram(suiteDir())));
        // A copy of the program, of its name, in a folder that is gone.
        const std::string copy = hostPath(self);
        ASSERT_NE(copy.rfind('/'), std::string::npos) << self;
        EXPECT_EQ(copy.substr(copy.rfind('/')), suite.substr(suite.rfind('/'))) << self;
        EXPECT_NE(copy, suite);
        EXPECT_FALSE(std::filesystem::is_regular_file(copy)) << self;
        EXPECT_FALSE(std::filesystem::is_directory(copy.substr(0, copy.rfind('/')))) << self;
    } else {
        EXPECT_EQ(lineAfter(started.out, "driver: "), simulatedDriver());
        EXPECT_EQ(lineAfter(started.out, "session: "), session);
        EXPECT_EQ(self, suite);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, HalvoRecordStarts, ::testing::ValuesIn(kStarts),
                         [](const auto &info) { return info.param.name; });

TEST(HalvoRecord, AProgramThatIsNotFoundIsOneLineAndExitStatus1)
{
    TempDir dir;
    const std::string session = dir.file("session.json");
    Launch launch = halvo_test::program("");
    launch.executable = "no-such-program";
    launch.trace = false;
    recordedInto(launch, session);
    const Result refused = halvo_test::run(launch);
    ASSERT_TRUE(refused.exited) << refused.describe();
    EXPECT_EQ(refused.exitCode, 1) << refused.describe();
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.rfind("halvo-record: cannot run no-such-program: ", 0), 0u)
        << refused.err;
    EXPECT_EQ(halvo_test::countOf(refused.err, "\n"), 1u) << refused.err;
    EXPECT_FALSE(std::filesystem::is_regular_file(session));
}

// The recording driver given as the real one would hand each call back to
// itself.
TEST(HalvoRecord, TheRecordingDriverAsTheRealOneIsOneLineAndExitStatus2)
{
    TempDir dir;
    Launch launch = halvo_test::program("sample-stream");
    launch.input = "\n";
    recordedInto(launch, dir.file("session.json"));
    launch.launcher[2] = recordingDriver();
    const Result refused = halvo_test::run(launch);
    ASSERT_TRUE(refused.exited) << refused.describe();
    EXPECT_EQ(refused.exitCode, 2) << refused.describe();
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(halvo_test::countOf(refused.err, "\n"), 1u) << refused.err;
    EXPECT_EQ(refused.err.rfind("libhalvo (recording): the driver ", 0), 0u) << refused.err;
    EXPECT_NE(refused.err.find(" is the recording driver itself"), std::string::npos)
        << refused.err;
}

}  // namespace

namespace {

// Sessions kept in the tree, as a bug report brings them (these two were
// recorded with the simulated driver playing the real one): each replayed
// against its program, with nobody at the keyboard, must show what the
// report shows.
struct Kept {
    std::string file;     // in sessions/
    std::string program;  // the program it was recorded from
    std::string out;      // what the program shows, as its Linux build writes it
    std::string err;
    int exitCode;
};

// As recorded then: the driver's text of that day.
const std::string kRemoved =
    "The device \"dev1\" was removed while the task \"HalvoTaskHandle\" was running; stop and "
    "clear the task, and create it again once the device is back (halvo-sim plug dev1).";

const Kept kKept[] = {
    {"sample-stream-unplugged-mid-read.json", "sample-stream",
     sample_stream::kAcquiring + sample_stream::reading("0.012300") +
         sample_stream::reading("0.012300") + sample_stream::reading("0.012300") +
         sample_stream::reading("0.012300") + sample_stream::errorLine(kRemoved) +
         sample_stream::kPrompt,
     "", 1},
    {"hotplug-watch-unplugged-and-plugged.json", "hotplug-watch",
     hotplug_watch::kStartLine + hotplug_watch::offlineLine("dev1") +
         hotplug_watch::onlineLine("dev1") + hotplug_watch::summaryLine(1, 1),
     "", 0},
};

class KeptSession : public ::testing::TestWithParam<Kept> {};

TEST_P(KeptSession, ReplaysAsItWasReported)
{
    const Kept &k = GetParam();
    Launch replay = halvo_test::program(k.program);
    replay.scenarioPath = std::string(HALVO_KEPT_SESSIONS_DIR) + "/" + k.file;
    replay.input = "\n";
    // Unattended: its Ctrl+C is the session's.
    const Result replayed = halvo_test::run(replay);
    ASSERT_TRUE(replayed.exited) << replayed.describe();
    EXPECT_EQ(replayed.exitCode, k.exitCode) << replayed.describe();
    EXPECT_EQ(replayed.out, text(k.out));
    EXPECT_EQ(replayed.err, text(k.err));
}

INSTANTIATE_TEST_SUITE_P(Sessions, KeptSession, ::testing::ValuesIn(kKept),
                         [](const auto &info) { return halvo_test::caseNameOf(info.param.file); });

TEST(KeptSessions, EveryFileHasACaseHere)
{
    const std::set<std::string> files = halvo_test::fileNamesIn(HALVO_KEPT_SESSIONS_DIR);
    std::set<std::string> cases;
    std::transform(std::begin(kKept), std::end(kKept), std::inserter(cases, cases.end()),
                   [](const Kept &k) { return k.file; });
    EXPECT_EQ(cases, files) << "a session without a case, or a case without its file";
}

}  // namespace
