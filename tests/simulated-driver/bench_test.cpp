// The shared bench under load: many processes taking faults and writing
// changes at once, devices that go while tasks run, the log of plug changes.
#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bench.hpp"
#include "run.hpp"
#include "halvo.h"

namespace {

using halvo_test::readFile;
using halvo_test::Result;

// For those started together and pumped as one.
halvo_test::Command toolCommand(const std::vector<std::string> &args, const std::string &bench)
{
    // Only builds the command and starts nothing; a Child made from it starts the tool, so that
    // several can run side by side.
    return halvo_test::commandFor(halvo_test::bareTool(args, bench), "");
}

// Starts the tool and comes back with its result once it has ended, so a change made this way is
// in place before the test's next step.
Result sim(const std::vector<std::string> &args, const std::string &bench)
{
    return halvo_test::run(halvo_test::bareTool(args, bench));
}

// The members are initialised in the order they stand: dir_ needs scratch_ and bench_ needs dir_.
// The fixture only forms the bench's path; the folder itself is made by what first writes there.
class Bench : public ::testing::Test {
protected:
    const halvo_test::TempDir scratch_;
    const std::string dir_ = scratch_.path();
    const std::string bench_ = dir_ + "/bench";
};

// --- Many processes at once ----------------------------------------------------

TEST_F(Bench, ManyTakersAndWritersAtOnceTakeExactlyKFaultsLoseNoChangeAndTearNoRead)
{
    // Eight takers of 20 calls make 160 calls for 25 faults. Two processes taking the same fault
    // would push the sum of failures above 25, and a lost one would leave it below.
    constexpr int kFaults = 25;
    constexpr int kTakers = 8;
    constexpr int kCallsEach = 20;  // more calls than faults, so that takers compete
    constexpr int kWriters = 6;
    const Result armed =
        sim({"fail", "HalvoCreateTask", "--times", std::to_string(kFaults)}, bench_);
    ASSERT_EQ(armed.exitCode, 0) << armed.describe();

    // Takers: processes that load the driver and call HalvoCreateTask, all
    // released at once.
    int gate[2];
    // The gate carries no byte. Each taker blocks reading it and goes on at the end of file, which
    // comes when the last copy of the write end is closed.
    ASSERT_EQ(pipe(gate), 0);
    std::vector<std::pair<pid_t, int>> takers;
    for (int t = 0; t < kTakers; ++t) {
        int result[2];
        ASSERT_EQ(pipe(result), 0);
        // Empties stdio's buffers, so that the child does not start with a copy of text the parent
        // has yet to write.
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            // The child must drop its own copy of the write end, or its read of the gate would
            // never see the end of file.
            close(gate[1]);
            close(result[0]);
            // Set in the child alone and before its first driver call; the parent's environment
            // stays as it was.
            setenv("HALVO_SIM_BENCH", bench_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
            char go = 0;
            (void)!read(gate[0], &go, 1);
            int failed = 0;
            for (int i = 0; i < kCallsEach; ++i) {
                // Taker 3's call 17 makes "t3-17": no name comes twice, so no call can fail for a
                // name already in use.
                const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                // Only the armed fault's status is counted, so that some other error does not pass
                // for a fault taken.
                failed += HalvoCreateTask(name.c_str()) == -90117 ? 1 : 0;
            }
            // A few digits fit in the pipe at once, so the child can write and end before the
            // parent gets round to reading.
            const std::string text = std::to_string(failed);
            (void)!write(result[1], text.data(), text.size());
            // Ends the copy of the test program here, without running the rest of the test or the
            // exit handlers it has from the parent.
            _exit(0);
        }
        // With the parent's copy closed before the next fork, the taker holds the only write end,
        // and its exit ends the parent's read loop below.
        close(result[1]);
        takers.emplace_back(pid, result[0]);
    }
    close(gate[0]);

    // A reader that would see a half-written file.
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    // Started after the last taker is forked, so no taker is forked while this thread runs. It
    // reads the file without the bench's lock, so only the way the file is replaced can keep it
    // from seeing half a change.
    std::thread reader([&] {
        while (!done) {
            const std::string text = readFile(bench_ + "/bench.json");
            try {
                halvo_sim::bench::parse(text);
                ++reads;
            } catch (const halvo_sim::bench::Error &) {
                ++torn;
            }
        }
    });

    std::vector<std::unique_ptr<halvo_test::Child>> writers;
    for (int w = 0; w < kWriters; ++w) {
        // Each writer sets an input of its own: writer 0 sets dev1/AIN2 to 0.001, writer 5 sets
        // dev1/AIN7 to 0.006. A change overwritten by another process then shows as a missing
        // entry.
        writers.push_back(std::make_unique<halvo_test::Child>(toolCommand(
            {"set", "dev1/AIN" + std::to_string(w + 2), "0.00" + std::to_string(w + 1)}, bench_)));
        // The takers never call HalvoStopTask, so these faults must all still be pending at the
        // end, beside none for HalvoCreateTask.
        writers.push_back(std::make_unique<halvo_test::Child>(
            toolCommand({"fail", "HalvoStopTask", "--text", "w" + std::to_string(w)}, bench_)));
    }
    close(gate[1]);  // go

    int failures = 0;
    for (const auto &[pid, fd] : takers) {
        std::string text;
        char chunk[64];
        ssize_t got = 0;
        // Read to the end of file first and waited for after, so the text is complete whatever
        // pieces it came in.
        while ((got = read(fd, chunk, sizeof chunk)) > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
        }
        close(fd);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // A taker that died early leaves no text. It counts as 0 here, since std::stoi would throw
        // on an empty string, and the check of its exit status reports it.
        failures += text.empty() ? 0 : std::stoi(text);
    }
    // Borrowed pointers only: the writers vector goes on owning the children and must outlive the
    // pump.
    std::vector<halvo_test::Child *> running(writers.size());
    std::transform(writers.begin(), writers.end(), running.begin(),
                   [](const std::unique_ptr<halvo_test::Child> &w) { return w.get(); });
    halvo_test::pump(running, nullptr, std::chrono::minutes(1));
    for (const auto &w : writers) {
        const halvo_test::Outcome r = w->outcome();
        EXPECT_EQ(r.exitCode, 0) << r.describe();
    }
    // Set only after the takers and writers have ended, so that the reader was at work through all
    // their changes.
    done = true;
    reader.join();

    EXPECT_EQ(failures, kFaults) << "each pending fault taken exactly once, in all processes";
    EXPECT_EQ(torn.load(), 0) << "a reader saw part of a change";
    // Without this, a reader that never got a turn would also report no torn read.
    EXPECT_GT(reads.load(), 0);
    const halvo_sim::bench::Reading end = halvo_sim::bench::read({bench_});
    ASSERT_EQ(end.kind, halvo_sim::bench::Reading::Kind::Good) << end.fault;
    std::vector<std::string> texts;
    for (const auto &f : end.state.faults) {
        EXPECT_EQ(f.function, "HalvoStopTask");
        texts.push_back(f.text);
    }
    // The order in which the writers got the lock is not fixed, so the texts are compared sorted.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"w0", "w1", "w2", "w3", "w4", "w5"}));
    ASSERT_EQ(end.state.constants.size(), static_cast<std::size_t>(kWriters));
    for (int w = 0; w < kWriters; ++w) {
        // For w = 3 this is dev1/AIN5 at 0.004. The product may differ in its last bits from the
        // number parsed from text, so the two are not compared bit for bit.
        EXPECT_DOUBLE_EQ(end.state.constants.at("dev1/AIN" + std::to_string(w + 2)),
                         0.001 * (w + 1));
    }
}

// --- A device that goes while its task runs ---------------------------------------

// Runs body in a forked child on that bench: what it wrote to stdout, and
// how it ended.
std::string inChildOnBench(const std::string &bench, int (*body)())
{
    // A child ended by a signal has no exit code and gives "exit -1", so one string comparison
    // covers both the output and the way the child ended.
    const Result r = halvo_test::run(halvo_test::forked(body, bench));
    return r.out + "exit " + std::to_string(r.exited ? r.exitCode : -1) + "\n";
}

// The bodies are plain function pointers, so their lambdas can capture nothing. A test puts the
// folder here before it forks, and the child finds it in its copy of the memory.
std::string benchOfChild;

void say(const std::string &text)
{
    // Written straight to the descriptor as one piece: nothing waits in a stdio buffer that the
    // child's end could lose or repeat.
    const std::string l = text + "\n";
    (void)!write(1, l.data(), l.size());
}

double ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
}

