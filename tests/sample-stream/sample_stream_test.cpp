// sample-stream against the scripted simulated driver: its output, its exit
// status and the driver calls it made.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/syscall.h>
#include <unistd.h>

#include "expected.hpp"
#include "run.hpp"
#include "terminal.hpp"

namespace {

using halvo_expected::withoutLineEnd;
using halvo_test::Launch;
using halvo_test::Platform;
using halvo_test::Process;
using halvo_test::Result;
using json = nlohmann::json;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;
using namespace halvo_expected::sample_stream;
using namespace halvo_expected::trace;

// Takes the left list by value, so a constant such as kSetup is copied and stays as it was, while
// a temporary in a longer sum is moved along. Operands have to be written as Lines{...}, because a
// bare braced list cannot stand beside an operator.
Lines operator+(Lines a, const Lines &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- What the driver is told to do ----

struct Failure {
    // The status and the text are checked by different routes: the number in the trace line of the
    // call, the text in what the program prints and in the trace of its lastError call.
    int32_t status;
    std::string error;
    // The same object serves in two places of a scenario: as the value for a function under
    // "calls", and as an element of "reads". kOverflow gives {"status": -200279, "error": "Buffer
    // overflow."}.
    json scripted() const { return {{"status", status}, {"error", error}}; }
};

// These failures differ from one another in both number and text, so an expected run that names
// one cannot be met by another.
const Failure kNameInUse{-50103, "The task name is in use."};
const Failure kNoSuchChannel{-200170, "Physical channel dev1/AIN1 does not exist."};
const Failure kBadRate{-200077, "Rate out of range."};
const Failure kDeviceBusy{-50104, "The device is in use by another task."};
const Failure kOverflow{-200279, "Buffer overflow."};
const Failure kStopFailed{-200010, "The device did not stop."};
const Failure kClearFailed{-200088, "The task was already released."};
// A driver text is data, never a format: one printed as the format reads
// arguments that are not there and writes through %n.
const Failure kDirectives{-50110, "Busy at 100% (%s%s%n)."};

// The count is the number the read reports, and need not match the length of the list:
// delivers({0.012}, 3) scripts one value, yet the trace is expected to show read(3).
json delivers(std::vector<double> values, int count)
{
    return {{"count", count}, {"values", values}};
}

// The two-argument call with a braced value picks the vector overload, so this does not call
// itself.
json delivers(double value)
{
    return delivers({value}, 1);
}

// The repeat is the total number of reads the entry stands for, not the extra ones: nothingCame(3)
// followed by one more nothingCame() is expected as four read(0) lines.
json nothingCame(int repeat = 1)
{
    return {{"count", 0}, {"repeat", repeat}};
}

// Works on a copy and returns it, so it wraps a delivering read and a failing one alike. The read
// keeps its own result: withCtrlC(delivers(0.015)) still traces as read(1) and still shows its
// reading.
json withCtrlC(json read)
{
    read["raise"] = "SIGINT";
    return read;
}

json failingCalls(std::initializer_list<std::pair<const char *, Failure>> calls)
{
    // Starts as an explicit object because a default json is null; an empty list of calls thus
    // still gives {}. A function named twice keeps its last failure.
    json scripted = json::object();
    for (const auto &[function, failure] : calls) scripted[function] = failure.scripted();
    return scripted;
}

// ---- What the trace shows of the calls sample-stream makes ----

// A call that fails, and the program asking for the failure's text.
Lines failing(std::string (*call)(int32_t), const Failure &failure)
{
    // The call is passed as a function, so one helper serves every step: failing(stop,
    // kStopFailed) is the line of stop(-200010) followed by that of the request for its text. The
    // order matters, as traces are compared line by line.
    return {call(failure.status), lastError(failure.error)};
}

// The calls of a run whose setup succeeds, in the order they must appear. Cases that fail part-way
// spell out the shorter list instead of cutting this one.
const Lines kSetup{createTask(), createChannel(), timing(), start()};
// Expected once the task has started, also after a failed read. When a later setup call fails the
// cases expect clear() alone, and when the task could not be created they expect neither.
const Lines kTeardown{stop(), clear()};

// The trace with every read's buffer address written as kAddress, once the
// reads are seen to share one buffer.
Lines markBuffer(const Lines &trace)
{
    // The read's line up to its buffer, and the address that follows.
    const std::string readCall = read(0).substr(0, read(0).find(kAddress));
    // Applied to what follows the read's fixed beginning: group 1 is the address, which varies
    // from run to run, and group 2 is the rest from the comma on, which is kept. Static, so that
    // it is compiled once.
    static const std::regex addressThenRest(R"(^(0x[0-9a-fA-F]+)(, .*)$)");
    std::set<std::string> addresses;
    Lines marked;
    for (const auto &line : trace) {
        std::smatch m;
        // The min keeps substr from throwing on a line shorter than the read's beginning: a line
        // of 5 characters against a beginning of 20 gives substr(5), which is the empty string.
        const std::string rest = line.substr(std::min(line.size(), readCall.size()));
        if (line.compare(0, readCall.size(), readCall) == 0 &&
            std::regex_match(rest, m, addressThenRest)) {
            // A set, so that a thousand reads into one buffer still count as one address.
            addresses.insert(m[1]);
            marked.push_back(readCall + kAddress + m[2].str());
        } else {
            // Anything that is not a read with a well-formed address goes through unchanged, so a
            // malformed read line is not hidden: it shows up as a difference when the caller
            // compares traces.
            marked.push_back(line);
        }
    }
    // At most one rather than exactly one, because a run that fails in setup makes no read and
    // leaves the set empty. EXPECT is needed here and below: the ASSERT macros return without a
    // value, which this function cannot do.
    EXPECT_LE(addresses.size(), 1u) << "the reads were given different buffers";
    EXPECT_EQ(addresses.count("0x0"), 0u) << "a read was given no buffer";
    return marked;
}

// ---- What the program shows ----

std::string errorLine(const Failure &failure)
{
    // The qualification is required. This overload hides the function of the same name that the
    // using-directive brings in, so an unqualified call with a string would not find it.
    return halvo_expected::sample_stream::errorLine(failure.error);
}

std::string stopFailedLine(const Failure &failure)
{
    return halvo_expected::sample_stream::stopFailedLine(failure.error);
}

std::string clearFailedLine(const Failure &failure)
{
    return halvo_expected::sample_stream::clearFailedLine(failure.error);
}

// ---- Running it ----

Launch sampleStream(std::optional<json> scenario)
{
    // With no value the launch keeps its default scenario, which is not the same as passing
    // json::object(), a scenario that is given but scripts nothing. Tests that work the prompt
    // themselves reset the input afterwards and keep the pipe open.
    Launch options;
    options.program = "sample-stream";
    if (scenario) options.scenario = scenario->dump();
    options.input = "\n";  // the Enter the prompt asks for
    return options;
}

// out and err with "\n" line ends; trace with kAddress for the buffer.
void expectRun(const Result &r, const std::string &out, const std::string &err, int exitCode,
               const Lines &trace)
{
    // Attaches the description of the run to every failure reported below. The checks are EXPECTs,
    // so one run reports a wrong output, status and trace together.
    SCOPED_TRACE(r.describe());
    // The expected texts are written with "\n" and converted here, so the cases can be shared
    // between platforms.
    const Platform &p = Platform::current();
    EXPECT_EQ(r.out, p.text(out));
    EXPECT_EQ(r.err, p.text(err));
    // Checked apart from the exit, so that a program that hung is told from one that ended in the
    // wrong way.
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, exitCode);
    // The buffer's address cannot be known beforehand, so the trace is compared after markBuffer
    // has replaced it. That call also makes its own checks on the addresses.
    EXPECT_EQ(markBuffer(r.trace), trace);
}

// True once the program waits in a read of its standard input, as it does at
// its final prompt; false if it ends first or the timeout passes.  The
// prompt's text cannot tell: it stays in stdout's buffer while that is a pipe.
bool waitUntilReadingInput(pid_t pid, std::chrono::milliseconds timeout)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    // The kernel gives the number of the system call a process is blocked in, then its arguments
    // in hexadecimal. The text looked for is thus a read whose first argument, the descriptor, is
    // 0; on x86-64 it is "0 0x0 ".
    const std::string readingStdin = std::to_string(SYS_read) + " 0x0 ";
    // The steady clock keeps the deadline right if the wall clock is set during the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string stat;
        // Both files are opened afresh in each round, since an open stream would go on from where
        // it stopped instead of showing the current state.
        std::ifstream statFile(proc + "/stat");
        std::getline(statFile, stat);
        // The state letter follows the parenthesised command name.
        size_t nameEnd = stat.rfind(')');
        // The search runs from the end because a command name may itself hold a parenthesis. In
        // "123 (sample-stream) S 1" the state letter is two places after the last ")". An empty
        // line, as when the process is gone, finds no parenthesis and counts as ended; so does Z,
        // a process that has ended but has not been waited for. The length is tested before the
        // letter is looked at.
        if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size() ||
            stat[nameEnd + 2] == 'Z') {
            return false;
        }
        std::string syscall;
        std::ifstream syscallFile(proc + "/syscall");
        std::getline(syscallFile, syscall);
        // Searching backwards from position 0 can match at the beginning only, so this is a prefix
        // test.
        if (syscall.rfind(readingStdin, 0) == 0) return true;
        // A short pause keeps the poll from taking a processor away from the program it is waiting
        // for.
        std::this_thread::sleep_for(5ms);
    }
    // The caller cannot tell a timeout from an early end by the result; both mean that the prompt
    // was not reached.
    return false;
}

