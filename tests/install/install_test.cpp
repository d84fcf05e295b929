// The programs as a person gets them, run from where they landed: installed
// into an empty prefix, unpacked from the TGZ, extracted from the DEB, or
// unzipped from the Windows ZIP (install-check stages them all).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "refused.hpp"
#include "expected.hpp"
#include "run.hpp"

namespace {

using namespace std::chrono_literals;
using halvo_test::Platform;
using halvo_test::Result;
namespace fs = std::filesystem;
namespace expected = halvo_expected;

// Runs the halvo programs from each place an install can land and checks that they work there with
// the library beside them. Each Place names a staged folder; the fixture turns it into root_, the
// folder that holds the program, library and manual directories, and the tests build their paths
// from that. Places meant for the other platform are skipped, so one binary serves both legs. The
// staging must be done before the tests run, as nothing here installs or unpacks.
struct Place {
    std::string name;
    std::string folder;  // under HALVO_INSTALL_WORK
    bool archive;        // the install is the folder's one top folder
    bool windows;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Place;
// without it a failure would show the parameter as raw bytes.
void PrintTo(const Place &place, std::ostream *os)
{
    *os << place.name;
}

class InstalledProgram : public ::testing::TestWithParam<Place> {
protected:
    // A skip or a failed ASSERT here returns at once, and GoogleTest then does not run the test
    // body, so the tests can rely on root_ being a checked install.
    void SetUp() override
    {
        const Place &place = GetParam();
        if (place.windows != Platform::current().windows) {
            GTEST_SKIP() << "the " << place.name << " holds programs for the "
                         << (place.windows ? "Windows" : "Linux") << " leg (HALVO_TEST_LEG)";
        }
        root_ = fs::path(HALVO_INSTALL_WORK) / place.folder;
        // The archive's top folder is found by listing rather than by name, so the tests need not
        // know what it is called. Exactly one entry is required: with a second one, front() could
        // be either, as directory order is unspecified.
        if (place.archive) {
            const std::vector<fs::directory_entry> top(fs::directory_iterator(root_),
                                                       fs::directory_iterator{});
            ASSERT_EQ(top.size(), 1U) << root_ << " should hold the archive's one top folder";
            root_ = top.front().path();
        }
        ASSERT_TRUE(fs::is_directory(root_ / HALVO_INSTALL_BINDIR))
            << root_ << " has no " << HALVO_INSTALL_BINDIR << ": is install.stage-* done?";
    }

    std::string program(const std::string &name) const
    {
        return (root_ / HALVO_INSTALL_BINDIR / (name + Platform::current().exeSuffix)).string();
    }

    // Set by SetUp for each test; for an archive it is the top folder inside the unpacked one, not
    // the staging folder itself.
    fs::path root_;
};

// Whether the running process `pid` has `library` mapped: the one it loaded.
bool loaded(pid_t pid, const fs::path &library)
{
    // Linux only, and only while the process still runs: its maps file goes away with it, and the
    // text would then be empty.
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)),
                           std::istreambuf_iterator<char>());
    // The kernel lists the resolved path of a mapped file, so links such as a plain .so name are
    // resolved first; canonical throws if the library does not exist. The space before and the
    // line end after make the whole path match, not just a part of a longer one.
    return text.find(" " + fs::canonical(library).string() + "\n") != std::string::npos;
}