// Follows one task through its device's absence, return and removal. The statuses differ: -90115
// where a device is away when it is asked for, -90116 where it goes under a running task.
TEST_F(Bench, AnUnpluggedDeviceRefusesChannelsAndARemovedOneFailsTheReadUnderWayUntilStopped)
{
    ASSERT_EQ(sim({"unplug", "dev2"}, bench_).exitCode, 0);
    benchOfChild = bench_;
    const std::string out = inChildOnBench(bench_, [] {
        static double values[1000];
        HalvoCreateTask("t");
        // One call after the other: the text is valid until the next failure.
        const int32_t absent = HalvoCreateAICurrentChan("t", "dev2/AIN0", "", 0, 0.0, 0.02, 0, "");
        say("absent " + std::to_string(absent) + " " + HalvoGetLastErrorInfo());
        // Ending with 3 shows as "exit 3" in the compared text, so a failed plug is not taken for
        // a driver's fault.
        if (sim({"plug", "dev2"}, benchOfChild).exitCode != 0) {
            return 3;
        }
        // The change reaches this process on the driver's own thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        say("plugged " +
            std::to_string(HalvoCreateAICurrentChan("t", "dev2/AIN0", "", 0, 0.0, 0.02, 0, "")));
        // At 10 values a second, 1000 values take 100 s, far past the read's timeout of 10 s. Only
        // the removal can end the read early.
        HalvoCfgSampClkTiming("t", nullptr, 10.0, 1, 0, 0);
        say("started " + std::to_string(HalvoStartTask("t")));
        // 1000 values at 10 a second: the read waits, until the device goes.
        std::thread unplug([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            sim({"unplug", "dev2"}, benchOfChild);
        });
        const auto began = std::chrono::steady_clock::now();
        const int32_t got = HalvoGetTaskData("t", values, 1000, 0, 10.0);
        const double waited = ms(began);
        unplug.join();
        const std::string text = HalvoGetLastErrorInfo();
        // The device goes about 200 ms after the read begins. The limit of 400 ms leaves room for
        // the tool to run, yet is far from the timeout.
        say("read " + std::to_string(got) + (waited < 400 ? " promptly " : " late ") + text);
        // The failure stays with the task: a read that may not wait at all gets -90116 too. Only
        // the stop ends that state, after which a start is refused with -90115 for the absent
        // device.
        say("again " + std::to_string(HalvoGetTaskData("t", values, 1000, 0, 0.0)));
        say("stop " + std::to_string(HalvoStopTask("t")));
        say("restart while away " + std::to_string(HalvoStartTask("t")));
        say("clear " + std::to_string(HalvoClearTask("t")));
        return 0;
    });
    EXPECT_EQ(out,
              "absent -90115 The device \"dev2\" of the physical channel \"dev2/AIN0\" is "
              "not connected; plug it in first (halvo-sim plug dev2).\n"
              "plugged 0\n"
              "started 0\n"
              "read -90116 promptly The device \"dev2\" was removed while the task \"t\" "
              "was running; plug it in again (halvo-sim plug dev2) and run the program anew.\n"
              "again -90116\n"
              "stop 0\n"
              "restart while away -90115\n"
              "clear 0\n"
              "exit 0\n");
}