// ---- Runs scripted from start to end ----

struct ScriptedCase {
    // Becomes part of the test's name through caseName, so it may hold only letters, digits and
    // underscores, and must be unique within its instantiation.
    std::string name;
    // The script for the driver: "calls" sets what named functions return, "reads" lists the reads
    // in order.
    json scenario;
    std::string out;  // "\n" line ends
    std::string err;
    int exitCode;
    // In the form markBuffer returns, with kAddress in the place of the buffer's address.
    Lines trace;
};

// GoogleTest finds this through the type's namespace, so it has to stay beside ScriptedCase.
// Without it a failing parameter would be printed as raw bytes.
void PrintTo(const ScriptedCase &c, std::ostream *os)
{
    *os << c.name;
}

// Replaces the running index GoogleTest would otherwise use, so that a single case can be picked
// by name with a filter.
std::string caseName(const testing::TestParamInfo<ScriptedCase> &info)
{
    return info.param.name;
}

// Adds nothing to the base but a name: the suites of endings, readings, teardown failures and
// warnings below all feed the one test body, and differ in their data alone.
class SampleStreamScripted : public testing::TestWithParam<ScriptedCase> {};

TEST_P(SampleStreamScripted, OutputStatusAndCalls)
{
    const ScriptedCase &c = GetParam();
    // The Enter is already in the input when the program starts, so a run comes to its end without
    // the test having to watch for the prompt.
    Result r = halvo_test::run(sampleStream(c.scenario));
    expectRun(r, c.out, c.err, c.exitCode, c.trace);
}

