// halvo-session as a person uses it, on sessions halvo-record recorded in
// front of the simulated driver, on the kept ones and on hostile ones: what
// show prints, the CSV read back by a parser of this file's own, the plot as
// Chromium draws it, the sigrok file as sigrok-cli reads it, and pieces cut
// from a session replayed against the program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "expected.hpp"
#include "files.hpp"
#include "picture.hpp"
#include "run.hpp"
#include "scenario.hpp"

namespace {

using halvo_test::Launch;
using halvo_test::Platform;
using halvo_test::Process;
using halvo_test::Result;
using halvo_test::TempDir;
namespace sample_stream = halvo_expected::sample_stream;
namespace hotplug_watch = halvo_expected::hotplug_watch;

std::string text(const std::string &lines)
{
    return Platform::current().text(lines);
}

std::string forProgram(const std::string &path)
{
    return Platform::current().pathForProgram(path);
}

// halvo-session of the leg, run to its end.
Result tool(const std::vector<std::string> &args)
{
    Launch launch = halvo_test::program("halvo-session");
    launch.args = args;
    launch.trace = false;
    launch.timeout = std::chrono::seconds(60);
    return halvo_test::run(launch);
}

std::string kept(const std::string &name)
{
    return std::string(HALVO_KEPT_SESSIONS_DIR) + "/" + name;
}

// The program recorded with halvo-record in front of the simulated driver
// (standing in for a real one) on `bench`; `during` acts while it runs.
std::string record(const TempDir &dir, const std::string &program,
                   const std::vector<std::vector<std::string>> &before,
                   const std::function<void(Process &, const std::string &bench)> &during)
{
    const Platform &platform = Platform::current();
    const std::string bench = dir.file("bench");
    std::string session = dir.file("session.json");
    for (const auto &command : before) {
        const Result r = halvo_test::sim(command, bench);
        EXPECT_EQ(r.exitCode, 0) << r.describe();
    }
    Launch run = halvo_test::program(program);
    run.bench = halvo_test::Bench::shared;
    run.benchPath = bench;
    run.input = "\n";
    run.timeout = std::chrono::seconds(60);
    const std::string driver = platform.windows
                                   ? platform.pathForProgram(platform.binDir + "/libhalvo.dll")
                                   : HALVO_SIMULATED_DRIVER;
    run.launcher = {platform.programPath("halvo-record"),
                    "--driver",
                    driver,
                    "--out",
                    forProgram(session),
                    "--"};
    Process recording(run);
    during(recording, bench);
    const Result recorded = recording.wait();
    EXPECT_TRUE(recorded.exited) << recorded.describe();
    return session;
}

void readingsThenCtrlC(Process &p, std::size_t readings)
{
    ASSERT_TRUE(p.waitForCount(sample_stream::kReadingLabel, readings)) << p.outputSoFar();
    p.interrupt();
}

// A read's samples as the loader has them: the last value repeated up to
// what the program's buffer held.
std::vector<double> recordedSamples(const std::string &sessionPath)
{
    const halvo_sim::Scenario s = halvo_sim::loadScenario(sessionPath);
    std::vector<double> samples;
    for (const halvo_sim::SessionCall &call : *s.session) {
        if (call.function != halvo_sim::Function::HalvoGetTaskData || call.status <= 0 ||
            call.values.empty()) {
            continue;
        }
        const auto count = std::min<int64_t>(call.status, call.args[2].integer);
        for (int64_t i = 0; i < count; ++i) {
            samples.push_back(call.values[std::min<std::size_t>(i, call.values.size() - 1)]);
        }
    }
    return samples;
}

// RFC 4180, as this test reads it: CRLF rows, fields apart by commas,
// quoted ones with "" for a quote.  A row that breaks the rules fails.
std::vector<std::vector<std::string>> parseCsv(const std::string &csv)
{
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    std::size_t i = 0;
    while (i < csv.size()) {
        if (csv[i] == '"') {
            for (++i;; ++i) {
                if (i >= csv.size()) {
                    ADD_FAILURE() << "a quoted field runs to the end";
                    return rows;
                }
                if (csv[i] == '"' && i + 1 < csv.size() && csv[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else if (csv[i] == '"') {
                    ++i;
                    break;
                } else {
                    field += csv[i];
                }
            }
        }
        if (i < csv.size() && csv[i] == ',') {
            row.push_back(field);
            field.clear();
            ++i;
        } else if (csv.compare(i, 2, "\r\n") == 0) {
            row.push_back(field);
            rows.push_back(row);
            row.clear();
            field.clear();
            i += 2;
        } else if (i < csv.size()) {
            if (csv[i] == '\r' || csv[i] == '\n') {
                ADD_FAILURE() << "a line end that is not CRLF at byte " << i;
                return rows;
            }
            field += csv[i++];
        }
    }
    EXPECT_TRUE(row.empty() && field.empty()) << "the last row has no CRLF";
    return rows;
}

uint64_t bitsOf(double v)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// A double as the CSV writes it, read back: a person's script reads NaN and
// the infinities by these names.
double numberIn(const std::string &field)
{
    if (field == "NaN") return std::nan("");
    if (field == "Infinity") return HUGE_VAL;
    if (field == "-Infinity") return -HUGE_VAL;
    // strtod, not stod: a subnormal is a number, which stod refuses.
    char *end = nullptr;
    const double v = std::strtod(field.c_str(), &end);
    EXPECT_EQ(end, field.c_str() + field.size()) << field;
    return v;
}

// A session written by hand, as a maintainer trims or a fuzzer shapes one.
const std::string kFixtureSetUp =
    R"({"call": "HalvoCreateTask", "args": ["HalvoTaskHandle"], "status": 0, "atUs": 0},
  {"call": "HalvoCreateAICurrentChan", "args": ["HalvoTaskHandle", "dev1/AIN1", "", 0, 0, 0.02, 0, ""], "status": 0, "atUs": 0},
  {"call": "HalvoCfgSampClkTiming", "args": ["HalvoTaskHandle", null, 10000, 1, 0, 0], "status": 0, "atUs": 0},
  {"call": "HalvoStartTask", "args": ["HalvoTaskHandle"], "status": 0, "atUs": 0},
)";

std::string readAt(int atMs, const std::string &values, int status = 1000)
{
    return R"(  {"call": "HalvoGetTaskData", "args": ["HalvoTaskHandle", "0x1000", 1000, 0, 1], "status": )" +
           std::to_string(status) + ", " + values + R"(, "tookUs": 100000, "atUs": )" +
           std::to_string(atMs * 1000) + "},\n";
}

// A read that timed out with no values.
std::string emptyReadAt(int atMs)
{
    return R"(  {"call": "HalvoGetTaskData", "args": ["HalvoTaskHandle", "0x1000", 1000, 0, 1], "status": 0, "tookUs": 100000, "atUs": )" +
           std::to_string(atMs * 1000) + "},\n";
}

const std::string kFixtureTearDown =
    R"(  {"call": "HalvoStopTask", "args": ["HalvoTaskHandle"], "status": 0, "atUs": 1000000},
  {"call": "HalvoClearTask", "args": ["HalvoTaskHandle"], "status": 0, "atUs": 1000000}
]}
)";

// NaN, the infinities, the negative zero, the least subnormal and a value
// with every digit, as their bytes.
std::string base64Of(const std::vector<double> &values)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    for (double v : values) {
        const uint64_t bits = bitsOf(v);
        for (int b = 0; b < 8; ++b) bytes += static_cast<char>(bits >> (8 * b));
    }
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = 0;
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        for (std::size_t j = 0; j < 3; ++j)
            group = group << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
        for (std::size_t j = 0; j < 4; ++j)
            out += j <= n ? digits[(group >> (18 - 6 * j)) & 63] : '=';
    }
    return out;
}

const std::vector<double> kOddValues = {std::nan(""), HUGE_VAL,  -HUGE_VAL,           -0.0,
                                        4.9e-324,     0.1 + 0.2, 0.012345678901234567};

