// What the simulated driver does once per process: read its scenario and
// trace at the first call, deliver notifications, unload.  Each case runs in
// a forked child; this parent process never calls the driver itself.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "expected.hpp"
#include "run.hpp"
#include "halvo.h"

namespace {

using Clock = std::chrono::steady_clock;
using Outcome = halvo_test::Result;
namespace simulator = halvo_expected::simulator;

// What a case's child is given.
struct Given {
    std::string scenario;    // HALVO_SIM_SCENARIO, a file the case wrote
    // An empty path leaves tracing off: inChild sets run.trace only when there is a path here.
    std::string trace;       // HALVO_SIM_TRACE
    std::string bench = {};  // a bench folder; empty: the default bench, never changed
};

// Runs body in a fresh child; its return value is the exit status, through
// exit() so that the library unloads as usual.
Outcome inChild(const Given &given, const std::function<int()> &body)
{
    halvo_test::Launch run;
    run.function = body;
    // Bench::none goes with an empty benchPath. A case that names a folder shares it with whoever
    // prepared it, so what was plugged there before the launch is what the child sees.
    run.bench = given.bench.empty() ? halvo_test::Bench::none : halvo_test::Bench::shared;
    run.benchPath = given.bench;
    run.scenarioPath = given.scenario;
    run.trace = !given.trace.empty();
    run.tracePath = given.trace;
    // A driver that hangs, on a FIFO or on a notification thread for instance, ends as a reported
    // failure after this time. Entries meant never to come due are set well beyond it, at 30 s.
    run.timeout = std::chrono::seconds(15);
    Outcome outcome = halvo_test::run(run);
    // ADD_FAILURE does not leave the function, so the caller still gets the outcome and its own
    // checks add what the child printed and how it ended.
    if (outcome.timedOut) ADD_FAILURE() << "the child did not end within 15 s";
    return outcome;
}

// Unbuffered, so that the order of lines from threads and from unload holds.
void say(const std::string &text)
{
    // Text and newline go out in a single write, so that lines said by several callback threads at
    // once are not mixed within a line.
    const std::string line = text + "\n";
    // A child that cannot report dies by SIGABRT, which the caller's check of the exit status or
    // signal turns into a failure, rather than going on with a line missing.
    if (write(1, line.data(), line.size()) < 0) {
        std::abort();
    }
}

// GoogleTest builds a new fixture object for each test, so each test has a folder of its own and
// no trace or scenario is carried over from another test.
class Scratch : public ::testing::Test {
protected:
    std::string file(const std::string &name) const { return scratch_.file(name); }
    std::string scenario(const std::string &json) const
    {
        // The name is the same at each call, so a later call in the same test replaces the earlier
        // content. That suits a loop that runs its child before writing the next scenario; a test
        // that needs two files side by side must give the second another name, as the session test
        // does.
        std::string path = file("scenario.json");
        halvo_test::writeFile(path, json);
        return path;
    }

