// What a new driver function, a new kind of parameter and a new halvo-sim
// command cost, shown on a copy of the tree built by the test: each is
// written where a contributor writes it, the build refuses, naming the
// function, until its behaviour (or its kind) is written too, and then it
// works end to end: both drivers export it, halvo-sim fails it, a program
// of the test's own that calls it is recorded and replayed, and a replay
// that departs from the session says where.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "run.hpp"

namespace {

namespace fs = std::filesystem;
using halvo_test::Result;

const std::string kSource = HALVO_SOURCE_DIR;

// Each edit: a text put before (or in place of) an anchor that the file
// has exactly once, as a contributor would write it there.
struct Edit {
    std::string file;  // in the tree
    std::string anchor;
    std::string text;
    bool replace = false;
};

const Edit kFunction[] = {
    {"include/halvo.h", "HALVO_API const char *HalvoGetLastErrorInfo(void);",
     "/* Puts a device back as it was when it came online. */\n"
     "HALVO_API int32_t HalvoResetDevice(const char *deviceName);\n\n"},
    {"stand-ins/call-table/calls.hpp", "  X(HalvoGetLastErrorInfo, kText,",
     "  X(HalvoResetDevice, kStatus, int32_t, (const char *deviceName), (deviceName)) \\\n"},
    {"docs/interface.md", "| `HalvoGetLastErrorInfo()` |",
     "| `HalvoResetDevice(deviceName)` | a device's name | 0, or a failure for a name that is "
     "not a device |\n"},
};

const Edit kFunctionBehaviour[] = {
    {"stand-ins/simulated-driver/api.cpp", "// The last failure's text: it never fails",
     "template <>\n"
     "struct Behaviour<Function::HalvoResetDevice> {\n"
     "    static Status run(Driver &, const char *deviceName)\n"
     "    {\n"
     "        if (deviceName == nullptr || bench::deviceIndex(deviceName) < 0) {\n"
     "            return {code::kUnknownChannel, \"There is no device to reset.\"};\n"
     "        }\n"
     "        return {0, \"\"};\n"
     "    }\n"
     "};\n\n"},
};

// A function whose parameter is of a type no kind has yet: a float.
const Edit kFloatFunction[] = {
    {"include/halvo.h", "HALVO_API const char *HalvoGetLastErrorInfo(void);",
     "HALVO_API int32_t HalvoSetReadTimeout(const char *taskName, float seconds);\n\n"},
    {"stand-ins/call-table/calls.hpp", "  X(HalvoGetLastErrorInfo, kText,",
     "  X(HalvoSetReadTimeout, kStatus, int32_t, (const char *taskName, float seconds), \\\n"
     "    (taskName, seconds)) \\\n"},
    {"docs/interface.md", "| `HalvoGetLastErrorInfo()` |",
     "| `HalvoSetReadTimeout(taskName, seconds)` | seconds, 0 or more | 0, or a failure |\n"},
    {"stand-ins/simulated-driver/api.cpp", "// The last failure's text: it never fails",
     "template <>\n"
     "struct Behaviour<Function::HalvoSetReadTimeout> {\n"
     "    static Status run(Driver &, const char *, float seconds)\n"
     "    {\n"
     "        if (!(seconds >= 0)) {\n"
     "            return {code::kInvalidReadArgument, \"The timeout is not 0 or more seconds.\"};\n"
     "        }\n"
     "        return {0, \"\"};\n"
     "    }\n"
     "};\n\n"},
};

const Edit kFloatKind[] = {
    {"stand-ins/call-table/kinds.hpp", "namespace kinds {",
     "// A float: exactly, as a double holds every float.\n"
     "struct FloatKind {\n"
     "    template <typename T>\n"
     "    static constexpr bool fits = std::is_same_v<T, float>;\n"
     "    template <typename Reader>\n"
     "    static void parse(Reader &r, SessionArg &a) { a.number = r.number(); }\n"
     "    template <typename Out>\n"
     "    static void write(Out &out, float v) { out.number(v); }\n"
     "    static bool same(const SessionArg &a, float v) { return NumberKind::same(a, v); }\n"
     "    static std::string shown(const SessionArg &a) { return number(a.number); }\n"
     "    static std::string shown(float v) { return number(v); }\n"
     "    static std::string traced(float v) { return number(v); }\n"
     "};\n\n"},
    {"stand-ins/call-table/kinds.hpp", "  X(kNumber, NumberKind)\n",
     "  X(kNumber, NumberKind) \\\n  X(kFloat, FloatKind)\n", true},
};

const Edit kCommand[] = {
    {"stand-ins/simulated-driver/halvo-sim.cpp", "        {\"reset\",",
     "        {\"hold\", \"Hold every input of DEVICE at 0 A from its next sample on\",\n"
     "         {{\"DEVICE\", \"dev1 or dev2\"}},\n"
     "         {},\n"
     "         [](const Given &given) {\n"
     "             checkDevice(\"hold\", given[\"DEVICE\"]);\n"
     "             change(\n"
     "                 [&](bench::State &state) {\n"
     "                     for (int n = 0; n < bench::kInputsPerDevice; ++n) {\n"
     "                         state.constants[given[\"DEVICE\"] + \"/AIN\" + std::to_string(n)] = "
     "0;\n"
     "                     }\n"
     "                 },\n"
     "                 false);\n"
     "             say(given[\"DEVICE\"] + \": every input 0 A\");\n"
     "             return 0;\n"
     "         }},\n"},
};

// The test's own program: it resets dev1 and sets a read timeout (its
// first argument, 0.25 by default), and says what each returned.
const char *const kProgram = R"(#include <stdio.h>
#include <stdlib.h>
#include "halvo.h"

int main(int argc, char **argv)
{
    const float seconds = argc > 1 ? (float)atof(argv[1]) : 0.25f;
    const int32_t reset = HalvoResetDevice("dev1");
    printf("reset %d%s%s\n", (int)reset, reset < 0 ? ": " : "", reset < 0 ? HalvoGetLastErrorInfo() : "");
    const int32_t timeout = HalvoSetReadTimeout("HalvoTaskHandle", seconds);
    printf("timeout %d%s%s\n", (int)timeout, timeout < 0 ? ": " : "", timeout < 0 ? HalvoGetLastErrorInfo() : "");
    return 0;
}
)";

