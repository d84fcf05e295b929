// hotplug-watch against the scripted simulated driver: the lines it prints for
// device events, the summary with its counts, how it stops and how it fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <thread>

#include "shared.hpp"

namespace {

using namespace hotplug_watch_test;
using halvo_test::Result;
// The lines with "\n" line ends, for the cases' tables.
namespace expected = halvo_expected::hotplug_watch;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();

struct EventsCase {
    std::string label;
    json events;        // delivered inside the registration call, in this order
    std::string lines;  // what they print, "\n" line ends
    long online;
    long offline;
};

void PrintTo(const EventsCase &c, std::ostream *os)
{
    *os << c.label;
}

class HotplugWatchEvents : public testing::TestWithParam<EventsCase> {};

TEST_P(HotplugWatchEvents, PrintedBeforeTheStartLineAndCountedInTheSummary)
{
    const EventsCase &c = GetParam();
    json notifications = json::array();
    for (json entry : c.events) {
        entry["at"] = "registration";
        notifications.push_back(entry);
    }

    Result r = halvo_test::run(watch(stopAtRegistration(notifications)));

    EXPECT_EQ(r.out, text(c.lines) + startLine() + summaryLine(c.online, c.offline))
        << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, HotplugWatchEvents,
    testing::Values(EventsCase{"None", json::array(), "", 0, 0},
                    EventsCase{"OnlineAndOffline",
                               {event("dev2", 0), event("dev3", 0), event("dev2", 1)},
                               expected::onlineLine("dev2") + expected::onlineLine("dev3") +
                                   expected::offlineLine("dev2"),
                               2,
                               1},
                    EventsCase{"NullName",
                               {event(nullptr, 0), event(nullptr, 1)},
                               expected::onlineLine(expected::kUnknownDevice) +
                                   expected::offlineLine(expected::kUnknownDevice),
                               1,
                               1},
                    EventsCase{"OtherCodesPrintAndCountNothing",
                               {event("dev2", 0), event("dev2", 2), event("dev2", -1),
                                event("dev2", kInt32Max), event("dev2", kInt32Min),
                                event(nullptr, 7), event("dev2", 1)},
                               expected::onlineLine("dev2") + expected::offlineLine("dev2"),
                               1,
                               1}),
    [](const testing::TestParamInfo<EventsCase> &info) { return info.param.label; });

std::string bytesFrom(int first, int last)
{
    std::string bytes;
    for (int b = first; b <= last; ++b) bytes += static_cast<char>(b);
    return bytes;
}

// Varied, so that a name cut short or pieced together wrongly shows.
std::string name64KiB()
{
    std::string name;
    for (size_t i = 0; name.size() < 65536; ++i) name += static_cast<char>('a' + i % 26);
    return name;
}

// Names a careless printf would mangle, each coming online and going offline.
EventsCase nameCase(const std::string &label, const std::string &name, bool hex)
{
    json events =
        hex ? json{eventHex(name, 0), eventHex(name, 1)} : json{event(name, 0), event(name, 1)};
    return {label, events, expected::onlineLine(name) + expected::offlineLine(name), 1, 1};
}

INSTANTIATE_TEST_SUITE_P(Names, HotplugWatchEvents,
                         testing::Values(nameCase("FormatDirectives", "%s%n%x", false),
                                         nameCase("Empty", "", false),
                                         nameCase("Of64KiB", name64KiB(), false),
                                         nameCase("EveryAsciiByte", bytesFrom(0x01, 0x7f), false),
                                         nameCase("EveryByte", bytesFrom(0x01, 0xff), true)),
                         [](const testing::TestParamInfo<EventsCase> &info) {
                             return info.param.label;
                         });

TEST(HotplugWatchAfterSummary, EventsAtUnloadPrintAndCountNothing)
{
    Result r = halvo_test::run(watch(stopAtRegistration({
        {{"at", "registration"}, {"device", "dev1"}, {"event", 0}},
        {{"at", "unload"}, {"device", "dev2"}, {"event", 0}},
        {{"at", "unload"}, {"device", "dev2"}, {"event", 1}},
        {{"at", "unload"}, {"device", nullptr}, {"event", 0}},
    })));

    EXPECT_EQ(r.out, onlineLine("dev1") + startLine() + summaryLine(1, 0)) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
}

struct RegistrationCase {
    std::string label;
    json call;        // the scripted HalvoSetDeviceNotifyCallback
    std::string out;  // as the platform writes it
    std::string err;
    int exitCode;
};

void PrintTo(const RegistrationCase &c, std::ostream *os)
{
    *os << c.label;
}

class HotplugWatchRegistration : public testing::TestWithParam<RegistrationCase> {};

TEST_P(HotplugWatchRegistration, StatusDecidesWhetherItWatches)
{
    const RegistrationCase &c = GetParam();
    Result r = halvo_test::run(watch(
        {{"calls", {{"HalvoSetDeviceNotifyCallback", c.call}}}, {"notifications", json::array()}}));

    EXPECT_EQ(r.out, c.out) << r.describe();
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, c.exitCode);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, HotplugWatchRegistration,
    testing::Values(
        RegistrationCase{
            "Failure",
            {{"status", -200220}, {"error", "Device identifier is invalid."}},
            "",
            text(expected::registrationFailedLine(-200220, "Device identifier is invalid.")),
            1},
        RegistrationCase{"LeastNegative",
                         {{"status", -1}, {"error", "Busy at 100% (%s)."}},
                         "",
                         text(expected::registrationFailedLine(-1, "Busy at 100% (%s).")),
                         1},
        RegistrationCase{"MostNegative",
                         {{"status", kInt32Min}, {"error", "Driver fault."}},
                         "",
                         text(expected::registrationFailedLine(kInt32Min, "Driver fault.")),
                         1},
        // A positive status is a warning, not a failure: the program watches.
        RegistrationCase{"PositiveIsSuccess",
                         {{"status", 1}, {"raise", "SIGINT"}},
                         startLine() + summaryLine(0, 0),
                         "",
                         0}),
    [](const testing::TestParamInfo<RegistrationCase> &info) { return info.param.label; });

