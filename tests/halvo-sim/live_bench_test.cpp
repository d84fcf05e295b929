// Both programs on one shared bench that halvo-sim changes while they run,
// as a person changes real hardware by hand: unplug, plug, set, fail, reset.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child_process.hpp"
#include "expected.hpp"
#include "run.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using halvo_test::Launch;
using halvo_test::Platform;
using halvo_test::Process;

const std::string kRemoved = halvo_expected::sample_stream::errorLine(
    halvo_expected::simulator::deviceRemoved("dev1", "HalvoTaskHandle"));
const std::string kAbsent = halvo_expected::sample_stream::errorLine(
    halvo_expected::simulator::deviceAbsent("dev1", "dev1/AIN1"));
// Kept without a newline, as the program's prompt is compared both with the end of a line after it
// and as the tail of a longer text.
const std::string kPrompt = "End of program, press Enter key to quit";
// What a change may take to reach a running program.
constexpr double kPromptlyMs = 100.0;

// The clock is a steady one, so a correction of the system's time during a wait cannot make a
// delay look longer, shorter or negative.
double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Gives each test a folder of its own and starts both the programs and halvo-sim on the same bench
// in it. Each change is made by a separate halvo-sim process, so a program that is running can
// learn of it only from the bench. sim() is for changes that must succeed, simRun() for runs whose
// result the test itself judges.
class LiveBench : public ::testing::Test {
protected:
    std::string bench() const { return dir_.file("bench"); }

    Launch program(const std::string &name, bool keepInputOpen = false) const
    {
        Launch run = halvo_test::program(name);
        run.bench = halvo_test::Bench::shared;
        // The path is fixed when the Launch is made. A test that wants another bench must set
        // benchPath_ before it calls program(), and a program already described or started keeps
        // the path it was given.
        run.benchPath = benchPath_.empty() ? bench() : benchPath_;
        run.keepInputOpen = keepInputOpen;
        return run;
    }

    // halvo-sim, which must succeed; returns when it has exited.
    void sim(const std::vector<std::string> &args) const
    {
        // The namespace must be written out: inside the class, plain sim is this method and would
        // hide the function meant here.
        const halvo_test::Result run =
            halvo_test::sim(args, benchPath_.empty() ? bench() : benchPath_);
        // ASSERT leaves this function alone, not the test that called it. That is why callers wrap
        // sim() in ASSERT_NO_FATAL_FAILURE where going on after a failed change would make no
        // sense.
        ASSERT_EQ(run.exitCode, 0) << run.describe();
        ASSERT_EQ(run.err, "") << run.describe();
    }

    halvo_test::Result simRun(const std::vector<std::string> &args) const
    {
        return halvo_test::sim(args, benchPath_.empty() ? bench() : benchPath_);
    }

    // A watcher told of dev1 alone: dev2 stays plugged in, no longer coming and going.
    std::unique_ptr<Process> watcher()
    {
        // dev2 is held before the watcher starts, so that its comings and goings add no events.
        // The tests can then expect exact totals such as one online and one offline event.
        sim({"plug", "dev2"});
        auto w = std::make_unique<Process>(program("hotplug-watch"));
        // The watcher is handed over only once it has printed its last starting line. A change
        // made sooner might come before it is watching and not be reported as an event.
        EXPECT_TRUE(w->waitForOutput("Press Ctrl+C to stop.")) << w->outputSoFar();
        return w;
    }

    // The change made, then the line it must bring, promptly.
    void changeAndSee(const std::vector<std::string> &args, Process &process,
                      const std::string &line)
    {
        ASSERT_NO_FATAL_FAILURE(sim(args));
        // The time is taken after halvo-sim has exited, so its own start and run do not count
        // towards the limit, only what the watching program needs after that.
        const auto changed = Clock::now();
        // The wait allows 2 s although the limit is 100 ms. A line that comes after 300 ms is thus
        // reported as late and not as missing.
        EXPECT_TRUE(process.waitForOutput(Platform::current().text(line), 2s))
            << process.outputSoFar();
        EXPECT_LT(millisecondsSince(changed), kPromptlyMs)
            << "\"" << line << "\" came too late after halvo-sim " << args[0];
    }

    halvo_test::TempDir dir_;
    // Empty means the folder that bench() names; a test sets it to use another path, even a
    // relative one.
    std::string benchPath_;
};

// Follows one unplugging through both programs. The stream's read fails and it must still stop and
// clear its task, a new task must be refused while dev1 is away, and after the plug a new run must
// read again. The watcher runs throughout, so its totals at the end show that each change was told
// once.
TEST_F(LiveBench, UnplugEndsTheReadUnderWayTeardownFollowsAndPlugMakesTheDeviceUsableAgain)
{
    auto watch = watcher();
    Process stream(program("sample-stream", true));
    ASSERT_TRUE(stream.waitForOutput("Current= ")) << stream.outputSoFar();

    changeAndSee({"unplug", "dev1"}, *watch, "[Device offline] dev1\n");
    // The prompt is not flushed: it shows when the program ends.
    stream.writeInput("\n");
    const halvo_test::Result streamed = stream.wait();
    EXPECT_TRUE(streamed.exited && streamed.exitCode == 1) << streamed.describe();
    EXPECT_NE(streamed.out.find(Platform::current().text(kRemoved + kPrompt + "\n")),
              std::string::npos)
        << streamed.describe();
    // Stop and clear of a task whose device was removed succeed: nothing left to tell it.
    EXPECT_EQ(streamed.err, "") << streamed.describe();
    // The three last calls are looked at by their distance from the end, which needs at least
    // three of them. How many reads came before depends on timing, so positions from the start
    // would not do.
    ASSERT_GE(streamed.trace.size(), 3u) << streamed.describe();
    const auto &trace = streamed.trace;
    const std::size_t end = trace.size();
    EXPECT_NE(
        trace[end - 3].find("HalvoGetLastErrorInfo() -> \"The device \\\"dev1\\\" was removed"),
        std::string::npos)
        << streamed.describe();
    // With the text of the failure fetched one call earlier, these two lines fix the order: the
    // error is read first, then the task is stopped, then cleared. A stop or clear made before it
    // might replace the error that the program has to show.
    EXPECT_EQ(trace[end - 2], "HalvoStopTask(\"HalvoTaskHandle\" same) -> 0");
    EXPECT_EQ(trace[end - 1], "HalvoClearTask(\"HalvoTaskHandle\" same) -> 0");

    const halvo_test::Result status = simRun({"status"});
    EXPECT_NE(status.out.find(Platform::current().text("dev1: offline\n")), std::string::npos)
        << status.describe();

    // A new task while it is away: the channel is refused with its own status.
    const halvo_test::Result refused = halvo_test::run(program("sample-stream"));
    EXPECT_TRUE(refused.exited && refused.exitCode == 1) << refused.describe();
    // The whole output is compared: a setup that fails must print no reading before its error.
    EXPECT_EQ(refused.out, Platform::current().text(kAbsent + kPrompt + "\n"));
    ASSERT_FALSE(refused.trace.empty());
    EXPECT_NE(refused.trace[1].find("-> -90115"), std::string::npos) << refused.describe();

    changeAndSee({"plug", "dev1"}, *watch, "[Device online] dev1\n");
    Process again(program("sample-stream", true));
    EXPECT_TRUE(again.waitForOutput("Current= ")) << again.outputSoFar();
    // Ctrl+C ends the reading, and the Enter then answers the closing prompt. Without it the
    // program would wait for input and wait() with it.
    again.interrupt();
    again.writeInput("\n");
    EXPECT_EQ(again.wait().exitCode, 0);

    watch->interrupt();
    const halvo_test::Result watched = watch->wait();
    EXPECT_NE(watched.out.find(Platform::current().text(
                  "Monitoring ended. Online events 1, offline events 1.\n")),
              std::string::npos)
        << watched.describe();
}

