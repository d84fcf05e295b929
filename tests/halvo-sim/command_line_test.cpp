// halvo-sim's command line: every wrong one refused with one line and
// nothing changed, values taken as written, what it echoes escaped, its
// help, its answers and a write error on them.  On the Linux leg: the
// Windows build's command line is the same code, and its bench the same
// file, which the live bench's tests run on both legs.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "calls.hpp"
#include "halvo.h"
#include "run.hpp"

namespace {

using halvo_test::readFile;
using halvo_test::Result;

// Each call is a process of its own, so what one call changes reaches the next through the bench
// folder. A test that sets something and then asks for the status must pass the same path to both.
Result sim(const std::vector<std::string> &args, const std::string &bench)
{
    return halvo_test::run(halvo_test::bareTool(args, bench));
}

// Runs body in a forked child on that bench: what it wrote to stdout, and
// how it ended.
std::string inChildOnBench(const std::string &bench, int (*body)())
{
    const Result r = halvo_test::run(halvo_test::forked(body, bench));
    // A child that did not exit of itself is shown as "exit -1", so one that crashed cannot match
    // an expected "exit 0" even if it wrote the right text first.
    return r.out + "exit " + std::to_string(r.exited ? r.exitCode : -1) + "\n";
}

void say(const std::string &text)
{
    // Text and newline go straight to descriptor 1 in one write. stdio is left out of it because a
    // forked child inherits a copy of the parent's buffer, which could be lost or written a second
    // time.
    const std::string l = text + "\n";
    (void)!write(1, l.data(), l.size());
}

// The members are initialised from top to bottom, each from the one above it, so their order
// matters. bench_ is only a path: nothing here makes the folder, which lets the help test check
// that it still does not exist at its end.
class Bench : public ::testing::Test {
protected:
    const halvo_test::TempDir scratch_;
    const std::string dir_ = scratch_.path();
    const std::string bench_ = dir_ + "/bench";
};

// --- The command line ------------------------------------------------------------

struct Wrong {
    std::vector<std::string> args;
    // Held without the newline at its end, which the test adds before it compares the whole of
    // stderr.
    std::string says;  // the whole line on stderr
};

// Every function but the last error's text, as the table of calls has them.
const std::string kFunctions = [] {
    std::string all;
    for (const char *name :
         halvo_sim::namesOf<halvo_sim::Result::kStatus, halvo_sim::Result::kCount>()) {
        // The separator goes before each name but the first, so two names A and B give "A, B" with
        // nothing to trim at the end.
        all += (all.empty() ? "" : ", ") + std::string(name);
    }
    return all;
}();
// The text up to the refused value. Each row adds the value in quotes as the tool should show it,
// so " 0.01" keeps its leading space.
const std::string kAmperes =
    "halvo-sim set: AMPERES must be a number of amperes (such as 0.0123) or \"transmitter\", not ";

// The rows use kFunctions and kAmperes while the table is being initialised. Variables of one file
// are initialised in the order of their definitions, so both must stay above it. In the arguments
// "\x1b" is a single byte, while "\\x1b" in the expected line is the four characters of its
// escaped form. Where a hex digit follows a \x escape, the literal is split, or the digit would
// become part of the escape.
const Wrong kWrong[] = {
    {{},
     "halvo-sim: a command is required; the commands are status, unplug, plug, set, fail and reset "
     "(halvo-sim --help tells more)"},
    {{"foo"},
     "halvo-sim: there is no command \"foo\"; the commands are status, unplug, plug, set, fail and "
     "reset (halvo-sim --help tells more)"},
    {{"--bogus", "status"},
     "halvo-sim: there is no option \"--bogus\"; before the command, halvo-sim takes --help and "
     "--version"},
    {{"status", "--bogus"},
     "halvo-sim status: there is no option \"--bogus\"; status has none (halvo-sim status --help "
     "tells more)"},
    {{"status", "now"},
     "halvo-sim status: \"now\" is one argument too many; status takes none (halvo-sim status "
     "--help tells more)"},
    {{"status", "reset"},
     "halvo-sim status: \"reset\" is one argument too many; status takes none (halvo-sim status "
     "--help tells more)"},
    {{"unplug"},
     "halvo-sim unplug: DEVICE is missing: dev1 or dev2 (halvo-sim unplug --help tells more)"},
    {{"unplug", "dev3"}, "halvo-sim unplug: there is no device \"dev3\"; DEVICE is dev1 or dev2"},
    {{"plug", "DEV1"}, "halvo-sim plug: there is no device \"DEV1\"; DEVICE is dev1 or dev2"},
    {{"unplug", "dev1", "dev2"},
     "halvo-sim unplug: \"dev2\" is one argument too many; unplug takes one DEVICE (halvo-sim "
     "unplug --help tells more)"},
    {{"plug", "--status", "1", "dev1"},
     "halvo-sim plug: there is no option \"--status\"; plug has none (halvo-sim plug --help tells "
     "more)"},
    {{"set", "dev1/AIN8", "0.01"},
     "halvo-sim set: there is no input \"dev1/AIN8\"; CHANNEL is dev1/AIN0 to dev1/AIN7 or "
     "dev2/AIN0 to dev2/AIN7"},
    {{"set", "dev1/AIN1"},
     "halvo-sim set: AMPERES is missing: the current in amperes (saturating at +-0.025 A), or "
     "\"transmitter\" for the input's default signal (halvo-sim set --help tells more)"},
    {{"set", "dev1/AIN1", "0.01", "0.02"},
     "halvo-sim set: \"0.02\" is one argument too many; set takes CHANNEL and AMPERES (halvo-sim "
     "set --help tells more)"},
    {{"set", "dev1/AIN1", "12mA"}, kAmperes + "\"12mA\""},
    {{"set", "dev1/AIN1", "nan"}, kAmperes + "\"nan\""},
    {{"set", "dev1/AIN1", "-inf"}, kAmperes + "\"-inf\""},
    {{"set", "dev1/AIN1", "1e999"}, kAmperes + "\"1e999\""},
    {{"set", "dev1/AIN1", "0x10"}, kAmperes + "\"0x10\""},
    {{"set", "dev1/AIN1", " 0.01"}, kAmperes + "\" 0.01\""},
    {{"set", "dev1/AIN1", "0.01 "}, kAmperes + "\"0.01 \""},
    {{"set", "dev1/AIN1", ""}, kAmperes + "\"\""},
    {{"fail"},
     "halvo-sim fail: FUNCTION is missing: a driver function, such as HalvoCreateTask (halvo-sim "
     "fail --help tells more)"},
    {{"fail", "HalvoGetLastErrorInfo"},
     "halvo-sim fail: HalvoGetLastErrorInfo cannot be made to fail: it returns the text of the "
     "last failure, not a status; FUNCTION is one of " +
         kFunctions},
    {{"fail", "HalvoStartTask", "--bogus"},
     "halvo-sim fail: there is no option \"--bogus\"; the options are --status, --text and --times "
     "(halvo-sim fail --help tells more)"},
    {{"fail", "HalvoStartTask", "--status"},
     "halvo-sim fail: --status needs a value: a negative 32-bit integer, such as -5"},
    {{"fail", "HalvoStartTask", "--times", "2", "--status="},
     "halvo-sim fail: --status needs a value: a negative 32-bit integer, such as -5"},
    {{"fail", "HalvoStartTask", "--text"},
     "halvo-sim fail: --text needs a value: the text HalvoGetLastErrorInfo gives (\"\" for an "
     "empty one)"},
    // An option takes the next argument as its value, whatever it is.
    {{"fail", "HalvoStartTask", "--times", "--text", "x"},
     "halvo-sim fail: --times must be a whole number from 1 to 1000000000, not \"--text\""},
    {{"fail", "HalvoStartTask", "--status", "-1", "--status=-2"},
     "halvo-sim fail: --status is given more than once; give it once"},
    {{"fail", "HalvoStartTask", "--status", "0"},
     "halvo-sim fail: --status must be a negative 32-bit integer, not \"0\""},
    {{"fail", "HalvoStartTask", "--status", "-2147483649"},
     "halvo-sim fail: --status must be a negative 32-bit integer, not \"-2147483649\""},
    {{"fail", "HalvoStartTask", "--status", "-5x"},
     "halvo-sim fail: --status must be a negative 32-bit integer, not \"-5x\""},
    {{"fail", "HalvoStartTask", "--status", " -5"},
     "halvo-sim fail: --status must be a negative 32-bit integer, not \" -5\""},
    {{"fail", "HalvoStartTask", "--status", "-0x10"},
     "halvo-sim fail: --status must be a negative 32-bit integer, not \"-0x10\""},
    {{"fail", "HalvoStartTask", "--status", ""},
     "halvo-sim fail: --status must be a negative 32-bit integer, not \"\""},
    {{"fail", "HalvoStartTask", "--times", "0"},
     "halvo-sim fail: --times must be a whole number from 1 to 1000000000, not \"0\""},
    {{"fail", "HalvoStartTask", "--times", "two"},
     "halvo-sim fail: --times must be a whole number from 1 to 1000000000, not \"two\""},
    {{"fail", "HalvoStartTask", "--times", " 3"},
     "halvo-sim fail: --times must be a whole number from 1 to 1000000000, not \" 3\""},
    {{"fail", "HalvoStartTask", "--text", "Gone \xff\xfe."},
     "halvo-sim fail: --text must be UTF-8 text, not \"Gone \\xff\\xfe.\""},
    {{"fail", "HalvoStartTask", "--text", "\xed\xa0\x80 \xc0\xaf"},
     "halvo-sim fail: --text must be UTF-8 text, not \"\\xed\\xa0\\x80 \\xc0\\xaf\""},
    // What it echoes cannot reach the terminal as control sequences.
    {{"unplug", "dev\x1b[2J\x1b]0;title\x07"},
     "halvo-sim unplug: there is no device \"dev\\x1b[2J\\x1b]0;title\\x07\"; DEVICE is dev1 or "
     "dev2"},
    {{"set",
      "dev1/AIN1\xc2\x9b"
      "2J",
      "0"},
     "halvo-sim set: there is no input \"dev1/AIN1\\xc2\\x9b2J\"; CHANNEL is dev1/AIN0 to "
     "dev1/AIN7 or dev2/AIN0 to dev2/AIN7"},
};

// All rows run on one bench, which works because none of them may change it: the contents read
// before the first row are what each later row is compared with.
TEST_F(Bench, AWrongCommandLineIsOneLineOnStandardErrorExitStatus2AndNothingChanged)
{
    // The file must exist before the loop, and in a state that is not the default. A row such as
    // "status reset" that wrongly carried out the reset would otherwise leave nothing to see.
    ASSERT_EQ(sim({"unplug", "dev2"}, bench_).exitCode, 0);
    const std::string before = readFile(bench_ + "/bench.json");
    for (const Wrong &w : kWrong) {
        std::string shown;
        for (const auto &a : w.args) {
            shown += a + " ";
        }
        // Names the row in a failure by its arguments, each followed by a space. The row without
        // arguments shows as an empty trace.
        SCOPED_TRACE(shown);
        const Result r = sim(w.args, bench_);
        EXPECT_EQ(r.exitCode, 2) << r.describe();
        // Equality, not a search, so a second line or a usage text after the message fails the row
        // too.
        EXPECT_EQ(r.err, w.says + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(readFile(bench_ + "/bench.json"), before);
    }
}

// The accepted side of the limits that the table of wrong command lines tests from the other side.
// Changes are made first, then the status must show them, and last the driver itself must meet the
// fault.
TEST_F(Bench, EdgeValuesAreTakenAsWritten)
{
    // -0 is zero; an empty --text is the driver's empty text, not the default one.
    ASSERT_EQ(sim({"set", "dev1/AIN2", "-0"}, bench_).out, "dev1/AIN2: 0 A, set\n");
    const Result empty = sim({"fail", "HalvoCreateTask", "--text", ""}, bench_);
    ASSERT_EQ(empty.exitCode, 0) << empty.describe();
    // A number may have a sign, no digit before its point, and an exponent in either case: -.5e-2
    // is -0.005 and +1E-3 is 0.001. -2147483648 is the lowest 32-bit integer and so still a
    // status, where the table above has -2147483649 refused. The sign of "+2" is accepted and not
    // echoed.
    for (const auto &[args, says] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"set", "dev1/AIN3", "-.5e-2"}, "dev1/AIN3: -0.005 A, set\n"},
             {{"set", "dev1/AIN4", "+1E-3"}, "dev1/AIN4: 0.001 A, set\n"},
             {{"fail", "HalvoStartTask", "--status=-2147483648", "--times", "+2"},
              "the next 2 calls of HalvoStartTask fail with -2147483648\n"}}) {
        const Result r = sim(args, bench_);
        EXPECT_EQ(r.exitCode, 0) << r.describe();
        EXPECT_EQ(r.out, says);
    }
    const Result status = sim({"status"}, bench_);
    EXPECT_NE(status.out.find("  dev1/AIN2: 0 A, set\n"), std::string::npos) << status.out;
    // The fault was given no --status, so the default -90117 is expected, and no --times, so it is
    // for one call. Showing it must not use it up: the child below has yet to take it.
    EXPECT_NE(status.out.find("fault pending: the next call of HalvoCreateTask fails with -90117 "
                              "and an empty text\n"),
              std::string::npos)
        << status.out;
    // inChildOnBench takes a plain function pointer, and a lambda converts to one only while it
    // captures nothing. Values from the test cannot be handed in by capture here.
    const std::string driverSays = inChildOnBench(bench_, [] {
        say(std::to_string(HalvoCreateTask("t")) + " \"" + HalvoGetLastErrorInfo() + "\"");
        return 0;
    });
    EXPECT_EQ(driverSays, "-90117 \"\"\nexit 0\n");
}

