// What a replay holds a program to, and what a recording holds a driver
// to: sessions recorded with halvo-record in front of the simulated driver,
// then changed by hand in one place, as a program changed since would make
// them differ.  The entries are found by what they are, never by their
// place, so that the cases keep to the session as its format grows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "suite.hpp"

namespace {

using namespace halvo_record_replay;
using Json = nlohmann::ordered_json;

// A program of the leg's build, or one of the suite's own.
Launch programOrOwn(const std::string &name)
{
    if (name == "sample-stream" || name == "hotplug-watch") return halvo_test::program(name);
    Launch run = halvo_test::program("");
    run.executable = suiteProgram(name);
    return run;
}

// A session: the entries of one, as halvo-record wrote them.
struct Session {
    explicit Session(Json recorded) : root(std::move(recorded)) {}
    Json root;

    Json &entries() { return root.at("session"); }
    // Where the n-th call of `function` is among the entries.
    std::size_t call(const std::string &function, std::size_t n = 0)
    {
        for (std::size_t i = 0; i < entries().size(); ++i) {
            const Json &e = entries()[i];
            if (e.contains("call") && e.at("call") == function && n-- == 0) return i;
        }
        ADD_FAILURE() << "the session has no such call of " << function << ":\n" << root.dump(1);
        return 0;
    }
    std::size_t calls(const std::string &function) const
    {
        const Json &all = root.at("session");
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Json &e) {
            return e.contains("call") && e.at("call") == function;
        }));
    }
};

// `run` recorded by halvo-record, the simulated driver playing the real one
// (from its own path) under `scenario`; `during` is what the person does.
Session recorded(Launch run, const std::string &scenario,
                 const std::function<void(Process &)> &during = nullptr)
{
    const Platform &platform = Platform::current();
    const TempDir dir;
    const std::string session = dir.file("session.json");
    run.launcher = {platform.programPath("halvo-record"), "--driver", simulatedDriver(), "--out",
                    platform.pathForProgram(session),     "--"};
    if (!scenario.empty()) run.scenario = scenario;
    run.input = "\n";
    run.timeout = std::chrono::minutes(1);
    Process recording(run);
    if (during) during(recording);
    const Result r = recording.wait();
    EXPECT_TRUE(r.exited) << r.describe();
    Json root = Json::parse(halvo_test::readFile(session), nullptr, false);
    if (root.is_discarded() || !root.contains("session")) {
        ADD_FAILURE() << "no session was written:\n" << r.describe();
        root = Json{{"session", Json::array()}};
    }
    return Session(std::move(root));
}

// Ctrl+C once sample-stream has shown a few readings.
void threeReadingsThenCtrlC(Process &p)
{
    ASSERT_TRUE(p.waitForCount(sample_stream::kReadingLabel, 3)) << p.outputSoFar();
    p.interrupt();
}

std::string scenarioFile(const std::string &name)
{
    return halvo_test::readFile(std::string(HALVO_SCENARIOS_DIR) + "/" + name);
}

Launch replaying(const std::string &program, const Session &session)
{
    Launch run = programOrOwn(program);
    run.scenario = session.root.dump();
    run.input = "\n";
    return run;
}

// ---- A program that departs from its session ---------------------------------

struct Departure {
    std::string name;               // cppcheck-suppress unusedStructMember ; the test's name
    std::string program;            // recorded, then replayed
    std::vector<std::string> args;  // the program's, both times
    std::string scenario;           // a ready-made one the "real" driver runs, or none
    std::function<void(Session &)> change;  // what the program would do otherwise
    std::string says;                       // the line after "session[N]: ", less its line end
};

