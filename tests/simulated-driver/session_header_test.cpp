// A session's header says what the run was; one that is malformed, or that
// says more than the loader knows, is refused in one line at the first call,
// never half read.  Times in milliseconds are for sessions written by hand,
// which have no header.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "expected.hpp"
#include "files.hpp"
#include "refusal.hpp"
#include "run.hpp"

namespace {

using halvo_refusal::expectRefused;
using halvo_refusal::sampleStreamOn;
using halvo_test::Platform;
using halvo_test::Result;
using halvo_test::TempDir;
using nlohmann::json;

// What halvo-record writes first.
json validHeader()
{
    // Each key is present and valid here, so the single edit a case makes is the only fault left
    // to report. "args" holds two texts because one case replaces the second and expects the
    // message to name "args"[1].
    return json::parse(R"({"format": 2, "program": "sample-stream", "args": ["--", "x"],
        "platform": {"system": "Linux", "version": "6.1.0-18-amd64", "machine": "x86_64"},
        "driver": {"path": "/opt/halvo/lib/libhalvo.so", "size": 11836584,
                   "sha256": "b814d28b75c03f16ab315526c104257799ca446d85bf22f900d95cefa729d46e"},
        "recorder": "halvo-record 0.2.0", "startedUtc": "2027-01-02T09:33:05.332Z"})");
}

// The timing is in "atUs", the unit a session with a header must use, so this entry adds no fault
// of its own to a case about the header. It has to be defined above kRefused, whose initialiser
// reads it while the statics of this file are set up from top to bottom.
const std::string kCreated =
    R"({"call": "HalvoCreateTask", "args": ["HalvoTaskHandle"], "status": 0, "atUs": 10})";

// The file: the header as `change` leaves it, then the entries.
std::string headed(const std::function<void(json &)> &change, const std::string &entries = kCreated)
{
    // A fresh header for each call, so one case's edit cannot leak into the next.
    json header = validHeader();
    change(header);
    // The entries go in as raw text, not through the JSON library. A case can therefore pass
    // several, separated by commas, and the loader counts them from 0: in kCreated followed by a
    // read, the read is session[1].
    return "{\"header\": " + header.dump() + ",\n\"session\": [\n  " + entries + "\n]}\n";
}

// sample-stream's calls up to a read of `read`'s keys, then one that fails,
// and the teardown, without a header: a session written by hand.
std::string byHand(const std::string &read)
{
    // These fragments have no braces of their own; the loop below puts them round each finished
    // entry.
    const std::string task = R"("args": ["HalvoTaskHandle"], "status": 0)";
    // Left open after its comma, so that each of the two reads can add its own status and times.
    // The last argument is the read's timeout of 1 s, which the expected fault for a too long read
    // quotes.
    const std::string reading =
        R"("call": "HalvoGetTaskData", "args": ["HalvoTaskHandle", "0x1", 1000, 0, 1], )";
    const std::string channel =
        R"("args": ["HalvoTaskHandle", "dev1/AIN1", "", 0, 0, 0.02, 0, ""], "status": 0)";
    const std::string clock = R"("args": ["HalvoTaskHandle", null, 10000, 1, 0, 0], "status": 0)";
    // The text the program fetches after the failed read. The replay test expects it again in the
    // program's output, so the two must be changed together.
    const std::string failure =
        R"("args": [], "result": "The device \"dev1\" did not answer in time.")";
    // The order is the order of the program's calls, and the position counts: the read that takes
    // the caller's keys is the fifth entry, which the loader names session[4].
    const std::vector<std::string> entries = {
        R"("call": "HalvoCreateTask", )" + task,
        R"("call": "HalvoCreateAICurrentChan", )" + channel,
        R"("call": "HalvoCfgSampClkTiming", )" + clock,
        R"("call": "HalvoStartTask", )" + task,
        reading + R"("status": 1000, "values": [0.0123], )" + read,
        reading + R"("status": -90117, "tookMs": 50, "atMs": 100)",
        R"("call": "HalvoGetLastErrorInfo", )" + failure,
        R"("call": "HalvoStopTask", )" + task,
        R"("call": "HalvoClearTask", )" + task,
    };
    std::string text = "{\"session\": [\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // JSON allows no comma after the last element, so only the entries before it get one.
        text += "  {" + entries[i] + (i + 1 < entries.size() ? "},\n" : "}\n");
    }
    return text + "]}\n";
}

