// The programs bind libhalvo through the system's loader when they start:
// without it they never run, and any library with its interface stands in.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "expected.hpp"
#include "harness.h"

namespace {

using halvo_test::Platform;
using halvo_test::Result;
namespace expected = halvo_expected;

TEST(LoadTimeLinking, AProgramWithoutItsDriverDoesNotStart)
{
    const Platform &p = Platform::current();
    for (const std::string program : {"sample-stream", "hotplug-watch"}) {
        SCOPED_TRACE(program);
        halvo_test::TempDir alone;
        const std::string copy = alone.file(program + p.exeSuffix);
        std::filesystem::copy_file(p.programPath(program), copy);

        halvo_test::Options options;
        options.program = program;
        options.executable = copy;
        options.input = "\n";
        const Result r = halvo_test::run(options);

        EXPECT_EQ(r.out, "") << r.describe();
        EXPECT_TRUE(r.trace.empty()) << r.describe();
        ASSERT_TRUE(r.exited) << r.describe();
        if (p.windows) {
            // STATUS_DLL_NOT_FOUND (0xC0000135), cut to the 8 bits a Linux
            // exit status holds; Wine's own message goes to its server's log.
            EXPECT_EQ(r.exitCode, 0x35) << r.describe();
        } else {
            EXPECT_EQ(r.exitCode, 127) << r.describe();
            EXPECT_NE(r.err.find("libhalvo.so: cannot open shared object file"), std::string::npos)
                << r.describe();
        }
    }
}

TEST(LoadTimeLinking, AnotherLibraryWithTheDriversInterfaceStandsIn)
{
    const Platform &p = Platform::current();
    if (p.windows) {
        GTEST_SKIP() << "the driver double is built for Linux only; the Windows build "
                        "links only the simulated driver";
    }
    halvo_test::Options options;
    options.input = "\n";
    options.environment = {std::string("LD_LIBRARY_PATH=") + HALVO_DOUBLE_DIR};

    options.program = "sample-stream";
    const Result stream = halvo_test::run(options);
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
    EXPECT_EQ(watch.err, expected::hotplug_watch::registrationFailedLine(
                             -7, "the test double sends no notifications"));
    EXPECT_EQ(watch.exitCode, 1);
    EXPECT_TRUE(watch.trace.empty());
}

}  // namespace