TEST_P(InstalledProgram, SampleStreamShowsAReadingAndEndsOnCtrlCWithThePrompt)
{
    const Platform &p = Platform::current();
    halvo_test::Launch options;
    options.program = "sample-stream";
    options.executable = program("sample-stream");
    options.input = "\n";  // the Enter the prompt asks for
    halvo_test::Process process(options);
    // Waiting for the first reading shows that the program is up and sampling before its mappings
    // are looked at and it is interrupted.
    ASSERT_TRUE(process.waitForOutput(expected::sample_stream::kReadingLabel))
        << process.outputSoFar();
    // Has to come before the interrupt, since the mappings can be read only from a live process.
    if (!p.windows) {
        EXPECT_TRUE(loaded(process.pid(), root_ / HALVO_INSTALL_LIBDIR / "libhalvo.so"))
            << "it did not load the libhalvo.so installed beside it";
    }
    process.interrupt();
    const Result r = process.wait();
    SCOPED_TRACE(r.describe());

    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    const std::string head = p.text(expected::sample_stream::kAcquiring);
    const std::string tail = p.text(expected::sample_stream::kPrompt);
    // Guards the subtractions below, which are unsigned and would wrap on short output. Being
    // strictly greater, it also leaves at least one character between head and tail.
    ASSERT_GT(r.out.size(), head.size() + tail.size());
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    // What lies between the opening text and the prompt. With a head of 30 characters, a tail of
    // 20 and 90 in all, it is the 40 characters from position 30.
    const std::string shown = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
    // A carriage return ends each reading, so the part before the first one is the first reading,
    // however many followed before the interrupt.
    const size_t end = shown.find('\r');
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(expected::sample_stream::readingValue(shown.substr(0, end)))
        << "not a reading: " << shown;

    // The size check also keeps the index size() - 2 in range. The last two calls must be the stop
    // and then the clear, in that order.
    ASSERT_GE(r.trace.size(), 4U);
    EXPECT_EQ(r.trace.front(), expected::trace::createTask());
    EXPECT_EQ(r.trace[r.trace.size() - 2], expected::trace::stop());
    EXPECT_EQ(r.trace.back(), expected::trace::clear());
}

TEST_P(InstalledProgram, HotplugWatchPrintsAnEvent)
{
    const Platform &p = Platform::current();
    halvo_test::Launch options;
    options.program = "hotplug-watch";
    options.executable = program("hotplug-watch");
    options.scenario =
        R"({ "notifications": [ { "at": "registration", "device": "dev1", "event": 0 } ] })";
    halvo_test::Process process(options);
    ASSERT_TRUE(process.waitForOutput(p.text(expected::hotplug_watch::kStartLine)))
        << process.outputSoFar();
    process.interrupt();
    const Result r = process.wait();
    SCOPED_TRACE(r.describe());

    // The online line stands before the start line because the scenario sends its event during the
    // registration. That one event, numbered 0, is counted as one online and none offline:
    // summaryLine(1, 0).
    EXPECT_EQ(r.out, p.text(expected::hotplug_watch::onlineLine("dev1") +
                            expected::hotplug_watch::kStartLine +
                            expected::hotplug_watch::summaryLine(1, 0)));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
}

// Copied into a folder of its own, away from the libhalvo of its install.
TEST_P(InstalledProgram, AProgramCopiedAwayFromItsLibraryDoesNotStart)
{
    const Platform &p = Platform::current();
    for (const std::string name : {"sample-stream", "hotplug-watch"}) {
        SCOPED_TRACE(name);
        halvo_test::TempDir elsewhere;
        // bin/ in an empty folder, so that not even ../lib is there.
        const fs::path copy = fs::path(elsewhere.path()) / "bin" / (name + p.exeSuffix);
        fs::create_directories(copy.parent_path());
        fs::copy_file(program(name), copy);

        halvo_test::expectRefusedForWantOfDriver(name, copy.string());
    }
}

// halvo-sim from the same place, on a bench of the test's own.
Result halvoSim(const std::string &path, const std::vector<std::string> &args)
{
    // The launch is set up as for the tree's own tool, then pointed at the installed executable.
    halvo_test::Launch run = halvo_test::tool(args, "");
    run.executable = path;
    run.bench = halvo_test::Bench::own;
    return halvo_test::run(run);
}