TEST_F(Bench, ACyclingDeviceThatGoesFailsTheReadWaitingOnItAtThatMoment)
{
    const std::string out = inChildOnBench(bench_, [] {
        static double values[1000];
        // From the start of an online stretch of dev2's cycle (2 s of every 5 s).
        const auto wall = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
        // Sleeps to 50 ms past the next multiple of 5 s. At 3200 ms into a cycle it sleeps 1850
        // ms, which leaves nearly 2 s online to create the channel, start and begin the read.
        std::this_thread::sleep_for(std::chrono::milliseconds(5000 - wall() % 5000 + 50));
        HalvoCreateTask("t");
        HalvoCreateAICurrentChan("t", "dev2/AIN3", "", 0, 0.0, 0.02, 0, "");
        HalvoCfgSampClkTiming("t", nullptr, 10.0, 1, 0, 0);
        say("started " + std::to_string(HalvoStartTask("t")));
        const int32_t got = HalvoGetTaskData("t", values, 1000, 0, 10.0);
        // Taken right after the read returns, as the time of the failure is what is tested.
        const int64_t phase = wall() % 5000;
        // A failure within 100 ms of the device's going, at 2000 ms of the cycle, is on time.
        // Otherwise the phase itself is printed, so that the failed comparison tells when the read
        // came back.
        say("read " + std::to_string(got) +
            (phase >= 2000 && phase < 2100 ? " as it went" : " at " + std::to_string(phase)));
        return 0;
    });
    EXPECT_EQ(out, "started 0\nread -90116 as it went\nexit 0\n");
}

