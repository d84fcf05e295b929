// Each ready-made scenario beside the simulator shows the path its row of the
// simulator's document's "Try every path" table names, and the table names them all.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <string>

#include "expected.hpp"
#include "run.hpp"

namespace {

using namespace std::chrono_literals;
using halvo_test::Launch;
using halvo_test::Platform;
using halvo_test::Process;
using halvo_test::Result;

// Written with plain newlines because Platform::text turns each into \r\n on the Windows leg
// before the comparison.
const std::string kPrompt = "End of program, press Enter key to quit\n";

// A scenario, run as a person runs it: the program, and Ctrl+C when the path needs one.
struct ReadyMade {
    // A bare file name: the test joins it to the scenario folder, and the last test compares it
    // with that folder's listing, so it must match exactly.
    const char *file;
    // Runs it and checks what shows; the result is the program's whole run.
    std::function<void(const std::string &scenario)> shows;
};

// Here scenario is the JSON text itself, not a path. Input is left unset, so each caller decides
// how the program's prompt gets answered.
Launch with(const char *program, const std::string &scenario)
{
    Launch o;
    o.program = program;
    o.scenario = scenario;
    return o;
}

// A setup failure: the error line, the prompt, exit status 1, and no call after the failed one
// but the clear of a task that was created.
std::function<void(const std::string &)> setupFails(const std::string &text, bool created)
{
    // Captures by copy, since the returned function sits in kReadyMade and runs long after these
    // arguments are gone.
    return [text, created](const std::string &scenario) {
        Launch o = with("sample-stream", scenario);
        o.input = "\n";
        const Result r = halvo_test::run(o);
        EXPECT_TRUE(r.exited && r.exitCode == 1) << r.describe();
        // The whole output is compared, so a single reading printed before the error line would
        // fail the case.
        EXPECT_EQ(r.out, Platform::current().text("Halvo Error: " + text + "\n" + kPrompt));
        EXPECT_EQ(r.err, "");
        ASSERT_FALSE(r.trace.empty());
        // Checked both ways: with created false, as for create-task-fails.json, a final clear call
        // fails the case just as a missing one does for the others.
        const bool cleared = r.trace.back() == "HalvoClearTask(\"HalvoTaskHandle\" same) -> 0";
        EXPECT_EQ(cleared, created) << r.describe();
    };
}

// A failed read after some readings: the error line, stop, clear, the prompt, exit status 1.
std::function<void(const std::string &)> readFails(const std::string &reading,
                                                   const std::string &text)
{
    return [reading, text](const std::string &scenario) {
        Launch o = with("sample-stream", scenario);
        o.input = "\n";
        const Result r = halvo_test::run(o);
        EXPECT_TRUE(r.exited && r.exitCode == 1) << r.describe();
        EXPECT_NE(r.out.find(reading + "\r"), std::string::npos) << r.describe();
        const std::string end = Platform::current().text("Halvo Error: " + text + "\n" + kPrompt);
        // How many readings come first is not fixed, so only the tail is compared. Without this
        // size check, a short output would make the unsigned subtraction wrap and substr throw.
        ASSERT_GE(r.out.size(), end.size()) << r.describe();
        EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end) << r.describe();
        ASSERT_GE(r.trace.size(), 2u);
        // Looking at the last two trace entries by position proves the order: stop first, then
        // clear, with nothing after.
        EXPECT_EQ(r.trace[r.trace.size() - 2], "HalvoStopTask(\"HalvoTaskHandle\" same) -> 0");
        EXPECT_EQ(r.trace.back(), "HalvoClearTask(\"HalvoTaskHandle\" same) -> 0");
    };
}

// hotplug-watch until the last expected line, then Ctrl+C: the lines and the summary.
std::function<void(const std::string &)> watches(const std::string &line, size_t times,
                                                 const std::string &summary)
{
    return [line, times, summary](const std::string &scenario) {
        Process p(with("hotplug-watch", scenario));
        // Waiting first keeps Ctrl+C from cutting the events short. A timeout is only recorded, so
        // the program is still interrupted and its result collected.
        EXPECT_TRUE(p.waitForCount(Platform::current().text(line + "\n"), times, 20s))
            << p.outputSoFar();
        p.interrupt();
        const Result r = p.wait();
        EXPECT_TRUE(r.exited && r.exitCode == 0) << r.describe();
        // The wait above is satisfied by times or more lines; this count over the finished output
        // also catches extra ones, such as an 8001st in the burst.
        EXPECT_EQ(halvo_test::countOf(r.out, Platform::current().text(line + "\n")), times);
        EXPECT_NE(r.out.find(Platform::current().text(summary + "\n")), std::string::npos)
            << r.describe();
    };
}

