// The scripts in scripts/ and perf/ as a person runs them: each explains
// itself, refuses a wrong argument in one line, and a run script shows the
// program alone once its tree is built.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include "run.hpp"

namespace {

namespace fs = std::filesystem;
using halvo_test::Launch;
using halvo_test::Leg;
using halvo_test::Result;

// Every script a person runs: an executable file that starts with "#!".
std::vector<std::string> scripts()
{
    std::vector<std::string> found;
    for (const char *folder : {"scripts", "perf"}) {
        for (const auto &entry : fs::directory_iterator(fs::path(HALVO_SOURCE_DIR) / folder)) {
            std::ifstream file(entry.path());
            std::string first;
            std::getline(file, first);
            // Opening a directory or an unreadable file leaves first empty, so the "#!" test drops
            // it too. rfind with position 0 matches at the very start and nowhere else. A sourced
            // helper without the execute bit is left out, since nobody starts it directly.
            if (entry.is_regular_file() && access(entry.path().c_str(), X_OK) == 0 &&
                first.rfind("#!", 0) == 0) {
                // The name keeps its folder, as in "perf/run", because that is the form the
                // scripts put in their usage text and in front of their messages.
                found.push_back(std::string(folder) + "/" + entry.path().filename().string());
            }
        }
    }
    // A directory iterator gives entries in no particular order; sorting keeps the order of the
    // cases the same from run to run.
    std::sort(found.begin(), found.end());
    return found;
}

// A script's output less its lines about the one-time Wine prefix, which
// whichever script comes first on a fresh tree makes while the others wait.
std::string withoutWinePrefixLines(const std::string &err)
{
    std::string kept;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        // Both the "scripts/" start and one of the two phrases must match, so that an unexpected
        // message, even one that mentions Wine, stays in the result and fails the comparison.
        const bool aboutPrefix =
            line.rfind("scripts/", 0) == 0 &&
            (line.find(": making the Wine prefix ") != std::string::npos ||
             line.find(": waiting for another script to make the Wine prefix ") !=
                 std::string::npos);
        // Each kept line ends with a newline, even a last one that had none. Compare two results
        // of this function, or one with "", rather than a result with raw output.
        if (!aboutPrefix) kept += line + "\n";
    }
    return kept;
}

// A run tree of a case's own whose programs are the ones under test, with
// nothing to build: what a run script says must not hang on whether the
// trees it would build in are older than the sources, and a case must never
// build in a tree that other tests run from.  A Windows one has the Wine
// prefix the Windows leg's tests run in, made before them.
std::string runTreeOf(const std::string &tree, bool windows)
{
    const std::string built = windows ? std::string(HALVO_WINDOWS_TREE) : HALVO_BUILD_TREE;
    const fs::path bin = fs::path(tree) / "bin";
    fs::create_directories(bin);
    std::ofstream ninja(tree + "/build.ninja");
    for (const char *program : {"sample-stream", "hotplug-watch", "halvo-record", "halvo-sim"}) {
        const std::string name = std::string(program) + (windows ? ".exe" : "");
        fs::create_symlink(fs::path(built) / "bin" / name, bin / name);
        ninja << "build " << program << ": phony\n";
    }
    if (windows) fs::create_directory_symlink(HALVO_WINE_PREFIX, tree + "/wine-prefix");
    return tree;
}

// Runs scripts with every build tree pointed at an absent folder inside an empty scratch folder. A
// script that starts a build when it should merely answer therefore leaves something behind, which
// expectNothingBuilt() finds.
class Scripts : public ::testing::Test {
protected:
    // The script, from a folder of its own, with trees that do not exist yet
    // unless the case names them.
    Result script(const std::string &name, const std::vector<std::string> &args,
                  const std::vector<std::string> &environment = {}) const
    {
        Launch run = halvo_test::command({std::string(HALVO_SOURCE_DIR) + "/" + name});
        run.command.insert(run.command.end(), args.begin(), args.end());
        run.bench = halvo_test::Bench::unset;
        // Settings of the person or machine running the tests must not reach the script: a
        // HALVO_RUN_TREE from outside would point it at a tree that is already built.
        run.drop = {"HALVO_", "XDG_RUNTIME_DIR=", "TMPDIR=", "WINE"};
        for (const std::string tree :
             {"HALVO_RUN_TREE", "HALVO_RUN_WINDOWS_TREE", "HALVO_PERF_TREE", "HALVO_FUZZ_TREE",
              "HALVO_LINUX_TREE", "HALVO_WINDOWS_TREE", "HALVO_PACKAGE_LINUX_TREE",
              "HALVO_PACKAGE_WINDOWS_TREE"}) {
            // The "=" is part of the match, so a tree counts as named by the case when the whole
            // variable name agrees, not just its beginning.
            if (std::none_of(environment.begin(), environment.end(), [&tree](const std::string &e) {
                    return e.rfind(tree + "=", 0) == 0;
                })) {
                // For HALVO_PERF_TREE this gives HALVO_PERF_TREE=<dir_>/HALVO_PERF_TREE. The
                // folder is named but not created, so dir_ stays empty until a script builds.
                run.environment.push_back(
                    std::string(tree).append("=").append(dir_).append("/").append(tree));
            }
        }
        run.environment.insert(run.environment.end(), environment.begin(), environment.end());
        return halvo_test::run(run);
    }