// Each way the program can end, with the teardown calls it makes for it.
INSTANTIATE_TEST_SUITE_P(
    SampleStreamLifecycle, SampleStreamScripted,
    testing::Values(
        ScriptedCase{"CreateTaskFails",
                     {{"calls", failingCalls({{"HalvoCreateTask", kNameInUse}})}},
                     errorLine(kNameInUse) + kPrompt,
                     "",
                     1,
                     failing(createTask, kNameInUse)},
        ScriptedCase{"CreateChannelFails",
                     {{"calls", failingCalls({{"HalvoCreateAICurrentChan", kNoSuchChannel}})}},
                     errorLine(kNoSuchChannel) + kPrompt,
                     "",
                     1,
                     Lines{createTask()} + failing(createChannel, kNoSuchChannel) + Lines{clear()}},
        ScriptedCase{
            "TimingFails",
            {{"calls", failingCalls({{"HalvoCfgSampClkTiming", kBadRate}})}},
            errorLine(kBadRate) + kPrompt,
            "",
            1,
            Lines{createTask(), createChannel()} + failing(timing, kBadRate) + Lines{clear()}},
        ScriptedCase{"StartFails",
                     {{"calls", failingCalls({{"HalvoStartTask", kDeviceBusy}})}},
                     errorLine(kDeviceBusy) + kPrompt,
                     "",
                     1,
                     Lines{createTask(), createChannel(), timing()} + failing(start, kDeviceBusy) +
                         Lines{clear()}},
        ScriptedCase{"ReadFails",
                     {{"reads", json::array({delivers(0.0123456), kOverflow.scripted()})}},
                     kAcquiring + reading("0.012346") + errorLine(kOverflow) + kPrompt,
                     "",
                     1,
                     kSetup + Lines{read(1)} + failing(read, kOverflow) + kTeardown},
        ScriptedCase{"SetupTextWithPrintfDirectives",
                     {{"calls", failingCalls({{"HalvoStartTask", kDirectives}})}},
                     errorLine(kDirectives) + kPrompt,
                     "",
                     1,
                     Lines{createTask(), createChannel(), timing()} + failing(start, kDirectives) +
                         Lines{clear()}},
        ScriptedCase{"ReadTextWithPrintfDirectives",
                     {{"reads", json::array({kDirectives.scripted()})}},
                     kAcquiring + errorLine(kDirectives) + kPrompt,
                     "",
                     1,
                     kSetup + failing(read, kDirectives) + kTeardown},
        // The failure decides, not the Ctrl+C that came with it.
        ScriptedCase{"ReadFailsWithCtrlCPending",
                     {{"reads", json::array({withCtrlC(kOverflow.scripted())})}},
                     kAcquiring + errorLine(kOverflow) + kPrompt,
                     "",
                     1,
                     kSetup + failing(read, kOverflow) + kTeardown},
        // The second read is there to be left unread.
        ScriptedCase{"CtrlCDuringARead",
                     {{"reads", json::array({withCtrlC(delivers(0.015)), delivers(0.016)})}},
                     kAcquiring + reading("0.015000") + kPrompt,
                     "",
                     0,
                     kSetup + Lines{read(1)} + kTeardown}),
    caseName);

// What each read shows: element 0 with six decimals, or nothing.
INSTANTIATE_TEST_SUITE_P(
    SampleStreamReadings, SampleStreamScripted,
    testing::Values(
        ScriptedCase{
            "SixDecimals",
            {{"reads", json::array({delivers(0.0123456), delivers(0.0040004), delivers(0.02),
                                    withCtrlC(nothingCame())})}},
            kAcquiring + reading("0.012346") + reading("0.004000") + reading("0.020000") + kPrompt,
            "",
            0,
            kSetup + Lines{read(1), read(1), read(1), read(0)} + kTeardown},
        ScriptedCase{
            "NothingForAReadThatGotNothing",
            {{"reads", json::array({delivers(0.011), nothingCame(), nothingCame(2),
                                    delivers({0.012}, 3), withCtrlC(nothingCame())})}},
            kAcquiring + reading("0.011000") + reading("0.012000") + kPrompt,
            "",
            0,
            kSetup + Lines{read(1), read(0), read(0), read(0), read(3), read(0)} + kTeardown},
        ScriptedCase{"OnlyTheFirstOfManyValues",
                     {{"reads", json::array({delivers({0.0171, 0.0052}, 1000),
                                             delivers({0.0093, 0.0191, 0.0111}, 500),
                                             withCtrlC(nothingCame())})}},
                     kAcquiring + reading("0.017100") + reading("0.009300") + kPrompt,
                     "",
                     0,
                     kSetup + Lines{read(1000), read(500), read(0)} + kTeardown},
        ScriptedCase{"NoReadingAtAll",
                     {{"reads", json::array({nothingCame(3), withCtrlC(nothingCame())})}},
                     kAcquiring + kPrompt,
                     "",
                     0,
                     kSetup + Lines{read(0), read(0), read(0), read(0)} + kTeardown},
        // On a console the failure line overwrites the last reading.
        ScriptedCase{
            "FailureAfterAReadThatGotNothing",
            {{"reads", json::array({delivers(0.0188), nothingCame(), kOverflow.scripted()})}},
            kAcquiring + reading("0.018800") + errorLine(kOverflow) + kPrompt,
            "",
            1,
            kSetup + Lines{read(1), read(0)} + failing(read, kOverflow) + kTeardown}),
    caseName);