// The changes are made under a program that is already reading, so each must show without a new
// start. 0.05 and -1 lie outside the range and read as 0.025 and -0.025, the limit with the sign
// kept; the other two lie inside and read as set.
TEST_F(LiveBench, SetHoldsAnInputAtAConstantCurrentSaturatingAtTheInputsLimit)
{
    Process stream(program("sample-stream", true));
    ASSERT_TRUE(stream.waitForOutput("Current= ")) << stream.outputSoFar();
    const struct {
        const char *amperes;
        const char *shown;
    } cases[] = {
        {"0.0123", "Current= 0.012300 A\r"},
        {"0.05", "Current= 0.025000 A\r"},
        {"-1", "Current= -0.025000 A\r"},
        {"1e-3", "Current= 0.001000 A\r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.amperes);
        ASSERT_NO_FATAL_FAILURE(sim({"set", "dev1/AIN1", c.amperes}));
        const auto changed = Clock::now();
        EXPECT_TRUE(stream.waitForOutput(c.shown, 2s)) << stream.outputSoFar();
        // The read under way (100 ms of samples) may hold samples from before.
        EXPECT_LT(millisecondsSince(changed), 400.0);
    }
    ASSERT_NO_FATAL_FAILURE(sim({"set", "dev1/AIN1", "transmitter"}));
    // Back to the transmitter: a live 4-20 mA reading again.
    const std::regex live(R"(Current= (0\.0(0[4-9]|1[0-9]|20)\d{3}) A\r)");
    // Lets the reads that began before the change run out. The mark taken next must come after the
    // last 0.001000, or the check that it no longer appears would fail on an old reading.
    std::this_thread::sleep_for(300ms);
    const size_t from = stream.outputSoFar().size();
    // Waits for two more readings than there are now. When the second one begins, the first is
    // complete with its "\r", which the pattern needs; a single one might still be half written.
    ASSERT_TRUE(stream.waitForCount(
        "Current= ", halvo_test::countOf(stream.outputSoFar(), "Current= ") + 2, 2s));
    const std::string after = stream.outputSoFar().substr(from);
    // The pattern accepts 0.004000 to 0.020999, so neither the 0.001000 set last nor a reading
    // held at the limit of 0.025000 passes for the transmitter.
    EXPECT_TRUE(std::regex_search(after, live)) << after;
    EXPECT_EQ(after.find("Current= 0.001000 A"), std::string::npos) << after;
    stream.interrupt();
    stream.writeInput("\n");
    EXPECT_EQ(stream.wait().exitCode, 0);
}

// Each failure path of both programs, shown by hand: the fault set before the program starts.
struct ByHand {
    // Also becomes the end of the test's name, for which GoogleTest takes letters, digits and
    // underscores.
    const char *name;
    std::vector<std::string> fail;
    const char *program;
    const char *out;  // what the program prints, all of it for a setup failure
    const char *err;
    int exitCode;
};

// A row without --text expects the simulator's own wording, one with --text exactly that text.
// sample-stream puts its setup error on stdout and leaves stderr empty; hotplug-watch does the
// opposite and gives the status too, which is why its row sets -5.
const ByHand kByHand[] = {
    {"CreateTask",
     {"fail", "HalvoCreateTask"},
     "sample-stream",
     "Halvo Error: The simulated device did not answer (a fault set with halvo-sim "
     "fail).\nEnd of program, press Enter key to quit\n",
     "",
     1},
    {"CreateAICurrentChan",
     {"fail", "HalvoCreateAICurrentChan", "--text", "No such channel."},
     "sample-stream",
     "Halvo Error: No such channel.\nEnd of program, press Enter key to quit\n",
     "",
     1},
    {"CfgSampClkTiming",
     {"fail", "HalvoCfgSampClkTiming", "--status", "-200077", "--text", "Rate out of range."},
     "sample-stream",
     "Halvo Error: Rate out of range.\nEnd of program, press Enter key to quit\n",
     "",
     1},
    {"StartTask",
     {"fail", "HalvoStartTask", "--text", "The device is busy."},
     "sample-stream",
     "Halvo Error: The device is busy.\nEnd of program, press Enter key to quit\n",
     "",
     1},
    {"Registration",
     {"fail", "HalvoSetDeviceNotifyCallback", "--status", "-5", "--text", "Refused by hand."},
     "hotplug-watch",
     "",
     "HalvoSetDeviceNotifyCallback failed (-5): Refused by hand.\n",
     1},
};

class LiveBenchByHand : public LiveBench, public ::testing::WithParamInterface<ByHand> {};

// Runs the program twice on the same bench. The first run must fail as the row says and use the
// fault up, the second must get past that call and end normally.
TEST_P(LiveBenchByHand, AFaultSetBeforeTheProgramStartsShowsItsFailureRowOnce)
{
    const ByHand &c = GetParam();
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(sim(c.fail));
    const halvo_test::Result failed = halvo_test::run(program(c.program));
    EXPECT_TRUE(failed.exited && failed.exitCode == c.exitCode) << failed.describe();
    EXPECT_EQ(failed.out, Platform::current().text(c.out)) << failed.describe();
    EXPECT_EQ(failed.err, Platform::current().text(c.err)) << failed.describe();
    const halvo_test::Result status = simRun({"status"});
    // Asked between the two runs, this shows that the first one took the fault, before the second
    // could be blamed for it.
    EXPECT_NE(status.out.find("faults pending: none"), std::string::npos) << status.describe();

    // Taken once: the next run goes past it.
    Process next(program(c.program, true));
    // The line to wait for differs between the programs, but each comes after the call that failed
    // in the first run.
    EXPECT_TRUE(next.waitForOutput(std::string(c.program) == "sample-stream" ? "Press Ctrl+C"
                                                                             : "Monitoring device"))
        << next.outputSoFar();
    next.interrupt();
    next.writeInput("\n");
    EXPECT_EQ(next.wait().exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, LiveBenchByHand, ::testing::ValuesIn(kByHand),
                         [](const auto &info) { return std::string(info.param.name); });

// Each failure path of both programs with the simulator's own texts, as a
// learner first meets them: the program's fixed wording names the function,
// so the driver's text must not name it again.
struct OwnText {
    // What happens in a row is decided by what is filled in. The commands in before are run ahead
    // of the start and hit the setup; those in whileReading wait for the first reading and hit a
    // read or the teardown.
    const char *name;
    const char *program;
    std::vector<std::vector<std::string>> before;        // halvo-sim, before it starts
    std::vector<std::vector<std::string>> whileReading;  // then, once it shows a reading
    // Needed for faults in stopping or clearing: reads go on undisturbed by them, so something
    // else has to end the reading first.
    bool ctrlC;
    std::string out;  // a line it prints on stdout, or ""
    std::string err;  // all it prints on stderr
};

namespace own {
using halvo_expected::simulator::kInjectedFault;
using namespace halvo_expected::sample_stream;
using Commands = std::vector<std::vector<std::string>>;

// sample-stream with a fault set before it starts: its setup-failure line.
OwnText setup(const char *name, const Commands &before, const std::string &line)
{
    // Nothing is changed during the run and no Ctrl+C is sent, since the program ends by its own
    // error. The empty last field demands an empty stderr.
    return {name, "sample-stream", before, {}, false, line, ""};
}

// sample-stream changed while it reads: the line on stdout, or all of stderr
// after a Ctrl+C.
OwnText reading(const char *name, const Commands &whileReading, const std::string &out)
{
    return {name, "sample-stream", {}, whileReading, false, out, ""};
}

// An empty out is not checked at all, while err is compared as a whole. So these rows ask for the
// teardown messages and nothing besides on stderr.
OwnText teardown(const char *name, const Commands &whileReading, const std::string &err)
{
    return {name, "sample-stream", {}, whileReading, true, "", err};
}
}  // namespace own

// StopAndClear expects both messages, the stop's first: a failed stop must not keep the task from
// being cleared. The last row is spelled out because the helpers above are for sample-stream
// alone.
const OwnText kOwnTexts[] = {
    own::setup("CreateTask", {{"fail", "HalvoCreateTask"}}, own::errorLine(own::kInjectedFault)),
    own::setup("CreateAICurrentChan", {{"fail", "HalvoCreateAICurrentChan"}},
               own::errorLine(own::kInjectedFault)),
    own::setup("DeviceAbsent", {{"unplug", "dev1"}},
               own::errorLine(halvo_expected::simulator::deviceAbsent("dev1", "dev1/AIN1"))),
    own::setup("CfgSampClkTiming", {{"fail", "HalvoCfgSampClkTiming"}},
               own::errorLine(own::kInjectedFault)),
    own::setup("StartTask", {{"fail", "HalvoStartTask"}}, own::errorLine(own::kInjectedFault)),
    own::reading("GetTaskData", {{"fail", "HalvoGetTaskData"}},
                 own::errorLine(own::kInjectedFault)),
    own::reading(
        "DeviceRemoved", {{"unplug", "dev1"}},
        own::errorLine(halvo_expected::simulator::deviceRemoved("dev1", "HalvoTaskHandle"))),
    own::teardown("StopTask", {{"fail", "HalvoStopTask"}},
                  own::stopFailedLine(own::kInjectedFault)),
    own::teardown("ClearTask", {{"fail", "HalvoClearTask"}},
                  own::clearFailedLine(own::kInjectedFault)),
    own::teardown(
        "StopAndClear", {{"fail", "HalvoStopTask"}, {"fail", "HalvoClearTask"}},
        own::stopFailedLine(own::kInjectedFault) + own::clearFailedLine(own::kInjectedFault)),
    {"SetDeviceNotifyCallback",
     "hotplug-watch",
     {{"fail", "HalvoSetDeviceNotifyCallback"}},
     {},
     false,
     "",
     halvo_expected::hotplug_watch::registrationFailedLine(-90117, own::kInjectedFault)},
};

class LiveBenchOwnTexts : public LiveBench, public ::testing::WithParamInterface<OwnText> {};

// The four phases come in a fixed order: changes before the start, changes once it reads, Ctrl+C
// if the row wants it, then Enter for the prompt. After that the program must end of itself and
// its whole output is judged.
TEST_P(LiveBenchOwnTexts, ReadAsOneSentenceAfterTheProgramsWording)
{
    const OwnText &c = GetParam();
    SCOPED_TRACE(c.name);
    for (const auto &args : c.before) ASSERT_NO_FATAL_FAILURE(sim(args));
    Process p(program(c.program, true));
    if (!c.whileReading.empty()) {
        // A reading proves that the setup is over. Without this wait, an unplug meant for a
        // running read could reach the program while it is still making its channel, and give the
        // other error text.
        ASSERT_TRUE(p.waitForOutput("Current= ")) << p.outputSoFar();
        for (const auto &args : c.whileReading) ASSERT_NO_FATAL_FAILURE(sim(args));
    }
    if (c.ctrlC) p.interrupt();
    p.writeInput("\n");
    const halvo_test::Result r = p.wait();
    SCOPED_TRACE(r.describe());
    if (!c.out.empty()) {
        EXPECT_NE(r.out.find(Platform::current().text(c.out)), std::string::npos);
    }
    EXPECT_EQ(r.err, Platform::current().text(c.err));
    // No value is the good result here: it means that no line of the output names a function
    // twice.
    EXPECT_EQ(halvo_expected::lineNamingAFunctionTwice(r.out), std::nullopt);
    EXPECT_EQ(halvo_expected::lineNamingAFunctionTwice(r.err), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Paths, LiveBenchOwnTexts, ::testing::ValuesIn(kOwnTexts),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LiveBench, AFaultSetWhileTheProgramRunsFailsItsNextCall)
{
    Process stream(program("sample-stream", true));
    ASSERT_TRUE(stream.waitForOutput("Current= ")) << stream.outputSoFar();
    // The fault for the stop has to be set first. The program reads all the time, so the fault for
    // the read strikes almost at once and the stop follows it; set the other way round, the stop
    // could be over before its fault was there.
    ASSERT_NO_FATAL_FAILURE(
        sim({"fail", "HalvoStopTask", "--status", "-200010", "--text", "Stop refused."}));
    ASSERT_NO_FATAL_FAILURE(
        sim({"fail", "HalvoGetTaskData", "--text", "The read failed by hand."}));
    // The prompt is not flushed: it shows when the program ends.
    stream.writeInput("\n");
    const halvo_test::Result r = stream.wait();
    EXPECT_TRUE(r.exited && r.exitCode == 1) << r.describe();
    EXPECT_NE(
        r.out.find(Platform::current().text("Halvo Error: The read failed by hand.\n" + kPrompt)),
        std::string::npos)
        << r.describe();
    // The refused stop is told on stderr and does not replace the read's error on stdout, so both
    // failures stay visible.
    EXPECT_EQ(r.err, Platform::current().text("HalvoStopTask failed: Stop refused.\n"));
}

// Both faults can be set in any order while the program reads, as reading calls neither function.
// They wait on the bench until Ctrl+C starts the teardown. The exit status must stay 0, unlike
// after a failed read.
TEST_F(LiveBench, StopAndClearFaultsSetWhileItRunsShowAfterCtrlCAndChangeNoExitStatus)
{
    Process stream(program("sample-stream", true));
    ASSERT_TRUE(stream.waitForOutput("Current= ")) << stream.outputSoFar();
    ASSERT_NO_FATAL_FAILURE(sim({"fail", "HalvoStopTask", "--text", "Stop refused by hand."}));
    ASSERT_NO_FATAL_FAILURE(sim({"fail", "HalvoClearTask", "--text", "Clear refused by hand."}));
    stream.interrupt();
    stream.writeInput("\n");
    const halvo_test::Result r = stream.wait();
    EXPECT_TRUE(r.exited && r.exitCode == 0) << r.describe();
    EXPECT_EQ(r.err, Platform::current().text("HalvoStopTask failed: Stop refused by hand.\n"
                                              "HalvoClearTask failed: Clear refused by hand.\n"));
}

TEST_F(LiveBench, TwoWatchersStartedApartTellTheSameDev2EventsAtTheSameMoments)
{
    Process first(program("hotplug-watch"));
    ASSERT_TRUE(first.waitForOutput("Press Ctrl+C to stop."));
    // Puts the two starts 1.3 s apart. If each watcher timed dev2 from its own start, their events
    // would be about that far apart, well beyond the 50 ms allowed below.
    std::this_thread::sleep_for(1300ms);
    Process second(program("hotplug-watch"));
    ASSERT_TRUE(second.waitForOutput("Press Ctrl+C to stop."));
    for (int event = 0; event < 2; ++event) {
        SCOPED_TRACE("event " + std::to_string(event));
        // Counted anew in each round, since the number of events already printed depends on when
        // the watchers started. One more than this is the next event for each.
        const size_t firstSeen = halvo_test::countOf(first.outputSoFar(), "dev2");
        const size_t secondSeen = halvo_test::countOf(second.outputSoFar(), "dev2");
        // dev2 comes or goes within every 3 s.
        ASSERT_TRUE(first.waitForCount("dev2", firstSeen + 1, 3500ms)) << first.outputSoFar();
        const auto told = Clock::now();
        ASSERT_TRUE(second.waitForCount("dev2", secondSeen + 1, 1s)) << second.outputSoFar();
        // Measured from the moment the first watcher's line was seen. If the second had printed
        // its line already, the wait returns at once and the time is close to zero.
        EXPECT_LT(millisecondsSince(told), 50.0);
        const std::string a = first.outputSoFar();
        const std::string b = second.outputSoFar();
        // The last "[" starts the latest event line, so this compares whether both watchers were
        // told the same thing, and not their whole outputs, which may differ in length.
        EXPECT_EQ(a.substr(a.rfind('[')), b.substr(b.rfind('[')));
        // And halvo-sim says what both were last told.
        const bool online = a.substr(a.rfind('[')).rfind("[Device online] dev2", 0) == 0;
        const halvo_test::Result status = simRun({"status"});
        EXPECT_NE(status.out.find(online ? "dev2: online" : "dev2: offline"), std::string::npos)
            << status.describe();
    }
}

// The event lines of a watcher's output, in order, without their line ends.
std::vector<std::string> eventLines(const std::string &out)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while ((at = out.find("[Device ", at)) != std::string::npos) {
        // Stops at either character, so lines ending in "\r\n" and in "\n" give the same text.
        const std::size_t end = out.find_first_of("\r\n", at);
        lines.push_back(out.substr(at, end - at));
        // If the last line has no end, end is npos. substr has then taken the rest of the text,
        // and a search from npos finds nothing, so the loop ends.
        at = end;
    }
    return lines;
}

// Two watchers see the same 300 changes, one with its output read all the time and one held up.
// Both must report the same list, so neither may drop, merge or reorder changes because a callback
// takes long.
TEST_F(LiveBench, EveryPlugChangeReachesEachWatcherOnceInOrderHoweverSlowlyItsOutputDrains)
{
    // More changes than the slow watcher's pipe holds lines: its callback
    // waits in the driver while most of them are made.
    constexpr int kPairs = 150;
    ASSERT_NO_FATAL_FAILURE(sim({"plug", "dev2"}));
    Launch slowly = program("hotplug-watch");
    // An offline and an online line take 22 and 21 bytes with "\n", so 150 pairs come to 6450
    // bytes. That is more than 4096, and the watcher must block on its output while it is paused.
    slowly.outputPipeBytes = 4096;
    // Set for both watchers, because they have to live through 300 runs of halvo-sim and the
    // draining afterwards.
    slowly.timeout = 120s;
    Launch briskly = program("hotplug-watch");
    briskly.timeout = 120s;
    Process slow(slowly);
    Process brisk(briskly);
    ASSERT_TRUE(slow.waitForOutput("Press Ctrl+C to stop.")) << slow.outputSoFar();
    ASSERT_TRUE(brisk.waitForOutput("Press Ctrl+C to stop.")) << brisk.outputSoFar();

    // Paused before the first change and resumed after the last one, so that the whole series is
    // made while the slow watcher's output stands still.
    slow.pauseOutput();
    for (int i = 0; i < kPairs; ++i) {
        ASSERT_NO_FATAL_FAILURE(sim({"unplug", "dev1"}));
        ASSERT_NO_FATAL_FAILURE(sim({"plug", "dev1"}));
    }
    slow.resumeOutput();

    std::vector<std::string> expected;
    for (int i = 0; i < kPairs; ++i) {
        expected.emplace_back("[Device offline] dev1");
        expected.emplace_back("[Device online] dev1");
    }
    const std::string summary =
        Platform::current().text("Monitoring ended. Online events " + std::to_string(kPairs) +
                                 ", offline events " + std::to_string(kPairs) + ".\n");
    for (Process *watcher : {&brisk, &slow}) {
        SCOPED_TRACE(watcher == &slow ? "the slow watcher" : "the brisk watcher");
        // The result is left unchecked on purpose of the checks below: if lines are missing, the
        // tally says how many of each kind came, which tells more than a wait that ran out.
        watcher->waitForCount("[Device online] dev1", kPairs, 20s);
        // Nothing more is on its way.
        std::this_thread::sleep_for(300ms);
        watcher->interrupt();
        const halvo_test::Result r = watcher->wait();
        const std::vector<std::string> told = eventLines(r.out);
        const auto tally = [](const std::string &out) {
            return std::to_string(halvo_test::countOf(out, "[Device offline] dev1")) +
                   " offline, " + std::to_string(halvo_test::countOf(out, "[Device online] dev1")) +
                   " online";
        };
        // Compares the numbers first, which gives a short message. The comparison of the lists
        // after it also catches the right number of lines in the wrong order.
        EXPECT_EQ(tally(r.out),
                  std::to_string(kPairs) + " offline, " + std::to_string(kPairs) + " online")
            << "told, of the unplugs and plugs sent";
        EXPECT_TRUE(told == expected) << "not each change once, in order:\n" << r.out;
        EXPECT_NE(r.out.find(summary), std::string::npos) << r.describe();
    }
}

TEST_F(LiveBench, AProgramStartedBeforeTheBenchFolderExistsSeesTheFirstChange)
{
    // Set before watcher() is called, as both the plug and the program take their path from it.
    // None of the folders in this path exists yet.
    benchPath_ = dir_.file("not/there/yet/bench");
    auto watch = watcher();  // its "plug dev2" makes the folder; start over without it
    watch->interrupt();
    watch->wait();
    // Removes the topmost of the made folders, so that the next program finds not only the bench
    // but its parent folders missing too.
    std::filesystem::remove_all(dir_.file("not"));

    Process late(program("hotplug-watch"));
    ASSERT_TRUE(late.waitForOutput("Press Ctrl+C to stop."));
    // This first change has to make the folders as well as the bench, and the program must still
    // report it within the same 100 ms as any other.
    changeAndSee({"unplug", "dev1"}, late, "[Device offline] dev1\n");
#ifdef __linux__
    struct stat st {};
    ASSERT_EQ(stat(benchPath_.c_str(), &st), 0);
    if (!Platform::current().windows) {
        EXPECT_EQ(st.st_mode & 0777, 0700u) << "a new bench folder is its owner's alone";
    }
#endif
}

TEST_F(LiveBench, AScenarioWinsOverTheBench)
{
    // Either of these two would make a run on the bench fail: dev1 is gone and the first call has
    // a fault waiting. A reading therefore shows that the scenario was used.
    ASSERT_NO_FATAL_FAILURE(sim({"unplug", "dev1"}));
    ASSERT_NO_FATAL_FAILURE(sim({"fail", "HalvoCreateTask"}));
    Launch o = program("sample-stream");
    // The value is one that the default signals would hardly hold, and 0.0111 is shown with six
    // places as 0.011100.
    o.scenario = R"({"reads": [{"count": 1000, "values": [0.0111]}]})";
    o.input = "\n";
    const halvo_test::Result r = halvo_test::run(o);
    // dev1 is there and the fault untouched: the run is the scenario's alone.
    EXPECT_NE(r.out.find("Current= 0.011100 A\r"), std::string::npos) << r.describe();
    // The fault must still be waiting afterwards: a run on a scenario may not use up what was set
    // on the bench.
    const halvo_test::Result status = simRun({"status"});
    EXPECT_NE(status.out.find("fault pending: the next call of HalvoCreateTask"), std::string::npos)
        << status.describe();
}

void replaceWith(const std::string &folder, const std::string &text)
{
    // The temporary file lies in the same folder, so that rename replaces bench.json in one step.
    // A program reading at that moment gets the old text or the new one, not a mixture.
    const std::string temp = folder + "/garbage.tmp";
    halvo_test::writeFile(temp, text);
    // The mode a new file gets depends on the umask. The bench also refuses a file that others may
    // write, so without this the refusal might be for the mode and not for the text under test.
    chmod(temp.c_str(), 0600);
    ASSERT_EQ(std::rename(temp.c_str(), (folder + "/bench.json").c_str()), 0);
}

// The watcher has been told that dev1 is offline, and this is the state it must keep through each
// unreadable text. halvo-sim must meanwhile refuse both to show and to change the bench, until the
// reset makes a new file.
TEST_F(LiveBench, ACorruptBenchFileKeepsRunningProgramsOnTheLastGoodStateUntilReset)
{
    auto watch = watcher();
    changeAndSee({"unplug", "dev1"}, *watch, "[Device offline] dev1\n");
    // Half written, empty, not a bench, a number beyond a double, and a
    // fault status that would read as -1 through a signed cast.
    for (const char *text :
         {"{\"devices\": {\"dev1\": \"onl", "", "[1, 2]",
          R"({"devices": {"dev1": "online", "dev2": "online"}, "inputs": {"dev1/AIN1": 1e400},
              "faults": []})",
          R"({"devices": {"dev1": "online", "dev2": "online"}, "inputs": {},
              "faults": [{"function": "HalvoCreateTask", "status": 18446744073709551615,
                          "text": "x", "times": 1}]})"}) {
        SCOPED_TRACE(text);
        ASSERT_NO_FATAL_FAILURE(replaceWith(bench(), text));
        const halvo_test::Result status = simRun({"status"});
        EXPECT_EQ(status.exitCode, 1) << status.describe();
        EXPECT_NE(status.err.find("bench.json is corrupt: "), std::string::npos)
            << status.describe();
        EXPECT_NE(status.err.find("halvo-sim reset"), std::string::npos) << status.describe();
        const halvo_test::Result plug = simRun({"plug", "dev1"});
        EXPECT_EQ(plug.exitCode, 1) << plug.describe();
        EXPECT_NE(plug.err.find("nothing was changed"), std::string::npos) << plug.describe();
    }
    // A wrong event would need a moment to arrive, so the check for its absence waits first.
    std::this_thread::sleep_for(200ms);
    // dev1 is online in two of the texts and on the default bench. A watcher that accepted one of
    // them, or fell back on the default, would have printed this line.
    EXPECT_EQ(halvo_test::countOf(watch->outputSoFar(), "[Device online] dev1"), 0u)
        << "a corrupt file must not change what the program was told";
    // The default bench has dev1 online, so the reset is a change for the watcher. It shows that
    // the watcher went on following the file.
    changeAndSee({"reset"}, *watch, "[Device online] dev1\n");
    const halvo_test::Result status = simRun({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.describe();
    watch->interrupt();
    const halvo_test::Result watched = watch->wait();
    EXPECT_EQ(watched.err, "") << "the driver writes nothing of the bench to the console";
}

// --- What the bench folder may hold that halvo-sim did not put there -----------

// Puts what `make` makes at `temp` in the bench file's place in one step, as
// a person's mkfifo or mkdir would but with no moment of no file at all.
void inPlaceOfTheBenchFile(const std::string &folder,
                           const std::function<int(const std::string &)> &make)
{
    const std::string temp = folder + "/entry.tmp";
    ASSERT_EQ(make(temp), 0) << std::generic_category().message(errno);
    // A plain rename cannot put a folder in a file's place. The exchange swaps the two names,
    // whatever kind each one is, and needs both to exist: the caller must have made a bench first.
    ASSERT_EQ(renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, (folder + "/bench.json").c_str(),
                        RENAME_EXCHANGE),
              0)
        << std::generic_category().message(errno);
    // After the swap this name belongs to the old bench.json, so the entry just put in place is
    // not touched.
    std::filesystem::remove(temp);  // the file it replaced
}