std::string oddValuesSession()
{
    return "{\"session\": [\n  " + kFixtureSetUp +
           readAt(0, "\"valuesBase64\": \"" + base64Of(kOddValues) + "\"", 7) +
           readAt(100, "\"values\": [0.0123]") + kFixtureTearDown;
}

}  // namespace

namespace {

// What show prints of a kept session, exactly: the kept files do not change.
struct Shown {
    std::string file;  // cppcheck-suppress unusedStructMember ; in the kept sessions
    // cppcheck-suppress unusedStructMember ; what show prints of it
    std::string (*expected)(const std::string &path);
};

const Shown kShown[] = {
    {"sample-stream-unplugged-mid-read.json", halvo_expected::session_tool::showUnpluggedMidRead},
    {"hotplug-watch-unplugged-and-plugged.json",
     halvo_expected::session_tool::showHotplugUnpluggedAndPlugged},
};

class SessionShow : public ::testing::TestWithParam<Shown> {};

TEST_P(SessionShow, AKeptSessionOnOneScreen)
{
    const std::string path = forProgram(kept(GetParam().file));
    const Result shown = tool({"show", path});
    ASSERT_TRUE(shown.exited) << shown.describe();
    EXPECT_EQ(shown.exitCode, 0) << shown.describe();
    EXPECT_EQ(shown.err, "");
    EXPECT_EQ(shown.out, text(GetParam().expected(path)));
}

INSTANTIATE_TEST_SUITE_P(Kept, SessionShow, ::testing::ValuesIn(kShown),
                         [](const auto &info) { return halvo_test::caseNameOf(info.param.file); });

TEST(SessionShowAll, ListsEveryEntryOnALineOfItsOwn)
{
    const Result shown =
        tool({"show", "--all", forProgram(kept("sample-stream-unplugged-mid-read.json"))});
    ASSERT_EQ(shown.exitCode, 0) << shown.describe();
    // The four reads that delivered values are four lines, each at its time.
    for (const char *at : {"  0.000  HalvoGetTaskData", "  0.100  HalvoGetTaskData",
                           "  0.200  HalvoGetTaskData", "  0.300  HalvoGetTaskData"}) {
        EXPECT_NE(shown.out.find(at), std::string::npos) << at << "\n" << shown.out;
    }
    EXPECT_EQ(shown.out.find(" times"), std::string::npos) << shown.out;
}

// Reads that delivered nothing, short reads and NaN readings are called out
// with their counts, not listed one by one.
TEST(SessionShow, GapsShortReadsAndNaNAreCalledOut)
{
    TempDir dir;
    std::string session = "{\"session\": [\n  " + kFixtureSetUp;
    int at = 0;
    for (int i = 0; i < 3; ++i, at += 100) session += readAt(at, "\"values\": [0.01]");
    for (int i = 0; i < 5; ++i, at += 100) session += emptyReadAt(at);
    // "NaN" is no JSON number: the NaN goes as bytes, as the recording writes it.
    for (int i = 0; i < 4; ++i, at += 100)
        session += readAt(at, "\"valuesBase64\": \"" + base64Of({0.02, std::nan("")}) + "\"", 400);
    session += kFixtureTearDown;
    halvo_test::writeFile(dir.file("s.json"), session);
    const Result shown = tool({"show", forProgram(dir.file("s.json"))});
    ASSERT_EQ(shown.exitCode, 0) << shown.describe();
    const std::string expected[] = {
        "Reads: 12 reads (7 delivered values, 5 none), from 0.000 to 1.200 s",
        "  values: 4600, at 10000 per second; 1596 of them NaN",
        "  readings: first 0.01 A, min 0.01 A, max 0.02 A, last NaN A",
        "  gaps: 1: from 0.300 to 0.800 s, 5 reads delivered none",
        std::string("  short reads: 4: at 0.800 s, 400 of 1000 values; at 0.900 s, 400 of 1000 ") +
            "values; at 1.000 s, 400 of 1000 values; and 1 more",
        std::string(R"(  0.300  HalvoGetTaskData("HalvoTaskHandle", 0x1000, 1000, 0, 1): )") +
            "0, 5 times, the last at 0.700",
    };
    for (const std::string &line : expected) {
        EXPECT_NE(shown.out.find(text(line + "\n")), std::string::npos) << line << "\n"
                                                                        << shown.out;
    }
}

}  // namespace

namespace {

// Reads of two threads, written as they returned: the later entered first.
std::string readsWrittenOutOfOrder()
{
    std::string session = R"({"session": [
  {"call": "HalvoCreateTask", "args": ["HalvoTaskHandle"], "status": 0, "thread": 1, "seq": 0, "atUs": 0},
  {"call": "HalvoCreateAICurrentChan", "args": ["HalvoTaskHandle", "dev1/AIN1", "", 0, 0, 0.02, 0, ""], "status": 0, "thread": 1, "seq": 1, "atUs": 0},
  {"call": "HalvoCfgSampClkTiming", "args": ["HalvoTaskHandle", null, 10000, 1, 0, 0], "status": 0, "thread": 1, "seq": 2, "atUs": 0},
  {"call": "HalvoStartTask", "args": ["HalvoTaskHandle"], "status": 0, "thread": 1, "seq": 3, "atUs": 0},
)";
    for (const auto &[seq, thread, value] :
         {std::tuple{6, 2, "0.0126"}, std::tuple{5, 2, "0.0125"}, std::tuple{4, 1, "0.0124"},
          std::tuple{7, 1, "0.0127"}}) {
        session +=
            R"(  {"call": "HalvoGetTaskData", "args": ["HalvoTaskHandle", "0x1000", 1000, 0, 1], "status": 1000, "values": [0.0123, )" +
            std::string(value) + R"(], "tookUs": 100000, "thread": )" + std::to_string(thread) +
            ", \"seq\": " + std::to_string(seq) +
            ", \"atUs\": " + std::to_string((seq - 4) * 100000) + "},\n";
    }
    return session +
           R"(  {"call": "HalvoStopTask", "args": ["HalvoTaskHandle"], "status": 0, "thread": 1, "seq": 8, "atUs": 400000},
  {"call": "HalvoClearTask", "args": ["HalvoTaskHandle"], "status": 0, "thread": 1, "seq": 9, "atUs": 400000}
]}
)";
}

// The CSV gives every recorded double back bit for bit, at its sample's time.
struct Csv {
    std::string name;  // cppcheck-suppress unusedStructMember ; the test's name
    std::function<std::string(const TempDir &)> session;
    bool toStandardOutput;  // cppcheck-suppress unusedStructMember ; else --out
};

const Csv kCsv[] = {
    {"ARecordedTransmitter",
     [](const TempDir &dir) {
         return record(dir, "sample-stream", {},
                       [](Process &p, const std::string &) { readingsThenCtrlC(p, 4); });
     },
     false},
    {"AKeptSession", [](const TempDir &) { return kept("sample-stream-unplugged-mid-read.json"); },
     true},
    {"NaNInfinitiesAndZeroes",
     [](const TempDir &dir) {
         halvo_test::writeFile(dir.file("odd.json"), oddValuesSession());
         return dir.file("odd.json");
     },
     false},
    {"ReadsWrittenOutOfTheirOrder",
     [](const TempDir &dir) {
         halvo_test::writeFile(dir.file("threads.json"), readsWrittenOutOfOrder());
         return dir.file("threads.json");
     },
     true},
};

class SessionValues : public ::testing::TestWithParam<Csv> {};