// A failed stop or clear is told on stderr and leaves the exit status alone.
INSTANTIATE_TEST_SUITE_P(
    SampleStreamTeardownFailures, SampleStreamScripted,
    testing::Values(
        ScriptedCase{"StopFailsAfterCtrlC",
                     {{"calls", failingCalls({{"HalvoStopTask", kStopFailed}})},
                      {"reads", json::array({withCtrlC(delivers(0.01))})}},
                     kAcquiring + reading("0.010000") + kPrompt,
                     stopFailedLine(kStopFailed),
                     0,
                     kSetup + Lines{read(1)} + failing(stop, kStopFailed) + Lines{clear()}},
        ScriptedCase{"ClearFailsAfterCtrlC",
                     {{"calls", failingCalls({{"HalvoClearTask", kClearFailed}})},
                      {"reads", json::array({withCtrlC(delivers(0.01))})}},
                     kAcquiring + reading("0.010000") + kPrompt,
                     clearFailedLine(kClearFailed),
                     0,
                     kSetup + Lines{read(1), stop()} + failing(clear, kClearFailed)},
        ScriptedCase{
            "BothFailAfterCtrlC",
            {{"calls",
              failingCalls({{"HalvoStopTask", kStopFailed}, {"HalvoClearTask", kClearFailed}})},
             {"reads", json::array({withCtrlC(delivers(0.01))})}},
            kAcquiring + reading("0.010000") + kPrompt,
            stopFailedLine(kStopFailed) + clearFailedLine(kClearFailed),
            0,
            kSetup + Lines{read(1)} + failing(stop, kStopFailed) + failing(clear, kClearFailed)},
        ScriptedCase{
            "StopAndClearTextsWithPrintfDirectives",
            {{"calls",
              failingCalls({{"HalvoStopTask", kDirectives}, {"HalvoClearTask", kDirectives}})},
             {"reads", json::array({withCtrlC(delivers(0.01))})}},
            kAcquiring + reading("0.010000") + kPrompt,
            stopFailedLine(kDirectives) + clearFailedLine(kDirectives),
            0,
            kSetup + Lines{read(1)} + failing(stop, kDirectives) + failing(clear, kDirectives)},
        ScriptedCase{
            "StopFailsAfterAFailedRead",
            {{"calls", failingCalls({{"HalvoStopTask", kStopFailed}})},
             {"reads", json::array({kOverflow.scripted()})}},
            kAcquiring + errorLine(kOverflow) + kPrompt,
            stopFailedLine(kStopFailed),
            1,
            kSetup + failing(read, kOverflow) + failing(stop, kStopFailed) + Lines{clear()}},
        ScriptedCase{"ClearFailsAfterAFailedStart",
                     {{"calls", failingCalls({{"HalvoStartTask", kDeviceBusy},
                                              {"HalvoClearTask", kClearFailed}})}},
                     errorLine(kDeviceBusy) + kPrompt,
                     clearFailedLine(kClearFailed),
                     1,
                     Lines{createTask(), createChannel(), timing()} + failing(start, kDeviceBusy) +
                         failing(clear, kClearFailed)}),
    caseName);

// A positive status is a warning: the run goes on as if it were 0.
INSTANTIATE_TEST_SUITE_P(
    SampleStreamWarnings, SampleStreamScripted,
    testing::Values(
        ScriptedCase{
            "FromStartTask",
            {{"calls", {{"HalvoStartTask", {{"status", 50}}}}},
             {"reads", json::array({withCtrlC(delivers(0.01))})}},
            kAcquiring + reading("0.010000") + kPrompt,
            "",
            0,
            Lines{createTask(), createChannel(), timing(), start(50), read(1)} + kTeardown},
        ScriptedCase{
            "FromEverySetupCall",
            {{"calls",
              {{"HalvoCreateTask", {{"status", 1}}},
               {"HalvoCreateAICurrentChan", {{"status", 2}}},
               {"HalvoCfgSampClkTiming", {{"status", 3}}},
               {"HalvoStartTask", {{"status", 4}}}}},
             {"reads", json::array({withCtrlC(delivers(0.01))})}},
            kAcquiring + reading("0.010000") + kPrompt,
            "",
            0,
            Lines{createTask(1), createChannel(2), timing(3), start(4), read(1)} + kTeardown},
        ScriptedCase{
            "FromStopAndClear",
            {{"calls",
              {{"HalvoStopTask", {{"status", 1}}}, {"HalvoClearTask", {{"status", 2147483647}}}}},
             {"reads", json::array({withCtrlC(delivers(0.01))})}},
            kAcquiring + reading("0.010000") + kPrompt,
            "",
            0,
            kSetup + Lines{read(1), stop(1), clear(2147483647)}}),
    caseName);

// ---- Ctrl+C ----

struct SetupCall {
    // Used both as the key under "calls" that raises the signal and as the name of the test.
    std::string function;
    Lines trace;  // up to and with the interrupted call
};

// Prints the function's name in place of the raw bytes of the struct.
void PrintTo(const SetupCall &c, std::ostream *os)
{
    *os << c.function;
}

// Each parameter interrupts one setup call; the expected trace grows by one line from each to the
// next.
class SampleStreamCtrlCDuringSetup : public testing::TestWithParam<SetupCall> {};