    // Must stay declared before dir_, which is initialised from it: members are initialised in the
    // order of their declaration.
    const halvo_test::TempDir scratch_;
    const std::string dir_ = scratch_.path();
};

// --- A scenario that is wrong stops the program at its first call -------------

struct BadScenario {
    const char *json;
    // This is the rest of the message to its end, compared exactly; the test adds the newline. A
    // reworded message in the driver therefore needs the same change here.
    const char *fault;  // after scenarioRefusal(path)
};

// The range cases sit just past a limit: 2147483648 is one more than a 32-bit integer holds,
// -2147483649 one less, and the latter has an "error" so that only its range is at fault. In the
// threads case 1024 + 1 = 1025 is reached at entry 2; the registration entry between them adds
// nothing to the sum but still counts in the index. Eight bytes take 12 base64 characters ending
// in one "=", so 11 characters, or 12 without "=", cannot be whole doubles, and 24 bytes are 3
// values against a status of 2.
const BadScenario kBadScenarios[] = {
    {R"({"reads": [{"count": 1}, {"count": 2}, {"status": -5}]})",
     "reads[2]: \"error\" is required with a negative \"status\""},
    {R"({"read": []})", "unknown key \"read\""},
    {R"([])", "must be a JSON object"},
    {R"({"reads": [], "reads": []})", "duplicate key \"reads\""},
    {R"({"reads": {}})", "reads: must be an array"},
    {R"({"notifications": 3})", "notifications: must be an array"},
    {R"({"calls": []})", "calls: must be a JSON object"},
    {R"({"calls": {"HalvoFoo": {}}})", "calls: unknown function \"HalvoFoo\""},
    {R"({"calls": {"HalvoGetTaskData": {"status": 0}}})",
     "calls: \"HalvoGetTaskData\" cannot be fixed here; script it with \"reads\""},
    {R"({"calls": {"HalvoGetLastErrorInfo": {}}})",
     "calls: unknown function \"HalvoGetLastErrorInfo\""},
    {R"({"calls": {"HalvoStartTask": {"status": "0"}}})",
     "calls.HalvoStartTask: \"status\" must be an integer"},
    {R"({"calls": {"HalvoStartTask": {"status": 1.5}}})",
     "calls.HalvoStartTask: \"status\" must be an integer"},
    {R"({"calls": {"HalvoStartTask": {"status": 2147483648}}})",
     "calls.HalvoStartTask: \"status\" is out of range (a 32-bit integer)"},
    {R"({"calls": {"HalvoStartTask": {"status": -2147483649, "error": "x"}}})",
     "calls.HalvoStartTask: \"status\" is out of range (a 32-bit integer)"},
    {R"({"calls": {"HalvoStartTask": {"status": 18446744073709551615}}})",
     "calls.HalvoStartTask: \"status\" is out of range (a 32-bit integer)"},
    {R"({"calls": {"HalvoStopTask": {"status": -1}}})",
     "calls.HalvoStopTask: \"error\" is required with a negative \"status\""},
    {R"({"calls": {"HalvoStopTask": {"status": 0, "error": "x"}}})",
     "calls.HalvoStopTask: \"error\" is given without a negative \"status\""},
    {R"({"calls": {"HalvoStopTask": {"error": "x"}}})",
     "calls.HalvoStopTask: \"error\" is given without a negative \"status\""},
    {R"({"calls": {"HalvoStopTask": {"status": -1, "error": 5}}})",
     "calls.HalvoStopTask: \"error\" must be a text"},
    {R"({"calls": {"HalvoStopTask": {"raise": "SIGTERM"}}})",
     "calls.HalvoStopTask: \"raise\" must be \"SIGINT\""},
    {R"({"calls": {"HalvoStopTask": {"raise": true}}})",
     "calls.HalvoStopTask: \"raise\" must be \"SIGINT\""},
    {R"({"calls": {"HalvoStopTask": {"delayMs": 5}}})",
     "calls.HalvoStopTask: unknown key \"delayMs\""},
    {R"({"reads": [{"count": 1, "values": [1, 2]}]})",
     "reads[0]: \"values\" has 2 values, more than \"count\" (1)"},
    {R"({"reads": [{"count": -1}]})",
     "reads[0]: \"count\" is out of range (0 or more, a 32-bit integer)"},
    {R"({"reads": [{"count": 2147483648}]})",
     "reads[0]: \"count\" is out of range (0 or more, a 32-bit integer)"},
    {R"({"reads": [{"count": "1"}]})", "reads[0]: \"count\" must be an integer"},
    {R"({"reads": [{"count": 2, "values": [1, "2"]}]})",
     "reads[0]: \"values\" must be an array of numbers"},
    {R"({"reads": [{"count": 2, "values": 1}]})",
     "reads[0]: \"values\" must be an array of numbers"},
    {R"({"reads": [{}]})", "reads[0]: either \"count\" or a negative \"status\" is required"},
    {R"({"reads": [{"status": 3, "error": "x"}]})",
     "reads[0]: \"status\" must be negative (a read's success is its \"count\")"},
    {R"({"reads": [{"status": -3, "error": "x", "count": 1}]})",
     "reads[0]: a negative \"status\" excludes \"count\" and \"values\""},
    {R"({"reads": [{"count": 1, "error": "x"}]})",
     "reads[0]: \"error\" is given without a negative \"status\""},
    {R"({"reads": [{"count": 1, "repeat": 0}]})",
     "reads[0]: \"repeat\" is out of range (1 or more, a 32-bit integer)"},
    {R"({"reads": [{"count": 1, "delayMs": -1}]})",
     "reads[0]: \"delayMs\" is out of range (0 or more, a 32-bit integer)"},
    {R"({"reads": [{"count": 1, "raise": "SIGKILL"}]})", "reads[0]: \"raise\" must be \"SIGINT\""},
    {R"({"reads": [{"count": 1, "Count": 1}]})", "reads[0]: unknown key \"Count\""},
    {R"({"reads": [7]})", "reads[0]: must be a JSON object"},
    {R"({"notifications": [{"device": null, "event": 0}]})",
     "notifications[0]: \"at\" is required"},
    {R"({"notifications": [{"at": "later", "device": null, "event": 0}]})",
     "notifications[0]: \"at\" must be \"registration\", \"unload\" or a number of milliseconds"},
    {R"({"notifications": [{"at": 1.5, "device": null, "event": 0}]})",
     "notifications[0]: \"at\" must be \"registration\", \"unload\" or a number of milliseconds"},
    {R"({"notifications": [{"at": -1, "device": null, "event": 0}]})",
     "notifications[0]: \"at\" is out of range (0 or more milliseconds, a 32-bit integer)"},
    {R"({"notifications": [{"at": 10, "raise": "SIGINT", "event": 0}]})",
     "notifications[0]: \"raise\" excludes an event (\"event\", \"device\", \"deviceHex\")"},
    {R"({"notifications": [{"at": 10, "raise": "SIGINT", "device": null}]})",
     "notifications[0]: \"raise\" excludes an event (\"event\", \"device\", \"deviceHex\")"},
    {R"({"notifications": [{"at": 10, "device": "dev2"}]})",
     "notifications[0]: \"event\" is required (or \"raise\")"},
    {R"({"notifications": [{"at": 10, "device": "dev2", "event": 4294967296}]})",
     "notifications[0]: \"event\" is out of range (a 32-bit integer)"},
    {R"({"notifications": [{"at": 10, "event": 0}]})",
     "notifications[0]: \"device\" (a text or null) or \"deviceHex\" is required"},
    {R"({"notifications": [{"at": 10, "device": 5, "event": 0}]})",
     "notifications[0]: \"device\" must be a text or null"},
    {R"({"notifications": [{"at": 10, "device": "a", "deviceHex": "61", "event": 0}]})",
     "notifications[0]: \"device\" and \"deviceHex\" exclude each other"},
    {R"({"notifications": [{"at": 10, "deviceHex": "6", "event": 0}]})",
     "notifications[0]: \"deviceHex\" must be a text of hexadecimal digit pairs"},
    {R"({"notifications": [{"at": 10, "deviceHex": "zz", "event": 0}]})",
     "notifications[0]: \"deviceHex\" must be a text of hexadecimal digit pairs"},
    {R"({"notifications": [{"at": 10, "deviceHex": "610062", "event": 0}]})",
     "notifications[0]: \"deviceHex\" must not contain a 00 byte"},
    {R"({"notifications": [{"at": "registration", "device": null, "event": 0, "threads": 2}]})",
     "notifications[0]: \"threads\" is only for an \"at\" in milliseconds"},
    {R"({"notifications": [{"at": 10, "device": null, "event": 0, "threads": 0}]})",
     "notifications[0]: \"threads\" is out of range (1 to 1024)"},
    {R"({"notifications": [{"at": 10, "device": null, "event": 0, "threads": 1024},
                           {"at": "registration", "device": null, "event": 0},
                           {"at": 20, "device": null, "event": 1}]})",
     "notifications[2]: the timed entries up to here ask for 1025 threads, more than 1024 in all"},
    {R"({"calls": {"HalvoStartTask": {"status": -1, "error": "before\u0000after"}}})",
     "calls.HalvoStartTask: \"error\" must not contain a NUL character (\\u0000)"},
    {R"({"reads": [{"status": -1, "error": "\u0000"}]})",
     "reads[0]: \"error\" must not contain a NUL character (\\u0000)"},
    {R"({"notifications": [{"at": 10, "device": "a\u0000b", "event": 0}]})",
     "notifications[0]: \"device\" must not contain a NUL character (\\u0000)"},
    {R"({"notifications": [{"at": 10, "device": null, "event": 0, "repeat": 0}]})",
     "notifications[0]: \"repeat\" is out of range (1 or more, a 32-bit integer)"},
    {R"({"notifications": [{"at": 10, "device": null, "event": 0, "delayMs": 3}]})",
     "notifications[0]: unknown key \"delayMs\""},
    // A read's values as their bytes: 8 a value, in padded base64.
    {R"({"session": [{"call": "HalvoGetTaskData", "args": ["t", null, 4, 0, 1], "status": 2,
                      "valuesBase64": 5}]})",
     "session[0]: \"valuesBase64\" must be padded base64 of 1 or more doubles, 8 bytes each"},
    {R"({"session": [{"call": "HalvoGetTaskData", "args": ["t", null, 4, 0, 1], "status": 2,
                      "valuesBase64": "AAAAAAAAAAA"}]})",
     "session[0]: \"valuesBase64\" must be padded base64 of 1 or more doubles, 8 bytes each"},
    {R"({"session": [{"call": "HalvoGetTaskData", "args": ["t", null, 4, 0, 1], "status": 2,
                      "valuesBase64": "AAAAAAAAAAAA"}]})",
     "session[0]: \"valuesBase64\" must be padded base64 of 1 or more doubles, 8 bytes each"},
    {R"({"session": [{"call": "HalvoGetTaskData", "args": ["t", null, 4, 0, 1], "status": 2,
                      "valuesBase64": "AAAAAAAAAAB="}]})",
     "session[0]: \"valuesBase64\" must be padded base64 of 1 or more doubles, 8 bytes each"},
    {R"({"session": [{"call": "HalvoGetTaskData", "args": ["t", null, 4, 0, 1], "status": 2,
                      "valuesBase64": "AAAAAAAA*AA="}]})",
     "session[0]: \"valuesBase64\" has \"*\" at 8, not a base64 character (A-Z a-z 0-9 + /, = "
     "at the end)"},
    {R"({"session": [{"call": "HalvoGetTaskData", "args": ["t", null, 4, 0, 1], "status": 2,
                      "valuesBase64": "A=AAAAAAAAA="}]})",
     "session[0]: \"valuesBase64\" has \"=\" at 1, not a base64 character (A-Z a-z 0-9 + /, = "
     "at the end)"},
    {R"({"session": [{"call": "HalvoGetTaskData", "args": ["t", null, 4, 0, 1], "status": 2,
                      "valuesBase64": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}]})",
     "session[0]: \"valuesBase64\" holds 3 values, more than \"status\" (2)"},
    {R"({"session": [{"call": "HalvoGetTaskData", "args": ["t", null, 4, 0, 1], "status": 2,
                      "values": [1], "valuesBase64": "AAAAAAAAAAA="}]})",
     "session[0]: \"values\" and \"valuesBase64\" exclude each other"},
    {R"({"session": [{"call": "HalvoGetTaskData", "args": ["t", null, 4, 0, 1], "status": 0,
                      "valuesBase64": "AAAAAAAAAAA="}]})",
     "session[0]: \"valuesBase64\" is only for a HalvoGetTaskData that delivered some"},
};