TEST_P(SessionValues, EveryRecordedDoubleBitForBit)
{
    TempDir dir;
    const std::string session = GetParam().session(dir);
    const std::string csvPath = dir.file("values.csv");
    std::vector<std::string> args = {"values", forProgram(session)};
    if (!GetParam().toStandardOutput) {
        args.insert(args.end(), {"--out", forProgram(csvPath)});
    }
    const Result r = tool(args);
    ASSERT_TRUE(r.exited && r.exitCode == 0) << r.describe();
    EXPECT_EQ(r.err, "");
    const std::string csv = GetParam().toStandardOutput ? r.out : halvo_test::readFile(csvPath);
    if (!GetParam().toStandardOutput) {
        EXPECT_EQ(r.out, "");
    }
    const auto rows = parseCsv(csv);
    const std::vector<double> recorded = recordedSamples(session);
    ASSERT_EQ(rows.size(), recorded.size() + 1);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time_s", "current_A"}));
    double before = -HUGE_VAL;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        const auto &row = rows[i + 1];
        ASSERT_EQ(row.size(), 2u) << "row " << i + 1;
        const double value = numberIn(row[1]);
        if (std::isnan(recorded[i])) {
            EXPECT_TRUE(std::isnan(value)) << "row " << i + 1 << ": " << row[1];
        } else {
            EXPECT_EQ(bitsOf(value), bitsOf(recorded[i])) << "row " << i + 1 << ": " << row[1];
        }
        // Each sample after the one before: the device's clock runs on.
        const double time = numberIn(row[0]);
        EXPECT_GT(time, before) << "row " << i + 1;
        before = time;
    }
}

INSTANTIATE_TEST_SUITE_P(Sessions, SessionValues, ::testing::ValuesIn(kCsv),
                         [](const auto &info) { return info.param.name; });

// The file as a recording writes it, each call as it returned, against the
// same entries in the order they were entered: every command gives the
// same, within the window the tool orders entries in and past it.
struct Disorder {
    std::string name;  // cppcheck-suppress unusedStructMember ; the test's name
    int reads;         // cppcheck-suppress unusedStructMember ; thread 1's, 10 ms each
    int firstSeq;      // cppcheck-suppress unusedStructMember ; the first call's
    // Thread 2's read, entered first: over all of thread 1's, or by the
    // clock only at their end.
    enum class Long { None, OverAll, ClockedLast } longRead;
    bool ctrlCAfterTheFirstRead;   // cppcheck-suppress unusedStructMember ; else during the last
    bool notificationWrittenLate;  // cppcheck-suppress unusedStructMember ; one of 3 ms, at the end
    // cppcheck-suppress unusedStructMember ; of notifications from 3 ms, 0.5 ms apart
    int burst = 0;
    // cppcheck-suppress unusedStructMember ; at 2.5 ms, during the long read, as it came
    bool ctrlCWrittenAsItCame = false;
};

const Disorder kDisorders[] = {
    {"ALongReadWithinTheWindow", 300, 0, Disorder::Long::OverAll, false, false},
    {"ALongReadFarPastTheWindow", 3000, 0, Disorder::Long::OverAll, false, false},
    {"ACallEnteredFarBeforeItsTime", 3000, 0, Disorder::Long::ClockedLast, false, false},
    {"ANotificationWrittenLongAfterItCame", 3000, 0, Disorder::Long::None, false, true},
    {"ACtrlCAfterACallFarBack", 3000, 0, Disorder::Long::None, true, false},
    {"SeqsThatDoNotStartAtZero", 3000, 100, Disorder::Long::None, false, false},
    {"ACtrlCWrittenFarBeforeTheReadItCameIn", 120, 0, Disorder::Long::ClockedLast, false, false,
     1500, true},
};

// The two files: as written, and in the order entered.
std::pair<std::string, std::string> disordered(const Disorder &d)
{
    struct Entry {
        int64_t written;
        int64_t entered;
        std::string json;
    };
    std::vector<Entry> entries;
    int seq = d.firstSeq;
    // `entered`: its place among the others in the order entered, where the
    // clock gives it another.
    const auto call = [&](int thread, int64_t at, int64_t took, const std::string &what,
                          int64_t entered = -1) {
        entries.push_back({at + took, entered >= 0 ? entered : at,
                           "{\"call\": " + what + ", \"thread\": " + std::to_string(thread) +
                               ", \"seq\": " + std::to_string(seq++) +
                               ", \"atUs\": " + std::to_string(at) +
                               (what.rfind("\"HalvoGetTaskData\"", 0) == 0
                                    ? ", \"tookUs\": " + std::to_string(took)
                                    : "") +
                               "}"});
        return seq - 1;
    };
    const std::string read =
        R"("HalvoGetTaskData", "args": ["HalvoTaskHandle", "0x1000", 1000, 0, 1], "status": 1000, "values": )";
    const int64_t readsEnd = 2000 + 10000 * static_cast<int64_t>(d.reads);
    call(1, 0, 0, R"("HalvoCreateTask", "args": ["HalvoTaskHandle"], "status": 0)");
    call(
        1, 0, 0,
        R"("HalvoCreateAICurrentChan", "args": ["HalvoTaskHandle", "dev1/AIN1", "", 0, 0, 0.02, 0, ""], "status": 0)");
    call(
        1, 0, 0,
        R"("HalvoCfgSampClkTiming", "args": ["HalvoTaskHandle", null, 100000, 1, 0, 0], "status": 0)");
    call(1, 0, 0, R"("HalvoStartTask", "args": ["HalvoTaskHandle"], "status": 0)");
    // A notification inside the registration, written before it returned.
    call(1, 0, 1000, R"("HalvoSetDeviceNotifyCallback", "args": ["0x2000"], "status": 0)");
    entries.push_back({500, 500, R"({"at": "registration", "device": "dev2", "event": 0})"});
    const std::string longRead =
        R"("HalvoGetTaskData", "args": ["HalvoTaskHandle", "0x3000", 1000, 0, 60], "status": 1000, "values": [0.019])";
    int during = -1;
    if (d.longRead == Disorder::Long::OverAll) {
        during = call(2, 1000, readsEnd - 1000, longRead);
    } else if (d.longRead == Disorder::Long::ClockedLast) {
        during = call(2, readsEnd - 2000, 1000, longRead, 1000);
    }
    const int firstRead = seq;
    for (int i = 0; i < d.reads; ++i) {
        const int64_t at = 2000 + 10000 * static_cast<int64_t>(i);
        const int made = call(1, at, 10000, read + "[" + std::to_string(0.001 * (i % 17)) + "]");
        during = d.longRead == Disorder::Long::None ? made : during;
        if (i % 500 == 250) {
            entries.push_back({at, at - 1000,
                               "{\"atUs\": " + std::to_string(at - 1000) +
                                   ", \"thread\": 1, \"device\": \"dev2\", \"event\": " +
                                   std::to_string(i / 500 % 2) + "}"});
        }
    }
    for (int i = 0; i < d.burst; ++i) {
        const int64_t at = 3000 + 500 * static_cast<int64_t>(i);
        entries.push_back({at, at,
                           "{\"atUs\": " + std::to_string(at) +
                               ", \"thread\": 2, \"device\": \"dev4\", \"event\": " +
                               std::to_string(i % 2) + "}"});
    }
    if (d.notificationWrittenLate) {
        entries.push_back(
            {readsEnd, 3000, R"({"atUs": 3000, "thread": 1, "device": "dev3", "event": 1})"});
    }
    call(1, readsEnd, 0, R"("HalvoStopTask", "args": ["HalvoTaskHandle"], "status": -90117)");
    call(1, readsEnd, 0, R"("HalvoGetLastErrorInfo", "args": [], "result": "It did not stop.")");
    call(1, readsEnd, 0, R"("HalvoClearTask", "args": ["HalvoTaskHandle"], "status": 0)");
    // halvo-record writes the Ctrl+C at the end, with the call it came in or after.
    const int64_t ctrlC = d.ctrlCWrittenAsItCame ? 2500 : readsEnd - 500;
    entries.push_back({d.ctrlCWrittenAsItCame ? ctrlC : readsEnd + 1, ctrlC,
                       "{\"interrupt\": \"SIGINT\", \"atUs\": " + std::to_string(ctrlC) +
                           (d.ctrlCAfterTheFirstRead ? ", \"after\": " + std::to_string(firstRead)
                                                     : ", \"during\": " + std::to_string(during)) +
                           "}"});
    entries.push_back(
        {readsEnd + 2, readsEnd + 2,
         "{\"end\": \"exit\", \"status\": 0, \"atUs\": " + std::to_string(readsEnd + 2) + "}"});
    const auto file = [&entries](int64_t Entry::*by) {
        std::vector<Entry> sorted = entries;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [by](const Entry &a, const Entry &b) { return a.*by < b.*by; });
        std::string text = "{\"session\": [\n";
        for (std::size_t i = 0; i < sorted.size(); ++i)
            text += "  " + sorted[i].json + (i + 1 < sorted.size() ? ",\n" : "\n");
        return text + "]}\n";
    };
    return {file(&Entry::written), file(&Entry::entered)};
}