TEST_F(Bench, WhatItShowsOfItsInputAndOfTheBenchHasItsControlBytesEscaped)
{
    // The folder's own name holds an escape and a bell byte, since the path is echoed as well.
    // oddShown is the same path with each of the two bytes written as four visible characters.
    const std::string odd = dir_ + "/bench\x1b]0;title\x07";
    const std::string oddShown = dir_ + "/bench\\x1b]0;title\\x07";
    // The bytes c2 9b are U+009B, a control character in UTF-8, and must come out escaped byte by
    // byte; c2 b5 is the micro sign and must come through unchanged. So escaping every byte above
    // 7f would fail here, as would escaping only those below 20. The literal is split before "1m"
    // because the 1 would otherwise be read as a digit of \x9b.
    const Result set = sim({"fail", "HalvoStopTask", "--text",
                            "Gone\x1b[2J\xc2\x9b"
                            "1m (\xc2\xb5s)."},
                           odd);
    ASSERT_EQ(set.exitCode, 0) << set.describe();
    const Result status = sim({"status"}, odd);
    ASSERT_EQ(status.exitCode, 0) << status.describe();
    // rfind with position 0 can match at the start alone, so this asks whether the output begins
    // with the bench line.
    EXPECT_EQ(status.out.rfind("bench " + oddShown + "\n", 0), 0U) << status.out;
    EXPECT_NE(status.out.find("with -90117: Gone\\x1b[2J\\xc2\\x9b1m (\xc2\xb5s).\n"),
              std::string::npos)
        << status.out;

    // A corrupt bench file's fault names what it read there.
    {
        // The enclosing block closes the stream before the tool is started, so the text has left
        // the stream's buffer by the time the file is read.
        std::ofstream file(odd + "/bench.json", std::ios::binary | std::ios::trunc);
        file << "{\"\x1b]0;x\x07\": 1}";
    }
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"status"}, {"unplug", "dev1"}}) {
        const Result r = sim(args, odd);
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        EXPECT_NE(r.err.find(oddShown), std::string::npos) << r.err;
        // Looks for the two raw bytes planted in the path and in the file. The escaped path is
        // checked just before, so the message cannot pass by leaving the path out.
        EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST_F(Bench, AnAnswerThatCannotBeWrittenIsExitStatus1WithALineOnStandardError)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"status"}, {"unplug", "dev1"}, {"--help"}}) {
        SCOPED_TRACE(args.front());
        halvo_test::Launch run = halvo_test::bareTool(args, bench_);
        // After sh -c and its script, the next word becomes $0 and the rest "$@", so the tool's
        // path and arguments pass through without being quoted again. Writes to /dev/full fail
        // with "No space left on device". Because of exec the exit status is the tool's own, and
        // stderr is not redirected, so the message can still be read.
        run.runUnder = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
        const Result r = halvo_test::run(run);
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        EXPECT_EQ(r.err,
                  "halvo-sim: the answer could not be written to standard output: No space left on "
                  "device\n");
    }
}