// The handler goes in only once the task runs.
TEST_P(SampleStreamCtrlCDuringSetup, TakesThePlatformsDefaultAction)
{
    const SetupCall &c = GetParam();
    // The signal is raised within the driver call itself, so its place in the sequence does not
    // depend on timing.
    Result r =
        halvo_test::run(sampleStream(json{{"calls", {{c.function, {{"raise", "SIGINT"}}}}}}));
    SCOPED_TRACE(r.describe());

    // The trace ends at the interrupted call, with no stop or clear after it: the default action
    // ends the process before it can clean up.
    EXPECT_EQ(markBuffer(r.trace), c.trace);
    // The banner must not have been shown, as the program never got as far as acquiring.
    EXPECT_EQ(r.out.find(withoutLineEnd(kAcquiringLine)), std::string::npos);
    if (Platform::current().windows) {
        // The C runtime's default action for a raised SIGINT: _exit(3).
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 3);
    } else {
        // A process killed by a signal has no exit status on Linux, so the signal's number is what
        // is compared.
        EXPECT_FALSE(r.exited);
        EXPECT_EQ(r.termSignal, SIGINT);
    }
    // Neither way of ending flushes the C library's buffers, so this speaks for what had been
    // written out by then, not for text still held in a buffer.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// The last case can use kSetup whole, since the start call is its final line.
INSTANTIATE_TEST_SUITE_P(
    SampleStream, SampleStreamCtrlCDuringSetup,
    testing::Values(SetupCall{"HalvoCreateTask", {createTask()}},
                    SetupCall{"HalvoCreateAICurrentChan", {createTask(), createChannel()}},
                    SetupCall{"HalvoCfgSampClkTiming", {createTask(), createChannel(), timing()}},
                    SetupCall{"HalvoStartTask", kSetup}),
    [](const testing::TestParamInfo<SetupCall> &info) { return info.param.function; });

// A setup that fails never reaches the point where the handler is installed, so a Ctrl+C at the
// prompt still kills the program, although clear() has already been called.
TEST(SampleStreamCtrlC, AtThePromptAfterAFailedSetupTakesTheDefaultAction)
{
    if (Platform::current().windows) {
        GTEST_SKIP()
            << "under Wine the program reads its input on a descriptor of Wine's, so /proc "
               "cannot show it waiting at its prompt, and Wine ends an unhandled Ctrl+C "
               "with status 0 where Windows gives STATUS_CONTROL_C_EXIT";
    }
    Launch options =
        sampleStream(json{{"calls", failingCalls({{"HalvoCfgSampClkTiming", kBadRate}})}});
    // With the prepared Enter the program would end by itself. No input on a pipe that stays open
    // makes it block at the prompt, where an end of input would let it go on.
    options.input.reset();
    options.keepInputOpen = true;
    Process process(options);
    // The wait must come before the interrupt: a signal sent earlier could land during setup, and
    // the trace would then lack the calls up to clear().
    ASSERT_TRUE(waitUntilReadingInput(process.pid(), 10s)) << "it never waited at its prompt";
    process.interrupt();
    Result r = process.wait();
    SCOPED_TRACE(r.describe());

    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.termSignal, SIGINT);
    // Compared without markBuffer, as this run makes no read and so holds no buffer address. The
    // parentheses around the expected list keep the macro from splitting it at its commas.
    EXPECT_EQ(r.trace,
              (Lines{createTask(), createChannel()} + failing(timing, kBadRate) + Lines{clear()}));
}

// Covers the smallest gap there is: the signal is raised inside the call that installs the
// handler, so the handler has already run when that call returns.
TEST(SampleStreamCtrlC, RightAfterTheHandlerIsInstalledEndsBeforeAnyRead)
{
    if (Platform::current().windows) {
        GTEST_SKIP() << "the interrupting signal() wrapper is an LD_PRELOAD for the Linux loader";
    }
    // Should the preloaded Ctrl+C miss, the scripted read shows in the trace.
    Launch options = sampleStream(json{{"reads", json::array({withCtrlC(delivers(0.01))})}});
    // The macro must expand to a string literal, since it is joined to the text before it at
    // compile time.
    options.environment.push_back("LD_PRELOAD=" SIGINT_ON_HANDLER_PRELOAD);
    Result r = halvo_test::run(options);
    // Setup is followed directly by teardown, with no read between them, and yet the banner is
    // shown and the status is 0: the request to stop is seen before the first read, not after it.
    expectRun(r, kAcquiring + kPrompt, "", 0, kSetup + kTeardown);
}