class ScenarioFile : public Scratch {};

// Runs one child for each row of the table. Exit status 2, the exact text on stderr and the output
// up to the faulty call are checked together, so a message that is right but comes too early or
// too late fails as well.
TEST_F(ScenarioFile, AFaultIsReportedWithFileAndPlaceAtTheFirstCallAndExitsWithStatus2)
{
    for (const BadScenario &bad : kBadScenarios) {
        // The JSON is added to the failure messages of this round, which is the only way to tell
        // the rows apart, since the file path is the same for all of them.
        SCOPED_TRACE(bad.json);
        const std::string path = scenario(bad.json);
        const Outcome child = inChild({path, ""}, [] {
            // This line proves that loading the library does not yet read the scenario; the
            // missing "after" proves that the process ends inside HalvoCreateTask and does not
            // return an error from it.
            say("before");
            HalvoCreateTask("t");
            say("after");
            return 0;
        });
        EXPECT_TRUE(child.exited && child.exitCode == 2) << child.describe();
        EXPECT_EQ(child.out, "before\n") << "the scenario is read at the first call";
        EXPECT_EQ(child.err, simulator::scenarioRefusal(path) + bad.fault + "\n");
    }
}

// A FIFO nobody writes to, where a person named a file: opening it must not
// wait for a writer that never comes.
std::string fifo(const std::string &path)
{
    // Mode 0600 lets this user open the FIFO for reading and for writing, as it serves both as a
    // scenario and as a trace.
    if (mkfifo(path.c_str(), 0600) != 0) {
        ADD_FAILURE() << "mkfifo " << path << ": " << std::generic_category().message(errno);
    }
    // The path is returned even after a failure, so the function can be used inside an initialiser
    // list; the test is already marked as failed then.
    return path;
}

// The FIFO case rests on POSIX behaviour: a FIFO opened for reading without waiting, and with no
// writer, is at its end at once. The driver thus gets an empty text, which is not valid JSON. If
// the open did wait, the child would run into inChild's timeout instead.
TEST_F(ScenarioFile, NotJsonOrMissingOrUnreadableIsTheSameKindOfFault)
{
    const struct {
        std::string path;
        // Only the start of the message is given, because what follows "not valid JSON: " is the
        // parser's own detail and is not pinned down here.
        std::string faultStart;
    } cases[] = {
        {scenario("{\"reads\": [}"), "not valid JSON: "},
        {scenario("{\"reads\": [{\"count\": 1, \"values\": [1e400]}]}"), "not valid JSON: "},
        {dir_ + "/absent.json", "cannot be read: No such file or directory"},
        {dir_, "cannot be read: Is a directory"},
        {fifo(dir_ + "/fifo.json"), "not valid JSON: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const Outcome child = inChild({c.path, ""}, [] {
            // Even the call that only asks for the last error text has to read the scenario first,
            // so it is enough to bring out the fault.
            HalvoGetLastErrorInfo();
            return 0;
        });
        EXPECT_TRUE(child.exited && child.exitCode == 2) << child.describe();
        // rfind with position 0 can match nowhere but at the start, which makes this a test for a
        // prefix that does not search the rest of the text.
        EXPECT_EQ(child.err.rfind(simulator::scenarioRefusal(c.path) + c.faultStart, 0), 0u)
            << child.err;
    }
}

// Each entry runs in its own child, since a process has only one first call. The arguments need
// not make sense together: the process has to end on the scenario's fault before the call's own
// result matters. A function added to the driver's interface needs an entry here to be covered.
TEST_F(ScenarioFile, IsReadAtTheFirstCallOfAnyFunction)
{
    // Static, so that the lambda below can use it without a capture; the content is never looked
    // at.
    static double values[4];
    const std::vector<std::pair<const char *, std::function<void()>>> firstCalls = {
        {"HalvoCreateTask", [] { HalvoCreateTask("t"); }},
        {"HalvoCreateAICurrentChan",
         [] { HalvoCreateAICurrentChan("t", "dev1/AIN1", "", 0, 0, 0.02, 0, ""); }},
        {"HalvoCfgSampClkTiming", [] { HalvoCfgSampClkTiming("t", nullptr, 1000, 1, 0, 0); }},
        {"HalvoStartTask", [] { HalvoStartTask("t"); }},
        {"HalvoGetTaskData", [] { HalvoGetTaskData("t", values, 4, 0, 0); }},
        {"HalvoStopTask", [] { HalvoStopTask("t"); }},
        {"HalvoClearTask", [] { HalvoClearTask("t"); }},
        {"HalvoSetDeviceNotifyCallback", [] { HalvoSetDeviceNotifyCallback(nullptr); }},
        {"HalvoGetLastErrorInfo", [] { HalvoGetLastErrorInfo(); }},
    };
    // Written once before the loop, as all the children read the same content and none changes it.
    const std::string path = scenario("{\"bogus\": 1}");
    for (const auto &[name, call] : firstCalls) {
        SCOPED_TRACE(name);
        // The init-capture gives the lambda a real variable to refer to: C++17 does not allow
        // capturing a structured binding by name. The reference stays good because inChild returns
        // only when the child is done.
        const Outcome child = inChild({path, ""}, [&call = call] {
            call();
            return 0;
        });
        EXPECT_TRUE(child.exited && child.exitCode == 2) << child.describe();
        EXPECT_EQ(child.err, simulator::scenarioRefusal(path) + "unknown key \"bogus\"\n");
    }
}