TEST_F(Bench, HelpForTheToolAndEachCommand)
{
    // The order of the command rows counts: their names are gathered as they run and compared, in
    // order, with the list in the tool's own help. A new command needs a row at the place where
    // the help lists it.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> mentions;
    } cases[] = {
        {{"--help"},
         {"status", "unplug", "plug", "set", "fail", "reset", "HALVO_SIM_BENCH", "--version"}},
        {{"status", "--help"}, {"faults"}},
        {{"unplug", "--help"}, {"DEVICE", "dev1 or dev2"}},
        {{"plug", "--help"}, {"DEVICE"}},
        {{"set", "--help"}, {"CHANNEL", "AMPERES", "transmitter"}},
        {{"fail", "--help"},
         {"FUNCTION", "--status INT ", "--text TEXT ", "--times INT ", "-90117"}},
        {{"reset", "--help"}, {"default bench"}},
    };
    std::vector<std::string> cased;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.front());
        const Result r = sim(c.args, bench_);
        EXPECT_EQ(r.exitCode, 0) << r.describe();
        for (const auto &m : c.mentions) {
            EXPECT_NE(r.out.find(m), std::string::npos) << m << "\n" << r.out;
        }
        // Two arguments mean a command and its --help. The first row has --help alone and is the
        // tool's own help, which is not a command to gather.
        if (c.args.size() == 2) {
            cased.push_back(c.args.front());
            EXPECT_NE(r.out.find("Usage: halvo-sim " + c.args.front() + " "), std::string::npos)
                << r.out;
        }
    }
    // Every command the tool lists has its case here, and no other.
    const std::string top = sim({"--help"}, bench_).out;
    std::vector<std::string> listed;
    bool inList = false;
    std::size_t at = 0;
    while (at < top.size()) {
        // A last line without a newline makes find return npos, which min turns into the text's
        // length. The step past the end then makes at larger than the size and the loop stops.
        const std::size_t end = std::min(top.find('\n', at), top.size());
        const std::string line = top.substr(at, end - at);
        at = end + 1;
        // An unindented line that ends in a colon is a heading. Each heading sets the flag anew,
        // so the one after "Subcommands:" ends the list.
        if (!line.empty() && line.back() == ':' && line.front() != ' ') {
            inList = line == "Subcommands:";
        } else if (inList && line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ') {
            // A name stands after exactly two spaces; a line indented further continues a
            // description and is passed over. In "  plug   text" the next space is at 6, and 6 - 2
            // gives the four characters "plug".
            listed.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
    }
    EXPECT_EQ(listed, cased) << top;
    EXPECT_FALSE(std::filesystem::exists(bench_)) << "help changes nothing";
}