class SessionInAnyOrder : public ::testing::TestWithParam<Disorder> {};

TEST_P(SessionInAnyOrder, EveryCommandGivesWhatItGivesOfTheEntriesInOrder)
{
    TempDir dir;
    const auto [asWritten, inOrder] = disordered(GetParam());
    ASSERT_NE(asWritten, inOrder);
    halvo_test::writeFile(dir.file("written.json"), asWritten);
    halvo_test::writeFile(dir.file("entered.json"), inOrder);
    for (const std::vector<std::string> &command : std::vector<std::vector<std::string>>{
             {"show"}, {"show", "--all"}, {"values"}, {"plot", "--out"}}) {
        std::string given[2];
        for (int i = 0; i < 2; ++i) {
            const std::string session =
                forProgram(dir.file(i == 0 ? "written.json" : "entered.json"));
            std::vector<std::string> args = {command[0], session};
            args.insert(args.end(), command.begin() + 1, command.end());
            if (command[0] == "plot") args.push_back(forProgram(dir.file("plot.svg")));
            const Result r = tool(args);
            ASSERT_TRUE(r.exited && r.exitCode == 0) << r.describe();
            given[i] = command[0] == "plot" ? halvo_test::readFile(dir.file("plot.svg")) : r.out;
            // The same but for the file's name.
            for (std::size_t at; (at = given[i].find(session)) != std::string::npos;)
                given[i].replace(at, session.size(), "SESSION");
        }
        EXPECT_EQ(given[0], given[1]) << command[0] << (command.size() > 1 ? " " + command[1] : "");
        EXPECT_GT(given[0].size(), 1000u) << given[0];
        // The Ctrl+C's call is in the session, found however far back.
        if (command[0] == "show") {
            EXPECT_EQ(given[0].find("the session lacks"), std::string::npos) << given[0];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sessions, SessionInAnyOrder, ::testing::ValuesIn(kDisorders),
                         [](const auto &info) { return info.param.name; });

// A read's samples end at its end at the rate set, and the next read's
// follow them: 1000 at 10000 a second over a read of 100 ms.
TEST(SessionValues, SamplesAreTimedByTheRateFromTheFirstReadsStart)
{
    const Result r = tool({"values", forProgram(kept("sample-stream-unplugged-mid-read.json"))});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    const auto rows = parseCsv(r.out);
    ASSERT_EQ(rows.size(), 4001u);
    // The first read: entered at 0, 100 ms long; the next follow its samples.
    EXPECT_EQ(rows[1][0], "0.0001");
    EXPECT_EQ(rows[1000][0], "0.1");
    EXPECT_EQ(rows[1001][0], "0.1001");
    EXPECT_EQ(rows[4000][0], "0.4");
}

}  // namespace

namespace {

// The plot as a person sees it: the SVG drawn by Chromium, and the picture
// checked where the axes put a reading and a failure.
struct Frame {
    int left = -1, right = -1, top = -1, bottom = -1;
};

bool isFrameGrey(const halvo_test::Pixel &p)
{
    return p.r == p.g && p.g == p.b && p.r < 0xc0;
}

// The plot area's border: the rows and columns where a long grey line runs.
Frame frameOf(const halvo_test::Picture &pic)
{
    Frame f;
    for (int y = 0; y < pic.height; ++y) {
        int run = 0;
        for (int x = 0; x < pic.width; ++x) run += isFrameGrey(pic.at(x, y)) ? 1 : 0;
        if (run > pic.width * 7 / 10) {
            if (f.top < 0) f.top = y;
            f.bottom = y;
        }
    }
    for (int x = 0; x < pic.width; ++x) {
        int run = 0;
        for (int y = 0; y < pic.height; ++y) run += isFrameGrey(pic.at(x, y)) ? 1 : 0;
        if (run > pic.height * 7 / 10) {
            if (f.left < 0) f.left = x;
            f.right = x;
        }
    }
    return f;
}

bool isTrace(const halvo_test::Pixel &p)
{
    return p.b > p.r + 60 && p.b > p.g + 30;
}

bool isFailure(const halvo_test::Pixel &p)
{
    return p.r > 170 && p.g < 100 && p.b < 100;
}

bool isInterrupt(const halvo_test::Pixel &p)
{
    return p.r > 120 && p.r < 170 && p.g > 80 && p.g < 120 && p.b > 160;
}

halvo_test::Picture plotted(const TempDir &dir, const std::string &session)
{
    const std::string svg = dir.file("plot.svg");
    const Result r = tool({"plot", forProgram(session), "--out", forProgram(svg)});
    EXPECT_TRUE(r.exited && r.exitCode == 0) << r.describe();
    const std::string png = dir.file("plot.png");
    const std::string fault = halvo_test::render(svg, 1000, 500, png);
    if (!fault.empty()) {
        ADD_FAILURE() << fault;
        return {};
    }
    return halvo_test::readPng(png);
}

TEST(SessionPlot, AHeldCurrentIsAFlatLineWhereTheAxisPutsIt)
{
    if (halvo_test::chromium().empty()) GTEST_SKIP() << "no Chromium (scripts/test packages)";
    TempDir dir;
    const std::string session =
        record(dir, "sample-stream", {{"set", "dev1/AIN1", "0.0123"}},
               [](Process &p, const std::string &) { readingsThenCtrlC(p, 30); });
    const halvo_test::Picture pic = plotted(dir, session);
    ASSERT_EQ(pic.width, 1000);
    const Frame f = frameOf(pic);
    ASSERT_TRUE(f.left > 0 && f.right > f.left + 500 && f.top > 0 && f.bottom > f.top + 200)
        << f.left << " " << f.right << " " << f.top << " " << f.bottom;
    // The current axis spans the channel's 0 to 20 mA: 12.3 mA is 61.5% up.
    const double expectedRow = f.bottom - 0.615 * (f.bottom - f.top);
    std::vector<int> rows;
    int columns = 0;
    for (int x = f.left + 2; x < f.right - 1; ++x) {
        bool any = false;
        for (int y = f.top + 2; y < f.bottom - 1; ++y) {
            if (isTrace(pic.at(x, y))) {
                rows.push_back(y);
                any = true;
            }
        }
        columns += any ? 1 : 0;
    }
    ASSERT_FALSE(rows.empty()) << "no trace in the picture";
    // Not blank: the readings run across the part of the time axis (the
    // whole session, from the recording's start to its end) their reads took.
    const halvo_sim::Scenario s = halvo_sim::loadScenario(session);
    int64_t first = -1;
    int64_t last = 0;
    for (const auto &call : *s.session) {
        if (call.function != halvo_sim::Function::HalvoGetTaskData || call.status <= 0) continue;
        if (first < 0) first = call.atUs.value();
        last = call.atUs.value() + call.tookUs;
    }
    ASSERT_TRUE(s.end && s.end->atUs) << "the recording has no end";
    const double span = static_cast<double>(last - first) / static_cast<double>(*s.end->atUs);
    EXPECT_GT(columns, 0.8 * span * (f.right - f.left)) << span;
    for (int y : rows) {
        EXPECT_NEAR(y, expectedRow, 2.5) << "a trace pixel off the 12.3 mA line";
    }
}

TEST(SessionPlot, AFailureAndCtrlCAreMarkedWhereTheyWere)
{
    if (halvo_test::chromium().empty()) GTEST_SKIP() << "no Chromium (scripts/test packages)";
    TempDir dir;
    // A program of one's own that starts again after a read failed at 350 ms.
    std::string session = "{\"session\": [\n  " + kFixtureSetUp;
    session += readAt(0, "\"values\": [0.005]") + readAt(100, "\"values\": [0.005]") +
               readAt(200, "\"values\": [0.005]");
    session +=
        R"(  {"call": "HalvoGetTaskData", "args": ["HalvoTaskHandle", "0x1000", 1000, 0, 1], "status": -90117, "tookUs": 50000, "atUs": 300000},
  {"call": "HalvoGetLastErrorInfo", "args": [], "result": "The device did not answer in time.", "atUs": 350000},
  {"call": "HalvoStopTask", "args": ["HalvoTaskHandle"], "status": 0, "atUs": 350000},
  {"call": "HalvoStartTask", "args": ["HalvoTaskHandle"], "status": 0, "atUs": 350000},
)";
    for (int at = 350; at < 1000; at += 100) session += readAt(at, "\"values\": [0.015]");
    // Ctrl+C after the read entered at 650 ms (the 15th call), and the end.
    session += R"(  {"interrupt": "SIGINT", "atUs": 700000, "after": 14},
  {"call": "HalvoStopTask", "args": ["HalvoTaskHandle"], "status": 0, "atUs": 1000000},
  {"call": "HalvoClearTask", "args": ["HalvoTaskHandle"], "status": 0, "atUs": 1000000},
  {"end": "exit", "status": 0, "atUs": 1050000}
]}
)";
    halvo_test::writeFile(dir.file("s.json"), session);
    const halvo_test::Picture pic = plotted(dir, dir.file("s.json"));
    ASSERT_EQ(pic.width, 1000);
    const Frame f = frameOf(pic);
    // The column most of whose pixels are of the kind, and how many are.
    const auto mostOf = [&](bool (*kind)(const halvo_test::Pixel &)) {
        std::pair<int, int> best{-1, 0};
        for (int x = f.left; x <= f.right; ++x) {
            int n = 0;
            for (int y = f.top; y <= f.bottom; ++y) n += kind(pic.at(x, y)) ? 1 : 0;
            if (n > best.second) best = {x, n};
        }
        return best;
    };
    // The time axis spans the session, to its end at 1.05 s.
    const auto [failure, red] = mostOf(isFailure);
    EXPECT_GT(red, (f.bottom - f.top) * 8 / 10) << "no failure line across the plot";
    EXPECT_NEAR(failure, f.left + 0.350 / 1.050 * (f.right - f.left), 2.5);
    const auto [interrupt, purple] = mostOf(isInterrupt);
    EXPECT_GT(purple, (f.bottom - f.top) / 2) << "no Ctrl+C line across the plot";
    EXPECT_NEAR(interrupt, f.left + 0.700 / 1.050 * (f.right - f.left), 2.5);
}

}  // namespace