TEST_P(InstalledProgram, HalvoSimShowsTheBench)
{
#if !HALVO_HAVE_HALVO_SIM
    // The skip returns from the test, so the lines after it are compiled but not reached in such a
    // tree.
    GTEST_SKIP() << "this tree builds no halvo-sim";
#endif
    const Result status = halvoSim(program("halvo-sim"), {"status"});
    EXPECT_TRUE(status.exited && status.exitCode == 0) << status.describe();
    EXPECT_NE(status.out.find(Platform::current().text("dev1: online\n")), std::string::npos)
        << status.describe();
}

TEST_P(InstalledProgram, HalvoSimShowsTheVersionOfTheTree)
{
#if !HALVO_HAVE_HALVO_SIM
    GTEST_SKIP() << "this tree builds no halvo-sim";
#endif
    const Result version = halvoSim(program("halvo-sim"), {"--version"});
    EXPECT_TRUE(version.exited && version.exitCode == 0) << version.describe();
    EXPECT_NE(version.out.find(HALVO_VERSION), std::string::npos)
        << "expected the version " << HALVO_VERSION << "\n"
        << version.describe();
}

// Run from the same place with the installed libhalvo as the "real" driver:
// halvo-record finds its recording driver in lib/halvo-record/ (on Windows
// bin/halvo-record/), and the session replays to what the program did.
TEST_P(InstalledProgram, HalvoRecordRecordsASessionThatReplaysAsTheProgramRan)
{
    const Platform &p = Platform::current();
    const halvo_test::TempDir work;
    const fs::path scenario = fs::path(work.path()) / "fails.json";
    const fs::path session = fs::path(work.path()) / "session.json";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before a program reads it.
    std::ofstream(scenario) << R"({"calls": {"HalvoCreateTask": {"status": -90001,
        "error": "The driver has no licence for this device."}}})";
    const fs::path driver = p.windows ? root_ / HALVO_INSTALL_BINDIR / "libhalvo.dll"
                                      : root_ / HALVO_INSTALL_LIBDIR / "libhalvo.so";
    // Serves both runs: recording puts halvo-record in front of the program, while replaying
    // starts the program alone with the session file in the scenario's place.
    const auto run = [&](bool recorded, const fs::path &scenarioPath) {
        halvo_test::Launch launch;
        launch.program = "sample-stream";
        launch.executable = program("sample-stream");
        if (recorded) {
            launch.launcher = {program("halvo-record"),
                               "--driver",
                               p.pathForProgram(driver.string()),
                               "--out",
                               p.pathForProgram(session.string()),
                               "--"};
        }
        launch.drop = {"HALVO_RECORD_"};
        launch.scenarioPath = scenarioPath.string();
        launch.trace = false;
        launch.timeout = 60s;
        return halvo_test::run(launch);
    };
    const Result recorded = run(true, scenario);
    // The scenario fails the first call, so the program prints the driver's text and ends with
    // status 1 without needing a Ctrl+C.
    EXPECT_TRUE(recorded.exited && recorded.exitCode == 1) << recorded.describe();
    EXPECT_NE(recorded.out.find("The driver has no licence for this device."), std::string::npos)
        << recorded.describe();
    // Fatal, because the replay below has nothing to run from without the session.
    ASSERT_TRUE(fs::is_regular_file(session)) << recorded.describe();

    const Result replayed = run(false, session);
    EXPECT_EQ(replayed.out, recorded.out);
    EXPECT_EQ(replayed.err, recorded.err);
    EXPECT_EQ(replayed.exited, recorded.exited);
    EXPECT_EQ(replayed.exitCode, recorded.exitCode) << replayed.describe();
}

// `text` with the decimal `number` in it written as `placeholder`, as a
// manual page names a value.
std::string withPlaceholder(std::string text, long number, const std::string &placeholder)
{
    // A negative number brings its sign along, so -111111 is replaced as a whole, minus included.
    // Only the first occurrence is replaced; if there is none the text stays as it was, and the
    // search in the page then fails.
    const std::string digits = std::to_string(number);
    const auto at = text.find(digits);
    if (at != std::string::npos) text.replace(at, digits.size(), placeholder);
    return expected::withoutLineEnd(text);
}