// The scenario is left empty, so the trace is the only thing that can be at fault. The three paths
// fail at different points: a missing folder and a FIFO without a reader fail when opened,
// /dev/full only when a line is written. A driver that checked the opening alone would pass the
// first and third and lose its trace on the second.
TEST_F(ScenarioFile, ATraceThatCannotBeWrittenIsAFaultToo)
{
    const std::string missing = dir_ + "/no/such/folder/trace.txt";
    const std::pair<std::string, std::string> unwritable[] = {
        {missing, "libhalvo (simulated): trace " + missing +
                      ": cannot be written: No such file or directory\n"},
        // It opens, but takes no line.
        {"/dev/full",
         "libhalvo (simulated): trace /dev/full: cannot be written: No space left on device\n"},
        {fifo(dir_ + "/fifo.txt"), "libhalvo (simulated): trace " + dir_ +
                                       "/fifo.txt: cannot be written: No such device or address\n"},
    };
    for (const auto &[path, says] : unwritable) {
        SCOPED_TRACE(path);
        const Outcome child = inChild({"", path}, [] {
            HalvoCreateTask("t");
            // Must not be seen: the fault has to end the process within the first call, before a
            // program runs on without the trace it was asked for.
            say("went on");
            return 0;
        });
        EXPECT_TRUE(child.exited && child.exitCode == 2) << child.describe();
        EXPECT_EQ(child.out, "");
        EXPECT_EQ(child.err, says);
    }
}

// --- The trace ------------------------------------------------------------------

class Trace : public Scratch {};

// At namespace scope so that it has the same address in the parent and in the forked child. The
// parent can then work out with hex() what the child's trace must contain, which would not be
// possible with a local variable of the child.
double traceBuffer[8];
// Needed only for its address in the trace; it does nothing if it is called.
void traceCallback(const char *, int32_t) {}

std::string hex(const void *pointer)
{
    // Room to spare: "0x", 16 digits and the terminating zero take 19 characters for a 64-bit
    // pointer.
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(pointer));
    return text;
}

// One run covers the whole format: quoting, null pointers, numbers, returned texts and the word
// after a task name. That word is "same" when the pointer passed is the one given to the latest
// HalvoCreateTask, and "other" when it is not, even if the text is equal. The file is compared as
// a whole, so an extra or missing line fails too.
TEST_F(Trace, RecordsEveryCallInTheReadmeFormat)
{
    const std::string trace = file("trace.txt");
    // The comparison at the end has no such line, so the driver must empty an existing trace and
    // not append to it.
    std::ofstream(trace) << "left over from an earlier run\n";
    const Outcome child = inChild({"", trace}, [] {
        const char *const name = "HalvoTaskHandle";
        // Equal text at another address. The timing call made with it is traced as "other" and
        // still returns 0, so the driver finds a task by the text of its name and uses the pointer
        // only for the trace.
        static char copy[] = "HalvoTaskHandle";
        HalvoCreateTask(name);
        HalvoCreateAICurrentChan(name, "dev1/AIN1", "", 0, 0.0, 0.02, 0, "");
        HalvoCfgSampClkTiming(copy, nullptr, 10000.0, 1, 0, 0);
        HalvoGetTaskData(name, traceBuffer, 8, 0, 1.0);
        HalvoGetLastErrorInfo();
        // Newline, return and tab have short escapes, the quote and the backslash get a backslash,
        // and other bytes outside printable ASCII are written as \x and two digits, byte by byte.
        // This call also makes its own pointer the latest one, which is why the calls with name
        // below turn from "same" to "other".
        HalvoCreateTask("q\"b\\s\n\r\t\x01\x7f\xc3\xa9.");
        HalvoStartTask(name);
        // 0.1 shows that floating-point numbers are written with up to 17 significant digits,
        // enough to get the same double back: 0.10000000000000001. Trailing zeros are dropped, so
        // 10000.0 appears as 10000 and 1.0 as 1.
        HalvoGetTaskData(name, traceBuffer, 8, 1, 0.1);
        // Null pointers are written as a bare null, apart from the quoted text "null", and the
        // extreme numbers must come through unchanged even though the call is refused.
        HalvoCreateAICurrentChan(nullptr, nullptr, nullptr, -3, -0.025, 1e300, 2147483647, nullptr);
        HalvoSetDeviceNotifyCallback(nullptr);
        HalvoSetDeviceNotifyCallback(traceCallback);
        HalvoClearTask(name);
        // The task was cleared just above, so this fails and replaces the earlier "not running"
        // text; the next line reads the newer one.
        HalvoCfgSampClkTiming(name, "OnboardClock", 1.0, 0, 0, 0);
        HalvoGetLastErrorInfo();
        return 0;
    });
    ASSERT_TRUE(child.exited && child.exitCode == 0) << child.describe();
    const std::string expected =
        "HalvoCreateTask(\"HalvoTaskHandle\") -> 0\n"
        "HalvoCreateAICurrentChan(\"HalvoTaskHandle\" same, \"dev1/AIN1\", \"\", 0, 0, 0.02, 0, "
        "\"\") -> 0\n"
        "HalvoCfgSampClkTiming(\"HalvoTaskHandle\" other, null, 10000, 1, 0, 0) -> 0\n"
        "HalvoGetTaskData(\"HalvoTaskHandle\" same, " +
        hex(traceBuffer) +
        ", 8, 0, 1) -> -90111\n"
        "HalvoGetLastErrorInfo() -> \"The task \\\"HalvoTaskHandle\\\" is not running; start it "
        "before reading.\"\n"
        "HalvoCreateTask(\"q\\\"b\\\\s\\n\\r\\t\\x01\\x7f\\xc3\\xa9.\") -> 0\n"
        "HalvoStartTask(\"HalvoTaskHandle\" other) -> 0\n"
        "HalvoGetTaskData(\"HalvoTaskHandle\" other, " +
        hex(traceBuffer) +
        ", 8, 1, 0.10000000000000001) -> 8\n"
        "HalvoCreateAICurrentChan(null other, null, null, -3, -0.025000000000000001, "
        "1.0000000000000001e+300, "
        "2147483647, null) -> -90100\n"
        "HalvoSetDeviceNotifyCallback(null) -> -90114\n"
        "HalvoSetDeviceNotifyCallback(" +
        hex(reinterpret_cast<const void *>(&traceCallback)) +
        ") -> 0\n"
        "HalvoClearTask(\"HalvoTaskHandle\" other) -> 0\n"
        "HalvoCfgSampClkTiming(\"HalvoTaskHandle\" other, \"OnboardClock\", 1, 0, 0, 0) -> -90101\n"
        "HalvoGetLastErrorInfo() -> \"There is no task named \\\"HalvoTaskHandle\\\".\"\n";
    EXPECT_EQ(halvo_test::readFile(trace), expected);
}