namespace {

// The sigrok file as Debian's sigrok-cli reads it: the rate, the channel and
// every value (as the nearest float: sigrok's samples are 32-bit).
TEST(SessionExport, SigrokCliReadsBackTheValuesAndTheRate)
{
    if (Platform::current().windows) {
        // The Windows build has no libzip: it says so, as its manual page does.
        const Result r = tool({"export", forProgram(kept("sample-stream-unplugged-mid-read.json")),
                               "--sigrok", "x.sr"});
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        EXPECT_EQ(halvo_test::countOf(r.err, "\n"), 1u) << r.err;
        EXPECT_NE(r.err.find("made without libzip"), std::string::npos) << r.err;
        GTEST_SKIP() << "the Windows build writes no sigrok files (no libzip for mingw-w64)";
    }
    TempDir dir;
    const std::string session = record(
        dir, "sample-stream", {}, [](Process &p, const std::string &) { readingsThenCtrlC(p, 3); });
    const std::string sr = dir.file("session.sr");
    const Result r = tool({"export", session, "--sigrok", sr});
    ASSERT_TRUE(r.exited && r.exitCode == 0) << r.describe();
    const Result shown = halvo_test::run(halvo_test::command({"sigrok-cli", "-i", sr, "--show"}));
    ASSERT_EQ(shown.exitCode, 0) << shown.describe();
    const std::vector<double> recorded = recordedSamples(session);
    EXPECT_NE(shown.out.find("Samplerate: 10000\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("- dev1/AIN1: analog\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("Analog sample count: " + std::to_string(recorded.size()) + "\n"),
              std::string::npos)
        << shown.out;

    const Result csv = halvo_test::run(halvo_test::command({"sigrok-cli", "-i", sr, "-O", "csv"}));
    ASSERT_EQ(csv.exitCode, 0) << csv.describe();
    std::vector<double> read;
    std::istringstream lines(csv.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == ';' || !(std::isdigit(line[0]) || line[0] == '-')) continue;
        read.push_back(std::stod(line));
    }
    ASSERT_EQ(read.size(), recorded.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        const float nearest = static_cast<float>(recorded[i]);
        // sigrok-cli prints the float with its own digits.
        EXPECT_NEAR(read[i], nearest, std::fabs(nearest) * 1e-5) << "sample " << i;
    }
}

}  // namespace

