// Scenarios and sessions that are not what they seem: an overwritten file, one
// without end, texts that would drive the terminal or fill it, recorded reads
// no driver could have made.  Each is refused in one short line at the first
// call, and a replay never outlives its program.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "expected.hpp"
#include "files.hpp"
#include "refusal.hpp"
#include "run.hpp"

namespace {

using halvo_refusal::expectRefused;
using halvo_refusal::refusal;
using halvo_refusal::sampleStreamOn;
using halvo_test::Launch;
using halvo_test::Platform;
using halvo_test::Process;
using halvo_test::Result;
using halvo_test::TempDir;

// A session's first entries, as sample-stream makes them.
const std::string kCreated =
    R"({"call": "HalvoCreateTask", "args": ["HalvoTaskHandle"], "status": 0})";

std::string session(const std::string &entries)
{
    return R"({"session": [)" + kCreated + ", " + entries + "]}";
}

// A recorded read of sample-stream's: its buffer of 1000, its timeout.
std::string read(const std::string &rest, const std::string &timeout = "10.0")
{
    return R"({"call": "HalvoGetTaskData", "args": ["HalvoTaskHandle", "0x1", 1000, 0, )" +
           timeout + "], " + rest + "}";
}

struct Hostile {
    const char *name;   // cppcheck-suppress unusedStructMember ; the test's name
    std::string file;   // the scenario's bytes
    std::string fault;  // after scenarioRefusal(PATH)
};

const std::string kLong(100000, 'A');

const Hostile kHostile[] = {
    // An overwritten session: what follows a NUL is not looked at by the parser.
    {"ANulByteAndWhatFollowsIt", std::string(R"({"reads": []})") + '\0' + "garbage",
     "holds a NUL byte at offset 13; a scenario or session is JSON text"},
    {"AnUnknownFunctionThatDrivesTheTerminal",
     R"({"session": [{"call": "\u001b]0;pwned\u0007", "args": [], "status": 0}]})",
     R"(session[0]: unknown function "\x1b]0;pwned\x07")"},
    {"AnUnknownKeyThatDrivesTheTerminal", R"({"\u001b[2J": 1})", R"(unknown key "\x1b[2J")"},
    {"ACallsNameThatDrivesTheTerminal", R"({"calls": {"\u009b31mX": {}}})",
     R"(calls: unknown function "\xc2\x9b31mX")"},
    {"AnUnknownFunctionAHundredKilobytesLong",
     R"({"session": [{"call": ")" + kLong + R"(", "args": [], "status": 0}]})",
     "session[0]: unknown function \"" + kLong.substr(0, 64) + "\"... (100000 bytes, shortened)"},
    {"AReadThatTookLongerThanItsTimeout",
     session(read(R"("status": 1, "tookUs": 20000000)", "1.0")),
     "session[1]: \"tookUs\" 20000000 is longer than a read with a timeout of 1 s takes (its "
     "timeout and 2 s)"},
    {"AReadOfMoreValuesThanItsBufferHolds", session(read(R"("status": 5000, "tookUs": 1000)")),
     "session[1]: \"status\" 5000 is more than the read's buffer of 1000 values holds"},
    {"ANotificationRepeated",
     session(R"({"atUs": 5000, "thread": 1, "device": "dev1", "event": 0, "repeat": 2147483647})"),
     "session[1]: unknown key \"repeat\""},
    {"ANulInsideAnArgument",
     R"({"session": [{"call": "HalvoCreateTask", "args": ["Halvo\u0000Task"], "status": 0}]})",
     "session[0]: \"args\"[0] (taskName) must not contain a NUL character (\\u0000)"},
    {"ANulInsideAResult",
     session(R"({"call": "HalvoGetLastErrorInfo", "args": [], "result": "a\u0000b"})"),
     "session[1]: \"result\" must not contain a NUL character (\\u0000)"},
};

class HostileScenario : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileScenario, IsOneShortLineNamingItAndExitStatus2)
{
    const Hostile &c = GetParam();
    expectRefused("scenario.json", c.file, c.fault);
}

INSTANTIATE_TEST_SUITE_P(Files, HostileScenario, ::testing::ValuesIn(kHostile),
                         [](const auto &info) { return info.param.name; });