const Departure kDepartures[] = {
    // The start failed; clearing the task where the session stops it.
    {"AnotherFunction",
     "sample-stream",
     {},
     "start-fails.json",
     [](Session &s) { s.entries()[s.call("HalvoClearTask")]["call"] = "HalvoStopTask"; },
     "recorded HalvoStopTask(\"HalvoTaskHandle\"), made HalvoClearTask(\"HalvoTaskHandle\")"},
    // A call's last argument.
    {"AnotherReadTimeout",
     "sample-stream",
     {},
     "",
     [](Session &s) { s.entries()[s.call("HalvoGetTaskData")]["args"][4] = 2.0; },
     "HalvoGetTaskData's timeout: recorded 2, made 1"},
    // Numbers exactly, to the last bit and the sign.
    {"TheNextRateUp",
     "sample-stream",
     {},
     "",
     [](Session &s) {
         s.entries()[s.call("HalvoCfgSampClkTiming")]["args"][2] =
             std::nextafter(10000.0, std::numeric_limits<double>::infinity());
     },
     "HalvoCfgSampClkTiming's rate: recorded 10000.000000000002, made 10000"},
    {"APositiveZeroForANegativeOne",
     "record-replay-departing",
     {"0"},
     "",
     [](Session &s) { s.entries()[s.call("HalvoCfgSampClkTiming")]["args"][2] = -0.0; },
     "HalvoCfgSampClkTiming's rate: recorded -0, made 0"},
};

class ReplayHolds : public ::testing::TestWithParam<Departure> {};

TEST_P(ReplayHolds, AProgramToEachCallAsRecordedAndStopsItAtTheFirstDifference)
{
    const Departure &d = GetParam();
    Launch run = programOrOwn(d.program);
    run.args = d.args;
    Session session = recorded(run, d.scenario.empty() ? "" : scenarioFile(d.scenario),
                               d.program == "sample-stream" && d.scenario.empty()
                                   ? threeReadingsThenCtrlC
                                   : std::function<void(Process &)>());
    d.change(session);
    Launch replay = replaying(d.program, session);
    replay.args = d.args;
    // Not departing, it would read on until killed.
    replay.timeout = std::chrono::seconds(10);
    const Result r = halvo_test::run(replay);
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exitCode, 2) << r.describe();
    EXPECT_EQ(halvo_test::countOf(r.err, "\n"), 1u) << r.err;
    EXPECT_EQ(r.err.rfind(simulator::kReplayLineStart, 0), 0u) << r.err;
    const std::string end = text(d.says + "\n");
    EXPECT_TRUE(halvo_test::endsWith(r.err, end)) << r.err << "\nnot ending in\n" << end;
}

INSTANTIATE_TEST_SUITE_P(Sessions, ReplayHolds, ::testing::ValuesIn(kDepartures),
                         [](const auto &info) { return info.param.name; });

// ---- Recorded calls the program did not make -----------------------------------

// A session that holds calls past the program's last, as one kept from a
// program that has since dropped its stop or its clear would: a second clear
// and another task after the recorded teardown.
struct Unmade {
    std::string name;  // cppcheck-suppress unusedStructMember ; the test's name
    // How the recorded run ended, in place of its exit; none: as recorded.
    std::optional<Json> end;
    // The line that names the first of them, after "session[N]: ", or none.
    bool named;
};

void PrintTo(const Unmade &c, std::ostream *os)
{
    *os << c.name;
}

const Unmade kUnmade[] = {
    {"AfterAnExit", std::nullopt, true},
    // Ended by a signal, the recorded run may have made calls that were
    // never written; the session does not blame a program for them.
    {"AfterASignal", Json{{"end", "signal"}, {"signal", "SIGSEGV"}, {"number", 11}}, false},
};

class ReplayOfMoreThanTheProgramMakes : public ::testing::TestWithParam<Unmade> {};