// Each case puts something that is not a regular file where bench.json belongs. Programs already
// running must keep what they knew, a new program must run on the default bench, halvo-sim must
// say what is there, and the reset must replace it unless that would destroy a file.
TEST_F(LiveBench, ABenchFileThatIsNoFileIsNamedKeepsTheLastGoodStateAndResetRepairsIt)
{
    const struct {
        const char *what;
        bool linuxOnly;  // Windows has no FIFO in a folder
        std::function<int(const std::string &)> make;
        const char *said;
        bool resetRepairs;
    } cases[] = {
        {"a FIFO", true, [](const std::string &p) { return mkfifo(p.c_str(), 0600); },
         "bench.json is a FIFO, not a regular file", true},
        {"an empty folder", false, [](const std::string &p) { return mkdir(p.c_str(), 0700); },
         "bench.json is a folder, not a regular file", true},
        {"a folder with a file in it", false,
         [](const std::string &p) {
             if (mkdir(p.c_str(), 0700) != 0) return -1;
             halvo_test::writeFile(p + "/keep", "not the bench's\n");
             return 0;
         },
         "bench.json is a folder, not a regular file", false},
    };
    for (const auto &c : cases) {
        if (c.linuxOnly && Platform::current().windows) continue;
        SCOPED_TRACE(c.what);
        // Each case needs a bench of its own, because the one before leaves its state behind.
        std::filesystem::remove_all(bench());
        // One watcher ends while the entry is there, the other sees the reset.
        auto ending = watcher();
        auto staying = watcher();
        // Makes the last good state differ from the default one, where dev1 is online. Without
        // this, keeping the state and falling back on the default would look alike.
        ASSERT_NO_FATAL_FAILURE(sim({"unplug", "dev1"}));
        // Both must have seen the unplugging before the entry is swapped in. A watcher that had
        // not read it by then would have another last good state.
        for (Process *w : {ending.get(), staying.get()}) {
            EXPECT_TRUE(w->waitForOutput(Platform::current().text("[Device offline] dev1\n")))
                << w->outputSoFar();
        }
        ASSERT_NO_FATAL_FAILURE(inPlaceOfTheBenchFile(bench(), c.make));

        const halvo_test::Result status = simRun({"status"});
        EXPECT_EQ(status.exitCode, 1) << status.describe();
        EXPECT_NE(status.err.find(c.said), std::string::npos) << status.describe();
        EXPECT_NE(status.err.find("running programs keep the last good state"), std::string::npos)
            << status.describe();
        EXPECT_EQ(halvo_test::countOf(status.err, "\n"), 1u) << status.describe();
        const halvo_test::Result plug = simRun({"plug", "dev1"});
        EXPECT_EQ(plug.exitCode, 1) << plug.describe();
        EXPECT_NE(plug.err.find("nothing was changed"), std::string::npos) << plug.describe();

        // A program started now runs the default bench: dev1 is there.
        Process started(program("sample-stream", true));
        EXPECT_TRUE(started.waitForOutput("Current= ")) << started.outputSoFar();
        started.interrupt();
        started.writeInput("\n");
        const halvo_test::Result streamed = started.wait();
        EXPECT_TRUE(streamed.exited && streamed.exitCode == 0) << streamed.describe();

        ending->interrupt();
        // One offline event and no online one: the swap itself was not told as a change, and the
        // watcher could still end normally.
        const halvo_test::Result ended = ending->wait();
        EXPECT_TRUE(ended.exited && ended.exitCode == 0) << ended.describe();
        EXPECT_NE(ended.out.find(Platform::current().text(
                      "Monitoring ended. Online events 0, offline events 1.\n")),
                  std::string::npos)
            << ended.describe();

        const halvo_test::Result reset = simRun({"reset"});
        if (c.resetRepairs) {
            EXPECT_EQ(reset.exitCode, 0) << reset.describe();
            EXPECT_TRUE(
                staying->waitForOutput(Platform::current().text("[Device online] dev1\n"), 2s))
                << staying->outputSoFar();
            EXPECT_EQ(simRun({"status"}).exitCode, 0);
            // symlink_status does not follow links, so a link to a regular file would not pass for
            // the repaired bench file.
            EXPECT_TRUE(std::filesystem::is_regular_file(
                std::filesystem::symlink_status(bench() + "/bench.json")));
        } else {
            // A folder's contents are not the bench's to remove.
            EXPECT_EQ(reset.exitCode, 1) << reset.describe();
            EXPECT_NE(reset.err.find("not an empty one"), std::string::npos) << reset.describe();
            EXPECT_TRUE(std::filesystem::exists(bench() + "/bench.json/keep"));
        }
        staying->interrupt();
        const halvo_test::Result stayed = staying->wait();
        EXPECT_TRUE(stayed.exited && stayed.exitCode == 0) << stayed.describe();
        // Counts over the whole run: a successful reset brings dev1 back exactly once, and a
        // refused one must bring nothing.
        EXPECT_EQ(halvo_test::countOf(stayed.out, "[Device online] dev1"), c.resetRepairs ? 1u : 0u)
            << stayed.describe();
    }
}