milliseconds since(steady_clock::time_point start)
{
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

// How a run ends, timed where the timing is the point; each then prints the
// whole of `out`, ending at its summary, with exit status 0.
struct EndingCase {
    std::string label;
    json scenario;
    std::function<void(halvo_test::Process &)> until;  // up to its end
    std::string out;
};

void PrintTo(const EndingCase &c, std::ostream *os)
{
    *os << c.label;
}

class HotplugWatchEnding : public testing::TestWithParam<EndingCase> {};

TEST_P(HotplugWatchEnding, AtItsSummary)
{
    const EndingCase &c = GetParam();
    halvo_test::Process process(watch(c.scenario));
    ASSERT_NO_FATAL_FAILURE(c.until(process));

    Result r = process.wait();
    EXPECT_EQ(r.out, c.out) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HotplugWatchEnding,
    testing::Values(
        // Ctrl+C that came while registering is seen before the first sleep:
        // the summary follows the start line at once, not a poll interval later.
        EndingCase{
            "CtrlCDuringRegistrationEndsWithoutWaiting", stopAtRegistration(json::array()),
            [](halvo_test::Process &process) {
                ASSERT_TRUE(process.waitForOutput(startLine())) << process.outputSoFar();
                auto started = steady_clock::now();
                ASSERT_TRUE(process.waitForOutput(summaryLine(0, 0), std::chrono::seconds(5)))
                    << process.outputSoFar();
                // A sleep in between would take the full 1000 ms.
                EXPECT_LT(since(started).count(), 500);
            },
            startLine() + summaryLine(0, 0)},
        // Events from a driver thread while the program sleeps, then a real
        // Ctrl+C: it is noticed at the end of the sleep under way, about a
        // second at most.
        EndingCase{
            "CtrlCDuringTheWaitEndsWithinAboutASecond",
            {{"notifications", {{{"at", 300}, {"device", "dev2"}, {"event", 1}, {"repeat", 2}}}}},
            [](halvo_test::Process &process) {
                ASSERT_TRUE(process.waitForCount(offlineLine("dev2"), 2)) << process.outputSoFar();
                auto interrupted = steady_clock::now();
                process.interrupt();
                ASSERT_TRUE(process.waitForOutput(summaryLine(0, 2), std::chrono::seconds(10)))
                    << process.outputSoFar();
                EXPECT_LT(since(interrupted).count(), 2500);
            },
            startLine() + offlineLine("dev2") + offlineLine("dev2") + summaryLine(0, 2)},
        // With no event to flush it along, the start line must still reach
        // the console before the user gives up and presses Ctrl+C.  Under
        // Wine the C runtime writes a line to a pipe at once, flushed or
        // not, through its own import of KERNEL32 (which the hook DLL does
        // not see): there only the Linux leg can tell a missing flush.
        EndingCase{"StartLineIsShownBeforeAnyEventOrCtrlC",
                   {{"notifications", json::array()}},
                   [](halvo_test::Process &process) {
                       // Ample for a program started under Wine; the line is due at once.
                       EXPECT_TRUE(process.waitForOutput(startLine(), std::chrono::seconds(5)))
                           << process.outputSoFar();
                       process.interrupt();
                   },
                   startLine() + summaryLine(0, 0)}),
    [](const testing::TestParamInfo<EndingCase> &info) { return info.param.label; });

// The handler is installed once.  On Linux it stays installed, so a second
// Ctrl+C changes nothing; the Windows C runtime resets it before calling it,
// so a second one ends the program before its summary.  Both come well
// inside the first sleep, which starts as soon as the start line is out.
TEST(HotplugWatchStop, SecondCtrlCFollowsThePlatformsRules)
{
    Result r = halvo_test::run(watch({{"notifications",
                                       {{{"at", "registration"}, {"device", "dev2"}, {"event", 0}},
                                        {{"at", 300}, {"raise", "SIGINT"}},
                                        {{"at", 600}, {"raise", "SIGINT"}}}}}));

    EXPECT_EQ(r.err, "") << r.describe();
    EXPECT_TRUE(r.exited) << r.describe();
    if (halvo_test::Platform::current().windows) {
        // The C runtime's default action, _exit(3), during the first sleep.
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(r.out, onlineLine("dev2") + startLine()) << r.describe();
    } else {
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, onlineLine("dev2") + startLine() + summaryLine(1, 0)) << r.describe();
    }
}

}  // namespace