// No call is made before the threads start, so the first call, the one that opens the trace, also
// happens while the threads compete. Equality of each line catches mixed writes, and the count
// catches lost ones: 8 threads with 200 calls make 1600 lines.
TEST_F(Trace, LinesFromManyThreadsStayWhole)
{
    const std::string trace = file("trace.txt");
    const Outcome child = inChild({"", trace}, [] {
        std::vector<std::thread> threads;
        threads.reserve(8);
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([] {
                for (int i = 0; i < 200; ++i) {
                    // No task was ever created, so there is no pointer to compare with and the
                    // trace says "other".
                    HalvoStopTask("no-such-task");
                }
            });
        }
        for (auto &t : threads) {
            t.join();
        }
        return 0;
    });
    ASSERT_TRUE(child.exited && child.exitCode == 0) << child.describe();
    std::istringstream lines(halvo_test::readFile(trace));
    std::string line;
    int traced = 0;
    while (std::getline(lines, line)) {
        // Stops at the first damaged line, as one mixed write would otherwise bring a long run of
        // further failures.
        ASSERT_EQ(line, "HalvoStopTask(\"no-such-task\" other) -> -90101");
        ++traced;
    }
    EXPECT_EQ(traced, 8 * 200);
}

// --- Fixed calls and scripted reads --------------------------------------------

class Script : public Scratch {};

// A fixed negative status replaces the call, which then has no effect on the device. A fixed
// status of 0 or more replaces only the result of a call that was carried out and succeeded; if
// the device refuses the call, its own error is returned.
TEST_F(Script, AFixedFailureIsAFaultAndAFixedSuccessAResultOfTheCallCarriedOut)
{
    const std::string trace = file("trace.txt");
    const std::string path = scenario(R"({"calls": {
        "HalvoCreateTask": {"status": 7},
        "HalvoCfgSampClkTiming": {"status": -200, "error": "Timing refused."},
        "HalvoStartTask": {"status": 0},
        "HalvoStopTask": {"raise": "SIGINT"}}})");
    const Outcome child = inChild({path, trace}, [] {
        // One array, hence one address, for all the calls; this is what the "same" in the expected
        // trace depends on.
        static const char t[] = "t";
        say(std::to_string(HalvoCreateTask(t)));  // carried out, a warning
        say(std::to_string(HalvoCreateTask(t)));  // carried out: the name is in use now
        say(std::to_string(HalvoCreateAICurrentChan(t, "dev1/AIN1", "", 0, 0.0, 0.02, 0, "")));
        // The status is stored before the error text is asked for, because the operands of + may
        // be evaluated in either order.
        const int32_t timed = HalvoCfgSampClkTiming(t, nullptr, 1000.0, 1, 0, 0);
        say(std::to_string(timed) + " " + HalvoGetLastErrorInfo());
        // The fault was not carried out: the task has no timing to start with.
        say(std::to_string(HalvoStartTask(t)));
        HalvoStopTask(t);  // SIGINT's default action ends the process here
        say("survived");
        return 0;
    });
    EXPECT_EQ(child.termSignal, SIGINT) << child.describe();
    // The second create gives -90102 although 7 is fixed for it, because the name is already
    // taken. The start gives -90111 although 0 is fixed for it, because the refused timing never
    // reached the task. "survived" is missing, as the signal comes within HalvoStopTask.
    EXPECT_EQ(child.out, "7\n-90102\n0\n-200 Timing refused.\n-90111\n");
    // The last line, that of HalvoStopTask, is there although the process died within that call:
    // the trace must be written out before the signal is raised.
    const std::string lines = halvo_test::readFile(trace);
    EXPECT_EQ(
        lines,
        "HalvoCreateTask(\"t\") -> 7\n"
        "HalvoCreateTask(\"t\") -> -90102\n"
        "HalvoCreateAICurrentChan(\"t\" same, \"dev1/AIN1\", \"\", 0, 0, 0.02, 0, \"\") -> 0\n"
        "HalvoCfgSampClkTiming(\"t\" same, null, 1000, 1, 0, 0) -> -200\n"
        "HalvoGetLastErrorInfo() -> \"Timing refused.\"\n"
        "HalvoStartTask(\"t\" same) -> -90111\n"
        "HalvoStopTask(\"t\" same) -> 0\n");
}

// Changed by a signal handler, hence atomic. Only a child installs the handler, so the parent's
// copy stays 0 and each child starts from 0.
std::atomic<int> interrupts{0};
void countInterrupt(int)
{
    ++interrupts;
}

// A started task on dev1/AIN1, for scripted reads to deliver to.
void startTask(const char *name)
{
    // The order matters: the channel and the timing need the task, and a start without timing is
    // refused. The statuses are not checked here; a step that failed shows up in the reads that
    // follow.
    HalvoCreateTask(name);
    HalvoCreateAICurrentChan(name, "dev1/AIN1", "", 0, 0.0, 0.02, 0, "");
    HalvoCfgSampClkTiming(name, nullptr, 1000.0, 1, 0, 0);
    HalvoStartTask(name);
}