// Each program's manual page, as man shows it, has every line the program
// prints, one to a line, its values named (TEXT, NAME, N): what a person
// sees on the console can be looked up in it.
TEST_P(InstalledProgram, EachProgramsManualPageShowsEveryLineTheProgramPrints)
{
    if (Platform::current().windows)
        GTEST_SKIP() << "the ZIP has no manual pages, as Windows has no man";
    namespace ss = expected::sample_stream;
    namespace hw = expected::hotplug_watch;
    const struct {
        const char *program;
        std::vector<std::string> lines;
    } pages[] = {
        {"sample-stream",
         {expected::withoutLineEnd(ss::kAcquiringLine), expected::withoutLineEnd(ss::kStopHint),
          expected::withoutLineEnd(ss::reading("VALUE")),
          expected::withoutLineEnd(ss::errorLine("TEXT")), expected::withoutLineEnd(ss::kPrompt),
          expected::withoutLineEnd(ss::stopFailedLine("TEXT")),
          expected::withoutLineEnd(ss::clearFailedLine("TEXT"))}},
        {"hotplug-watch",
         {expected::withoutLineEnd(hw::kStartLine),
          expected::withoutLineEnd(hw::onlineLine("NAME")),
          expected::withoutLineEnd(hw::offlineLine("NAME")),
          withPlaceholder(withPlaceholder(hw::summaryLine(111111, 222222), 111111, "N"), 222222,
                          "M"),
          withPlaceholder(hw::registrationFailedLine(-111111, "TEXT"), -111111, "STATUS")}},
    };
    for (const auto &page : pages) {
        SCOPED_TRACE(page.program);
        const fs::path file =
            root_ / HALVO_INSTALL_MANDIR / "man1" / (std::string(page.program) + ".1.gz");
        ASSERT_TRUE(fs::is_regular_file(file)) << file;
        // Hyphenation and justification are turned off and the width below is made very large, so
        // that man neither breaks a program's line nor pads it with spaces; either would spoil the
        // exact comparison.
        halvo_test::Launch man =
            halvo_test::command({"man", "--nh", "--nj", "--warnings", "-l", file.string()});
        man.environment = {"MANWIDTH=2000", "MANPAGER=cat", "LC_ALL=C.UTF-8"};
        const Result shown = halvo_test::run(man);
        ASSERT_EQ(shown.exitCode, 0) << shown.describe();
        EXPECT_EQ(shown.err, "") << "man's warnings";
        std::vector<std::string> lines;
        std::istringstream in(shown.out);
        for (std::string line; std::getline(in, line);) {
            // The page's indentation is stripped. A blank line has no first character, and substr
            // would throw on npos, so it is kept as an empty string.
            const auto first = line.find_first_not_of(' ');
            lines.push_back(first == std::string::npos ? "" : line.substr(first));
        }
        // Whole lines are compared, so a message that only appears within a longer sentence of the
        // page does not count.
        for (const std::string &line : page.lines) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
                << "no line \"" << line << "\" in\n"
                << shown.out;
        }
    }
}

// Becomes part of the test's name, where GoogleTest allows no slash; hence a name of its own
// beside folders such as "deb/usr".
std::string placeName(const ::testing::TestParamInfo<Place> &info)
{
    return info.param.name;
}

// The DEB's folder already ends in usr, where its programs lie, so only the TGZ has a top folder
// to be looked up.
INSTANTIATE_TEST_SUITE_P(Installed, InstalledProgram,
                         ::testing::Values(Place{"prefix", "prefix", false, false},
                                           Place{"tgz", "tgz", true, false},
                                           Place{"deb", "deb/usr", false, false}),
                         placeName);
INSTANTIATE_TEST_SUITE_P(Unzipped, InstalledProgram,
                         ::testing::Values(Place{"zip", "zip", true, true}), placeName);

}  // namespace