namespace {

// A piece cut from a session replays as that part of the whole replay.
TEST(SessionCut, APieceReplaysAsThatPartOfTheWhole)
{
    TempDir dir;
    const std::string session =
        record(dir, "sample-stream", {}, [](Process &p, const std::string &bench) {
            ASSERT_TRUE(p.waitForCount(sample_stream::kReadingLabel, 6)) << p.outputSoFar();
            const Result r = halvo_test::sim({"unplug", "dev1"}, bench);
            ASSERT_EQ(r.exitCode, 0) << r.describe();
        });
    const halvo_sim::Scenario s = halvo_sim::loadScenario(session);
    // The piece from the fourth read that delivered values on: the reads
    // before it are not in the piece.
    std::vector<const halvo_sim::SessionCall *> reads;
    for (const auto &call : *s.session)
        if (call.function == halvo_sim::Function::HalvoGetTaskData && call.status > 0)
            reads.push_back(&call);
    ASSERT_GE(reads.size(), 6u);
    const std::size_t dropped = 3;
    const double from = static_cast<double>(reads[dropped]->atUs.value()) / 1e6;
    const std::string piece = dir.file("piece.json");
    const Result cut = tool({"cut", forProgram(session), "--from", std::to_string(from), "--to",
                             "3600", "--out", forProgram(piece)});
    ASSERT_TRUE(cut.exited && cut.exitCode == 0) << cut.describe();
    // Laid out as the recording lays a session out: its header line, then
    // each entry on a line with the keys the recording gives its kind.
    const auto lines = [](const std::string &file) {
        std::vector<std::string> keys;
        std::istringstream in(halvo_test::readFile(file));
        for (std::string line; std::getline(in, line);) {
            std::string named;
            for (std::size_t at = line.find("\": "); at != std::string::npos;
                 at = line.find("\": ", at + 1)) {
                const std::size_t open = line.rfind('"', at - 1);
                named += line.substr(open + 1, at - open - 1) + " ";
            }
            keys.push_back(named);
        }
        return keys;
    };
    const std::vector<std::string> recorded = lines(session);
    const std::vector<std::string> cutOut = lines(piece);
    ASSERT_GE(cutOut.size(), 3u);
    EXPECT_EQ(halvo_test::readFile(piece).substr(0, halvo_test::readFile(piece).find('\n')),
              halvo_test::readFile(session).substr(0, halvo_test::readFile(session).find('\n')));
    for (const std::string &keys : cutOut) {
        EXPECT_NE(std::find(recorded.begin(), recorded.end(), keys), recorded.end())
            << "a line the recording does not write: " << keys;
    }
    // And closed as the recording closes it, right after its last entry.
    const std::string pieceText = halvo_test::readFile(piece);
    EXPECT_EQ(pieceText.substr(pieceText.size() - 5), "}\n]}\n");

    auto replay = [](const std::string &scenario) {
        Launch run = halvo_test::program("sample-stream");
        run.scenarioPath = scenario;
        run.input = "\n";
        return halvo_test::run(run);
    };
    const Result whole = replay(session);
    const Result part = replay(piece);
    ASSERT_TRUE(part.exited) << part.describe();
    std::string expected = whole.out;
    for (std::size_t i = 0; i < dropped; ++i) {
        const std::size_t at = expected.find(sample_stream::kReadingLabel);
        ASSERT_NE(at, std::string::npos);
        expected.erase(at, expected.find('\r', at) + 1 - at);
    }
    EXPECT_EQ(part.exitCode, whole.exitCode) << part.describe();
    EXPECT_EQ(part.out, expected);
    EXPECT_EQ(part.err, whole.err);
    EXPECT_EQ(halvo_test::countOf(part.out, sample_stream::kReadingLabel),
              halvo_test::countOf(whole.out, sample_stream::kReadingLabel) - dropped);
}

// A Ctrl+C after the window, which came during a read the piece leaves out,
// still ends the piece's run: right after the window's last read.
TEST(SessionCut, APieceEndsWithTheCtrlCThatEndedTheRun)
{
    TempDir dir;
    const std::string session = record(
        dir, "sample-stream", {}, [](Process &p, const std::string &) { readingsThenCtrlC(p, 6); });
    const halvo_sim::Scenario s = halvo_sim::loadScenario(session);
    ASSERT_EQ(s.interrupts.size(), 1u);
    std::vector<const halvo_sim::SessionCall *> reads;
    for (const auto &call : *s.session)
        if (call.function == halvo_sim::Function::HalvoGetTaskData && call.status > 0)
            reads.push_back(&call);
    ASSERT_GE(reads.size(), 6u);
    const std::size_t kept = 3;
    const std::string piece = dir.file("piece.json");
    const Result cut =
        tool({"cut", forProgram(session), "--from", "0", "--to",
              std::to_string(static_cast<double>(reads[kept - 1]->atUs.value()) / 1e6), "--out",
              forProgram(piece)});
    ASSERT_TRUE(cut.exited && cut.exitCode == 0) << cut.describe();

    auto replay = [](const std::string &scenario) {
        Launch run = halvo_test::program("sample-stream");
        run.scenarioPath = scenario;
        run.input = "\n";
        return halvo_test::run(run);
    };
    const Result whole = replay(session);
    const Result part = replay(piece);
    ASSERT_TRUE(part.exited) << part.describe();
    // The whole replay's output less the readings after the piece's last.
    std::string expected = whole.out;
    std::size_t at = 0;
    for (std::size_t i = 0; i <= kept; ++i)
        at = expected.find(sample_stream::kReadingLabel, at + 1);
    ASSERT_NE(at, std::string::npos) << expected;
    const std::size_t lastReading = expected.rfind(sample_stream::kReadingLabel);
    expected.erase(at, expected.find('\r', lastReading) + 1 - at);
    EXPECT_EQ(part.out, expected);
    EXPECT_EQ(part.exitCode, whole.exitCode) << part.describe();
    EXPECT_EQ(part.err, whole.err);
}

// The notifications of the window, at once: the piece's clock has no wait
// for what came before them.
TEST(SessionCut, AHotplugPieceHoldsOnlyTheWindowsEvents)
{
    TempDir dir;
    const std::string session =
        record(dir, "hotplug-watch", {{"plug", "dev2"}}, [](Process &p, const std::string &bench) {
            ASSERT_TRUE(p.waitForOutput(text(hotplug_watch::kStartLine))) << p.outputSoFar();
            ASSERT_EQ(halvo_test::sim({"unplug", "dev1"}, bench).exitCode, 0);
            ASSERT_TRUE(p.waitForOutput(text(hotplug_watch::offlineLine("dev1"))));
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            ASSERT_EQ(halvo_test::sim({"plug", "dev1"}, bench).exitCode, 0);
            ASSERT_TRUE(p.waitForOutput(text(hotplug_watch::onlineLine("dev1"))));
            p.interrupt();
        });
    const halvo_sim::Scenario s = halvo_sim::loadScenario(session);
    ASSERT_EQ(s.notifications->size(), 2u);
    ASSERT_EQ(s.interrupts.size(), 1u);
    // On the recording's clock, as show has it: from the registration.
    const double plugged =
        static_cast<double>(s.session->front().atUs.value() + (*s.notifications)[1].atUs) / 1e6;
    const std::string piece = dir.file("piece.json");
    const Result cut = tool({"cut", forProgram(session), "--from", std::to_string(plugged - 0.2),
                             "--to", std::to_string(plugged + 0.2), "--out", forProgram(piece)});
    ASSERT_TRUE(cut.exited && cut.exitCode == 0) << cut.describe();

    // The piece ends itself: its Ctrl+C comes right after the window, as
    // the whole session's came after the plug.
    Launch run = halvo_test::program("hotplug-watch");
    run.scenarioPath = piece;
    const auto started = std::chrono::steady_clock::now();
    const Result replayed = halvo_test::run(run);
    ASSERT_TRUE(replayed.exited) << replayed.describe();
    EXPECT_EQ(replayed.out, text(hotplug_watch::kStartLine + hotplug_watch::onlineLine("dev1") +
                                 hotplug_watch::summaryLine(1, 0)));
    // The 1.5 s before the plug are not waited for again.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
}

}  // namespace

namespace {

// Sessions it cannot read are the loader's own line and exit status 1, for
// every command, and no file is left behind.
struct Unreadable {
    std::string name;  // cppcheck-suppress unusedStructMember ; the test's name
    std::function<std::string()> text;
};

const Unreadable kUnreadable[] = {
    // A session cut short loads up to its last whole entry; one cut inside
    // its header does not.
    {"CutInsideItsHeader",
     [] { return std::string(R"({"header": {"format": 2, "program": "sample-str)"); }},
    {"NotASession", [] { return std::string("{\"session\": [{\"call\": \"HalvoNoSuchCall\"}]}"); }},
    {"Empty", [] { return std::string(); }},
    // Read an entry at a time, what only the whole file tells is the
    // loader's to judge: a NUL byte past a fault, a key or a "seq" given
    // twice, "seq" on some calls, a header past the entries, text past the
    // document, a number beyond a double.
    {"AFaultThenANulByte",
     [] { return "{\"session\": [{\"call\": \"HalvoNoSuchCall\"}]}\n" + std::string(1, '\0'); }},
    {"AKeyTwiceInAnEntry",
     [] {
         return std::string(R"({"session": [
  {"call": "HalvoCreateTask", "args": ["HalvoTaskHandle"], "status": 0, "status": -1}
]})");
     }},
    {"ASeqTwice",
     [] {
         return std::string(R"({"session": [
  {"call": "HalvoCreateTask", "args": ["HalvoTaskHandle"], "status": 0, "seq": 0},
  {"call": "HalvoClearTask", "args": ["HalvoTaskHandle"], "status": 0, "seq": 0}
]})");
     }},
    {"SeqOnSomeCalls",
     [] {
         return std::string(R"({"session": [
  {"call": "HalvoCreateTask", "args": ["HalvoTaskHandle"], "status": 0, "seq": 0},
  {"call": "HalvoClearTask", "args": ["HalvoTaskHandle"], "status": 0}
]})");
     }},
    {"AWrongHeaderAfterTheEntries",
     [] {
         return std::string(R"({"session": [
  {"call": "HalvoCreateTask", "args": ["HalvoTaskHandle"], "status": 0}
], "header": {"format": 3}})");
     }},
    {"TextAfterTheDocument",
     [] {
         return std::string(R"({"session": [
  {"call": "HalvoCreateTask", "args": ["HalvoTaskHandle"], "status": 0}
]} {})");
     }},
    {"ANumberBeyondADouble",
     [] {
         return std::string(R"({"session": [
  {"call": "HalvoCfgSampClkTiming", "args": ["HalvoTaskHandle", null, 1e400, 1, 0, 0], "status": 0}
]})");
     }},
    {"ASessionThatIsNoArray",
     [] { return std::string(R"({"session": {"call": "HalvoCreateTask"}})"); }},
};