// Each read takes the next scripted entry, or the same one again while its "repeat" lasts. What a
// read prints shows its result, whether it was delayed, which elements were written, how many
// signals have come, and the error text after a failure.
TEST_F(Script, ReadsDeliverTheScriptedResultsInOrderToAStartedTask)
{
    const std::string path = scenario(R"({"reads": [
        {"count": 5, "values": [1, 2]},
        {"count": 3, "values": [9], "repeat": 2},
        {"count": 0},
        {"status": -7, "error": "Bad."},
        {"count": 2, "delayMs": 100},
        {"count": 1, "values": [4], "raise": "SIGINT"}]})");
    const Outcome child = inChild({path, ""}, [] {
        // Must come before the reads, since the last scripted one raises SIGINT and the default
        // action would end the child before it could print that line.
        std::signal(SIGINT, countInterrupt);
        double values[6];
        auto read = [&values](const char *task, uint32_t size) {
            // -1 marks the elements the driver did not touch, so writing past "count", or writing
            // anything on a failed read, is visible in the output.
            std::fill(std::begin(values), std::end(values), -1.0);
            const auto began = Clock::now();
            const int32_t got = HalvoGetTaskData(task, values, size, 0, 0.0);
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
            std::string line = std::to_string(got) + (ms >= 100 ? " slow" : "") + " [";
            for (double v : values) {
                // The task's own signal where the scenario gives no values: 4-20 mA.
                line += v >= 0.004 && v <= 0.020 ? " s" : " " + std::to_string(static_cast<int>(v));
            }
            // The signal count is taken after the read has returned, so the 1 in the last scripted
            // line shows that the handler ran before the call came back.
            say(line + " ] " + std::to_string(interrupts.load()) +
                (got < 0 ? " " + std::string(HalvoGetLastErrorInfo()) : ""));
        };
        // As with real hardware: no task, or one not started, reads nothing, and
        // takes no scripted result.
        read("nothing", 6);
        // Created but never started: it must fail with another error than the unknown task above
        // and leave the first scripted entry for "t".
        HalvoCreateTask("idle");
        read("idle", 6);
        startTask("t");
        // Takes {"count": 5, "values": [1, 2]}. The last value given is repeated up to the count,
        // which gives 1 2 2 2 2, and the sixth element keeps its -1.
        read("t", 6);
        read("t", 6);
        // The second turn of "repeat": 2, with a buffer of exactly 3. A count equal to the buffer
        // size is allowed; only a larger one is refused.
        read("t", 3);
        read("t", 6);
        read("t", 6);
        read("t", 6);
        read("t", 6);
        // One read more than the script has. It gets an error of its own and does not start the
        // script again or fall back to the task's signal.
        read("t", 6);
        return 0;
    });
    ASSERT_TRUE(child.exited && child.exitCode == 0) << child.describe();
    EXPECT_EQ(child.out,
              "-90101 [ -1 -1 -1 -1 -1 -1 ] 0 There is no task named \"nothing\".\n"
              "-90111 [ -1 -1 -1 -1 -1 -1 ] 0 The task \"idle\" is not running; start it before "
              "reading.\n"
              "5 [ 1 2 2 2 2 -1 ] 0\n"
              "3 [ 9 9 9 -1 -1 -1 ] 0\n"
              "3 [ 9 9 9 -1 -1 -1 ] 0\n"
              "0 [ -1 -1 -1 -1 -1 -1 ] 0\n"
              "-7 [ -1 -1 -1 -1 -1 -1 ] 0 Bad.\n"
              "2 slow [ s s -1 -1 -1 -1 ] 0\n"
              "1 [ 4 -1 -1 -1 -1 -1 ] 1\n"
              "-90001 [ -1 -1 -1 -1 -1 -1 ] 1 The simulated driver's scenario has no more "
              "reads.\n");
}

// The buffer size is known only when the read is made, so this fault cannot be found when the file
// is read. The first entry is therefore still delivered, and the process ends with status 2 at the
// second.
TEST_F(Script, AReadThatWouldReportMoreValuesThanTheBufferHoldsRefusesTheScenario)
{
    // 1000 against a buffer of 999: the smallest excess.
    const std::string path = scenario(R"({"reads": [{"count": 2}, {"count": 1000}]})");
    const Outcome child = inChild({path, ""}, [] {
        static double values[999];
        startTask("t");
        say(std::to_string(HalvoGetTaskData("t", values, 999, 0, 0.0)));
        say(std::to_string(HalvoGetTaskData("t", values, 999, 0, 0.0)));
        return 0;
    });
    EXPECT_TRUE(child.exited && child.exitCode == 2) << child.describe();
    EXPECT_EQ(child.out, "2\n");
    EXPECT_EQ(child.err, simulator::scenarioRefusal(path) +
                             "reads[1]: \"count\" 1000 is more than the read's buffer of 999 "
                             "values holds\n");
}

// Naming one function under "calls" must not switch the others over to fixed results. The second
// create proves it, as only a device that keeps its tasks can answer -90102, and without "reads"
// the task delivers its own signal.
TEST_F(Script, CallsItDoesNotNameStillReachTheDevice)
{
    const std::string path = scenario(R"({"calls": {"HalvoStopTask": {"status": 0}}})");
    const Outcome child = inChild({path, ""}, [] {
        // One call after the other: the order of operands in one expression is not fixed.
        for (int32_t status :
             {HalvoCreateTask("t"), HalvoCreateTask("t"),
              HalvoCreateAICurrentChan("t", "dev1/AIN1", "", 0, 0.0, 0.02, 0, ""),
              HalvoCfgSampClkTiming("t", nullptr, 10000.0, 1, 0, 0), HalvoStartTask("t")}) {
            say(std::to_string(status));
        }
        double values[100];
        const int32_t got = HalvoGetTaskData("t", values, 100, 0, 1.0);
        // The comparison is printed as 1 or 0, so "100 1" means that 100 values were delivered and
        // the first one lies within 4 to 20 mA.
        say(std::to_string(got) + " " + std::to_string(values[0] >= 0.004 && values[0] <= 0.020));
        return 0;
    });
    ASSERT_TRUE(child.exited && child.exitCode == 0) << child.describe();
    EXPECT_EQ(child.out, "0\n-90102\n0\n0\n0\n100 1\n");
}

// --- Notifications ----------------------------------------------------------

class Notifications : public Scratch {};

// Tells a null device from a text, since std::string must not be built from a null pointer. It may
// be called on the driver's own threads, where say() keeps each line whole.
void sayEvent(const char *device, int32_t event)
{
    say(std::string("cb ") + (device != nullptr ? device : "null") + " " + std::to_string(event));
}

std::size_t count(const std::string &text, const std::string &needle)
{
    std::size_t n = 0;
    // The search goes on one character after each match, so overlapping matches count as well:
    // "aa" is found twice in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// The entries stand out of order in the file on purpose of the check: registration entries keep
// their order among themselves, whatever stands between them, and the unload entry comes last
// although it is second in the file.
TEST_F(Notifications, RegistrationEntriesComeInsideTheCallTimedOnesAfterAndUnloadOnesLast)
{
    const std::string path = scenario(R"({"notifications": [
        {"at": "registration", "device": "dev2", "event": 0},
        {"at": "unload", "device": "bye", "event": 1},
        {"at": "registration", "device": null, "event": -7},
        {"at": 200, "device": "timed", "event": 1, "threads": 3, "repeat": 2},
        {"at": "registration", "deviceHex": "ff41", "event": 2147483647, "repeat": 2}]})");
    const Outcome child = inChild({path, ""}, [] {
        // "registered 0" is printed only after the call has returned, so callback lines before it
        // were delivered inside the call.
        say("registered " + std::to_string(HalvoSetDeviceNotifyCallback(sayEvent)));
        say("main returns");
        // Past the timed entry's time: those not yet due at unload are cancelled.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return 0;
    });
    ASSERT_TRUE(child.exited && child.exitCode == 0) << child.describe();
    // The literal is split after \xff because a hexadecimal escape takes in as many digits as
    // follow, and the A would be read as one. The bytes ff 41 from "deviceHex" arrive unchanged,
    // although they are not valid UTF-8.
    const std::string start =
        "cb dev2 0\ncb null -7\ncb \xff"
        "A 2147483647\ncb \xff"
        "A 2147483647\n"
        "registered 0\nmain returns\n";
    EXPECT_EQ(child.out.substr(0, start.size()), start) << child.out;
    // Each of the 3 threads delivers the event 2 times, which makes 6. Their lines are equal, so
    // the order among the threads does not matter.
    EXPECT_EQ(count(child.out, "cb timed 1\n"), 6u) << child.out;
    // "cb bye 1" and its newline are 9 characters.
    EXPECT_EQ(child.out.substr(child.out.size() - 9), "cb bye 1\n") << child.out;
}

