// halvo-record against what --out, --driver and its command line can name:
// a file that is not the session's own is never written, nothing the user
// names can block, a session is made new before the program runs and named
// when it ends, and one file has one writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "scenario.hpp"
#include "suite.hpp"

namespace {

using namespace halvo_record_replay;
namespace fs = std::filesystem;

// A path as the leg's halvo-record names it in its messages.
std::string named(const std::string &hostPath)
{
    std::string path = Platform::current().pathForProgram(hostPath);
    if (Platform::current().windows) std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string argumentsProgram()
{
    return suiteProgram("record-replay-arguments");
}

// `executable` (a host path) recorded with halvo-record, its options first.
Launch recorded(const std::string &executable, const std::vector<std::string> &options)
{
    const Platform &platform = Platform::current();
    Launch launch = halvo_test::program("");
    launch.executable = executable;
    launch.trace = false;
    launch.drop = {"HALVO_RECORD_"};
    launch.launcher = {platform.programPath("halvo-record")};
    launch.launcher.insert(launch.launcher.end(), options.begin(), options.end());
    launch.launcher.push_back("--");
    return launch;
}

Launch recordedInto(const std::string &executable, const std::string &driver,
                    const std::string &out)
{
    const Platform &platform = Platform::current();
    return recorded(executable, {"--driver", platform.pathForProgram(driver), "--out",
                                 platform.pathForProgram(out)});
}

bool runningAsRoot()
{
    return geteuid() == 0;
}

// What one wrong --out, --driver or option is: made in `dir`, refused before
// the program runs, with the file it names left as it was.
struct Refused {
    Refused(std::vector<std::string> options, std::string executable, int status, std::string err,
            std::string kept = "")
        : options(std::move(options)),
          executable(std::move(executable)),
          status(status),
          err(std::move(err)),
          kept(std::move(kept))
    {
    }
    std::vector<std::string> options;  // before "--"
    std::string executable;            // the program, when not the arguments one
    int status = 2;
    std::string err;   // the whole line
    std::string kept;  // a file whose bytes must be the same after
    std::string skip;  // why the leg cannot show it
};

struct RefusalCase {
    const char *name;  // cppcheck-suppress unusedStructMember ; the test's name
    std::function<Refused(const TempDir &dir, const Platform &)> make;
};

std::vector<std::string> outIs(const std::string &driver, const std::string &out)
{
    const Platform &platform = Platform::current();
    return {"--driver", platform.pathForProgram(driver), "--out", platform.pathForProgram(out)};
}

const RefusalCase kRefusals[] = {
    {"OutIsTheDriver",
     [](const TempDir &dir, const Platform &platform) {
         const std::string copy = dir.file(platform.windows ? "mydrv.dll" : "mydrv.so");
         fs::copy_file(simulatedDriver(NamedBy::host), copy);
         return Refused{outIs(copy, copy), "", 2,
                        "halvo-record: --out " + named(copy) + " is the driver (" + named(copy) +
                            "); name a file for the session\n",
                        copy};
     }},
    {"OutIsTheRecordingDriver",
     [](const TempDir &, const Platform &) {
         return Refused{outIs(simulatedDriver(NamedBy::host), recordingDriver(NamedBy::host)), "",
                        2,
                        "halvo-record: --out " + named(recordingDriver(NamedBy::host)) +
                            " is the recording driver (" + named(recordingDriver(NamedBy::host)) +
                            "); name a file for the session\n",
                        recordingDriver(NamedBy::host)};
     }},
    {"OutIsTheProgram",
     [](const TempDir &dir, const Platform &platform) {
         const std::string copy = dir.file("program" + platform.exeSuffix);
         fs::copy_file(argumentsProgram(), copy);
         return Refused{outIs(simulatedDriver(NamedBy::host), copy), copy, 2,
                        "halvo-record: --out " + named(copy) + " is the program (" + named(copy) +
                            "); name a file for the session\n",
                        copy};
     }},
    {"OutIsAFolder",
     [](const TempDir &dir, const Platform &) {
         fs::create_directory(dir.file("folder"));
         return Refused{outIs(simulatedDriver(NamedBy::host), dir.file("folder")), "", 2,
                        "halvo-record: --out " + named(dir.file("folder")) +
                            " is a folder; a session is written to a regular file\n"};
     }},
    {"OutIsAFifo",
     [](const TempDir &dir, const Platform &platform) {
         const std::string fifo = dir.file("fifo");
         EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::generic_category().message(errno);
         return Refused{outIs(simulatedDriver(NamedBy::host), fifo), "", 2,
                        "halvo-record: --out " + named(fifo) + " is " +
                            (platform.windows ? "a pipe" : "a FIFO") +
                            "; a session is written to a regular file\n"};
     }},
    {"OutIsADevice",
     [](const TempDir &, const Platform &) {
         return Refused{outIs(simulatedDriver(NamedBy::host), "/dev/full"), "", 2,
                        "halvo-record: --out " + named("/dev/full") +
                            " is a device; a session is written to a regular file\n"};
     }},
    {"OutIsInAFolderThatIsNotThere",
     [](const TempDir &dir, const Platform &platform) {
         return Refused{outIs(simulatedDriver(NamedBy::host), dir.file("none/session.json")), "", 2,
                        "halvo-record: --out " + named(dir.file("none/session.json")) +
                            ": a file cannot be made in " + named(dir.file("none")) + ": " +
                            (platform.windows ? "Path not found" : "No such file or directory") +
                            "\n"};
     }},
    {"DriverIsAFifo",
     [](const TempDir &dir, const Platform &platform) {
         const std::string fifo = dir.file("driver");
         EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::generic_category().message(errno);
         return Refused{
             outIs(fifo, dir.file("session.json")), "", 2,
             "halvo-record: --driver " + named(fifo) +
                 (platform.windows ? " is a pipe; the driver is a file (libhalvo.dll)\n"
                                   : " is a FIFO; the driver is a regular file (libhalvo.so)\n")};
     }},
    {"AnOptionItDoesNotHave",
     [](const TempDir &dir, const Platform &) {
         std::vector<std::string> options =
             outIs(simulatedDriver(NamedBy::host), dir.file("session.json"));
         options.emplace_back("--bogus");
         return Refused{options, "", 2,
                        "halvo-record: there is no option \"--bogus\"; halvo-record takes "
                        "--driver PATH, --out SESSION, --help and --version (halvo-record --help "
                        "tells more)\n"};
     }},
    {"AnOptionTwice",
     [](const TempDir &dir, const Platform &) {
         std::vector<std::string> options =
             outIs(simulatedDriver(NamedBy::host), dir.file("session.json"));
         options.insert(options.end(), {"--out", dir.file("other.json")});
         return Refused{options, "", 2,
                        "halvo-record: --out is given more than once; give it once (halvo-record "
                        "--help tells more)\n"};
     }},
    {"OutInAFolderItCannotWrite",
     [](const TempDir &dir, const Platform &platform) {
         const std::string folder = dir.file("read-only");
         fs::create_directory(folder);
         chmod(folder.c_str(), 0555);
         chmod(dir.path().c_str(), 0755);
         Refused r{outIs(simulatedDriver(NamedBy::host), folder + "/session.json"), "", 1,
                   "halvo-record: --out " + named(folder + "/session.json") +
                       ": a file cannot be made in " + named(folder) + ": Permission denied\n"};
         // For root every folder is writable; Wine's prefix is root's alone.
         if (runningAsRoot() && platform.windows) {
             r.skip = "Wine runs as root here, for whom no folder is read-only";
         }
         return r;
     }},
};

class HalvoRecordRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(HalvoRecordRefuses, InOneLineBeforeTheProgramRunsAndWritesNothing)
{
    const Platform &platform = Platform::current();
    TempDir dir;
    const Refused c = GetParam().make(dir, platform);
    if (!c.skip.empty()) GTEST_SKIP() << c.skip;
    const std::string kept = c.kept.empty() ? "" : halvo_test::readFile(c.kept);
    const auto before = halvo_test::fileNamesIn(dir.path());
    Launch launch = recorded(c.executable.empty() ? argumentsProgram() : c.executable, c.options);
    launch.args = {"0"};
    launch.timeout = std::chrono::seconds(10);
    // Root can write any folder: the case runs as a user who cannot.
    if (runningAsRoot() && std::string(GetParam().name) == "OutInAFolderItCannotWrite") {
        launch.runUnder = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    const Result refused = halvo_test::run(launch);
    ASSERT_TRUE(refused.exited) << refused.describe();
    EXPECT_EQ(refused.exitCode, c.status) << refused.describe();
    EXPECT_EQ(refused.out, "") << "the program ran";
    EXPECT_EQ(refused.err, platform.text(c.err));
    if (!c.kept.empty()) {
        EXPECT_EQ(halvo_test::readFile(c.kept), kept) << c.kept;
    }
    EXPECT_EQ(halvo_test::fileNamesIn(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Paths, HalvoRecordRefuses, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return info.param.name; });

// sample-stream on a scenario of a few reads and Ctrl+C, recorded.
Launch recordedSampleStream(const std::string &out)
{
    Launch launch = recordedInto(Platform::current().programPath("sample-stream"),
                                 simulatedDriver(NamedBy::host), out);
    launch.scenario =
        R"({"reads": [{"count": 1, "values": [0.0123], "repeat": 2}, {"count": 1, "raise": "SIGINT"}]})";
    launch.input = "\n";
    return launch;
}

std::size_t callsOf(const halvo_sim::Scenario &session, halvo_sim::Function function)
{
    return static_cast<std::size_t>(std::count_if(
        session.session->begin(), session.session->end(),
        [function](const halvo_sim::SessionCall &c) { return c.function == function; }));
}

// A stale file of an earlier run does not pass for this one: a program that
// calls no driver function leaves a session without calls.
TEST(HalvoRecordSession, OfAProgramThatCallsNoDriverFunctionReplacesAnOldFile)
{
    TempDir dir;
    const std::string out = dir.file("stale.json");
    halvo_test::writeFile(out, R"({"session": [{"call": "HalvoStartTask"}]})");
    Launch launch = recordedInto(argumentsProgram(), simulatedDriver(NamedBy::host), out);
    launch.args = {"0"};
    const Result ran = halvo_test::run(launch);
    ASSERT_TRUE(ran.exited && ran.exitCode == 0) << ran.describe();
    EXPECT_EQ(ran.err, "");
    const halvo_sim::Scenario session = halvo_sim::parseScenario(halvo_test::readFile(out), out);
    EXPECT_TRUE(session.header);
    EXPECT_TRUE(session.session->empty());
    ASSERT_TRUE(session.end);
    EXPECT_EQ(session.end->how, halvo_sim::SessionEnd::How::Exit);
    EXPECT_EQ(halvo_test::fileNamesIn(dir.path()), std::set<std::string>{"stale.json"});
}

// Each recording makes a file of its own and names it when it ends: the
// one left is a whole session, never two interleaved.
TEST(HalvoRecordSession, TwoRecordingsAtOnceToOneOutLeaveOneWholeSession)
{
    TempDir dir;
    const std::string out = dir.file("session.json");
    // The second starts and ends while the first runs on, and has written
    // part of its session: one writer would leave the other's end amid its own.
    // The first runs seconds longer than the second takes, under a sanitizer too.
    Launch first = recordedSampleStream(out);
    first.scenario = R"({"reads": [{"count": 1, "values": [0.0123], "delayMs": 25, "repeat": 200},)"
                     R"( {"count": 1, "raise": "SIGINT"}]})";
    Process a(first);
    ASSERT_TRUE(a.waitForCount("Current=", 30)) << a.outputSoFar();
    const Result rb = halvo_test::run(recordedSampleStream(out));
    const Result ra = a.wait();
    ASSERT_TRUE(ra.exited && ra.exitCode == 0) << ra.describe();
    ASSERT_TRUE(rb.exited && rb.exitCode == 0) << rb.describe();
    EXPECT_EQ(ra.err + rb.err, "");
    const halvo_sim::Scenario session = halvo_sim::parseScenario(halvo_test::readFile(out), out);
    EXPECT_EQ(callsOf(session, halvo_sim::Function::HalvoCreateTask), 1u);
    const std::size_t reads = callsOf(session, halvo_sim::Function::HalvoGetTaskData);
    EXPECT_EQ(reads, 201u) << "the first one's, named last";
    EXPECT_EQ(halvo_test::fileNamesIn(dir.path()), std::set<std::string>{"session.json"});
}

// A second process of the recorded program that loads the recording driver
// is refused the session, in one line, at once or after the first ended.
TEST(HalvoRecordSession, HasOneWriterWhenTheProgramStartsTwoPrograms)
{
    const Platform &platform = Platform::current();
    if (platform.windows) {
        GTEST_SKIP() << "on Windows a program the recorded one starts loads the driver beside "
                        "it: the recording driver is only beside halvo-record's copy of the "
                        "program, so there is no second writer to refuse";
    }
    struct Shape {
        const char *script;
        const char *verb;
    };
    for (const Shape shape :
         {Shape{R"("$0" & "$0"; wait)", "writes it"}, Shape{R"("$0"; "$0")", "wrote it"}}) {
        SCOPED_TRACE(shape.script);
        TempDir dir;
        const std::string out = dir.file("session.json");
        Launch launch = recordedSampleStream(out);
        // bash starts the program twice, each taking HALVO_SIM_SCENARIO's
        // reads, which last long enough for the two to overlap.
        launch.scenario = R"({"reads": [{"count": 1, "delayMs": 20, "repeat": 20},)"
                          R"( {"count": 1, "raise": "SIGINT"}]})";
        launch.launcher.insert(launch.launcher.end(), {"bash", "-c", shape.script});
        const Result ran = halvo_test::run(launch);
        ASSERT_TRUE(ran.exited && ran.exitCode == 0) << ran.describe();
        const std::string start = "libhalvo (recording): session " + out +
                                  " cannot be written: another process of the recorded program ";
        EXPECT_EQ(halvo_test::countOf(ran.err, "\n"), 1u) << ran.err;
        EXPECT_EQ(ran.err.rfind(start, 0), 0u) << ran.err;
        EXPECT_NE(ran.err.find(std::string(shape.verb) + " (this is process "), std::string::npos)
            << ran.err;
        const halvo_sim::Scenario session =
            halvo_sim::parseScenario(halvo_test::readFile(out), out);
        EXPECT_EQ(callsOf(session, halvo_sim::Function::HalvoCreateTask), 1u);
        EXPECT_EQ(halvo_test::fileNamesIn(dir.path()), std::set<std::string>{"session.json"});
    }
}

// A link at --out: another user's is refused, and its target kept; the
// user's own is followed to the file it names.
TEST(HalvoRecordSession, FollowsNoLinkAnotherUserMade)
{
    const Platform &platform = Platform::current();
    TempDir dir;
    const std::string victim = dir.file("victim");
    const std::string link = dir.file("session.json");
    halvo_test::writeFile(victim, "a file of another user's\n");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    if (platform.windows) {
        // Wine shows a link as the file it leads to: it is replaced, never followed.
        const Result ran = halvo_test::run(recordedSampleStream(link));
        ASSERT_TRUE(ran.exited && ran.exitCode == 0) << ran.describe();
        EXPECT_EQ(halvo_test::readFile(victim), "a file of another user's\n");
        EXPECT_FALSE(fs::is_symlink(link));
        EXPECT_NE(halvo_test::readFile(link).find("HalvoCreateTask"), std::string::npos);
        return;
    }
    if (!runningAsRoot()) GTEST_SKIP() << "making a link another user owns needs root";
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0) << std::generic_category().message(errno);
    const Result refused = halvo_test::run(recordedSampleStream(link));
    ASSERT_TRUE(refused.exited) << refused.describe();
    EXPECT_EQ(refused.exitCode, 2) << refused.describe();
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "halvo-record: --out " + link +
                               " is a symbolic link another user (uid 65534) made; name another "
                               "file, or have it removed\n");
    EXPECT_EQ(halvo_test::readFile(victim), "a file of another user's\n");

    ASSERT_EQ(lchown(link.c_str(), geteuid(), getegid()), 0);
    const Result followed = halvo_test::run(recordedSampleStream(link));
    ASSERT_TRUE(followed.exited && followed.exitCode == 0) << followed.describe();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(halvo_test::readFile(victim).find("HalvoCreateTask"), std::string::npos);
    EXPECT_EQ(halvo_test::fileNamesIn(dir.path()),
              (std::set<std::string>{"session.json", "victim"}));
}

// A --driver that is a file but no library: the system's own words say why.
TEST(HalvoRecordDriver, ThatIsNoLibraryIsOneLineInTheSystemsWords)
{
    const Platform &platform = Platform::current();
    TempDir dir;
    const std::string driver = dir.file(platform.windows ? "notlib.dll" : "notlib.so");
    halvo_test::writeFile(driver, "not a library\n");
    Launch launch =
        recordedInto(platform.programPath("sample-stream"), driver, dir.file("session.json"));
    launch.input = "\n";
    const Result refused = halvo_test::run(launch);
    ASSERT_TRUE(refused.exited) << refused.describe();
    EXPECT_EQ(refused.exitCode, 2) << refused.describe();
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(halvo_test::countOf(refused.err, "\n"), 1u) << refused.err;
    const std::string start = "libhalvo (recording): the driver ";
    EXPECT_EQ(refused.err.rfind(start, 0), 0u) << refused.err;
    EXPECT_NE(refused.err.find("cannot be loaded: "), std::string::npos) << refused.err;
    // A number is no reason; nor is a text with its place for the file unfilled.
    EXPECT_EQ(refused.err.find("(error "), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("%1"), std::string::npos) << refused.err;
}

TEST(HalvoRecordHelp, HasOneUsageLine)
{
    Launch launch = halvo_test::program("halvo-record");
    launch.trace = false;
    launch.args = {"--help"};
    const Result help = halvo_test::run(launch);
    ASSERT_TRUE(help.exited && help.exitCode == 0) << help.describe();
    EXPECT_EQ(halvo_test::countOf(help.out, "Usage:"), 1u) << help.out;
    EXPECT_NE(help.out.find(Platform::current().text(
                  "Usage: halvo-record --driver PATH --out SESSION -- PROGRAM [ARGS]\n")),
              std::string::npos)
        << help.out;
}

}  // namespace