TEST_P(ReplayOfMoreThanTheProgramMakes, NamesTheFirstCallNotMadeWhenTheRecordedRunExited)
{
    const Unmade &c = GetParam();
    Session session = recorded(halvo_test::program("sample-stream"), "", threeReadingsThenCtrlC);
    const Result asRecorded = halvo_test::run(replaying("sample-stream", session));
    ASSERT_TRUE(asRecorded.exited && asRecorded.exitCode == 0) << asRecorded.describe();

    Json &entries = session.entries();
    const std::size_t clear = session.call("HalvoClearTask");
    Json again = entries[clear];
    Json other = again;
    again["seq"] = again.at("seq").get<uint64_t>() + 1;
    again["atUs"] = again.at("atUs").get<int64_t>() + 1;
    other["call"] = "HalvoCreateTask";
    other["args"] = Json::array({"Other"});
    other["seq"] = again.at("seq").get<uint64_t>() + 1;
    other["atUs"] = again.at("atUs").get<int64_t>() + 1;
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(clear) + 1, {again, other});
    if (c.end) {
        Json &end = entries.back();
        ASSERT_TRUE(end.contains("end")) << end.dump();
        const Json at = end.at("atUs");
        end = *c.end;
        end["atUs"] = at;
    }
    const Result r = halvo_test::run(replaying("sample-stream", session));

    ASSERT_TRUE(r.exited) << r.describe();
    // Everything it did, as it did it; then, once it has ended, the one line.
    EXPECT_EQ(r.out, asRecorded.out);
    if (c.named) {
        EXPECT_EQ(r.exitCode, 2) << r.describe();
        EXPECT_TRUE(halvo_test::startsWith(r.err, simulator::kReplayLineStart)) << r.err;
        const std::string line = text("session[" + std::to_string(clear + 1) +
                                      "]: recorded HalvoClearTask(\"HalvoTaskHandle\"), which the "
                                      "program ended without making\n");
        EXPECT_TRUE(halvo_test::endsWith(r.err, line)) << r.err << "\nnot ending in\n" << line;
        EXPECT_EQ(halvo_test::countOf(r.err, "\n"), 1u) << r.err;
    } else {
        EXPECT_EQ(r.exitCode, asRecorded.exitCode) << r.describe();
        EXPECT_EQ(r.err, asRecorded.err);
    }
}

INSTANTIATE_TEST_SUITE_P(Sessions, ReplayOfMoreThanTheProgramMakes, ::testing::ValuesIn(kUnmade),
                         [](const auto &info) { return info.param.name; });

// A Ctrl+C that came after a read, once the program had tested for it: the
// program made its next read, and stopped after that one.  The replay
// raises it in that read, as the program saw it, not as the read before
// returned, which would stop it a read early.
TEST(ReplayOfACtrlCAfterARead, EndsTheRunAfterTheReadTheProgramWentOnTo)
{
    Session session = recorded(halvo_test::program("sample-stream"), "", threeReadingsThenCtrlC);
    Json &entries = session.entries();
    // The read before the last one: the Ctrl+C came just after it returned.
    std::vector<std::size_t> reads;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].value("call", "") == "HalvoGetTaskData") reads.push_back(i);
    ASSERT_GE(reads.size(), 2u) << session.root.dump(1);
    const Json &before = entries[reads[reads.size() - 2]];
    std::size_t placed = 0;
    for (Json &e : entries) {
        if (!e.contains("interrupt")) continue;
        e.erase("during");
        e["after"] = before.at("seq");
        e["atUs"] = before.at("atUs").get<int64_t>() + before.at("tookUs").get<int64_t>();
        ++placed;
    }
    ASSERT_EQ(placed, 1u) << session.root.dump(1);
    const Result r = halvo_test::run(replaying("sample-stream", session));
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(halvo_test::countOf(r.out, sample_stream::kReadingLabel), reads.size()) << r.out;
}

// ---- What the driver did, as recorded ------------------------------------------

// A session whose registration was refused replays as the refusal alone,
// whatever notifications the session holds.
TEST(ReplayOfARefusedRegistration, DeliversNoNotification)
{
    const std::string notifying =
        R"({"notifications": [{"at": "registration", "device": "dev1", "event": 1}]})";
    Session refused =
        recorded(halvo_test::program("hotplug-watch"), scenarioFile("registration-refused.json"));
    const Session delivered =
        recorded(halvo_test::program("hotplug-watch"), notifying, [](Process &p) {
            ASSERT_TRUE(p.waitForOutput(text(hotplug_watch::offlineLine("dev1"))))
                << p.outputSoFar();
            p.interrupt();
        });
    const Result alone = halvo_test::run(replaying("hotplug-watch", refused));
    // Its notifications, where they were recorded: before the registration returned.
    const std::size_t registration = refused.call("HalvoSetDeviceNotifyCallback");
    Json &entries = refused.entries();
    std::size_t added = 0;
    for (const Json &e : delivered.root.at("session")) {
        if (e.contains("event")) {
            entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(registration + added++),
                           e);
        }
    }
    ASSERT_EQ(added, 1u) << delivered.root.dump(1);

    const Result r = halvo_test::run(replaying("hotplug-watch", refused));
    ASSERT_TRUE(alone.exited && r.exited) << alone.describe() << "\n" << r.describe();
    EXPECT_EQ(r.exitCode, alone.exitCode) << r.describe();
    EXPECT_EQ(r.out, "") << r.describe();
    EXPECT_EQ(r.err, alone.err);
    EXPECT_EQ(halvo_test::countOf(r.err, "HalvoSetDeviceNotifyCallback failed"), 1u) << r.err;
}