// A session cut in the middle of a read's values: the parser's own words
// quote what it last read, which is shortened like any other quote.
TEST(HostileScenarioText, ACutSessionsParseErrorIsShort)
{
    TempDir dir;
    const std::string path = dir.file("cut.json");
    halvo_test::writeFile(
        path, R"({"session": [)" + kCreated + ", " +
                  read(R"("status": 1000, "valuesBase64": ")" + std::string(4000, 'Q')));
    const Result refused = halvo_test::run(sampleStreamOn(path));
    ASSERT_TRUE(refused.exited && refused.exitCode == 2) << refused.describe();
    EXPECT_EQ(
        refused.err.rfind(
            refusal(path, "not valid JSON: [json.exception.parse_error.101]").substr(0, 40), 0),
        0u)
        << refused.err;
    EXPECT_NE(refused.err.find("bytes, shortened)"), std::string::npos) << refused.err;
    EXPECT_LT(refused.err.size(), 400u) << refused.err;
    EXPECT_EQ(halvo_test::countOf(refused.err, "\n"), 1u);
}

// A path that would drive the terminal is shown escaped.
TEST(HostileScenarioText, APathIsShownEscaped)
{
    if (Platform::current().windows) {
        GTEST_SKIP() << "Wine gives a Windows program no file name with control characters";
    }
    TempDir dir;
    const std::string path = dir.file("a\x1b]0;pwned\x07.json");
    halvo_test::writeFile(path, "{\"read\": []}");
    const Result refused = halvo_test::run(sampleStreamOn(path));
    ASSERT_TRUE(refused.exited && refused.exitCode == 2) << refused.describe();
    EXPECT_EQ(refused.err,
              halvo_expected::simulator::scenarioRefusal(dir.path() + "/a\\x1b]0;pwned\\x07.json") +
                  "unknown key \"read\"\n");
}

// A file that never ends is read only so far, and named.
TEST(HostileScenarioText, AnEndlessFileIsRefusedAtItsBound)
{
    TempDir dir;
    const std::string fifo = dir.file("endless.json");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::generic_category().message(errno);
    // A writer there before the program opens it, which it never waits for.
    const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::generic_category().message(errno);
    std::atomic<bool> done{false};
    // Spaces without end: valid JSON so far, and no NUL.
    std::thread writer([fd, &done] {
        const std::string spaces(65536, ' ');
        while (!done.load()) {
            if (write(fd, spaces.data(), spaces.size()) < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    Launch launch = sampleStreamOn(fifo);
    launch.timeout = std::chrono::seconds(60);
    const Result refused = halvo_test::run(launch);
    done.store(true);
    writer.join();
    close(fd);
    ASSERT_TRUE(refused.exited && refused.exitCode == 2) << refused.describe();
    EXPECT_EQ(refused.err,
              refusal(fifo, "is longer than 256 MiB, more than any scenario or session holds"));

    const Result zero = halvo_test::run(sampleStreamOn("/dev/zero"));
    ASSERT_TRUE(zero.exited && zero.exitCode == 2) << zero.describe();
    EXPECT_EQ(
        zero.err,
        refusal("/dev/zero", "holds a NUL byte at offset 0; a scenario or session is JSON text"));
}

// hotplug-watch's summary is its last word: the process ends there, not at
// the time of a notification the scenario or the session has still to come.
TEST(HostileScenarioText, ANotificationStillToComeDoesNotKeepTheProgram)
{
    const std::string late = R"("device": "dev1", "event": 0)";
    const std::string files[] = {
        R"({"notifications": [{"at": 30000, )" + late + "}]}",
        R"({"session": [{"call": "HalvoSetDeviceNotifyCallback", "args": ["0x1"], "status": 0}, )"
        R"({"atUs": 30000000, )" +
            late + R"(, "thread": 1}]})"};
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        TempDir dir;
        const std::string path = dir.file("scenario.json");
        halvo_test::writeFile(path, file);
        Launch launch = halvo_test::program("hotplug-watch");
        launch.scenarioPath = path;
        launch.trace = false;
        // Well before the notification's time.
        launch.timeout = std::chrono::seconds(15);
        Process process(launch);
        ASSERT_TRUE(process.waitForOutput(
            Platform::current().text(halvo_expected::hotplug_watch::kStartLine)))
            << process.outputSoFar();
        process.interrupt();
        const Result ended = process.wait();
        ASSERT_FALSE(ended.timedOut) << ended.describe();
        ASSERT_TRUE(ended.exited && ended.exitCode == 0) << ended.describe();
        EXPECT_EQ(ended.out,
                  Platform::current().text(halvo_expected::hotplug_watch::kStartLine +
                                           halvo_expected::hotplug_watch::summaryLine(0, 0)));
    }
}

}  // namespace
