// Every driver call each program makes, failed in turn: what the program
// prints and where, its exit status, and which driver calls it still makes.
// HalvoGetLastErrorInfo has no row: it returns a text and cannot fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "expected.hpp"
#include "run.hpp"

namespace {

using halvo_test::Platform;
using halvo_test::Result;
using namespace halvo_expected::sample_stream;
using namespace halvo_expected::hotplug_watch;
using namespace halvo_expected::trace;

// Buffer and callback addresses change from run to run.
std::vector<std::string> withoutAddresses(const std::vector<std::string> &trace)
{
    std::vector<std::string> lines(trace.size());
    std::transform(trace.begin(), trace.end(), lines.begin(), maskAddresses);
    return lines;
}

// One reading, then Ctrl+C as the user gives it while the loop runs.
const std::string kOneReadThenCtrlC =
    R"("reads": [{"count": 1, "values": [0.01], "raise": "SIGINT"}])";

struct Row {
    std::string name;
    std::string program;
    std::string scenario;
    std::string out;  // "\n" line ends, as on Linux
    std::string err;
    int exitCode;
    std::vector<std::string> trace;
};

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

const std::vector<Row> kRows = {
    // No fault: the baseline the other sample-stream rows differ from.
    {"SampleStreamNoFault",
     "sample-stream",
     "{" + kOneReadThenCtrlC + "}",
     kAcquiring + reading("0.010000") + kPrompt,
     "",
     0,
     {createTask(0), createChannel(0), timing(0), start(0), read(1), stop(0), clear(0)}},

    // Nothing was created, so there is nothing to give back.
    {"CreateTaskFails",
     "sample-stream",
     R"({"calls": {"HalvoCreateTask": {"status": -50103, "error": "The task name is in use."}}})",
     errorLine("The task name is in use.") + kPrompt,
     "",
     1,
     {createTask(-50103), lastError("The task name is in use.")}},

    // The task exists but never ran: cleared, not stopped.
    {"CreateAICurrentChanFails",
     "sample-stream",
     R"({"calls": {"HalvoCreateAICurrentChan":
         {"status": -200077, "error": "Channel refused."}}})",
     errorLine("Channel refused.") + kPrompt,
     "",
     1,
     {createTask(0), createChannel(-200077), lastError("Channel refused."), clear(0)}},

    {"CfgSampClkTimingFails",
     "sample-stream",
     R"({"calls": {"HalvoCfgSampClkTiming": {"status": -200077, "error": "Rate out of range."}}})",
     errorLine("Rate out of range.") + kPrompt,
     "",
     1,
     {createTask(0), createChannel(0), timing(-200077), lastError("Rate out of range."), clear(0)}},

    {"StartTaskFails",
     "sample-stream",
     R"({"calls": {"HalvoStartTask": {"status": -50103, "error": "The device is busy."}}})",
     errorLine("The device is busy.") + kPrompt,
     "",
     1,
     {createTask(0), createChannel(0), timing(0), start(-50103), lastError("The device is busy."),
      clear(0)}},

    // Readings before the failure stay on screen; the failure ends the loop
    // without Ctrl+C, and the running task is stopped and cleared.
    {"GetTaskDataFails",
     "sample-stream",
     R"({"reads": [{"count": 1000, "values": [0.0123, 0.0199]}, {"count": 0},
                   {"status": -200279, "error": "Buffer overflow."}]})",
     kAcquiring + reading("0.012300") + errorLine("Buffer overflow.") + kPrompt,
     "",
     1,
     {createTask(0), createChannel(0), timing(0), start(0), read(1000), read(0), read(-200279),
      lastError("Buffer overflow."), stop(0), clear(0)}},

    // Teardown failures are reported on stderr and change no exit status.
    {"StopTaskFailsAfterCtrlC",
     "sample-stream",
     "{" + kOneReadThenCtrlC +
         R"(, "calls": {"HalvoStopTask": {"status": -200010, "error": "Stop refused."}}})",
     kAcquiring + reading("0.010000") + kPrompt,
     stopFailedLine("Stop refused."),
     0,
     {createTask(0), createChannel(0), timing(0), start(0), read(1), stop(-200010),
      lastError("Stop refused."), clear(0)}},

    {"ClearTaskFailsAfterCtrlC",
     "sample-stream",
     "{" + kOneReadThenCtrlC +
         R"(, "calls": {"HalvoClearTask": {"status": -200088, "error": "Task is gone."}}})",
     kAcquiring + reading("0.010000") + kPrompt,
     clearFailedLine("Task is gone."),
     0,
     {createTask(0), createChannel(0), timing(0), start(0), read(1), stop(0), clear(-200088),
      lastError("Task is gone.")}},

    {"StopAndClearFailAfterCtrlC",
     "sample-stream",
     "{" + kOneReadThenCtrlC +
         R"(, "calls": {"HalvoStopTask": {"status": -200010, "error": "Stop refused."},
                        "HalvoClearTask": {"status": -200088, "error": "Task is gone."}}})",
     kAcquiring + reading("0.010000") + kPrompt,
     stopFailedLine("Stop refused.") + clearFailedLine("Task is gone."),
     0,
     {createTask(0), createChannel(0), timing(0), start(0), read(1), stop(-200010),
      lastError("Stop refused."), clear(-200088), lastError("Task is gone.")}},

    // Status 1, not 0: a watch that never started must not report success.
    {"SetDeviceNotifyCallbackFails",
     "hotplug-watch",
     R"({"calls": {"HalvoSetDeviceNotifyCallback":
         {"status": -90300, "error": "Notifications are not available."}}})",
     "",
     registrationFailedLine(-90300, "Notifications are not available."),
     1,
     {registration(-90300), lastError("Notifications are not available.")}},
};