    // What a script must not have done when it only answered.
    void expectNothingBuilt() const
    {
        // The message is evaluated when the check fails, and then the folder has at least one
        // entry; dereferencing the iterator of an empty folder would be an error.
        EXPECT_TRUE(fs::is_empty(dir_)) << "it made " << fs::directory_iterator(dir_)->path();
    }

    // Declared before dir_, which is initialised from it: members are initialised in the order of
    // their declaration.
    const halvo_test::TempDir scratch_{HALVO_SCRATCH_DIR};
    const std::string dir_ = scratch_.path();
};

TEST_F(Scripts, EachAnswersHelpAndDashHWithWhatItDoesItsArgumentsAndWhatItInstalls)
{
    const std::vector<std::string> all = scripts();
    // Without these known names, a scan that found nothing would let the loop below pass without
    // checking a single script.
    for (const char *known : {"scripts/run-sample-stream", "scripts/run-hotplug-watch",
                              "scripts/run-halvo-sim", "scripts/run-halvo-record", "scripts/test",
                              "scripts/package", "perf/run", "perf/soak", "perf/fuzz"}) {
        EXPECT_NE(std::find(all.begin(), all.end(), known), all.end()) << known;
    }
    for (const std::string &name : all) {
        for (const char *flag : {"--help", "-h"}) {
            SCOPED_TRACE(name + " " + flag);
            const Result r = script(name, {flag});
            EXPECT_EQ(r.exitCode, 0) << r.describe();
            EXPECT_EQ(r.err, "");
            // The usage line must open the output, and with the path relative to the source
            // folder, although the script is started by its absolute path.
            EXPECT_EQ(r.out.rfind("Usage: " + name, 0), 0U) << r.out;
            EXPECT_NE(r.out.find("-h, --help"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("install"), std::string::npos) << "what it installs\n" << r.out;
        }
    }
    expectNothingBuilt();
}

TEST_F(Scripts, AWrongArgumentIsOneLineOnStandardErrorNamingItAndExitStatus2BeforeAnyBuild)
{
    const struct {
        std::string name;
        std::vector<std::string> args;
        std::string named;  // what the line must name
    } wrong[] = {
        {"scripts/run-sample-stream", {"--bogus"}, "\"--bogus\""},
        {"scripts/run-sample-stream", {"--windows", "now"}, "\"now\""},
        {"scripts/run-hotplug-watch", {"600"}, "\"600\""},
        {"scripts/run-halvo-sim", {"--bogus"}, "\"--bogus\""},
        {"scripts/run-halvo-sim", {"--windows", "unplugg", "dev1"}, "\"unplugg\""},
        {"scripts/run-halvo-sim", {}, "a command is required"},
        {"scripts/run-halvo-record", {"--bogus"}, "\"--bogus\""},
        {"scripts/run-halvo-record", {"--windows"}, "--driver PATH --out SESSION -- PROGRAM"},
        {"scripts/run-halvo-record",
         {"--driver", "libhalvo.so", "--out", "s.json", "--"},
         "no PROGRAM after --"},
        {"scripts/run-halvo-record",
         {"--driver", "libhalvo.so", "--", "sample-stream"},
         "--driver PATH --out SESSION -- PROGRAM"},
        {"scripts/test", {"everything"}, "\"everything\""},
        {"scripts/package", {"macos"}, "\"macos\""},
        {"perf/run", {"speed"}, "\"speed\""},
        {"perf/soak", {"--minutes", "0"}, "\"0\""},
        {"perf/soak", {"--hours", "1"}, "\"--hours\""},
        {"perf/fuzz", {"ten"}, "\"ten\""},
        {"perf/fuzz", {"1", "2"}, "\"2\""},
    };
    for (const auto &w : wrong) {
        std::string line = w.name;
        for (const std::string &arg : w.args) line += " " + arg;
        SCOPED_TRACE(line);
        const Result r = script(w.name, w.args);
        EXPECT_EQ(r.exitCode, 2) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(w.name + ": ", 0), 0U) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(w.named), std::string::npos) << r.err;
    }
    expectNothingBuilt();
}