// --- Plug changes, each told ------------------------------------------------------

namespace bench = halvo_sim::bench;

std::vector<std::string> logOf(const bench::State &state)
{
    // As the file has them.
    const nlohmann::json kept = nlohmann::json::parse(bench::toText(state))["plugChanges"]["kept"];
    // Taken from the written text and not from the state's own entries, so the checks also hold
    // the form the file keeps, such as "dev1 online".
    return kept.get<std::vector<std::string>>();
}

TEST(PlugLog, ChangesAreNumberedKeptToTheBoundAndReadBackAsWrittenResetIncluded)
{
    // Written before changes were numbered: none.
    const bench::State old = bench::parse(
        R"({"devices": {"dev1": "offline", "dev2": "online"}, "inputs": {}, "faults": []})");
    EXPECT_EQ(old.lastPlugChange, 0u);
    EXPECT_TRUE(old.plugLog.empty());

    bench::State state = bench::defaultState();
    // dev1 is online in the default bench already, so setting it so again must not use up a
    // number.
    bench::setPlug(state, "dev1", bench::Plug::Online);
    EXPECT_EQ(state.lastPlugChange, 0u) << "no change, nothing to tell";
    // Five more than the log keeps, so changes 0 to 4 drop out and change 5, an odd one and thus
    // online, is the oldest left. The last has the index kPlugLogKept + 4, which is even, and so
    // offline, only while the bound is even.
    const std::size_t made = bench::kPlugLogKept + 5;
    for (std::size_t i = 0; i < made; ++i) {
        bench::setPlug(state, "dev1", i % 2 == 0 ? bench::Plug::Offline : bench::Plug::Online);
    }
    EXPECT_EQ(state.lastPlugChange, made);
    ASSERT_EQ(state.plugLog.size(), bench::kPlugLogKept);
    // The oldest kept is the sixth made, an online one; the last an offline one.
    EXPECT_EQ(logOf(state).front(), "dev1 online");
    EXPECT_EQ(logOf(state).back(), "dev1 offline");
    EXPECT_EQ(bench::parse(bench::toText(state)), state);

    // A reset is a change too, numbered after the others; of the default bench, none.
    bench::setPlug(state, "dev2", bench::Plug::Online);
    // One number goes to dev2's plugging above and two to the reset, which brings dev1 back from
    // offline and dev2 back to cycling: made + 3 in all.
    const bench::State reset = bench::resetFrom(state);
    EXPECT_EQ(reset.plugs, bench::defaultState().plugs);
    EXPECT_EQ(reset.lastPlugChange, made + 3);
    const std::vector<std::string> log = logOf(reset);
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
              (std::vector<std::string>{"dev2 online", "dev1 online", "dev2 cycling"}));
    EXPECT_EQ(bench::resetFrom(bench::defaultState()), bench::defaultState());

    // Wraps a log in an otherwise valid bench, so that the log alone can be the reason for a
    // refusal.
    const auto with = [](const std::string &log) {
        return R"({"devices": {"dev1": "online", "dev2": "online"}, "inputs": {}, "faults": [],
                   "plugChanges": )" +
               log + "}";
    };
    // In turn: more entries kept than changes made, a negative number, a device the bench does not
    // have, two spaces in an entry, no "kept", and an unknown key.
    for (const std::string &wrong : {
             with(R"({"last": 1, "kept": ["dev1 online", "dev1 offline"]})"),
             with(R"({"last": -1, "kept": []})"),
             with(R"({"last": 2, "kept": ["dev3 online"]})"),
             with(R"({"last": 2, "kept": ["dev1  online"]})"),
             with(R"({"last": 2})"),
             with(R"({"last": 2, "kept": [], "next": 3})"),
         }) {
        SCOPED_TRACE(wrong);
        EXPECT_THROW(bench::parse(wrong), bench::Error);
    }
}