// A run on the simulated device's own clock, ended by Ctrl+C: set up, read
// until then, stop, clear, prompt, status 0.  Returns the readings shown.
std::vector<double> expectInterruptedLiveRun(const Result &r)
{
    // The number of readings and their values depend on the moment of the interrupt, so this
    // checks the shape of the run and leaves the values to the caller. An output of the wrong
    // shape gives an empty or shortened list besides the failure it reports.
    SCOPED_TRACE(r.describe());
    const Platform &p = Platform::current();
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");

    std::vector<double> readings;
    // Converted to the platform's line ends, because they are cut off the output exactly as the
    // program wrote it.
    const std::string head = p.text(kAcquiring);
    const std::string tail = p.text(kPrompt);
    // The length is tested first, so that the banner and the prompt cannot overlap and the
    // subtraction that cuts out the middle cannot wrap below zero.
    if (r.out.size() < head.size() + tail.size() || r.out.compare(0, head.size(), head) != 0 ||
        r.out.compare(r.out.size() - tail.size(), tail.size(), tail) != 0) {
        ADD_FAILURE() << "not the start banner, readings, then the prompt";
        return readings;
    }
    std::string shown = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
    size_t at = 0;
    // Splits at each CR. For "a\rb\r" the first round finds the CR at 1, takes "a" and goes on at
    // 2; the second finds it at 3, takes "b" and goes on at 4, which is the length, so the loop
    // ends. An empty middle part never enters it.
    while (at < shown.size()) {
        size_t end = shown.find('\r', at);
        // Without a CR the piece runs to the end of the text, so that the failure message shows
        // all that was left over.
        std::string one = shown.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const std::optional<std::string> value = readingValue(one);
        // A last piece without its CR is refused even if it would parse as a reading. The loop
        // stops at the first bad piece, since what follows may be out of step.
        if (end == std::string::npos || !value) {
            ADD_FAILURE() << "not a reading ended by CR: \"" << one << "\"";
            break;
        }
        readings.push_back(std::stod(*value));
        at = end + 1;
    }

    Lines trace = markBuffer(r.trace);
    // Signed counts, because iterators move by a signed distance and the sizes are unsigned.
    const auto setupLines = static_cast<Lines::difference_type>(kSetup.size());
    const auto teardownLines = static_cast<Lines::difference_type>(kTeardown.size());
    // The length guards the two comparisons, which take as many lines from the trace as the
    // constants have and do not look for its end. Six lines, four of setup and two of teardown,
    // are the least that can pass.
    if (trace.size() < kSetup.size() + kTeardown.size() ||
        !std::equal(kSetup.begin(), kSetup.end(), trace.begin()) ||
        !std::equal(kTeardown.begin(), kTeardown.end(), trace.end() - teardownLines)) {
        ADD_FAILURE() << "not set up, reads, then stop and clear";
        return readings;
    }
    // Takes the count from the end of a line: " -> 1000" gives 1000. A negative status does not
    // match, because a minus is not a digit.
    static const std::regex delivered(R"( -> (\d+)$)");
    size_t delivering = 0;
    // Walks the lines between setup and teardown, which have to be reads without exception.
    for (auto line = trace.begin() + setupLines; line != trace.end() - teardownLines; ++line) {
        std::smatch m;
        // The count found in the line is put back into read(), and the whole line must equal the
        // result. That checks the other arguments of the call as well, without knowing the count
        // in advance. The match is tested first, so m[1] is used only when it holds a number.
        if (!std::regex_search(*line, m, delivered) || *line != read(std::stoi(m[1]))) {
            ADD_FAILURE() << "not a successful read: " << *line;
            continue;
        }
        // A read that returned 0 is legitimate but shows nothing, so it is left out of the number
        // of readings expected.
        if (std::stol(m[1]) > 0) ++delivering;
    }
    // Ties the two records of the run together: what the driver handed out and what the program
    // displayed.
    EXPECT_EQ(readings.size(), delivering) << "one reading for each read that delivered values";
    return readings;
}

// Here the signal comes from another process at no planned moment, unlike the scripted Ctrl+C that
// a read raises itself.
TEST(SampleStreamCtrlC, FromOutsideDuringAcquisitionStopsAndClears)
{
    // A scenario without reads: the reads go to the simulated device.
    Process process(sampleStream(json::object()));
    // Reaching the pipe at all also shows each reading is flushed as it is made.
    ASSERT_TRUE(process.waitForOutput(kReadingLabel)) << process.outputSoFar();
    process.interrupt();
    std::vector<double> readings = expectInterruptedLiveRun(process.wait());
    // One reading was seen before the interrupt, so an empty list means that the output did not
    // have the expected shape.
    EXPECT_FALSE(readings.empty());
}

// The handler is installed once.  On Linux it stays installed and the calls
// it interrupts go on, so a second Ctrl+C changes nothing; the Windows C
// runtime resets it before calling it, so a second one ends the program.
struct SecondCtrlCCase {
    std::string function;  // the teardown call the second Ctrl+C comes in
    Lines windowsTrace;    // the calls made before the program ends there
};

// Keeps failure messages down to the function's name, as for the other parameter types.
void PrintTo(const SecondCtrlCCase &c, std::ostream *os)
{
    *os << c.function;
}

// The first Ctrl+C comes with the read and leads to the teardown; the parameter says in which
// teardown call the second one arrives.
class SampleStreamSecondCtrlC : public testing::TestWithParam<SecondCtrlCCase> {};

TEST_P(SampleStreamSecondCtrlC, FollowsThePlatformsRules)
{
    const SecondCtrlCCase &c = GetParam();
    // Both signals are scripted in the driver, so the second is sure to come after the first has
    // been handled and while the named call is under way.
    Result r =
        halvo_test::run(sampleStream(json{{"calls", {{c.function, {{"raise", "SIGINT"}}}}},
                                          {"reads", json::array({withCtrlC(delivers(0.01))})}}));
    const std::string shown = kAcquiring + reading("0.010000");
    if (Platform::current().windows) {
        SCOPED_TRACE(r.describe());
        // The C runtime's default action, _exit(3): no prompt, and only what
        // was flushed with the reading.
        EXPECT_TRUE(r.exited);
        // The handler has been used up by the first Ctrl+C, so the second ends the program with
        // the runtime's status instead of the 0 of an orderly run.
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(r.out, Platform::current().text(shown));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(markBuffer(r.trace), c.windowsTrace);
    } else {
        // The same expectation for both parameters: on Linux the second signal leaves no mark on
        // the output, the status or the calls.
        expectRun(r, shown + kPrompt, "", 0, kSetup + Lines{read(1)} + kTeardown);
    }
}

