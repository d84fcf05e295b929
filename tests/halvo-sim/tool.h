// Runs halvo-sim, the bench's control tool, as a person does from a second
// terminal: the build of the leg under test, on a bench the test names.
#pragma once

#include <string>
#include <vector>

namespace halvo_sim_test {

struct ToolRun {
    int exitCode = -1;  // -1: it did not exit normally
    std::string out;
    std::string err;
};

// benchPath is a path on this machine; the Windows build gets it as Wine sees it.
ToolRun halvoSim(const std::vector<std::string> &args, const std::string &benchPath);

// Any program (args[0], found on PATH) with exactly `environment`, input from /dev/null.
ToolRun runCommand(const std::vector<std::string> &args,
                   const std::vector<std::string> &environment);

// What a test prints when a run was not as expected.
std::string describe(const ToolRun &run);

}  // namespace halvo_sim_test