// The bench changed as halvo-sim changes it, without starting it each time.
void changeBench(const std::string &folder, const std::function<void(bench::State &)> &edit)
{
    // The folder comes first, as the lock is a file inside it.
    bench::makeFolder(folder);
    // Held until the function returns, over the read, the edit and the replacement. Were it taken
    // for the writing alone, a change made by another process since the read would be lost.
    const bench::Lock lock(folder);
    bench::State state = bench::read({folder}).state;
    edit(state);
    bench::replace(folder, state);
}

TEST_F(Bench, ATaskWhoseDeviceWentAndCameBackBeforeTheProcessLookedFailsItsRead)
{
    benchOfChild = bench_;
    const std::string out = inChildOnBench(bench_, [] {
        static double values[1000];
        HalvoCreateTask("t");
        HalvoCreateAICurrentChan("t", "dev1/AIN0", "", 0, 0.0, 0.02, 0, "");
        HalvoCfgSampClkTiming("t", nullptr, 10.0, 1, 0, 0);
        say("started " + std::to_string(HalvoStartTask("t")));
        std::thread flip([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // Both in one file: as a process sees them that reloads once for both.
            changeBench(benchOfChild, [](bench::State &state) {
                // dev1 ends as it began, so comparing the devices before and after shows nothing;
                // only the two new entries in the log tell that it was away.
                bench::setPlug(state, "dev1", bench::Plug::Offline);
                bench::setPlug(state, "dev1", bench::Plug::Online);
            });
        });
        // The task asks for 100 s of values, so -90116 can come only from the noticed absence, not
        // from a read that was filled.
        const int32_t got = HalvoGetTaskData("t", values, 1000, 0, 10.0);
        flip.join();
        say("read " + std::to_string(got));
        return 0;
    });
    EXPECT_EQ(out, "started 0\nread -90116\nexit 0\n");
}