// Every command halvo-sim has, the run script passes on to it.
TEST_F(Scripts, RunHalvoSimTakesEveryCommandHalvoSimHas)
{
    const Result help = halvo_test::sim({"--help"}, dir_ + "/bench", Leg::linuxBuild);
    ASSERT_EQ(help.exitCode, 0) << help.describe();
    const std::string list = help.out.substr(help.out.find("Subcommands:"));
    std::istringstream lines(list);
    std::vector<std::string> commands;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  ", 0) == 0) commands.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    ASSERT_FALSE(commands.empty()) << help.out;
    const std::string tree = runTreeOf(dir_ + "/linux-run", false);
    for (const std::string &command : commands) {
        SCOPED_TRACE(command);
        const Result direct =
            halvo_test::sim({command, "--help"}, dir_ + "/bench", Leg::linuxBuild);
        const Result r =
            script("scripts/run-halvo-sim", {command, "--help"}, {"HALVO_RUN_TREE=" + tree});
        EXPECT_EQ(r.exitCode, 0) << r.describe();
        EXPECT_EQ(r.out, direct.out);
    }
}

// Two at once on a fresh tree, as two terminals start them: the first says
// in one line that it builds, the second that it waits, and each then runs
// its program; the tree then holds every program and halvo-sim, which the
// driver's texts name, and another script says nothing at all.  The Linux
// build, and the Windows one under Wine, whose prefix is made in the same
// first run and not said again.
TEST_F(Scripts, TheFirstRunBuildsEveryProgramSayingSoInOneLineAndThenNothingMore)
{
    const struct {
        const char *build;
        const char *treeVariable;
        std::vector<std::string> option;
        const char *time;
    } builds[] = {
        {"Linux", "HALVO_RUN_TREE", {}, "about a minute"},
        {"Windows", "HALVO_RUN_WINDOWS_TREE", {"--windows"}, "about 2 minutes"},
    };
    for (const auto &b : builds) {
        SCOPED_TRACE(b.build);
        const bool windows = !b.option.empty();
        if (windows && std::string(HALVO_WINDOWS_TREE).empty()) continue;
        const std::string tree = dir_ + "/" + b.build;
        const auto runScript = [&](const std::string &name, const std::string &scenario) {
            std::vector<std::string> args = {std::string(HALVO_SOURCE_DIR) + "/" + name};
            args.insert(args.end(), b.option.begin(), b.option.end());
            Launch run = halvo_test::command(args);
            run.drop = {"HALVO_", "CMAKE_BUILD_PARALLEL_LEVEL=", "WINE"};
            run.environment = {std::string(b.treeVariable) + "=" + tree,
                               "CMAKE_BUILD_PARALLEL_LEVEL=2"};
            run.scenarioPath =
                std::string(HALVO_SOURCE_DIR) + "/stand-ins/simulated-driver/scenarios/" + scenario;
            run.input = "\n";
            run.timeout = std::chrono::minutes(9);
            return run;
        };
        const Launch stream = runScript("scripts/run-sample-stream", "create-task-fails.json");
        const halvo_test::Command command = halvo_test::commandFor(stream, dir_);
        halvo_test::Child first(command);
        std::unique_ptr<halvo_test::Child> second;
        halvo_test::pump(
            {&first},
            [&] {
                if (!second && first.err().find("building") != std::string::npos) {
                    second = std::make_unique<halvo_test::Child>(command);
                }
                return second != nullptr || !first.running();
            },
            std::chrono::minutes(1));
        ASSERT_NE(second, nullptr) << first.outcome().describe();
        ASSERT_TRUE(halvo_test::pump({&first, second.get()}, nullptr, std::chrono::minutes(9)));
        const std::string shown =
            "scripts/run-sample-stream: building " + tree + ", once (" + b.time + ")\n";
        EXPECT_EQ(first.err(), shown);
        EXPECT_EQ(
            second->err(),
            "scripts/run-sample-stream: waiting for another script's build in " + tree + "\n");
        for (const auto *run : {&first, second.get()}) {
            EXPECT_TRUE(run->exitedWith(1)) << run->outcome().describe();
            EXPECT_NE(run->out().find("Halvo Error: "), std::string::npos) << run->out();
        }
        // In a terminal of 80 columns, with the tree the scripts make by default.
        std::string atDefault = shown;
        atDefault.replace(atDefault.find(tree), tree.size(),
                          windows ? "build/run-windows" : "build/run");
        EXPECT_LT(atDefault.size() - 1, 80U) << atDefault;
        for (const char *program :
             {"sample-stream", "hotplug-watch", "halvo-sim", "halvo-record"}) {
            EXPECT_TRUE(fs::is_regular_file(tree + "/bin/" + program + (windows ? ".exe" : "")))
                << program;
        }

        const Result watch =
            halvo_test::run(runScript("scripts/run-hotplug-watch", "registration-refused.json"));
        EXPECT_EQ(watch.exitCode, 1) << watch.describe();
        EXPECT_EQ(watch.err.rfind("HalvoSetDeviceNotifyCallback failed (", 0), 0U)
            << "another program on the built tree: the program alone\n"
            << watch.err;
        EXPECT_EQ(std::count(watch.err.begin(), watch.err.end(), '\n'), 1) << watch.err;
    }
}

