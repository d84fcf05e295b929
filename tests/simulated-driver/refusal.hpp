// sample-stream started on a scenario or session file, and the one line the
// simulated driver refuses a file with: shared by the suites of files it refuses.
#ifndef HALVO_TEST_REFUSAL_HPP
#define HALVO_TEST_REFUSAL_HPP

#include <string>

#include "expected.hpp"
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

}  // namespace halvo_refusal

#endif