TEST_F(Bench, AWatcherFallenBehindPastTheLogTellsTheDevicesAsTheyAreNowAndItsTraceSaysSo)
{
    // Stops dev2's cycling, whose own events would otherwise mix with those of dev1 in the output.
    changeBench(bench_,
                [](bench::State &state) { bench::setPlug(state, "dev2", bench::Plug::Online); });
    halvo_test::Launch run = halvo_test::program("hotplug-watch");
    run.leg = halvo_test::Leg::linuxBuild;
    run.inherit = false;
    run.bench = halvo_test::Bench::shared;
    run.benchPath = bench_;
    const std::string trace = dir_ + "/trace.txt";
    run.tracePath = trace;
    // Its output not read for now: the callback soon waits on the full pipe.
    run.outputPipeBytes = 4096;
    halvo_test::Child watcher(halvo_test::commandFor(run, dir_));
    // The changes start only once the watcher has printed its opening text, so that it is there to
    // fall behind.
    ASSERT_TRUE(halvo_test::pump(
        {&watcher}, [&] { return watcher.out().find("Ctrl+C") != std::string::npos; },
        std::chrono::seconds(10)))
        << watcher.out();
    // More than three times what the log holds. The last index is 3 * kPlugLogKept, even for an
    // even bound, so the run ends with dev1 offline.
    const int made = 3 * static_cast<int>(bench::kPlugLogKept) + 1;
    for (int i = 0; i < made; ++i) {
        // Nothing reads the watcher's output during this loop, which is what keeps its pipe full
        // while the log moves on past it.
        changeBench(bench_, [i](bench::State &state) {
            bench::setPlug(state, "dev1", i % 2 == 0 ? bench::Plug::Offline : bench::Plug::Online);
        });
    }
    // Drained, it tells the rest and goes quiet.
    std::string before;
    // The condition is never met, so each pump collects output for half a second. The loop ends
    // after a round that brought nothing new.
    do {
        before = watcher.out();
        halvo_test::pump(
            {&watcher}, [] { return false; }, std::chrono::milliseconds(500));
    } while (watcher.out() != before);
    watcher.interrupt();
    halvo_test::pump({&watcher}, nullptr, std::chrono::seconds(10));
    const halvo_test::Outcome outcome = watcher.outcome();

    std::vector<std::string> told;
    std::istringstream lines(outcome.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("[Device", 0) == 0) told.push_back(line);
    }
    ASSERT_FALSE(told.empty()) << outcome.describe();
    // If every change had been told, the watcher never fell behind and the test would have shown
    // nothing.
    EXPECT_LT(told.size(), static_cast<std::size_t>(made)) << "some were past the log";
    // Counted from the end, since how many were told varies: the last has size - i = 1 and must be
    // offline, the one before it has 2 and must be online, and so on back.
    for (std::size_t i = 0; i < told.size(); ++i) {
        // Never the same twice in a row, and ending as the bench is: dev1 unplugged.
        ASSERT_EQ(told[i],
                  (told.size() - i) % 2 == 1 ? "[Device offline] dev1" : "[Device online] dev1")
            << "event " << i << " of " << told.size() << "\n"
            << outcome.out;
    }
    EXPECT_NE(readFile(trace).find("plug changes missed after "), std::string::npos)
        << readFile(trace).substr(0, 2000);
}

TEST_F(Bench, ItsLockIsTheOneWineTakesForAWindowsBuildOnTheSameBench)
{
    // Wine's LockFileEx of the first byte is a POSIX record lock on it.
    ASSERT_EQ(sim({"reset"}, bench_).exitCode, 0);
    // Opened for writing too, which a write lock by fcntl requires. The reset above has made the
    // file, so nothing is created here.
    int fd = open((bench_ + "/bench.lock").c_str(), O_RDWR | O_CLOEXEC);
    struct flock first {};
    first.l_type = F_WRLCK;
    first.l_whence = SEEK_SET;
    first.l_len = 1;
    // F_SETLK does not wait: it fails at once if another holds the byte. The lock belongs to this
    // process, so a child does not inherit it, and closing any descriptor of this file here would
    // drop it.
    const bool locked = fd >= 0 && fcntl(fd, F_SETLK, &first) == 0;
    halvo_test::Child tool(toolCommand({"unplug", "dev1"}, bench_));
    // The pump gives false when the time runs out with the tool still running, which here is the
    // wanted result: the tool is waiting for the lock.
    const bool waited =
        locked && !halvo_test::pump({&tool}, nullptr, std::chrono::milliseconds(500));
    // Closing the descriptor releases the record lock, and the tool can then finish its change
    // within the minute allowed below.
    halvo_test::closeFd(fd);
    EXPECT_TRUE(locked);
    EXPECT_TRUE(waited) << "halvo-sim changed the bench under another's lock:\n"
                        << tool.outcome().describe();
    ASSERT_TRUE(halvo_test::pump({&tool}, nullptr, std::chrono::minutes(1)));
    EXPECT_EQ(tool.outcome().out, "dev1: offline\n");
}

}  // namespace