class SessionUnreadable : public ::testing::TestWithParam<Unreadable> {};

TEST_P(SessionUnreadable, IsTheLoadersLineAndExitStatus1)
{
    TempDir dir;
    const std::string session = dir.file("bad.json");
    halvo_test::writeFile(session, GetParam().text());
    std::string line;
    try {
        halvo_sim::parseScenario(GetParam().text(), forProgram(session));
        FAIL() << "the loader takes it";
    } catch (const halvo_sim::ScenarioError &e) {
        line = e.what();
    }
    const std::string out = dir.file("out");
    const std::vector<std::vector<std::string>> commands = {
        {"show", forProgram(session)},
        {"values", forProgram(session), "--out", forProgram(out)},
        {"plot", forProgram(session), "--out", forProgram(out)},
        {"cut", forProgram(session), "--from", "0", "--to", "1", "--out", forProgram(out)},
    };
    for (const auto &args : commands) {
        const Result r = tool(args);
        ASSERT_TRUE(r.exited) << r.describe();
        EXPECT_EQ(r.exitCode, 1) << args[0] << ": " << r.describe();
        EXPECT_EQ(r.err, text(line + "\n")) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(halvo_test::fileNamesIn(dir.path()), std::set<std::string>{"bad.json"})
            << args[0] << " left a file";
    }
}

INSTANTIATE_TEST_SUITE_P(Sessions, SessionUnreadable, ::testing::ValuesIn(kUnreadable),
                         [](const auto &info) { return info.param.name; });

// A recording cut short (halvo-record killed, the power gone) is shown up
// to its last whole entry, and says so.
TEST(SessionShow, ASessionCutShortSaysSo)
{
    TempDir dir;
    const std::string whole = halvo_test::readFile(kept("sample-stream-unplugged-mid-read.json"));
    // Up to the failed read's entry and half of the next.
    const std::size_t failed = whole.find("\"status\": -90116");
    ASSERT_NE(failed, std::string::npos);
    const std::size_t cut = whole.find('\n', failed) + 40;
    halvo_test::writeFile(dir.file("cut.json"), whole.substr(0, cut));
    const Result r = tool({"show", forProgram(dir.file("cut.json"))});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    for (const char *line :
         {"  ended: not recorded: the session stops short, at its last whole entry (halvo-record "
          "or the machine stopped)\n",
          "Reads: 5 reads (4 delivered values, 1 failed), from 0.000 to 0.451 s\n",
          "End: not recorded; the last entry at 0.451 s\n"}) {
        EXPECT_NE(r.out.find(text(line)), std::string::npos) << line << r.out;
    }
    EXPECT_EQ(r.out.find("HalvoGetLastErrorInfo"), std::string::npos) << r.out;
}

// What a session holds cannot drive the terminal: an error text with an
// escape sequence is shown with its control bytes as \xNN.
TEST(SessionShow, TextsFromTheSessionCannotDriveTheTerminal)
{
    TempDir dir;
    std::string session = halvo_test::readFile(kept("sample-stream-unplugged-mid-read.json"));
    const std::string was = "The device \\\"dev1\\\" was removed";
    const std::size_t at = session.find(was);
    ASSERT_NE(at, std::string::npos);
    session.replace(at, was.size(), "\\u001b[2J\\u001b]0;owned\\u0007\\u009b1m");
    halvo_test::writeFile(dir.file("s.json"), session);
    const Result r = tool({"show", forProgram(dir.file("s.json"))});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    for (unsigned char c : r.out) {
        ASSERT_TRUE(c >= 0x20 || c == '\n' || c == '\r') << "a control byte " << int{c};
    }
    EXPECT_NE(r.out.find("\"\\x1b[2J\\x1b]0;owned\\x07\\xc2\\x9b1m while the task"),
              std::string::npos)
        << r.out;
}

// A session with no reads, and a long one: every command does its work,
// and the plot stays within its bound.
TEST(SessionCommands, ASessionWithNoReadsAndALongOne)
{
    TempDir dir;
    const std::string noReads = forProgram(kept("hotplug-watch-unplugged-and-plugged.json"));
    const Result values = tool({"values", noReads});
    EXPECT_EQ(values.exitCode, 0) << values.describe();
    EXPECT_EQ(values.out, "time_s,current_A\r\n");
    const Result plot = tool({"plot", noReads, "--out", forProgram(dir.file("none.svg"))});
    EXPECT_EQ(plot.exitCode, 0) << plot.describe();
    EXPECT_NE(halvo_test::readFile(dir.file("none.svg")).find("</svg>"), std::string::npos);
    if (!Platform::current().windows) {
        const Result exported = tool({"export", noReads, "--sigrok", dir.file("none.sr")});
        EXPECT_EQ(exported.exitCode, 1) << exported.describe();
        EXPECT_EQ(exported.err, "halvo-session: " + noReads + " has no readings to export\n");
    }

    // A minute at 10000 samples a second, a spike in one read.
    std::string longSession = "{\"session\": [\n  " + kFixtureSetUp;
    std::vector<double> wave(1000);
    for (int i = 0; i < 600; ++i) {
        for (int j = 0; j < 1000; ++j) wave[j] = 0.004 + 0.000001 * ((i * 1000 + j) % 997);
        if (i == 432) wave[500] = 0.0199;
        longSession += readAt(i * 100, "\"valuesBase64\": \"" + base64Of(wave) + "\"");
    }
    longSession += kFixtureTearDown;
    for (int i = 0; i < 2; ++i)
        longSession.replace(longSession.rfind("\"atUs\": 1000000}"), 16, "\"atUs\": 60000000}");
    halvo_test::writeFile(dir.file("long.json"), longSession);
    const Result longPlot = tool(
        {"plot", forProgram(dir.file("long.json")), "--out", forProgram(dir.file("long.svg"))});
    ASSERT_EQ(longPlot.exitCode, 0) << longPlot.describe();
    const std::string svg = halvo_test::readFile(dir.file("long.svg"));
    EXPECT_LT(svg.size(), 100u * 1024) << "the plot's bound";
    // The spike's column reaches 19.9 mA, 0.995 of the way up the 0 to 20 mA
    // axis: the highest point of the trace, 390 pixels high from row 440.
    const std::size_t d = svg.find(" d=\"M");
    ASSERT_NE(d, std::string::npos);
    double highest = 1e9;
    for (std::size_t c = svg.find(',', d); c != std::string::npos && c < svg.find('"', d + 4);
         c = svg.find(',', c + 1))
        highest = std::min(highest, std::stod(svg.substr(c + 1)));
    EXPECT_NEAR(highest, 440 - 0.995 * 390, 0.1) << "the spike is lost";
    const Result shown = tool({"show", forProgram(dir.file("long.json"))});
    ASSERT_EQ(shown.exitCode, 0) << shown.describe();
    EXPECT_LT(halvo_test::countOf(shown.out, "\n"), 30u) << shown.out;
    EXPECT_NE(shown.out.find("max 0.0199 A"), std::string::npos) << shown.out;
}

// What show, values, plot and cut hold is bounded by what they write, not
// by the session, within a data limit of 16 MB: three minutes at 10000 samples
// a second (20 MB, which the loader holds as some 55 MB), whole or cut
// short; 60000 short reads (12 MB, some 50 MB kept a call at a time); and
// 100000 notifications after a registration.
TEST(SessionCommands, ShowValuesPlotAndCutHoldWhatTheyWriteNotTheSession)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP()
        << "a sanitizer's own memory is far beyond the data limit that tells the two apart";