// For the clear call the list is the complete teardown, since the program ends inside the last
// call it would have made.
INSTANTIATE_TEST_SUITE_P(
    SampleStream, SampleStreamSecondCtrlC,
    testing::Values(SecondCtrlCCase{"HalvoStopTask", kSetup + Lines{read(1), stop()}},
                    SecondCtrlCCase{"HalvoClearTask", kSetup + Lines{read(1)} + kTeardown}),
    [](const testing::TestParamInfo<SecondCtrlCCase> &info) { return info.param.function; });

// The counterpart of the prompt test after a failed setup: this time the handler is in place, so
// the same keystroke must not end the program.
TEST(SampleStreamCtrlC, AtThePromptAfterACtrlCIsHandledAndOnlyEnterEnds)
{
    if (Platform::current().windows) {
        GTEST_SKIP() << "under Wine the program reads its input on a descriptor of Wine's, so "
                        "/proc cannot show it waiting at its prompt (SampleStreamSecondCtrlC "
                        "shows Windows' rule for a second Ctrl+C)";
    }
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's signal() installs the handler without SA_RESTART, so in "
                    "this build the Ctrl+C ends the read of the Enter key";
#endif
    // The scripted Ctrl+C brings the program to its prompt by the ordinary way; the one sent from
    // outside later is the second.
    Launch options = sampleStream(json{{"reads", json::array({withCtrlC(delivers(0.01))})}});
    options.input.reset();
    options.keepInputOpen = true;
    Process process(options);
    ASSERT_TRUE(waitUntilReadingInput(process.pid(), 10s)) << "it never waited at its prompt";
    process.interrupt();
    // The read of the Enter key goes on after the handler has run.
    std::this_thread::sleep_for(200ms);
    // Looks again after the pause. Without the pause this could still see the read from before the
    // signal and pass too early.
    ASSERT_TRUE(waitUntilReadingInput(process.pid(), 10s)) << "the Ctrl+C ended its wait";
    // Now Enter must end the wait, which shows that the earlier signal was not taken for input.
    process.writeInput("\n");
    expectRun(process.wait(), kAcquiring + reading("0.010000") + kPrompt, "", 0,
              kSetup + Lines{read(1)} + kTeardown);
}

// A reading reaches the console while the next read still waits: each one
// is flushed once it is printed, not before.
TEST(SampleStreamReading, IsShownWhileTheNextReadWaits)
{
    // The length of the second read in milliseconds. The test allows the first reading 1000 ms
    // less, 4000 ms, so a reading held back until the second read returns would come too late.
    constexpr int kReadWaitMs = 5000;
    Process process(sampleStream(json{
        {"reads",
         json::array({delivers(0.0123), withCtrlC({{"count", 0}, {"delayMs", kReadWaitMs}})})}}));
    // Serves the failure message only; the limit itself is handed to waitForOutput.
    const auto started = std::chrono::steady_clock::now();
    // Less than the read waits, and ample for a program started under Wine.
    EXPECT_TRUE(
        process.waitForOutput(reading("0.012300"), std::chrono::milliseconds(kReadWaitMs - 1000)))
        << "not shown after "
        << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
        << " s: " << process.outputSoFar();
    // The second read ends with a Ctrl+C and no values, so it appears in the trace as read(0) and
    // adds nothing to the output.
    expectRun(process.wait(), kAcquiring + reading("0.012300") + kPrompt, "", 0,
              kSetup + Lines{read(1), read(0)} + kTeardown);
}

// ---- The final prompt ----

struct PromptCase {
    // Also the test's name, so it is bound by GoogleTest's rules for names.
    std::string name;
    // Written to the program as it stands, with no line end added.
    std::string input;
    // Closes the pipe after the input has been written, so that the program's read sees the end of
    // input.
    bool endInput;
};

void PrintTo(const PromptCase &c, std::ostream *os)
{
    *os << c.name;
}

// Three ways to satisfy the prompt, with one expected outcome.
class SampleStreamPrompt : public testing::TestWithParam<PromptCase> {};

TEST_P(SampleStreamPrompt, EndsTheProgram)
{
    const PromptCase &c = GetParam();
    // A failed first call is the shortest way to the prompt: no task exists, so there is nothing
    // to stop or clear.
    Launch options = sampleStream(json{{"calls", failingCalls({{"HalvoCreateTask", kNameInUse}})}});
    options.input.reset();
    options.keepInputOpen = true;
    Process process(options);
    if (!Platform::current().windows) {
        // Shows that the program does stop at the prompt before anything is typed. The check
        // depends on /proc, so on Windows the input is written without it.
        ASSERT_TRUE(waitUntilReadingInput(process.pid(), 10s)) << "it never waited at its prompt";
    }
    process.writeInput(c.input);
    // For the other two cases the pipe stays open, so it is the typed byte that ends the program
    // and not the end of input.
    if (c.endInput) process.closeInput();
    // The status stays 1 from the failed setup, whichever way the prompt was answered.
    expectRun(process.wait(), errorLine(kNameInUse) + kPrompt, "", 1,
              failing(createTask, kNameInUse));
}

// A pipe hands over a single byte as soon as it is written, so "q" arrives without a line end; a
// terminal in its usual mode would hold it back until Enter.
INSTANTIATE_TEST_SUITE_P(SampleStream, SampleStreamPrompt,
                         testing::Values(PromptCase{"Enter", "\n", false},
                                         PromptCase{"AnyKeyWithoutEnter", "q", false},
                                         PromptCase{"EndOfInput", "", true}),
                         [](const testing::TestParamInfo<PromptCase> &info) {
                             return info.param.name;
                         });