// One refused session and the end of the line it is refused with.
struct Refused {
    const char *name;   // cppcheck-suppress unusedStructMember ; the test's name
    std::string file;   // the session's text
    std::string fault;  // after scenarioRefusal(PATH)
};

// Follows the message when "format" is another number or no integer. A missing "format" is
// reported without it.
const std::string kFormat2 = "; this simulator replays sessions of format 2";
// The same message covers a text of the wrong shape and one of the right shape with an impossible
// value, such as month 13 or minute 75.
const std::string kUtcShape =
    R"(header: "startedUtc" must be a UTC time as YYYY-MM-DDTHH:MM:SS.mmmZ)";
// Goes between two quoted keys, the one found and the one to use instead: "atMs" before it and
// "atUs" after it make one message.
const std::string kMicroseconds =
    R"( is in milliseconds; a recorded session (one with a "header") gives )";

// Most cases edit the valid header through headed(). A key given twice is written out as text,
// because a JSON object in memory can hold it only once. In the last case the 3500 ms become
// 3500000 us, more than the 3000000 us that a timeout of 1 s and the 2 s on top allow; the message
// names "tookUs" although the file says "tookMs".
const Refused kRefused[] = {
    {"NotAnObject", "{\"header\": [], \"session\": [" + kCreated + "]}",
     "header: must be a JSON object"},
    {"WithoutASession", R"({"header": )" + validHeader().dump() + "}",
     R"("header" is a session's, and there is no "session")"},
    {"WithoutItsFormat", headed([](json &h) { h.erase("format"); }),
     R"(header: "format" is required)"},
    {"OfALaterFormat", headed([](json &h) { h["format"] = 3; }),
     R"(header: "format" is 3)" + kFormat2},
    {"OfTheUnreleasedFormat1", headed([](json &h) { h["format"] = 1; }),
     R"(header: "format" is 1)" + kFormat2},
    {"WithAFormatThatIsAText", headed([](json &h) { h["format"] = "2"; }),
     R"(header: "format" must be an integer)" + kFormat2},
    {"WithAFractionalFormat", headed([](json &h) { h["format"] = 2.5; }),
     R"(header: "format" must be an integer)" + kFormat2},
    {"WithAKeyItDoesNotKnow", headed([](json &h) { h["hostname"] = "bench-pc"; }),
     R"(header: unknown key "hostname")"},
    {"WithAKeyTwice",
     "{\"header\": {\"format\": 2, \"format\": 2}, \"session\": [" + kCreated + "]}",
     R"(duplicate key "format")"},
    {"WithoutItsProgram", headed([](json &h) { h.erase("program"); }),
     R"(header: "program" is required)"},
    {"WithAProgramThatIsNoText", headed([](json &h) { h["program"] = 7; }),
     R"(header: "program" must be a text)"},
    {"WithArgumentsThatAreNoArray", headed([](json &h) { h["args"] = "-v"; }),
     R"(header: "args" must be an array of texts)"},
    {"WithAnArgumentThatIsNoText", headed([](json &h) { h["args"][1] = nullptr; }),
     R"(header: "args"[1] must be a text)"},
    {"WithAPlatformThatIsNoObject", headed([](json &h) { h["platform"] = "Linux"; }),
     "header.platform: must be a JSON object"},
    {"WithoutThePlatformsMachine", headed([](json &h) { h["platform"].erase("machine"); }),
     R"(header.platform: "machine" is required)"},
    {"WithAPlatformKeyItDoesNotKnow", headed([](json &h) { h["platform"]["cpus"] = 8; }),
     R"(header.platform: unknown key "cpus")"},
    {"WithADriverOfNegativeSize", headed([](json &h) { h["driver"]["size"] = -1; }),
     R"(header.driver: "size" is out of range (0 or more bytes))"},
    {"WithAnUppercaseSha256", headed([](json &h) {
         // The same 64 digits as in the valid header, so that only their case can be the fault and
         // not their number.
         h["driver"]["sha256"] = "B814D28B75C03F16AB315526C104257799CA446D85BF22F900D95CEFA729D46E";
     }),
     R"(header.driver: "sha256" must be 64 lowercase hexadecimal digits)"},
    {"WithAShortSha256", headed([](json &h) { h["driver"]["sha256"] = "b814d28b"; }),
     R"(header.driver: "sha256" must be 64 lowercase hexadecimal digits)"},
    {"StartedWithoutMilliseconds",
     headed([](json &h) { h["startedUtc"] = "2027-01-02T09:33:05Z"; }), kUtcShape},
    {"StartedInALocalTime", headed([](json &h) { h["startedUtc"] = "2027-01-02T09:33:05.332+01"; }),
     kUtcShape},
    {"StartedInAThirteenthMonth",
     headed([](json &h) { h["startedUtc"] = "2027-13-02T09:33:05.332Z"; }), kUtcShape},
    {"StartedAtAMinuteOf75", headed([](json &h) { h["startedUtc"] = "2027-01-02T09:75:05.332Z"; }),
     kUtcShape},
    // A recording times everything in microseconds: milliseconds beside a
    // header are a hand's edit, which would replay 1000 times too fast or slow.
    {"AndACallTimedInMilliseconds",
     headed([](json &) {},
            R"({"call": "HalvoCreateTask", "args": ["HalvoTaskHandle"], "status": 0, "atMs": 10})"),
     R"(session[0]: "atMs")" + kMicroseconds + R"("atUs")"},
    {"AndAReadsLengthInMilliseconds",
     headed(
         [](json &) {},
         kCreated +
             R"(, {"call": "HalvoGetTaskData", "args": ["HalvoTaskHandle", "0x1", 1000, 0, 1], "status": 0, "tookMs": 100, "atUs": 20})"),
     R"(session[1]: "tookMs")" + kMicroseconds + R"("tookUs")"},
    {"AndANotificationTimedInMilliseconds",
     headed([](json &) {}, R"({"at": 500, "thread": 1, "device": "dev1", "event": 0})"),
     R"(session[0]: "at")" + kMicroseconds + R"("atUs")"},
    // Without a header the milliseconds are taken, as milliseconds.
    {"ByHandWithAReadLongerThanItsTimeout", byHand(R"("tookMs": 3500, "atMs": 0)"),
     R"(session[4]: "tookUs" 3500000 is longer than a read with a timeout of 1 s takes (its timeout and 2 s))"},
};