// scripts/test names, at its end, every test that was skipped under the
// reason it gave, each reason once: here of a tree of two such tests and
// one that runs.
TEST_F(Scripts, TheTestScriptEndsWithTheSkippedTestsUnderTheirReasons)
{
    const std::string tree = dir_ + "/tree";
    fs::create_directories(tree);
    std::ofstream(tree + "/CTestTestfile.cmake") << R"(
foreach(name one two)
  add_test(skipped-${name} /bin/sh -c "echo 'a_test.cpp:1: Skipped'; echo 'Wine has no such thing'; echo '[  SKIPPED ] ${name}'")
  set_tests_properties(skipped-${name} PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endforeach()
add_test(runs /bin/true)
)";
    const Result r = script("scripts/test", {"tests"}, {"HALVO_LINUX_TREE=" + tree});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    const std::string wanted = "== skipped in " + tree + ", and why\n" +
                               "  2 skipped: Wine has no such thing\n"
                               "    skipped-one\n"
                               "    skipped-two\n";
    ASSERT_GE(r.out.size(), wanted.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - wanted.size()), wanted) << r.out;
}

// Ctrl+C during the first build leaves nothing of it in the temporary folder.
TEST_F(Scripts, CtrlCDuringTheFirstBuildLeavesNoTemporaryFileBehind)
{
    const std::string tmp = dir_ + "/tmp";
    fs::create_directories(tmp);
    // In a process group of its own, as a terminal's foreground job.
    Launch status = halvo_test::command(
        {"setsid", std::string(HALVO_SOURCE_DIR) + "/scripts/run-halvo-sim", "status"});
    status.drop = {"HALVO_", "TMPDIR=", "CMAKE_BUILD_PARALLEL_LEVEL="};
    status.environment = {"HALVO_RUN_TREE=" + dir_ + "/tree", "TMPDIR=" + tmp,
                          "CMAKE_BUILD_PARALLEL_LEVEL=2"};
    halvo_test::Child run(halvo_test::commandFor(status, dir_));
    ASSERT_TRUE(halvo_test::pump(
        {&run}, [&] { return run.err().find("building") != std::string::npos || !run.running(); },
        std::chrono::minutes(1)));
    ASSERT_TRUE(run.running()) << run.outcome().describe();
    // As a terminal's Ctrl+C: the whole group, the build too.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(kill(-run.pid(), SIGINT), 0);
    ASSERT_TRUE(halvo_test::pump({&run}, nullptr, std::chrono::minutes(1)));
    EXPECT_FALSE(run.exitedWith(0)) << run.outcome().describe();
    EXPECT_TRUE(fs::is_empty(tmp)) << "left " << fs::directory_iterator(tmp)->path();
}

