// The programs bind libhalvo through the system's loader when they start:
// without it they never run, and any library with its interface stands in.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "expected.hpp"
#include "refused.hpp"
#include "run.hpp"

namespace {

using halvo_test::Platform;
using halvo_test::Result;
namespace expected = halvo_expected;

// Shows from both sides that the programs get their driver from the loader. A copy alone in a
// temporary folder must be refused at its start; a program pointed at the driver double must run
// and show the double's own error texts, which proves whose functions it called.
TEST(LoadTimeLinking, AProgramWithoutItsDriverDoesNotStart)
{
    const Platform &p = Platform::current();
    for (const std::string program : {"sample-stream", "hotplug-watch"}) {
        SCOPED_TRACE(program);
        halvo_test::TempDir alone;
        const std::string copy = alone.file(program + p.exeSuffix);
        std::filesystem::copy_file(p.programPath(program), copy);

        halvo_test::expectRefusedForWantOfDriver(program, copy);
    }
}

TEST(LoadTimeLinking, AnotherLibraryWithTheDriversInterfaceStandsIn)
{
    const Platform &p = Platform::current();
    if (p.windows) {
        GTEST_SKIP() << "the driver double is built for Linux only; the Windows build "
                        "links only the simulated driver";
    }
    halvo_test::Launch options;
    options.input = "\n";
    // The loader searches this folder before a program's RUNPATH and the system folders. Both runs
    // below share these options, so both get the double.
    options.environment = {std::string("LD_LIBRARY_PATH=") + HALVO_DOUBLE_DIR};

    options.program = "sample-stream";
    const Result stream = halvo_test::run(options);
    // The double returns 0 up to HalvoStartTask, then fails HalvoGetTaskData, so the error line
    // follows the acquiring line.
    EXPECT_EQ(stream.out, expected::sample_stream::kAcquiring +
                              expected::sample_stream::errorLine("the test double has no device") +
                              expected::sample_stream::kPrompt)
        << stream.describe();
    EXPECT_EQ(stream.err, "");
    EXPECT_EQ(stream.exitCode, 1);
    // The double writes no trace: the simulated driver was not loaded.
    EXPECT_TRUE(stream.trace.empty());

    options.program = "hotplug-watch";
    const Result watch = halvo_test::run(options);
    EXPECT_EQ(watch.out, "") << watch.describe();
    // The -7 is what the double's fail() returns; registration is refused, so standard output
    // stays empty.
    EXPECT_EQ(watch.err, expected::hotplug_watch::registrationFailedLine(
                             -7, "the test double sends no notifications"));
    EXPECT_EQ(watch.exitCode, 1);
    EXPECT_TRUE(watch.trace.empty());
}

}  // namespace
