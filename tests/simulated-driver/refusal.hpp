// sample-stream started on a scenario or session file, the one line the
// simulated driver refuses a file with, and the check that it does: shared by
// the suites of files it refuses.
#ifndef HALVO_TEST_REFUSAL_HPP
#define HALVO_TEST_REFUSAL_HPP

#include <string>

#include <gtest/gtest.h>

#include "expected.hpp"
#include "files.hpp"
#include "run.hpp"

namespace halvo_refusal {

inline halvo_test::Launch sampleStreamOn(const std::string &path)
{
    halvo_test::Launch launch = halvo_test::program("sample-stream");
    launch.scenarioPath = path;
    launch.input = "\n";
    launch.trace = false;
    return launch;
}

// The one line a refused file is, as the leg's program names the file.
inline std::string refusal(const std::string &path, const std::string &fault)
{
    const halvo_test::Platform &platform = halvo_test::Platform::current();
    return platform.text(halvo_expected::simulator::scenarioRefusal(platform.pathForProgram(path)) +
                         fault + "\n");
}

// `file`, written as `name` and given to sample-stream, is refused in that one
// line with exit status 2, before the program prints anything.
inline void expectRefused(const std::string &name, const std::string &file,
                          const std::string &fault)
{
    const halvo_test::TempDir dir;
    const std::string path = dir.file(name);
    halvo_test::writeFile(path, file);
    const halvo_test::Result refused = halvo_test::run(sampleStreamOn(path));
    ASSERT_TRUE(refused.exited) << refused.describe();
    EXPECT_EQ(refused.exitCode, 2) << refused.describe();
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, refusal(path, fault));
}

}  // namespace halvo_refusal

#endif