#endif
    if (Platform::current().windows) {
        GTEST_SKIP() << "under Wine the data limit would be Wine's, whose loader and heaps take "
                        "more than the limit that tells the two apart";
    }
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
    TempDir dir;
    std::string session = "{\"session\": [\n  " + kFixtureSetUp;
    std::vector<double> wave(1000);
    for (int i = 0; i < 1800; ++i) {
        for (int j = 0; j < 1000; ++j) wave[j] = 0.004 + 0.000001 * ((i * 1000 + j) % 997);
        session += readAt(i * 100, "\"valuesBase64\": \"" + base64Of(wave) + "\"");
    }
    session += kFixtureTearDown;
    for (int i = 0; i < 2; ++i)
        session.replace(session.rfind("\"atUs\": 1000000}"), 16, "\"atUs\": 180000000}");
    halvo_test::writeFile(dir.file("long.json"), session);
    // And the same recording cut short inside its last read.
    halvo_test::writeFile(dir.file("cut.json"), session.substr(0, session.size() - 300));
    std::string many = "{\"session\": [\n  " + kFixtureSetUp;
    for (int i = 0; i < 60000; ++i) many += readAt(i * 10, "\"values\": [0.004]", 1);
    many += kFixtureTearDown;
    for (int i = 0; i < 2; ++i)
        many.replace(many.rfind("\"atUs\": 1000000}"), 16, "\"atUs\": 600000000}");
    halvo_test::writeFile(dir.file("many.json"), many);
    std::string hotplug = R"({"session": [
  {"call": "HalvoSetDeviceNotifyCallback", "args": ["0x2000"], "status": 0, "thread": 1, "seq": 0, "atUs": 0},
)";
    for (int i = 0; i < 100000; ++i)
        hotplug += "  {\"atUs\": " + std::to_string(i * 1000) +
                   ", \"thread\": 1, \"device\": \"dev2\", \"event\": 0},\n";
    halvo_test::writeFile(
        dir.file("hotplug.json"),
        hotplug + "  {\"end\": \"exit\", \"status\": 0, \"atUs\": 100000000}\n]}\n");
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"show", dir.file("long.json")},
             {"values", dir.file("long.json"), "--out", dir.file("long.csv")},
             {"plot", dir.file("long.json"), "--out", dir.file("long.svg")},
             {"show", dir.file("cut.json")},
             {"values", dir.file("cut.json"), "--out", dir.file("cut.csv")},
             {"plot", dir.file("cut.json"), "--out", dir.file("cut.svg")},
             {"show", dir.file("many.json")},
             {"values", dir.file("many.json"), "--out", dir.file("many.csv")},
             {"plot", dir.file("many.json"), "--out", dir.file("many.svg")},
             {"cut", dir.file("long.json"), "--from", "60", "--to", "61", "--out",
              dir.file("long-piece.json")},
             {"show", dir.file("hotplug.json")},
             {"plot", dir.file("hotplug.json"), "--out", dir.file("hotplug.svg")}}) {
        Launch launch = halvo_test::program("halvo-session");
        launch.args = args;
        launch.trace = false;
        launch.timeout = std::chrono::seconds(120);
        launch.runUnder = {"prlimit", "--data=" + std::to_string(16 << 20)};
        const Result r = halvo_test::run(launch);
        EXPECT_TRUE(r.exited && r.exitCode == 0) << args[0] << ": " << r.describe();
    }
    EXPECT_EQ(halvo_test::countOf(halvo_test::readFile(dir.file("long.csv")), "\n"), 1800001u);
    EXPECT_EQ(halvo_test::countOf(halvo_test::readFile(dir.file("cut.csv")), "\n"), 1799001u);
    EXPECT_EQ(halvo_test::countOf(halvo_test::readFile(dir.file("many.csv")), "\n"), 60001u);
}

}  // namespace

namespace {

// The tool's own voice: a wrong command line is one line and exit status 2.
struct WrongLine {
    std::string name;               // cppcheck-suppress unusedStructMember ; the test's name
    std::vector<std::string> args;  // cppcheck-suppress unusedStructMember ; the tool's
    std::string line;  // cppcheck-suppress unusedStructMember ; what the line starts with
};

const WrongLine kWrongLines[] = {
    {"NoCommand",
     {},
     "halvo-session: a command is required; the commands are show, values, plot, cut and export"},
    {"AnUnknownCommand", {"list", "s.json"}, "halvo-session: there is no command \"list\""},
    {"AnUnknownOption", {"--bogus"}, "halvo-session: "},
    {"NoSession", {"show"}, "halvo-session show: SESSION is required"},
    {"PlotWithoutOut", {"plot", "s.json"}, "halvo-session plot: --out is required"},
    {"OneArgumentTooMany", {"show", "s.json", "t.json"}, "halvo-session show: "},
    {"ATimeThatIsNoNumber",
     {"cut", "s.json", "--from", "soon", "--to", "1", "--out", "p.json"},
     "halvo-session cut: --from must be a time in seconds"},
    {"ANegativeTime",
     {"cut", "s.json", "--from", "-1", "--to", "1", "--out", "p.json"},
     "halvo-session cut: --from must be a time in seconds"},
    {"FromAfterTo",
     {"cut", "s.json", "--from", "2", "--to", "1", "--out", "p.json"},
     "halvo-session cut: --from (2) is after --to (1)"},
    {"ExportWithoutSigrok", {"export", "s.json"}, "halvo-session export: --sigrok is required"},
};

class SessionCommandLine : public ::testing::TestWithParam<WrongLine> {};

TEST_P(SessionCommandLine, IsOneLineAndExitStatus2)
{
    const Result r = tool(GetParam().args);
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exitCode, 2) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(halvo_test::countOf(r.err, "\n"), 1u) << r.err;
    EXPECT_EQ(r.err.rfind(GetParam().line, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("--help tells more"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Lines, SessionCommandLine, ::testing::ValuesIn(kWrongLines),
                         [](const auto &info) { return info.param.name; });

TEST(SessionCommandLine, HelpOnTheToolAndEachCommand)
{
    for (const std::string command : {"", "show", "values", "plot", "cut", "export"}) {
        std::vector<std::string> args;
        if (!command.empty()) args.push_back(command);
        args.push_back("--help");
        const Result r = tool(args);
        EXPECT_EQ(r.exitCode, 0) << command << ": " << r.describe();
        EXPECT_EQ(r.err, "") << command;
        EXPECT_NE(r.out.find("Usage: halvo-session" + (command.empty() ? "" : " " + command)),
                  std::string::npos)
            << r.out;
    }
    const Result version = tool({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("halvo-session ", 0), 0u) << version.out;
}

// A file it cannot write is one line and exit status 1; what was at the
// name stays.
TEST(SessionCommandLine, AFileThatCannotBeWrittenIsExitStatus1)
{
    TempDir dir;
    const std::string session = forProgram(kept("sample-stream-unplugged-mid-read.json"));
    const Result r =
        tool({"plot", session, "--out", forProgram(dir.file("no-such-folder/plot.svg"))});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_EQ(halvo_test::countOf(r.err, "\n"), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("halvo-session: cannot write ", 0), 0u) << r.err;
    if (!Platform::current().windows) {
        // A full disk under standard output.
        Launch full =
            halvo_test::command({"sh", "-c", "exec \"$0\" values \"$1\" >/dev/full",
                                 Platform::current().programPath("halvo-session"), session});
        const Result r2 = halvo_test::run(full);
        EXPECT_EQ(r2.exitCode, 1) << r2.describe();
        EXPECT_EQ(r2.err.rfind("halvo-session: standard output could not be written: ", 0), 0u)
            << r2.err;
    }
}

}  // namespace