TEST_F(Bench, StatusShowsEachDeviceEachInputsSignalAndThePendingFaults)
{
    // The inputs are set whether their device is plugged in or not: dev1 is offline by the time
    // dev1/AIN0 is set. 0.5 A lies beyond the input's 0.025 A, so its line must show both the
    // value set and the value read.
    for (const std::vector<std::string> &change :
         {std::vector<std::string>{"unplug", "dev1"},
          {"plug", "dev2"},
          {"set", "dev2/AIN3", "0.01"},
          {"set", "dev1/AIN0", "0.5"},
          {"fail", "HalvoStartTask", "--times", "3"},
          {"fail", "HalvoClearTask", "--status", "-7", "--text", "Gone."}}) {
        ASSERT_EQ(sim(change, bench_).exitCode, 0);
    }
    const Result r = sim({"status"}, bench_);
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    const std::string injected =
        "fault pending: the next 3 calls of HalvoStartTask fail with -90117: The simulated device "
        "did not answer (a fault set with halvo-sim fail).\n";
    // The texts carry their newline, so nothing may follow them on the line. AIN1 and AIN7 were
    // not touched and must show their default signals beside the changed one.
    for (const std::string &line :
         {std::string("dev1: offline\n"),
          std::string("  dev1/AIN0: 0.5 A, set (reads 0.025 A, the input's limit)\n"),
          std::string("  dev1/AIN1: 4-20 mA transmitter\n"),
          std::string("  dev1/AIN7: open (about 0 A)\n"), std::string("dev2: online\n"),
          std::string("  dev2/AIN3: 0.01 A, set\n"), injected,
          std::string("fault pending: the next call of HalvoClearTask fails with -7: Gone.\n")}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    ASSERT_EQ(sim({"reset"}, bench_).exitCode, 0);
    const Result reset = sim({"status"}, bench_);
    EXPECT_NE(reset.out.find("dev1: online\n"), std::string::npos) << reset.out;
    // Plugging dev2 held it online; the reset must give it back its coming and going.
    EXPECT_NE(reset.out.find("(comes and goes every few seconds)"), std::string::npos) << reset.out;
    EXPECT_NE(reset.out.find("faults pending: none\n"), std::string::npos) << reset.out;
    // No input may be left at a set value. Searching for the ending covers all inputs at once.
    EXPECT_EQ(reset.out.find(", set"), std::string::npos) << reset.out;
}

}  // namespace