// Building a row only stores its texts. Platform::current() is called inside the functions, when a
// case runs, not during static initialisation.
const ReadyMade kReadyMade[] = {
    {"create-task-fails.json",
     setupFails("A task named \"HalvoTaskHandle\" already exists.", false)},
    {"create-channel-fails.json",
     setupFails(halvo_expected::simulator::deviceAbsent("dev1", "dev1/AIN1"), true)},
    {"timing-fails.json",
     setupFails(
         "The onboard clock of \"dev1\" did not lock; the sample clock cannot be configured.",
         true)},
    {"start-fails.json",
     setupFails("The device \"dev1\" is in use by another task; the task \"HalvoTaskHandle\" "
                "cannot start.",
                true)},
    {"buffer-overflow.json", readFails("Current= 0.010500 A", halvo_expected::simulator::overflow(
                                                                  "HalvoTaskHandle", 50000))},
    {"device-removed-mid-read.json",
     readFails("Current= 0.014200 A",
               halvo_expected::simulator::deviceRemoved("dev1", "HalvoTaskHandle"))},
    {"stop-fails-after-ctrl-c.json",
     [](const std::string &scenario) {
         Launch o = with("sample-stream", scenario);
         // Gives the program an input pipe with nothing in it yet, so that Enter can be sent after
         // the interrupt.
         o.keepInputOpen = true;
         Process p(o);
         // A reading on screen shows that the task is running, so the interrupt leads to the stop
         // call this scenario makes fail.
         EXPECT_TRUE(p.waitForOutput("Current= 0.012300 A\r")) << p.outputSoFar();
         p.interrupt();
         p.writeInput("\n");
         const Result r = p.wait();
         // A failed stop is reported and changes no exit status.
         EXPECT_TRUE(r.exited && r.exitCode == 0) << r.describe();
         EXPECT_EQ(r.err,
                   Platform::current().text(
                       "HalvoStopTask failed: The device \"dev1\" did not answer in time.\n"));
         // The failed stop must not keep the task from being cleared.
         EXPECT_EQ(r.trace.back(), "HalvoClearTask(\"HalvoTaskHandle\" same) -> 0");
     }},
    {"registration-refused.json",
     [](const std::string &scenario) {
         // Needs neither input nor Ctrl+C: the program has to end by itself once registration is
         // refused.
         const Result r = halvo_test::run(with("hotplug-watch", scenario));
         EXPECT_TRUE(r.exited && r.exitCode == 1) << r.describe();
         EXPECT_EQ(r.out, "");
         EXPECT_EQ(r.err, Platform::current().text(
                              "HalvoSetDeviceNotifyCallback failed (-90117): Device notifications "
                              "are not available: the driver's notification service did not "
                              "start.\n"));
     }},
    {"null-device-name.json", watches("[Device offline] (unknown device)", 1,
                                      "Monitoring ended. Online events 1, offline events 1.")},
    {"printf-directives.json", watches("[Device offline] %s%n%x%d", 1,
                                       "Monitoring ended. Online events 1, offline events 1.")},
    {"event-burst.json", watches("[Device offline] dev3", 8000,
                                 "Monitoring ended. Online events 8000, offline events 8000.")},
};

class ReadyMadeScenario : public ::testing::TestWithParam<ReadyMade> {};

TEST_P(ReadyMadeScenario, ShowsThePathItsRowNames)
{
    const ReadyMade &c = GetParam();
    GetParam().shows(halvo_test::readFile(std::string(HALVO_SCENARIOS_DIR) + "/" + c.file));
}

// GoogleTest wants unique names of letters, digits and underscores, which file names with hyphens
// and dots are not, hence the name function.
INSTANTIATE_TEST_SUITE_P(Files, ReadyMadeScenario, ::testing::ValuesIn(kReadyMade),
                         [](const auto &info) { return halvo_test::caseNameOf(info.param.file); });

// The folder's listing is the reference for both comparisons, so a new scenario file needs a row
// in kReadyMade and one in the document.
TEST(ReadyMadeScenarios, EveryFileHasACaseHereAndARowInTheTryEveryPathTable)
{
    const std::set<std::string> files = halvo_test::fileNamesIn(HALVO_SCENARIOS_DIR);
    std::set<std::string> cases;
    for (const ReadyMade &c : kReadyMade) {
        cases.insert(c.file);
    }
    EXPECT_EQ(cases, files) << "a scenario without a case, or a case without its file";

    const std::string readme = halvo_test::readFile(HALVO_SIM_README);
    const auto at = readme.find("## Try every path");
    ASSERT_NE(at, std::string::npos);
    // Cuts from the heading to the next one of the same level: found at 100 and 900, it takes 800
    // characters. With no later heading the length is huge and substr stops at the end of the
    // document.
    const std::string table = readme.substr(at, readme.find("\n## ", at + 1) - at);
    std::set<std::string> rows;
    // Matches lower-case letters and hyphens only; a scenario with a digit in its name would be
    // missing from rows and fail the last check.
    const std::regex named(R"(scenarios/([a-z-]+\.json))");
    for (std::sregex_iterator it(table.begin(), table.end(), named), end; it != end; ++it) {
        // Group 1 is the name without its folder, as in the listing; a file the section mentions
        // twice counts once.
        rows.insert((*it)[1]);
    }
    EXPECT_EQ(rows, files) << "the table names a scenario that is not there, or leaves one out";
}

}  // namespace
