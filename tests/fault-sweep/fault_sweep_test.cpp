// Every driver call each program makes, failed in turn: what the program
// prints and where, its exit status, and which driver calls it still makes.
// HalvoGetLastErrorInfo has no row: it returns a text and cannot fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using halvo_test::Platform;
using halvo_test::Result;

// Trace lines as the simulated driver writes them, with buffer and callback
// addresses written as 0x? since they change from run to run.
std::vector<std::string> withoutAddresses(const std::vector<std::string> &trace)
{
    static const std::regex address("0x[0-9a-fA-F]+");
    std::vector<std::string> lines(trace.size());
    std::transform(trace.begin(), trace.end(), lines.begin(), [](const std::string &line) {
        return std::regex_replace(line, address, "0x?");
    });
    return lines;
}

std::string status(int code)
{
    return " -> " + std::to_string(code);
}

std::string createTask(int code)
{
    return R"(HalvoCreateTask("HalvoTaskHandle"))" + status(code);
}

std::string createChannel(int code)
{
    return R"(HalvoCreateAICurrentChan("HalvoTaskHandle" same, "dev1/AIN1", "", 0, 0, 0.02, 0, ""))" +
           status(code);
}

std::string timing(int code)
{
    return R"(HalvoCfgSampClkTiming("HalvoTaskHandle" same, null, 10000, 1, 0, 0))" + status(code);
}

std::string start(int code)
{
    return R"(HalvoStartTask("HalvoTaskHandle" same))" + status(code);
}

std::string read(int code)
{
    return R"(HalvoGetTaskData("HalvoTaskHandle" same, 0x?, 1000, 0, 1))" + status(code);
}

std::string stop(int code)
{
    return R"(HalvoStopTask("HalvoTaskHandle" same))" + status(code);
}

std::string clear(int code)
{
    return R"(HalvoClearTask("HalvoTaskHandle" same))" + status(code);
}

std::string registration(int code)
{
    return "HalvoSetDeviceNotifyCallback(0x?)" + status(code);
}

std::string lastError(const std::string &text)
{
    return "HalvoGetLastErrorInfo() -> \"" + text + "\"";
}

const std::string kPrompt = "End of program, press Enter key to quit\n";
const std::string kAcquiring = "Acquiring samples continuously.\nPress Ctrl+C to stop.\n";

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
     kAcquiring + "Current= 0.010000 A\r" + kPrompt,
     "",
     0,
     {createTask(0), createChannel(0), timing(0), start(0), read(1), stop(0), clear(0)}},

    // Nothing was created, so there is nothing to give back.
    {"CreateTaskFails",
     "sample-stream",
     R"({"calls": {"HalvoCreateTask": {"status": -50103, "error": "The task name is in use."}}})",
     "Halvo Error: The task name is in use.\n" + kPrompt,
     "",
     1,
     {createTask(-50103), lastError("The task name is in use.")}},

    // The task exists but never ran: cleared, not stopped.
    {"CreateAICurrentChanFails",
     "sample-stream",
     R"({"calls": {"HalvoCreateAICurrentChan":
         {"status": -200077, "error": "Channel refused."}}})",
     "Halvo Error: Channel refused.\n" + kPrompt,
     "",
     1,
     {createTask(0), createChannel(-200077), lastError("Channel refused."), clear(0)}},

    {"CfgSampClkTimingFails",
     "sample-stream",
     R"({"calls": {"HalvoCfgSampClkTiming": {"status": -200077, "error": "Rate out of range."}}})",
     "Halvo Error: Rate out of range.\n" + kPrompt,
     "",
     1,
     {createTask(0), createChannel(0), timing(-200077), lastError("Rate out of range."), clear(0)}},

    {"StartTaskFails",
     "sample-stream",
     R"({"calls": {"HalvoStartTask": {"status": -50103, "error": "The device is busy."}}})",
     "Halvo Error: The device is busy.\n" + kPrompt,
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
     kAcquiring + "Current= 0.012300 A\rHalvo Error: Buffer overflow.\n" + kPrompt,
     "",
     1,
     {createTask(0), createChannel(0), timing(0), start(0), read(1000), read(0), read(-200279),
      lastError("Buffer overflow."), stop(0), clear(0)}},

    // Teardown failures are reported on stderr and change no exit status.
    {"StopTaskFailsAfterCtrlC",
     "sample-stream",
     "{" + kOneReadThenCtrlC +
         R"(, "calls": {"HalvoStopTask": {"status": -200010, "error": "Stop refused."}}})",
     kAcquiring + "Current= 0.010000 A\r" + kPrompt,
     "HalvoStopTask failed: Stop refused.\n",
     0,
     {createTask(0), createChannel(0), timing(0), start(0), read(1), stop(-200010),
      lastError("Stop refused."), clear(0)}},

    {"ClearTaskFailsAfterCtrlC",
     "sample-stream",
     "{" + kOneReadThenCtrlC +
         R"(, "calls": {"HalvoClearTask": {"status": -200088, "error": "Task is gone."}}})",
     kAcquiring + "Current= 0.010000 A\r" + kPrompt,
     "HalvoClearTask failed: Task is gone.\n",
     0,
     {createTask(0), createChannel(0), timing(0), start(0), read(1), stop(0), clear(-200088),
      lastError("Task is gone.")}},

    {"StopAndClearFailAfterCtrlC",
     "sample-stream",
     "{" + kOneReadThenCtrlC +
         R"(, "calls": {"HalvoStopTask": {"status": -200010, "error": "Stop refused."},
                        "HalvoClearTask": {"status": -200088, "error": "Task is gone."}}})",
     kAcquiring + "Current= 0.010000 A\r" + kPrompt,
     "HalvoStopTask failed: Stop refused.\nHalvoClearTask failed: Task is gone.\n",
     0,
     {createTask(0), createChannel(0), timing(0), start(0), read(1), stop(-200010),
      lastError("Stop refused."), clear(-200088), lastError("Task is gone.")}},

    // Status 1, not 0: a watch that never started must not report success.
    {"SetDeviceNotifyCallbackFails",
     "hotplug-watch",
     R"({"calls": {"HalvoSetDeviceNotifyCallback":
         {"status": -90300, "error": "Notifications are not available."}}})",
     "",
     "HalvoSetDeviceNotifyCallback failed (-90300): Notifications are not available.\n",
     1,
     {registration(-90300), lastError("Notifications are not available.")}},
};

class DriverCallFails : public testing::TestWithParam<Row> {};

TEST_P(DriverCallFails, ReportsAndTearsDown)
{
    const Row &row = GetParam();
    const Platform &p = Platform::current();
    halvo_test::Options options;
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

    halvo_test::Options options;
    options.program = fault.program;
    options.environment = {"HALVO_SIM_SCENARIO=" + p.pathForProgram(path)};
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