TEST_F(Notifications, TheTraceRecordsEachNotificationDelivered)
{
    const std::string trace = file("trace.txt");
    const std::string path = scenario(R"({"notifications": [
        {"at": "registration", "device": "dev2", "event": 0},
        {"at": 20, "device": null, "event": 1},
        {"at": "unload", "deviceHex": "ff41", "event": 7}]})");
    const Outcome child = inChild({path, trace}, [] {
        HalvoSetDeviceNotifyCallback(sayEvent);
        // Long enough for the entry at 20 ms to be delivered; without the wait it could be
        // cancelled at unload and its line would be missing.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return 0;
    });
    ASSERT_TRUE(child.exited && child.exitCode == 0) << child.describe();
    // The trace also names the function that was told, by the same address as in the line of its
    // registration. The registration entry stands before that line, as a call is written down only
    // once its result is known.
    const std::string to = " to " + hex(reinterpret_cast<const void *>(&sayEvent)) + "\n";
    EXPECT_EQ(halvo_test::readFile(trace),
              "notification(\"dev2\", 0)" + to + "HalvoSetDeviceNotifyCallback(" +
                  hex(reinterpret_cast<const void *>(&sayEvent)) + ") -> 0\n" +
                  "notification(null, 1)" + to + "notification(\"\\xffA\", 7)" + to);
}

// Shared by the callback threads of one child. The mutex guards inside, most and earliest;
// registered is set before the callback is known to the driver and is only read afterwards.
struct Overlap {
    std::mutex mutex;
    int inside = 0;
    // The highest value that inside has reached.
    int most = 0;
    Clock::time_point registered;
    // Later than any real delivery, so that the first one replaces it.
    double earliest = 1e9;
} overlap;

// Measures and sleeps for the timed entry, and prints the result when the unload entry calls it
// with "report". The device must not be null here, as strcmp would read through it. The report
// takes no lock: it relies on the unload entry coming after the timed callbacks have ended.
void slowCallback(const char *device, int32_t)
{
    if (std::strcmp(device, "report") == 0) {
        // The limit is 1 ms below the 150 ms of the scenario, to allow for small differences in
        // measuring. A shorter time is printed as it was measured, so a failure shows how early
        // the event came.
        say("most at once " + std::to_string(overlap.most) + ", first after " +
            (overlap.earliest >= 0.149 ? std::string("150 ms or more")
                                       : std::to_string(overlap.earliest) + " s"));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(overlap.mutex);
        overlap.earliest =
            std::min(overlap.earliest,
                     std::chrono::duration<double>(Clock::now() - overlap.registered).count());
        // Counts this callback in before comparing: four that overlap take inside through 1, 2, 3
        // and 4, and most ends at 4.
        overlap.most = std::max(overlap.most, ++overlap.inside);
    }
    // Sleeps without holding the mutex. With it held, the others would wait at the lock above and
    // most could never exceed 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> lock(overlap.mutex);
    --overlap.inside;
}

TEST_F(Notifications, TimedEntryThreadsDeliverAtOnceNoSoonerThanTheirTime)
{
    const std::string path = scenario(R"({"notifications": [
        {"at": 150, "device": "t", "event": 0, "threads": 4},
        {"at": "unload", "device": "report", "event": 0}]})");
    const Outcome child = inChild({path, ""}, [] {
        // Taken before the registration, so the measured time can only be longer than the driver's
        // own wait, and a short one really means an early delivery.
        overlap.registered = Clock::now();
        HalvoSetDeviceNotifyCallback(slowCallback);
        // Unload comes while they deliver: it waits for those under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return 0;
    });
    ASSERT_TRUE(child.exited && child.exitCode == 0) << child.describe();
    // The callbacks run from about 150 to 250 ms and main returns at about 200 ms, in the middle
    // of them. The single line must still come, from the unload entry.
    EXPECT_EQ(child.out, "most at once 4, first after 150 ms or more\n");
}

// The process ends when the program does, not at the last entry's time: a
// timed entry not yet due at unload is never delivered, of a scenario's or a
// session's, on one thread or several; the unload entries still come.
TEST_F(Notifications, TimedEntriesNotYetDueAtUnloadAreCancelled)
{
    // 30000 ms is twice the limit that inChild sets, so a driver that waited for these entries
    // would be reported as a child that did not end. The raise entry is covered too: a SIGINT at
    // unload would end the child by signal.
    const std::string scripted = scenario(R"({"notifications": [
        {"at": 10, "device": "due", "event": 0},
        {"at": 30000, "device": "late", "event": 0, "threads": 3},
        {"at": 30000, "raise": "SIGINT"},
        {"at": "unload", "device": "bye", "event": 1}]})");
    // A name of its own, because scripted is still needed when the loop runs.
    const std::string recorded = file("session.json");
    // A session gives its times in microseconds: 10000 is the 10 ms of the scripted case and
    // 30000000 its 30 s. The recorded callback "0x1" is not the address of sayEvent, and the
    // events must reach the function the child registers all the same.
    halvo_test::writeFile(recorded, R"({"session": [
        {"call": "HalvoSetDeviceNotifyCallback", "args": ["0x1"], "status": 0},
        {"atUs": 10000, "thread": 1, "device": "due", "event": 0},
        {"atUs": 30000000, "thread": 1, "device": "late", "event": 0},
        {"atUs": 30000000, "thread": 2, "device": "late", "event": 0}]})");
    for (const std::string &path : {scripted, recorded}) {
        SCOPED_TRACE(halvo_test::readFile(path));
        const Outcome child = inChild({path, ""}, [] {
            HalvoSetDeviceNotifyCallback(sayEvent);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return 0;
        });
        ASSERT_TRUE(child.exited && child.exitCode == 0) << child.describe();
        // Only the scripted file has an unload entry, so a session ends without the "bye" line.
        EXPECT_EQ(child.out, path == scripted ? "cb due 0\ncb bye 1\n" : "cb due 0\n");
    }
}