class SessionHeaderRefused : public ::testing::TestWithParam<Refused> {};

// The expected line is compared whole, so a second message or a changed word fails the case too.
TEST_P(SessionHeaderRefused, InOneLineAtTheFirstCallWithExitStatus2)
{
    const Refused &c = GetParam();
    expectRefused("session.json", c.file, c.fault);
}

// The case's name becomes the end of the test's name, so it must be unique and made of letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Sessions, SessionHeaderRefused, ::testing::ValuesIn(kRefused),
                         [](const auto &info) { return info.param.name; });

// The same session in milliseconds, by hand, replays: the read, its failure
// and the teardown as recorded.
TEST(SessionWrittenByHand, TakesItsTimesInMilliseconds)
{
    namespace ss = halvo_expected::sample_stream;
    TempDir dir;
    const std::string path = dir.file("by-hand.json");
    // 100 ms is well within what a read with a 1 s timeout may take, so this differs from the
    // refused session by hand only in the length of its first read.
    halvo_test::writeFile(path, byHand(R"("tookMs": 100, "atMs": 0)"));
    const Result replayed = halvo_test::run(sampleStreamOn(path));
    ASSERT_TRUE(replayed.exited) << replayed.describe();
    // Status 1 is the program's own, after the read that fails with -90117; a refused file would
    // have given 2.
    EXPECT_EQ(replayed.exitCode, 1) << replayed.describe();
    // The recorded value 0.0123 comes out with six decimals, and the text of the failure is the
    // one byHand() recorded.
    EXPECT_EQ(replayed.out,
              Platform::current().text(
                  ss::kAcquiring + ss::reading("0.012300") +
                  ss::errorLine("The device \"dev1\" did not answer in time.") + ss::kPrompt));
    EXPECT_EQ(replayed.err, "");
}

}  // namespace