class DriverCallFails : public testing::TestWithParam<Row> {};

TEST_P(DriverCallFails, ReportsAndTearsDown)
{
    const Row &row = GetParam();
    const Platform &p = Platform::current();
    halvo_test::Launch options;
    options.program = row.program;
    options.scenario = row.scenario;
    // Enter for the closing prompt; hotplug-watch reads no input.
    if (row.program == "sample-stream") options.input = "\n";
    Result r = halvo_test::run(options);

    EXPECT_EQ(r.out, p.text(row.out)) << r.describe();
    EXPECT_EQ(r.err, p.text(row.err)) << r.describe();
    EXPECT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exitCode, row.exitCode) << r.describe();
    EXPECT_EQ(withoutAddresses(r.trace), row.trace) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(FaultSweep, DriverCallFails, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &info) { return info.param.name; });

// A scenario the simulated driver cannot use stops the program at its first
// driver call, before the call does anything.
struct ScenarioFault {
    std::string name;
    std::string program;
    const char *contents;  // null: the file does not exist
    std::string named;     // what the message must name besides the file
};

// ENOENT as both C libraries word it, glibc and the Windows one.
const std::string kNoSuchFile = "No such file or directory";

void PrintTo(const ScenarioFault &fault, std::ostream *os)
{
    *os << fault.name;
}

const std::vector<ScenarioFault> kScenarioFaults = {
    {"SampleStreamBrokenJson", "sample-stream", R"({"calls": {"HalvoCreateTask": )", "JSON"},
    {"SampleStreamUnknownFunction", "sample-stream",
     R"({"calls": {"HalvoCreateTsk": {"status": -1, "error": "x"}}})", "HalvoCreateTsk"},
    {"SampleStreamMissingFile", "sample-stream", nullptr, kNoSuchFile},
    {"HotplugWatchBrokenJson", "hotplug-watch", R"({"notifications": [)", "JSON"},
    {"HotplugWatchUnknownFunction", "hotplug-watch",
     R"({"calls": {"HalvoSetDeviceNotify": {"status": 0}}})", "HalvoSetDeviceNotify"},
    {"HotplugWatchMissingFile", "hotplug-watch", nullptr, kNoSuchFile},
};

class UnusableScenario : public testing::TestWithParam<ScenarioFault> {};

TEST_P(UnusableScenario, StopsAtFirstCallNamingTheFile)
{
    const ScenarioFault &fault = GetParam();
    const Platform &p = Platform::current();
    halvo_test::TempDir dir;
    const std::string path = dir.file("scenario.json");
    if (fault.contents != nullptr) halvo_test::writeFile(path, fault.contents);

    halvo_test::Launch options;
    options.program = fault.program;
    options.scenarioPath = path;
    Result r = halvo_test::run(options);

    EXPECT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exitCode, 2) << r.describe();
    EXPECT_EQ(r.out, "") << r.describe();
    // One line that says which file and what is wrong with it.
    const std::string lineEnd = p.text("\n");
    ASSERT_GT(r.err.size(), lineEnd.size()) << r.describe();
    EXPECT_EQ(r.err.substr(r.err.size() - lineEnd.size()), lineEnd) << r.describe();
    EXPECT_EQ(halvo_test::countOf(r.err, lineEnd), 1u) << r.describe();
    EXPECT_NE(r.err.find(p.pathForProgram(path)), std::string::npos) << r.describe();
    EXPECT_NE(r.err.find(fault.named), std::string::npos) << r.describe();
    EXPECT_EQ(r.trace, std::vector<std::string>{}) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(FaultSweep, UnusableScenario, testing::ValuesIn(kScenarioFaults),
                         [](const testing::TestParamInfo<ScenarioFault> &info) {
                             return info.param.name;
                         });

}  // namespace