// One entry of each kind, at registration, timed and at unload, and none may reach a callback that
// the driver refused to take.
TEST_F(Notifications, ARefusedRegistrationDeliversNothing)
{
    const std::string path = scenario(R"({
        "calls": {"HalvoSetDeviceNotifyCallback": {"status": -3, "error": "No."}},
        "notifications": [
            {"at": "registration", "device": "dev2", "event": 0},
            {"at": 10, "device": "dev2", "event": 1},
            {"at": "unload", "device": "dev2", "event": 1}]})");
    const Outcome child = inChild({path, ""}, [] {
        say(std::to_string(HalvoSetDeviceNotifyCallback(sayEvent)) + " " + HalvoGetLastErrorInfo());
        // Leaves time for the entry at 10 ms, which would otherwise be absent only because the
        // process had ended first.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return 0;
    });
    ASSERT_TRUE(child.exited && child.exitCode == 0) << child.describe();
    EXPECT_EQ(child.out, "-3 No.\n");
}

// Atomic, as the handler sets it while the loop in the test below reads it, possibly on another
// thread.
std::atomic<bool> interrupted{false};
void noteInterrupt(int)
{
    interrupted = true;
}

TEST_F(Notifications, RaiseEntriesInterruptAtRegistrationAtTheirTimeAndAtUnload)
{
    const std::string path = scenario(R"({"notifications": [
        {"at": "registration", "raise": "SIGINT"},
        {"at": 50, "raise": "SIGINT"},
        {"at": "unload", "raise": "SIGINT"}]})");
    const Outcome child = inChild({path, ""}, [] {
        // Installed before the registration, because the first signal is raised within that call
        // and would end the child by default.
        std::signal(SIGINT, noteInterrupt);
        HalvoSetDeviceNotifyCallback(sayEvent);
        say(std::string("inside the call ") + (interrupted ? "yes" : "no"));
        // Has to follow the registration promptly: if the signal at 50 ms came before this line,
        // it would be wiped out and the loop below would run to its end.
        interrupted = false;
        const auto began = Clock::now();
        // Gives up after 5 s, well within the child's time limit, so that a signal that never
        // comes is printed as "no" and not reported as a hang.
        while (!interrupted && Clock::now() - began < std::chrono::seconds(5)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        say(std::string("from the driver thread ") + (interrupted ? "yes" : "no"));
        // Back to the default action: the unload entry ends the process.
        std::signal(SIGINT, SIG_DFL);
        say("main returns");
        return 0;
    });
    // The body has returned 0, yet the process must end by the signal, since the unload entry is
    // raised while exit() is under way.
    EXPECT_EQ(child.termSignal, SIGINT) << child.describe();
    EXPECT_EQ(child.out, "inside the call yes\nfrom the driver thread yes\nmain returns\n");
}

// Without a "notifications" key, dev2 comes at each full 5 s of the wall clock and goes 2 s later.
// The gaps are therefore 2 s and 3 s, and a wait of 3.1 s meets at least one event wherever in the
// cycle it starts.
TEST_F(Notifications, WithoutNotificationsAScenarioKeepsDev2ComingAndGoingOnTheWallClock)
{
    const std::string path = scenario(R"({"reads": []})");
    const Outcome child = inChild({path, ""}, [] {
        // Static because the callback may not capture anything: a lambda converts to a plain
        // function pointer only without captures. -1 means that no event has come yet.
        static std::atomic<int64_t> firstAt{-1};
        HalvoSetDeviceNotifyCallback([](const char *device, int32_t event) {
            // Set anew at each call, because a failed compare_exchange_strong overwrites it with
            // the value it found.
            int64_t expected = -1;
            const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
            // Only the first event passes. The wait can hold two, for example one at 2000 ms and
            // one at 5000 ms when it starts at 1950 ms, and the second would add a line.
            if (firstAt.compare_exchange_strong(expected, now)) {
                // The time since the event was due. Going at 2040 ms into the cycle gives 40, on
                // time; coming at 2040 ms gives 2040, off time; going at 1990 ms gives -10, too
                // early and off time as well.
                const int64_t phase = now % 5000 - (event == HALVO_DEVICE_ONLINE ? 0 : 2000);
                say(std::string(device) + (phase >= 0 && phase < 150 ? " on time" : " off time"));
            }
        });
        // dev2 comes or goes within every 3 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(3100));
        return 0;
    });
    ASSERT_TRUE(child.exited && child.exitCode == 0) << child.describe();
    EXPECT_EQ(child.out, "dev2 on time\n");
}

// --- Fresh process, default mode ---------------------------------------------

TEST(FreshProcess, ErrorTextIsEmptyBeforeAnyFailure)
{
    // No scenario, no trace and the default bench.
    const Outcome child = inChild({}, [] {
        const char *text = HalvoGetLastErrorInfo();
        // The brackets make an empty text visible and keep it apart from a null pointer, which is
        // printed without them.
        say(text == nullptr ? "null" : "[" + std::string(text) + "]");
        return 0;
    });
    ASSERT_TRUE(child.exited && child.exitCode == 0) << child.describe();
    EXPECT_EQ(child.out, "[]\n");
}

TEST(FreshProcess, ThePlugEventThreadDoesNotHoldUpExit)
{
    // No device comes and goes on its own (dev2 plugged in for good): the
    // thread's next event never comes, and no event is told while the child runs.
    const halvo_test::TempDir scratch;
    const std::string bench = scratch.file("bench");
    const Outcome plugged = halvo_test::sim({"plug", "dev2"}, bench, halvo_test::Leg::linuxBuild);
    // An assertion, as the timing below means nothing if dev2 still comes and goes by itself.
    ASSERT_TRUE(plugged.exited && plugged.exitCode == 0) << plugged.describe();
    // The baseline: the same bench and launch but no driver call, so its duration is the cost of
    // the launch alone. The registered child may take up to 0.5 s more, which allows for a busy
    // machine.
    const Outcome idle = inChild({"", "", bench}, [] { return 0; });
    const Outcome registered = inChild({"", "", bench}, [] {
        HalvoSetDeviceNotifyCallback(sayEvent);
        return 0;
    });
    ASSERT_TRUE(registered.exited && registered.exitCode == 0) << registered.describe();
    // Registering does not announce a device that is already plugged in; only a change would call
    // the callback.
    EXPECT_EQ(registered.out, "");
    // Waiting for its next event would show here.
    EXPECT_LT(std::chrono::duration<double>(registered.ran).count(),
              std::chrono::duration<double>(idle.ran).count() + 0.5);
}

}  // namespace