// The README's steps, from a folder of the person's own: record a program by
// name with the simulated driver playing the real one, then replay the
// session, named by a path relative to that folder, with the run script; of
// the Linux build, and with --windows of the Windows one under Wine.
TEST_F(Scripts, RunHalvoRecordRecordsWhereItIsStartedAndTheRunScriptReplaysIt)
{
    const struct {
        const char *build;
        std::string tree;    // HALVO_RUN_TREE=... or HALVO_RUN_WINDOWS_TREE=...
        std::string driver;  // the simulated driver, as the real one
        std::vector<std::string> option;
    } builds[] = {
        {"Linux",
         "HALVO_RUN_TREE=" + runTreeOf(dir_ + "/linux-run", false),
         std::string(HALVO_BUILD_TREE) + "/lib/libhalvo.so",
         {}},
        {"Windows",
         std::string(HALVO_WINDOWS_TREE).empty()
             ? ""
             : "HALVO_RUN_WINDOWS_TREE=" + runTreeOf(dir_ + "/windows-run", true),
         std::string(HALVO_WINDOWS_TREE) + "/bin/libhalvo.dll",
         {"--windows"}},
    };
    for (const auto &b : builds) {
        SCOPED_TRACE(b.build);
        if (b.option.size() == 1 && std::string(HALVO_WINDOWS_TREE).empty()) continue;
        const std::string session = dir_ + "/session.json";
        fs::remove(session);
        std::vector<std::string> args = {std::string(HALVO_SOURCE_DIR) +
                                         "/scripts/run-halvo-record"};
        args.insert(args.end(), b.option.begin(), b.option.end());
        args.insert(args.end(),
                    {"--driver", b.driver, "--out", "session.json", "--", "sample-stream"});
        Launch record = halvo_test::command(args);
        record.drop = {"HALVO_", "WINEPATH="};
        record.environment = {b.tree};
        record.scenarioPath = std::string(HALVO_SOURCE_DIR) +
                              "/stand-ins/simulated-driver/scenarios/device-removed-mid-read.json";
        record.workingDirectory = dir_;
        record.input = "\n";
        record.timeout = std::chrono::minutes(5);
        const Result recorded = halvo_test::run(record);
        ASSERT_EQ(recorded.exitCode, 1) << recorded.describe();
        ASSERT_NE(recorded.out.find("Current="), std::string::npos) << recorded.out;
        ASSERT_TRUE(fs::is_regular_file(session));

        std::vector<std::string> replayArgs = {std::string(HALVO_SOURCE_DIR) +
                                               "/scripts/run-sample-stream"};
        replayArgs.insert(replayArgs.end(), b.option.begin(), b.option.end());
        Launch replay = halvo_test::command(replayArgs);
        replay.drop = {"HALVO_"};
        replay.environment = {b.tree, "HALVO_SIM_SCENARIO=session.json"};
        replay.workingDirectory = dir_;
        replay.input = "\n";
        replay.timeout = std::chrono::minutes(5);
        const Result replayed = halvo_test::run(replay);
        EXPECT_EQ(replayed.exitCode, recorded.exitCode) << replayed.describe();
        EXPECT_EQ(replayed.out, recorded.out);
        EXPECT_EQ(withoutWinePrefixLines(replayed.err), withoutWinePrefixLines(recorded.err));
    }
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
    const std::string windowsTree = runTreeOf(dir_ + "/windows-run", true);
    for (const auto &b : benches) {
        SCOPED_TRACE(b.how);
        // The Linux halvo-sim on the bench the case names, or on the default one.
        const auto onLinux = [&b](const std::vector<std::string> &args) {
            Launch run = halvo_test::tool(args, "", Leg::linuxBuild);
            run.bench = halvo_test::Bench::unset;
            run.drop = {"HALVO_", "XDG_RUNTIME_DIR=", "TMPDIR=", "TMP=", "TEMP=", "TEMPDIR="};
            run.environment = b.environment;
            return halvo_test::run(run);
        };
        const Result set = onLinux({"fail", "HalvoCreateTask", "--text", "Set from Linux."});
        ASSERT_EQ(set.exitCode, 0) << set.describe();

        const Result r = script("scripts/run-sample-stream", {"--windows"}, [&] {
            std::vector<std::string> env = b.environment;
            env.push_back("HALVO_RUN_WINDOWS_TREE=" + windowsTree);
            return env;
        }());
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        EXPECT_EQ(r.out, halvo_test::crlf("Halvo Error: Set from Linux.\n"
                                          "End of program, press Enter key to quit\n"));
        EXPECT_EQ(withoutWinePrefixLines(r.err), "");
        const Result taken = onLinux({"status"});
        EXPECT_NE(taken.out.find("faults pending: none"), std::string::npos) << taken.out;
    }
}

}  // namespace
