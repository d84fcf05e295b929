// halvo-sim's words where they misled: the limit of --times said, --version
// alone, and a bench file whose fault text has a NUL refused as a scenario
// is, where the program would cut the text at it.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "expected.hpp"
#include "files.hpp"
#include "run.hpp"

namespace {

using halvo_test::Platform;
using halvo_test::Result;
using halvo_test::TempDir;

struct Refused {
    const char *name;               // cppcheck-suppress unusedStructMember ; the test's name
    std::vector<std::string> args;  // cppcheck-suppress unusedStructMember ; GetParam()'s
    std::string err;                // cppcheck-suppress unusedStructMember ; GetParam()'s
};

const Refused kRefused[] = {
    {"VersionWithMore",
     {"--version", "extra"},
     "halvo-sim: --version takes nothing after it; give it alone (halvo-sim --help tells more)\n"},
    {"TimesBeyondItsLimit",
     {"fail", "HalvoCreateTask", "--times", "2147483647"},
     "halvo-sim fail: --times must be a whole number from 1 to 1000000000, not \"2147483647\"\n"},
};

class HalvoSimRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(HalvoSimRefuses, InOneLineThatSaysWhatItTakes)
{
    TempDir bench;
    const Result r = halvo_test::sim(GetParam().args, bench.path());
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exitCode, 2) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, Platform::current().text(GetParam().err));
}

INSTANTIATE_TEST_SUITE_P(CommandLines, HalvoSimRefuses, ::testing::ValuesIn(kRefused),
                         [](const auto &info) { return info.param.name; });

TEST(HalvoSimHelp, FailSaysTheLimitOfTimes)
{
    TempDir bench;
    const Result r = halvo_test::sim({"fail", "--help"}, bench.path());
    ASSERT_TRUE(r.exited && r.exitCode == 0) << r.describe();
    EXPECT_NE(r.out.find("a whole number from 1 to 1000000000"), std::string::npos) << r.out;
}

// Edited by hand: the fault's text holds a NUL, which would end it where
// the program prints it.  The bench is refused as corrupt, and the program
// runs the default one.
TEST(HalvoSimBench, AFaultTextWithANulIsRefused)
{
    TempDir bench;
    halvo_test::writeFile(bench.file("bench.json"), R"({
  "devices": {"dev1": "online", "dev2": "cycling"},
  "faults": [{"function": "HalvoCreateTask", "status": -5, "text": "a\u0000bc", "times": 1}],
  "inputs": {},
  "plugChanges": {"kept": [], "last": 0}
})");
    const Result status = halvo_test::sim({"status"}, bench.path());
    ASSERT_TRUE(status.exited) << status.describe();
    EXPECT_EQ(status.exitCode, 1) << status.describe();
    EXPECT_NE(
        status.err.find("the fault of HalvoCreateTask has a NUL character (\\u0000) in its text"),
        std::string::npos)
        << status.err;
    EXPECT_EQ(halvo_test::countOf(status.err, "\n"), 1u) << status.err;

    halvo_test::Launch launch = halvo_test::program("sample-stream");
    launch.bench = halvo_test::Bench::shared;
    launch.benchPath = bench.path();
    launch.trace = false;
    halvo_test::Process running(launch);
    EXPECT_TRUE(running.waitForOutput("Current= ")) << running.outputSoFar();
    running.interrupt();
    running.writeInput("\n");
    const Result ran = running.wait();
    EXPECT_TRUE(ran.exited && ran.exitCode == 0) << ran.describe();
    EXPECT_EQ(ran.out.find("Halvo Error"), std::string::npos) << ran.describe();
}

}  // namespace

namespace {

// What status advises for a bench file it cannot use is what mends it: a
// reset where a reset can, else what can.
TEST(HalvoSimBench, StatusAdvisesAResetOnlyWhereOneRepairs)
{
    const Platform &platform = Platform::current();
    TempDir bench;
    const std::string file = bench.file("bench.json");
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0) << std::generic_category().message(errno);
    const Result status = halvo_test::sim({"status"}, bench.path());
    ASSERT_TRUE(status.exited && status.exitCode == 1) << status.describe();
    const Result reset = halvo_test::sim({"reset"}, bench.path());
    if (platform.windows) {
        // Wine shows the host's FIFO as a device, which no rename replaces.
        EXPECT_NE(status.err.find(" is a device, not a regular file; running programs keep the "
                                  "last good state; remove it, which halvo-sim reset cannot"),
                  std::string::npos)
            << status.err;
        EXPECT_NE(reset.exitCode, 0) << reset.describe();
    } else {
        EXPECT_NE(status.err.find("halvo-sim reset makes it the default bench again"),
                  std::string::npos)
            << status.err;
        EXPECT_EQ(reset.exitCode, 0) << reset.describe();
    }
}

// A bench folder the user cannot enter: status names what stops a reset.
TEST(HalvoSimBench, StatusOfAFolderItCannotEnterDoesNotAdviseAReset)
{
    if (Platform::current().windows) {
        GTEST_SKIP() << "Wine runs as root here, for whom every folder opens";
    }
    TempDir parent;
    const std::string bench = parent.file("bench");
    ASSERT_EQ(mkdir(bench.c_str(), 0700), 0);
    halvo_test::Launch status = halvo_test::tool({"status"}, bench);
    if (geteuid() == 0) {
        // Root enters every folder: the case runs as a user who cannot.
        ASSERT_EQ(chown(bench.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(parent.path().c_str(), 0755), 0);
        status.runUnder = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    ASSERT_EQ(chmod(bench.c_str(), 0), 0);
    const Result r = halvo_test::run(status);
    chmod(bench.c_str(), 0700);
    ASSERT_TRUE(r.exited && r.exitCode == 1) << r.describe();
    EXPECT_EQ(r.err, "halvo-sim: the bench file " + bench +
                         "/bench.json cannot be read: Permission denied; running programs keep "
                         "the last good state; cannot open the bench lock " +
                         bench +
                         "/bench.lock: Permission denied, so halvo-sim reset cannot repair it "
                         "either\n");
}

}  // namespace