// ---- The simulated device on the real clock ----

TEST(SampleStreamDefaultSimulation, ShowsALiveCurrentAboutTenTimesASecond)
{
    // Taken before the launch, so the measured time covers the whole run and the upper limit
    // worked out from it errs on the generous side.
    const auto started = std::chrono::steady_clock::now();
    Process process(sampleStream(std::nullopt));
    ASSERT_TRUE(process.waitForOutput(kReadingLabel)) << process.outputSoFar();
    // At ten reads a second this leaves room for about 25 readings after the first.
    std::this_thread::sleep_for(2500ms);
    process.interrupt();
    Result r = process.wait();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::vector<double> readings = expectInterruptedLiveRun(r);
    // The simulated current has to stay within 0.004 to 0.020, both ends included.
    for (double current : readings) {
        EXPECT_GE(current, 0.004);
        EXPECT_LE(current, 0.020);
    }
    // Putting the readings into a set drops the equal ones, so a constant signal would leave a
    // single element.
    EXPECT_GT(std::set<double>(readings.begin(), readings.end()).size(), 1u)
        << "the current never changed";
    // 10000 values a second in reads of 1000; loose either way for a busy machine.
    EXPECT_GE(readings.size(), 10u);
    // Twice the nominal rate and two more: a run of 3 seconds may show up to 62 readings, where
    // about 30 are expected.
    EXPECT_LE(readings.size(), 20 * seconds + 2);
}

// ---- In a real terminal ----

// Rows of the screen that show a reading, or any part of one.
std::vector<size_t> readingRows(const Lines &screen)
{
    // Counts a row that holds the label anywhere in it, so a damaged or shifted reading is found
    // too. The caller then checks that there is one such row and that it is intact.
    std::vector<size_t> rows;
    for (size_t i = 0; i < screen.size(); ++i) {
        if (screen[i].find(kReadingLabel) != std::string::npos) rows.push_back(i);
    }
    return rows;
}

TEST(SampleStreamTerminal, ReadingUpdatesInPlaceUntilCtrlCThenEnterQuits)
{
    if (Platform::current().windows)
        GTEST_SKIP() << "the terminal here is Linux's, not a Windows console";
    if (!halvo_test::Terminal::available()) GTEST_SKIP() << "tmux is not installed";

    // Holds the trace, which the test reads after the program has ended, so the directory has to
    // last until the end of the test.
    halvo_test::TempDir dir;
    const std::string tracePath = dir.file("trace.txt");
    // The default simulation, as a user starts it from a shell.
    halvo_test::Launch traced = halvo_test::command({});
    // The program is started by the terminal and not through run(), so there is no Result to carry
    // the trace; it goes to a path the test chooses.
    traced.trace = true;
    traced.tracePath = tracePath;
    halvo_test::Terminal session(100, 20, traced);
    session.start("stream", Platform::current().programPath("sample-stream"));

    ASSERT_TRUE(session.waitForScreen(
        "stream", [](const Lines &s) { return !readingRows(s).empty(); }, 10s))
        << session.dump("stream");
    // Empty until the first capture, whose row then becomes the one that the later captures must
    // match.
    std::optional<size_t> row;
    std::set<std::string> shown;
    // Six looks with five pauses of 300 ms cover about 1.5 seconds, time for some 15 updates at
    // ten a second.
    for (int capture = 0; capture < 6; ++capture) {
        if (capture > 0) std::this_thread::sleep_for(300ms);
        const Lines screen = session.screen("stream");
        std::vector<size_t> rows = readingRows(screen);
        // More than one row would mean that readings pile up below each other instead of
        // overwriting the last. The assertion also guards the use of rows[0].
        ASSERT_EQ(rows.size(), 1u) << session.dump("stream");
        // The whole row is one reading, whatever blanks follow it.
        const std::string &shownRow = screen[rows[0]];
        // Cuts the blanks at the end before parsing. The row is known to hold the label, so a last
        // character that is not blank exists.
        EXPECT_TRUE(readingValue(shownRow.substr(0, shownRow.find_last_not_of(' ') + 1)))
            << shownRow;
        if (!row) row = rows[0];
        EXPECT_EQ(rows[0], *row) << "the reading moved to another row";
        shown.insert(screen[rows[0]]);
    }
    // Two different rows among the six are enough; neighbouring captures may well show the same
    // value.
    EXPECT_GT(shown.size(), 1u) << "the reading was never updated";

    session.sendKeys("stream", "C-c");
    ASSERT_TRUE(session.waitForText("stream", withoutLineEnd(kPrompt), 10s))
        << session.dump("stream");
    // Gives the program 300 ms in which to end of its own accord; still running after that, it is
    // waiting for the key.
    EXPECT_FALSE(session.waitForExit("stream", 300ms)) << "it did not wait for Enter";
    session.sendKeys("stream", "Enter");
    // The shell's exit line is awaited before the trace is read, so that the program has finished
    // with it.
    EXPECT_TRUE(session.waitForText("stream", halvo_test::Terminal::exitLine(0), 10s))
        << session.dump("stream");

    Lines trace = markBuffer(halvo_test::readLines(tracePath));
    // Stops the test if the trace is too short, as the next step goes back from its end by the
    // length of the teardown.
    ASSERT_GE(trace.size(), kSetup.size() + kTeardown.size());
    // Compares the end only: how many reads came before depends on how long the captures took.
    EXPECT_EQ(Lines(trace.end() - kTeardown.size(), trace.end()), kTeardown);
}

}  // namespace
