/*
 * Runs a command to its end and collects its exit code and both output streams for a test to
 * check. halvoSim only builds the arguments and environment; runCommand starts the child and
 * gathers the result.
 */
#include "tool.h"

#include <algorithm>
#include <chrono>

#include <unistd.h>

#include "child_process.hpp"
#include "harness.h"

namespace halvo_sim_test {

ToolRun halvoSim(const std::vector<std::string> &args, const std::string &benchPath)
{
    const halvo_test::Platform &platform = halvo_test::Platform::current();
    std::vector<std::string> argStore;
    // The runner must come first, as args[0] is what gets started: under Wine the list is the
    // loader, then halvo-sim.exe, then args.
    if (!platform.runner.empty()) argStore.push_back(platform.runner);
    argStore.push_back(platform.programPath("halvo-sim"));
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Inherited settings with this prefix are dropped, so the bench entry added below is the
        // only one.
        if (entry.rfind("HALVO_SIM_", 0) != 0) envStore.push_back(entry);
    }
    envStore.push_back("HALVO_SIM_BENCH=" + platform.pathForProgram(benchPath));
    return runCommand(argStore, envStore);
}

ToolRun runCommand(const std::vector<std::string> &args,
                   const std::vector<std::string> &environment)
{
    child_process::Command command;
    command.args = args;
    command.searchPath = true;
    command.environment = environment;
    child_process::Child child(command);
    ToolRun run;
    // When the minute runs out, exitCode keeps its -1, yet the output read so far is still
    // returned.
    if (child_process::pump({&child}, nullptr, std::chrono::minutes(1))) {
        const child_process::Outcome outcome = child.outcome();
        run.exitCode = outcome.exited ? outcome.exitCode : -1;
    }
    run.out = child.out();
    run.err = child.err();
    // The Windows build's text-mode output ends its lines in CRLF.
    for (std::string *text : {&run.out, &run.err}) {
        // Removes every '\r', not just those before '\n': "a\r\n" becomes "a\n".
        text->erase(std::remove(text->begin(), text->end(), '\r'), text->end());
    }
    return run;
}

std::string describe(const ToolRun &run)
{
    return "halvo-sim exit status " + std::to_string(run.exitCode) + "\n--- stdout ---\n" +
           run.out + "\n--- stderr ---\n" + run.err;
}

}  // namespace halvo_sim_test