// Past its last recorded read a device is quiet: each read then waits its
// timeout, one second, and returns nothing, as long as the program goes on.
TEST(ReplayPastTheLastRead, MakesOneQuietReadPerTimeout)
{
    Session session = recorded(halvo_test::program("sample-stream"), "", threeReadingsThenCtrlC);
    const std::size_t reads = session.calls("HalvoGetTaskData");
    // Cut before the Ctrl+C: the program goes on where the person stopped it.
    Json &entries = session.entries();
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const Json &e) { return e.contains("interrupt"); }),
                  entries.end());
    Process replay(replaying("sample-stream", session));
    const auto readsMade = [&replay] {
        const std::vector<std::string> trace = replay.traceSoFar();
        return static_cast<std::size_t>(std::count_if(
            trace.begin(), trace.end(),
            [](const std::string &line) { return line.rfind("HalvoGetTaskData(", 0) == 0; }));
    };
    const bool past = replay.waitUntil(
        [&](const std::string &) { return readsMade() >= reads + 2; }, std::chrono::seconds(10));
    replay.interrupt();
    const Result r = replay.wait();

    ASSERT_TRUE(past) << r.describe();
    ASSERT_TRUE(r.exited && r.exitCode == 0) << r.describe();
    const auto quiet = static_cast<std::size_t>(
        std::count_if(r.trace.begin(), r.trace.end(), [](const std::string &line) {
            return line.rfind("HalvoGetTaskData(", 0) == 0 && halvo_test::endsWith(line, " -> 0");
        }));
    // None returns before its second is up: no more of them than the run had seconds, and one.
    const double seconds = std::chrono::duration<double>(r.ran).count();
    EXPECT_GE(quiet, 2u) << r.describe();
    EXPECT_LE(static_cast<double>(quiet), seconds + 1)
        << quiet << " quiet reads in " << seconds << " s";
}

// A call's time is when it was made, its length how long it took: a read
// that took 300 ms is recorded as begun 300 ms before the call after it.
TEST(RecordingOfATimedRead, HasItBeginWhenItWasMade)
{
    const std::string slowRead = R"({"reads": [
        {"count": 1000, "values": [0.0123], "delayMs": 300},
        {"status": -90116, "error": "Gone.", "delayMs": 0}]})";
    Session session = recorded(halvo_test::program("sample-stream"), slowRead);
    const Json &entries = session.entries();
    // In microseconds where the session has them, else in milliseconds.
    const auto us = [](const Json &e, const std::string &key) -> int64_t {
        if (e.contains(key + "Us")) return e.at(key + "Us").get<int64_t>();
        return e.at(key + "Ms").get<int64_t>() * 1000;
    };
    const std::size_t first = session.call("HalvoGetTaskData");
    const std::size_t second = session.call("HalvoGetTaskData", 1);
    ASSERT_EQ(second, first + 1) << session.root.dump(1);
    const Json &read = entries[first];
    EXPECT_GE(us(read, "took"), 300000) << read.dump();
    // Rounded to the millisecond each, at worst one short together.
    EXPECT_LE(us(read, "at") + us(read, "took"), us(entries[second], "at") + 1000)
        << read.dump() << "\n"
        << entries[second].dump();
    EXPECT_LE(us(entries[first - 1], "at"), us(read, "at")) << session.root.dump(1);
}

}  // namespace
