// sample-stream against the scripted simulated driver: its output, its exit
// status and the driver calls it made.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using halvo_test::Platform;
using halvo_test::Result;

Result runSampleStream(const std::string &scenario, const std::string &input = "\n")
{
    halvo_test::Options options;
    options.program = "sample-stream";
    options.scenario = scenario;
    options.input = input;
    return halvo_test::run(options);
}

TEST(SampleStreamSetup, CreateTaskFailureReportsAndSkipsTeardown)
{
    Result r = runSampleStream(R"({"calls": {"HalvoCreateTask":
        {"status": -50103, "error": "The task name is in use."}}})");
    const Platform &p = Platform::current();

    EXPECT_EQ(r.out, p.text("Halvo Error: The task name is in use.\n"
                            "End of program, press Enter key to quit\n"))
        << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.trace, (std::vector<std::string>{
                           R"(HalvoCreateTask("HalvoTaskHandle") -> -50103)",
                           R"(HalvoGetLastErrorInfo() -> "The task name is in use.")",
                       }));
}

}  // namespace