TEST_F(LiveBench, AMissingLockIsMadeAgainSoThatEachPendingFaultIsStillTakenExactlyOnce)
{
    // Two uses, one for each round of the loop, with the lock removed before each.
    ASSERT_NO_FATAL_FAILURE(sim({"fail", "HalvoCreateTask", "--times", "2"}));
    const std::string failed =
        halvo_expected::sample_stream::errorLine(halvo_expected::simulator::kInjectedFault) +
        kPrompt + "\n";
    // What the status must show after each round. After the first, one use is left and the text
    // speaks of "the next call"; after the second there is none. A fault taken twice or not at all
    // would show as a wrong line.
    for (const char *left : {"fault pending: the next call of HalvoCreateTask fails with -90117",
                             "faults pending: none"}) {
        SCOPED_TRACE(left);
        // The removal must succeed, so this also checks that a lock was there to be removed: in
        // the second round it has been made again since the first.
        ASSERT_EQ(std::remove((bench() + "/bench.lock").c_str()), 0);
        const halvo_test::Result r = halvo_test::run(program("sample-stream"));
        EXPECT_TRUE(r.exited && r.exitCode == 1) << r.describe();
        EXPECT_EQ(r.out, Platform::current().text(failed)) << r.describe();
        const halvo_test::Result status = simRun({"status"});
        EXPECT_NE(status.out.find(left), std::string::npos) << status.describe();
    }
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link in the lock's place would fail the check
    // for a regular file.
    ASSERT_EQ(lstat((bench() + "/bench.lock").c_str(), &st), 0) << "the driver made the lock";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    if (!Platform::current().windows) {
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(LiveBench, TemporaryFilesOfAKilledWriterAreRemovedByTheNextChange)
{
    ASSERT_NO_FATAL_FAILURE(sim({"unplug", "dev1"}));
    // Names of two forms, with two numbers or with one long hexadecimal part, all of which must be
    // recognised as leftovers.
    const std::vector<std::string> stale = {"bench.json.1.0.tmp", "bench.json.4242.7.tmp",
                                            "bench.json.1a2b3c4d5e6f7081.tmp"};
    for (const std::string &name : stale) {
        halvo_test::writeFile(bench() + "/" + name, "{\"devices\": {\"dev1\": \"onl");
    }
    // The counterpart: a file in the same folder whose name does not have that form must stay.
    halvo_test::writeFile(bench() + "/notes.txt", "not the bench's\n");
    ASSERT_NO_FATAL_FAILURE(sim({"plug", "dev1"}));
    for (const std::string &name : stale) {
        EXPECT_FALSE(std::filesystem::exists(bench() + "/" + name)) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(bench() + "/notes.txt"));
}

TEST_F(LiveBench, AWriterWithTheProcessIdOfAKilledOneIsNotStoppedByItsTemporaryFile)
{
    if (Platform::current().windows) {
        GTEST_SKIP() << "Wine gives no way to choose the process id a program gets";
    }
    // In a PID namespace of its own, halvo-sim's process id is 1.
    const auto unshared = [this](const std::vector<std::string> &args) {
        // With --fork the command runs as a child of unshare, and it is this first child that gets
        // the number 1 in the new namespace. Without it, unshare's own process would run the
        // command with its old number.
        halvo_test::Launch run = halvo_test::command({"unshare", "--pid", "--fork"});
        run.command.insert(run.command.end(), args.begin(), args.end());
        run.inherit = false;
        run.bench = halvo_test::Bench::shared;
        run.benchPath = bench();
        run.environment = {"PATH=/usr/bin:/bin"};
        return halvo_test::run(run);
    };
    // Many systems and containers do not let a program make a PID namespace. Running "true" first
    // tells this apart from a fault in halvo-sim, and skips the test.
    const halvo_test::Result probe = unshared({"true"});
    if (probe.exitCode != 0) {
        GTEST_SKIP() << "no PID namespace to be had here: " << probe.err;
    }
    ASSERT_NO_FATAL_FAILURE(sim({"unplug", "dev1"}));
    // Two leftovers with the 1 in their names, so that getting past the first one alone is not
    // enough.
    for (const char *name : {"bench.json.1.0.tmp", "bench.json.1.1.tmp"}) {
        halvo_test::writeFile(bench() + "/" + name, "{\"devices\": {\"dev1\": \"onl");
    }
    const halvo_test::Result plug =
        unshared({Platform::current().programPath("halvo-sim"), "plug", "dev1"});
    EXPECT_EQ(plug.exitCode, 0) << plug.describe();
    EXPECT_EQ(plug.out, Platform::current().text("dev1: online\n")) << plug.describe();
    EXPECT_NE(simRun({"status"}).out.find(Platform::current().text("dev1: online\n")),
              std::string::npos);
}

TEST_F(LiveBench, ARelativeBenchFolderIsFollowedOnceItIsMadeAndWhenItIsMadeAgain)
{
    // The programs and halvo-sim run in the folder the name is relative to.
    const std::filesystem::path was = std::filesystem::current_path();
    // The current folder belongs to the whole process, so the tests that follow would be affected
    // too if it were not put back.
    std::filesystem::current_path(dir_.path());
    // A shared_ptr calls its deleter even when the pointer is null, which a unique_ptr would not.
    // It thus restores the folder on every way out of the test, including a failed ASSERT. was is
    // declared before it and so still exists when the deleter runs.
    const std::shared_ptr<void> back(nullptr,
                                     [&was](void *) { std::filesystem::current_path(was); });
    benchPath_ = "benchrel";
    Process watch(program("hotplug-watch"));
    ASSERT_TRUE(watch.waitForOutput("Press Ctrl+C to stop.")) << watch.outputSoFar();
    changeAndSee({"unplug", "dev1"}, watch, "[Device offline] dev1\n");
    const std::string offline = Platform::current().text("[Device offline] dev1\n");
    const std::string online = Platform::current().text("[Device online] dev1\n");
    // Gone: the default bench again, dev1 back; then made anew.
    std::filesystem::remove_all(dir_.file("benchrel"));
    // dev1 is online on the default bench, so the loss of the folder must reach the watcher as an
    // event although no halvo-sim ran.
    EXPECT_TRUE(watch.waitForOutput(online, 2s)) << watch.outputSoFar();
    ASSERT_NO_FATAL_FAILURE(sim({"unplug", "dev1"}));
    const auto changed = Clock::now();
    // The second offline line is asked for by number, as the first one from before the removal is
    // still in the output and would satisfy a plain search.
    EXPECT_TRUE(watch.waitForCount(offline, 2, 2s)) << watch.outputSoFar();
    EXPECT_LT(millisecondsSince(changed), kPromptlyMs);
    const halvo_test::Result status = simRun({"status"});
    EXPECT_NE(status.out.find("benchrel"), std::string::npos) << status.describe();
    // The output begins with "bench " and the folder, so a relative name would show as exactly
    // this text. The check before it makes sure that the folder is named at all.
    EXPECT_EQ(status.out.find("bench benchrel"), std::string::npos)
        << "the folder is shown as the absolute path it is\n"
        << status.describe();
}

// `run` with no bench named and no XDG_RUNTIME_DIR: the driver and halvo-sim
// fall back on the default bench folder under `temp`.
Launch onTheDefaultFolder(Launch run, const std::string &temp)
{
    run.bench = halvo_test::Bench::unset;
    // The inherited values are dropped before the new one is added, so that the test's TMPDIR is
    // the one in the environment and nothing of the real user's settings decides the folder.
    run.drop = {"XDG_RUNTIME_DIR=", "TMPDIR="};
    run.environment.push_back("TMPDIR=" + temp);
    return run;
}

// Plants three unsuitable things at the default path in turn. halvo-sim must refuse each and say
// why, the driver must run the default bench, and a bench that a planted link points to must stay
// as it was. At the end the path is left empty, and halvo-sim must make the folder itself.
TEST_F(LiveBench, TheDefaultFolderIsUsedOnlyWhenItIsTheUsersOwnPrivateFolder)
{
    if (Platform::current().windows) {
        GTEST_SKIP() << "on Windows the default folder is in the user's own profile; a second "
                        "user planting it in a shared folder is Linux's";
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to plant the folder as a second user (nobody) with setpriv";
    }
    // A folder of the user's, and a shared one as /tmp is: sticky, anyone may write it.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
    const std::string shared = dir_.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    // mkdir takes away the bits of the umask, so the full mode, with its sticky bit, is set in a
    // second step. The second user needs it to be able to plant something here.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string mine = dir_.file("mine");
    // Prepares a bench with dev1 offline and a fault pending. Should anyone follow the planted
    // link to it, the stream below would fail instead of reading.
    benchPath_ = mine;
    ASSERT_NO_FATAL_FAILURE(sim({"unplug", "dev1"}));
    ASSERT_NO_FATAL_FAILURE(sim({"fail", "HalvoCreateTask"}));
    benchPath_.clear();
    const std::vector<std::string> before = halvo_test::readLines(mine + "/bench.json");

    const std::string fallback = shared + "/halvo-sim-" + std::to_string(geteuid());
    // Runs the command as user and group 65534 without root's other groups, so what it makes in
    // the shared folder belongs to that user.
    const auto asNobody = [&shared](std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
        return halvo_test::run(onTheDefaultFolder(halvo_test::command(args), shared)).exitCode;
    };
    const auto tool = [&shared](const std::vector<std::string> &args) {
        return halvo_test::run(onTheDefaultFolder(halvo_test::tool(args, ""), shared));
    };
    const struct {
        const char *what;
        std::function<int()> make;
        const char *said;
    } cases[] = {
        {"a symbolic link another user planted to a folder of the user's",
         [&] {
             return asNobody({"ln", "-s", mine, fallback});
         },
         "is a symbolic link"},
        {"a folder of another user's",
         [&] {
             return asNobody({"mkdir", "-m", "0700", fallback});
         },
         "belongs to another user (uid 65534)"},
        {"a folder of the user's that others may read",
         [&] { return mkdir(fallback.c_str(), 0700) != 0 ? -1 : chmod(fallback.c_str(), 0755); },
         "(mode 0755, not 0700)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the case before left. For a symbolic link this removes the link itself and
        // not the folder it points to.
        std::filesystem::remove(fallback);
        ASSERT_EQ(c.make(), 0);
        // The reset is among them: it too must refuse, although it repairs a corrupt bench.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"status"}, {"plug", "dev1"}, {"reset"}}) {
            const halvo_test::Result run = tool(args);
            EXPECT_EQ(run.exitCode, 1) << args[0] << "\n" << run.describe();
            EXPECT_NE(run.err.find(c.said), std::string::npos) << run.describe();
            EXPECT_NE(run.err.find("HALVO_SIM_BENCH"), std::string::npos) << "says what to do\n"
                                                                          << run.describe();
            EXPECT_EQ(halvo_test::countOf(run.err, "\n"), 1u) << run.describe();
        }
        // The driver ignores it: dev1 is online and no fault is pending on the default bench.
        Launch o = onTheDefaultFolder(program("sample-stream", true), shared);
        o.environment.emplace_back("HALVO_SIM_BENCH=");
        Process stream(o);
        EXPECT_TRUE(stream.waitForOutput("Current= ")) << stream.outputSoFar();
        stream.interrupt();
        stream.writeInput("\n");
        const halvo_test::Result streamed = stream.wait();
        EXPECT_TRUE(streamed.exited && streamed.exitCode == 0) << streamed.describe();
        // Matters above all for the link, through which a plug or a reset would have changed this
        // file.
        EXPECT_EQ(halvo_test::readLines(mine + "/bench.json"), before)
            << "the bench behind it was changed";
        EXPECT_FALSE(std::filesystem::exists(shared + "/bench.json"));
    }
    // Absent, it is made the user's own and private, and used.
    std::filesystem::remove(fallback);
    const halvo_test::Result plug = tool({"unplug", "dev2"});
    EXPECT_EQ(plug.exitCode, 0) << plug.describe();
    struct stat st {};
    ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
    // The mask 07777 takes in the sticky, set-user and set-group bits too, so the mode must be
    // 0700 and nothing more. lstat makes sure that it is the folder and not a link to one.
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700)
        << std::oct << st.st_mode;
    const halvo_test::Result status = tool({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.describe();
    EXPECT_EQ(status.out.rfind(Platform::current().text("bench " + fallback + "\n"), 0), 0u)
        << status.describe();
}

// Each row makes a bench with dev1 offline and then loosens its mode or gives it away. halvo-sim
// must refuse it without touching it, and a program must run on the default bench instead.
TEST_F(LiveBench, ABenchThatOthersMayWriteIsRefusedAndProgramsRunTheDefaultBench)
{
    if (Platform::current().windows) {
        GTEST_SKIP() << "on Windows the bench is in the user's own profile; modes are Linux's";
    }
    const struct {
        const char *what;
        std::function<int(const std::string &)> spoil;
        const char *said;
    } cases[] = {
        {"folder writable by all", [](const std::string &b) { return chmod(b.c_str(), 0777); },
         "other users may write"},
        {"folder writable by the group",
         [](const std::string &b) { return chmod(b.c_str(), 0770); }, "other users may write"},
        {"file writable by others",
         [](const std::string &b) { return chmod((b + "/bench.json").c_str(), 0646); },
         "is not a file of yours alone"},
        {"folder of another user",
         [](const std::string &b) { return geteuid() == 0 ? chown(b.c_str(), 65534, 65534) : -1; },
         "belongs to another user"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(bench());
        ASSERT_NO_FATAL_FAILURE(sim({"unplug", "dev1"}));
        // Giving a folder away needs root, so elsewhere the last row cannot be made. It is then
        // counted as a failure, and the loop moves on.
        if (c.spoil(bench()) != 0) {
            ADD_FAILURE() << "cannot make the case (not root?)";
            continue;
        }
        // Read after the folder was spoiled and before halvo-sim runs again, so any difference
        // later comes from one of the three refused commands.
        const std::string before = [&] {
            std::vector<std::string> lines = halvo_test::readLines(bench() + "/bench.json");
            std::string all;
            for (const auto &l : lines) all += l + "\n";
            return all;
        }();
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"status"}, {"plug", "dev1"}, {"reset"}}) {
            const halvo_test::Result run = simRun(args);
            EXPECT_EQ(run.exitCode, 1) << run.describe();
            EXPECT_NE(run.err.find(c.said), std::string::npos) << run.describe();
        }
        std::string after;
        for (const auto &l : halvo_test::readLines(bench() + "/bench.json")) after += l + "\n";
        EXPECT_EQ(after, before) << "halvo-sim changed a bench it refused";
        // The program ignores it, and says nothing of it: dev1 is online on the default bench.
        Process stream(program("sample-stream", true));
        // dev1 is unplugged on the spoiled bench, so a reading at all shows that the program did
        // not use it.
        EXPECT_TRUE(stream.waitForOutput("Current= ")) << stream.outputSoFar();
        stream.interrupt();
        stream.writeInput("\n");
        const halvo_test::Result streamed = stream.wait();
        EXPECT_EQ(streamed.exitCode, 0) << streamed.describe();
        EXPECT_EQ(streamed.err, "") << streamed.describe();
        // Puts the folder's mode and owner back, so that what follows finds it as a private folder
        // of the user running the tests.
        EXPECT_EQ(chmod(bench().c_str(), 0700), 0);
        EXPECT_EQ(chown(bench().c_str(), geteuid(), getegid()), 0);
    }
}

}  // namespace