class ScratchTree : public ::testing::Test {
protected:
    const halvo_test::TempDir scratch_;
    const std::string tree_ = scratch_.path() + "/tree";
    const std::string build_ = scratch_.path() + "/build";
    const std::string bench_ = scratch_.path() + "/bench";

    Result run(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
               std::chrono::minutes timeout = std::chrono::minutes(1)) const
    {
        halvo_test::Launch launch = halvo_test::command(args);
        launch.environment = env;
        launch.bench = halvo_test::Bench::shared;
        launch.benchPath = bench_;
        launch.timeout = timeout;
        return halvo_test::run(launch);
    }

    // Builds what the stand-ins make; the build's whole output on failure.
    Result build() const
    {
        return run({"cmake", "--build", build_, "-j", "4", "--target", "halvo", "halvo-recording",
                    "halvo-record", "halvo-sim"},
                   {}, std::chrono::minutes(10));
    }

    void copyTree() const
    {
        const Result files = run({"git", "-C", kSource, "ls-files", "-z"});
        ASSERT_EQ(files.exitCode, 0) << files.describe();
        std::size_t at = 0;
        while (at < files.out.size()) {
            const std::size_t end = files.out.find('\0', at);
            const std::string file = files.out.substr(at, end - at);
            at = end + 1;
            const fs::path from = fs::path(kSource) / file;
            const fs::path to = fs::path(tree_) / file;
            if (!fs::is_regular_file(from)) {
                continue;  // removed in the working tree
            }
            fs::create_directories(to.parent_path());
            fs::copy_file(from, to);
        }
    }

    static void apply(const std::string &tree, const Edit &e)
    {
        const std::string path = tree + "/" + e.file;
        std::string text = halvo_test::readFile(path);
        const std::size_t at = text.find(e.anchor);
        ASSERT_NE(at, std::string::npos) << e.file << " no longer has: " << e.anchor;
        ASSERT_EQ(text.find(e.anchor, at + 1), std::string::npos)
            << e.file << " has more than one: " << e.anchor;
        text.replace(at, e.replace ? e.anchor.size() : 0, e.text);
        halvo_test::writeFile(path, text);
    }

