// The scripts in scripts/ and perf/ as a person runs them: each explains
// itself, refuses a wrong argument in one line, and a run script shows the
// program alone once its tree is built.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "tool.h"

namespace {

namespace fs = std::filesystem;
using halvo_sim_test::describe;
using halvo_sim_test::runCommand;
using halvo_sim_test::ToolRun;

// Every script a person runs: an executable file that starts with "#!".
std::vector<std::string> scripts()
{
    std::vector<std::string> found;
    for (const char *folder : {"scripts", "perf"}) {
        for (const auto &entry : fs::directory_iterator(fs::path(HALVO_SOURCE_DIR) / folder)) {
            std::ifstream file(entry.path());
            std::string first;
            std::getline(file, first);
            if (entry.is_regular_file() && access(entry.path().c_str(), X_OK) == 0 &&
                first.rfind("#!", 0) == 0) {
                found.push_back(std::string(folder) + "/" + entry.path().filename().string());
            }
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

class Scripts : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = std::string(HALVO_SCRATCH_DIR) + "/run-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The script, from a folder of its own, with trees that do not exist yet
    // unless the case names them.
    ToolRun script(const std::string &name, const std::vector<std::string> &args,
                   const std::vector<std::string> &environment = {}) const
    {
        std::vector<std::string> command = {std::string(HALVO_SOURCE_DIR) + "/" + name};
        command.insert(command.end(), args.begin(), args.end());
        std::vector<std::string> env =
            child_process::environmentWithout({"HALVO_", "XDG_RUNTIME_DIR=", "TMPDIR=", "WINE"});
        for (const std::string tree :
             {"HALVO_RUN_TREE", "HALVO_RUN_WINDOWS_TREE", "HALVO_PERF_TREE", "HALVO_FUZZ_TREE",
              "HALVO_LINUX_TREE", "HALVO_WINDOWS_TREE", "HALVO_PACKAGE_LINUX_TREE",
              "HALVO_PACKAGE_WINDOWS_TREE"}) {
            if (std::none_of(environment.begin(), environment.end(), [&tree](const std::string &e) {
                    return e.rfind(tree + "=", 0) == 0;
                })) {
                env.push_back(std::string(tree).append("=").append(dir_).append("/").append(tree));
            }
        }
        env.insert(env.end(), environment.begin(), environment.end());
        return runCommand(command, env);
    }

    // What a script must not have done when it only answered.
    void expectNothingBuilt() const
    {
        EXPECT_TRUE(fs::is_empty(dir_)) << "it made " << fs::directory_iterator(dir_)->path();
    }

    std::string dir_;
};

TEST_F(Scripts, EachAnswersHelpAndDashHWithWhatItDoesItsArgumentsAndWhatItInstalls)
{
    const std::vector<std::string> all = scripts();
    for (const char *known :
         {"scripts/run-sample-stream", "scripts/run-hotplug-watch", "scripts/run-halvo-sim",
          "scripts/test", "scripts/package", "perf/run", "perf/soak", "perf/fuzz"}) {
        EXPECT_NE(std::find(all.begin(), all.end(), known), all.end()) << known;
    }
    for (const std::string &name : all) {
        for (const char *flag : {"--help", "-h"}) {
            SCOPED_TRACE(name + " " + flag);
            const ToolRun r = script(name, {flag});
            EXPECT_EQ(r.exitCode, 0) << describe(r);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out.rfind("Usage: " + name, 0), 0U) << r.out;
            EXPECT_NE(r.out.find("-h, --help"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("install"), std::string::npos) << "what it installs\n" << r.out;
        }
    }
    expectNothingBuilt();
}

TEST_F(Scripts, AWrongArgumentIsOneLineOnStandardErrorAndExitStatus2BeforeAnyBuild)
{
    const struct {
        std::string name;
        std::vector<std::string> args;
    } wrong[] = {
        {"scripts/run-sample-stream", {"--bogus"}},
        {"scripts/run-sample-stream", {"--windows", "now"}},
        {"scripts/run-hotplug-watch", {"600"}},
        {"scripts/test", {"everything"}},
        {"scripts/package", {"macos"}},
        {"perf/run", {"speed"}},
        {"perf/soak", {"--minutes", "0"}},
        {"perf/soak", {"--hours", "1"}},
        {"perf/fuzz", {"ten"}},
    };
    for (const auto &w : wrong) {
        SCOPED_TRACE(w.name + " " + w.args.front());
        const ToolRun r = script(w.name, w.args);
        EXPECT_EQ(r.exitCode, 2) << describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(w.name + ": ", 0), 0U) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    expectNothingBuilt();
}

// Two at once on a fresh tree: one builds and says so in one line, the other
// says it waits; once built, halvo-sim's answer alone.
TEST_F(Scripts, RunHalvoSimSaysWhatItBuildsTheFirstTimeAndThenPrintsOnlyTheAnswer)
{
    const std::string tree = dir_ + "/HALVO_RUN_TREE";
    const std::string bench = dir_ + "/bench";
    const std::vector<std::string> environment = {"HALVO_SIM_BENCH=" + bench};
    // dev2 stays: the answer does not change with the clock.
    ASSERT_EQ(runCommand({HALVO_SIM_TOOL, "plug", "dev2"}, environment).exitCode, 0);
    const ToolRun direct = runCommand({HALVO_SIM_TOOL, "status"}, environment);
    ASSERT_EQ(direct.exitCode, 0) << describe(direct);

    std::vector<std::string> env =
        child_process::environmentWithout({"HALVO_", "CMAKE_BUILD_PARALLEL_LEVEL="});
    env.push_back("HALVO_RUN_TREE=" + tree);
    env.push_back("HALVO_SIM_BENCH=" + bench);
    env.push_back("CMAKE_BUILD_PARALLEL_LEVEL=2");
    child_process::Command command;
    command.args = {std::string(HALVO_SOURCE_DIR) + "/scripts/run-halvo-sim", "status"};
    command.environment = env;
    child_process::Child first(command);
    const std::string building =
        "scripts/run-halvo-sim: building halvo-sim and the simulated "
        "libhalvo in " +
        tree + ", the first time (about a minute)\n";
    std::unique_ptr<child_process::Child> second;
    child_process::pump(
        {&first},
        [&] {
            if (!second && first.err().find("building") != std::string::npos) {
                second = std::make_unique<child_process::Child>(command);
            }
            return second != nullptr || !first.running();
        },
        std::chrono::minutes(1));
    ASSERT_NE(second, nullptr) << first.outcome().describe();
    ASSERT_TRUE(child_process::pump({&first, second.get()}, nullptr, std::chrono::minutes(9)));
    for (const auto *run : {&first, second.get()}) {
        EXPECT_TRUE(run->exitedWith(0)) << run->outcome().describe();
        EXPECT_EQ(run->out(), direct.out);
    }
    EXPECT_EQ(first.err(), building);
    EXPECT_EQ(second->err(),
              "scripts/run-halvo-sim: waiting for another script's build in " + tree + " to end\n");

    const ToolRun again = runCommand(command.args, env);
    EXPECT_EQ(again.exitCode, 0) << describe(again);
    EXPECT_EQ(again.out, direct.out);
    EXPECT_EQ(again.err, "") << "a built tree: the answer alone";
    const ToolRun refused = runCommand({command.args[0], "unplug", "dev9"}, env);
    EXPECT_EQ(refused.exitCode, 2) << describe(refused);
    EXPECT_EQ(refused.err,
              "halvo-sim unplug: there is no device \"dev9\"; DEVICE is dev1 or dev2\n");
}

// --windows runs the Windows build under Wine on the bench the Linux
// halvo-sim changes: the one HALVO_SIM_BENCH names or the per-user default.
TEST_F(Scripts, TheWindowsBuildRunsUnderWineOnTheLinuxHalvoSimsBench)
{
    if (std::string(HALVO_WINDOWS_TREE).empty()) {
        GTEST_SKIP() << "no Windows build in this tree (HALVO_WINDOWS_BIN_DIR)";
    }
    const struct {
        const char *how;
        std::vector<std::string> environment;
    } benches[] = {
        {"named", {"HALVO_SIM_BENCH=" + dir_ + "/named"}},
        {"the default in XDG_RUNTIME_DIR", {"XDG_RUNTIME_DIR=" + dir_ + "/runtime"}},
        {"the default in TMPDIR", {"TMPDIR=" + dir_ + "/tmp"}},
    };
    fs::create_directories(dir_ + "/runtime");
    fs::create_directories(dir_ + "/tmp");
    for (const auto &b : benches) {
        SCOPED_TRACE(b.how);
        std::vector<std::string> onLinux = child_process::environmentWithout(
            {"HALVO_", "XDG_RUNTIME_DIR=", "TMPDIR=", "TMP=", "TEMP=", "TEMPDIR="});
        onLinux.insert(onLinux.end(), b.environment.begin(), b.environment.end());
        const ToolRun set = runCommand(
            {HALVO_SIM_TOOL, "fail", "HalvoCreateTask", "--text", "Set from Linux."}, onLinux);
        ASSERT_EQ(set.exitCode, 0) << describe(set);

        const ToolRun r = script("scripts/run-sample-stream", {"--windows"}, [&] {
            std::vector<std::string> env = b.environment;
            env.push_back(std::string("HALVO_RUN_WINDOWS_TREE=") + HALVO_WINDOWS_TREE);
            return env;
        }());
        EXPECT_EQ(r.exitCode, 1) << describe(r);
        EXPECT_EQ(r.out, "Halvo Error: Set from Linux.\nEnd of program, press Enter key to quit\n");
        // Only the one-time Wine prefix may be made here.
        EXPECT_TRUE(r.err.empty() || r.err.find("making the Wine prefix") != std::string::npos)
            << r.err;
        const ToolRun taken = runCommand({HALVO_SIM_TOOL, "status"}, onLinux);
        EXPECT_NE(taken.out.find("faults pending: none"), std::string::npos) << taken.out;
    }
}

}  // namespace