    template <std::size_t N>
    void apply(const Edit (&edits)[N]) const
    {
        for (const Edit &e : edits) {
            apply(tree_, e);
        }
    }
};

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(ScratchTree, ANewFunctionKindAndCommandAreRefusedUntilWrittenThenWorkEndToEnd)
{
    ASSERT_NO_FATAL_FAILURE(copyTree());
    apply(kFunction);
    const Result configured =
        run({"cmake", "-S", tree_, "-B", build_, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
             "-DHALVO_WERROR=ON", "-DHALVO_BUILD_TESTS=OFF", "-DHALVO_BUILD_BENCHMARKS=OFF"},
            {}, std::chrono::minutes(5));
    ASSERT_EQ(configured.exitCode, 0) << configured.describe();

    // The row and its declaration, without a behaviour: refused, by name.
    Result built = build();
    EXPECT_NE(built.exitCode, 0);
    EXPECT_TRUE(has(built.out, "HalvoResetDevice: the simulated driver has no behaviour for it"))
        << built.out;
    apply(kFunctionBehaviour);

    // A parameter of a type no kind has: refused, naming the function.
    apply(kFloatFunction);
    built = build();
    EXPECT_NE(built.exitCode, 0);
    EXPECT_TRUE(has(built.out, "HalvoSetReadTimeout: a parameter of a type no kind fits"))
        << built.out;
    apply(kFloatKind);
    apply(kCommand);
    built = build();
    ASSERT_EQ(built.exitCode, 0) << built.out;

    // Both drivers export both functions.
    for (const std::string library : {"/lib/libhalvo.so", "/lib/halvo-record/libhalvo.so"}) {
        const Result nm = run({"nm", "-D", "--defined-only", build_ + library});
        EXPECT_TRUE(has(nm.out, " T HalvoResetDevice\n")) << library << "\n" << nm.out;
        EXPECT_TRUE(has(nm.out, " T HalvoSetReadTimeout\n")) << library << "\n" << nm.out;
    }

    // The test's own program, against the simulated driver.
    halvo_test::writeFile(scratch_.path() + "/program.c", kProgram);
    const std::string program = scratch_.path() + "/program";
    const Result compiled =
        run({"cc", "-I", tree_ + "/include", scratch_.path() + "/program.c", "-o", program,
             "-L" + build_ + "/lib", "-lhalvo", "-Wl,-rpath," + build_ + "/lib"});
    ASSERT_EQ(compiled.exitCode, 0) << compiled.describe();
    const Result plain = run({program});
    EXPECT_EQ(plain.out, "reset 0\ntimeout 0\n") << plain.describe();

    // halvo-sim can fail it.
    const std::string sim = build_ + "/bin/halvo-sim";
    const Result failing = run({sim, "fail", "HalvoResetDevice", "--text", "Busy."});
    EXPECT_EQ(failing.out, "the next call of HalvoResetDevice fails with -90117\n")
        << failing.describe();

    // Recorded, the fault included, and replayed as it was recorded.
    const std::string session = scratch_.path() + "/session.json";
    const Result recorded = run({build_ + "/bin/halvo-record", "--driver",
                                 build_ + "/lib/libhalvo.so", "--out", session, "--", program});
    const std::string expected = "reset -90117: Busy.\ntimeout 0\n";
    EXPECT_EQ(recorded.out, expected) << recorded.describe();
    const std::string text = halvo_test::readFile(session);
    EXPECT_TRUE(has(text, R"("call": "HalvoResetDevice", "args": ["dev1"])")) << text;
    EXPECT_TRUE(has(text, R"("call": "HalvoSetReadTimeout", "args": ["HalvoTaskHandle", 0.25])"))
        << text;
    const Result replayed = run({program}, {"HALVO_SIM_SCENARIO=" + session});
    EXPECT_EQ(replayed.exitCode, 0) << replayed.describe();
    EXPECT_EQ(replayed.out, expected) << replayed.describe();

    // A replay that passes another float departs, and says where.
    const Result departed = run({program, "0.5"}, {"HALVO_SIM_SCENARIO=" + session});
    EXPECT_EQ(departed.exitCode, 2) << departed.describe();
    EXPECT_TRUE(has(departed.err, "HalvoSetReadTimeout's seconds: recorded 0.25, made 0.5"))
        << departed.describe();

    // The command: in the help, refused in halvo-sim's voice, and doing its work.
    EXPECT_TRUE(has(run({sim, "--help"}).out, "\n  hold "));
    for (const auto &[args, says] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"hold"},
              "halvo-sim hold: DEVICE is missing: dev1 or dev2 (halvo-sim hold --help tells "
              "more)\n"},
             {{"hold", "dev1", "dev2"},
              "halvo-sim hold: \"dev2\" is one argument too many; hold takes one DEVICE "
              "(halvo-sim hold --help tells more)\n"},
             {{"hold", "dev3"},
              "halvo-sim hold: there is no device \"dev3\"; DEVICE is dev1 or dev2\n"}}) {
        std::vector<std::string> line = {sim};
        line.insert(line.end(), args.begin(), args.end());
        const Result r = run(line);
        EXPECT_EQ(r.exitCode, 2) << r.describe();
        EXPECT_EQ(r.err, says);
    }
    EXPECT_EQ(run({sim, "hold", "dev2"}).out, "dev2: every input 0 A\n");
    EXPECT_TRUE(has(run({sim, "status"}).out, "  dev2/AIN7: 0 A, set\n"));
}

}  // namespace
