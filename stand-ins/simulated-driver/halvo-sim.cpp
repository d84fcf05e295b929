// halvo-sim: changes the shared bench of the simulated driver while programs
// run, as a person changes real hardware by hand.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <functional>
#include <iterator>
#include <iostream>
#include <map>
#include <set>
#include <limits>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench.hpp"
#include "command_line.hpp"
#include "refusal.hpp"
#include "status.hpp"

using namespace halvo_sim;

// The tree's version, from its CMakeLists.txt.
#ifndef HALVO_VERSION
#  define HALVO_VERSION "unknown"
#endif

namespace {

using halvo_tool::kUsage;
using halvo_tool::refuse;
using halvo_tool::Refused;
// A bench that cannot be used.
constexpr int kBenchFault = halvo_tool::kFailed;

// The UTF-8 sequence at text[at]: its length and code point; length 0 when
// none starts there (a stray byte, an overlong form, a surrogate).
struct Sequence {
    // The zero length doubles as the failure mark: utf8At returns a default Sequence for anything
    // it cannot decode, so callers must test length before using point or advancing by it.
    std::size_t length = 0;
    char32_t point = 0;
};

// Needs at < text.size(), which the loops in isUtf8 and printable ensure. Only the one sequence
// starting there is judged; what follows it is left to the caller's next step.
Sequence utf8At(const std::string &text, std::size_t at)
{
    // The cast matters where char is signed: byte 0xe2 would otherwise turn negative and miss
    // every range below.
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    if (lead < 0x80) {
        return {1, lead};
    }
    // The lead byte alone fixes the length. 0x80 to 0xbf are continuation bytes, 0xc0 and 0xc1
    // could begin only overlong forms, and 0xf5 upward would pass 0x10ffff, so these fall through
    // to 0.
    const std::size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                               : lead >= 0xe0 && lead <= 0xef ? 3
                               : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                              : 0;
    // Must come before the loop, which reads up to at + length: a sequence cut off by the end of
    // the text fails here instead of being read past it.
    if (length == 0 || at + length > text.size()) {
        return {};
    }
    // The shift leaves the lead's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for four.
    // For e2 82 ac the point starts as 0x2, becomes 0x82 after the second byte and 0x20ac after
    // the third.
    char32_t point = lead & (0x7fU >> length);
    for (std::size_t i = at + 1; i < at + length; ++i) {
        if ((byte(i) & 0xc0U) != 0x80U) {
            return {};
        }
        point = (point << 6) | (byte(i) & 0x3fU);
    }
    // The lead ranges let some bad forms through, which only the finished value shows: e0 80 80
    // decodes to 0, below 0x800; ed a0 80 gives the surrogate 0xd800; f4 90 80 80 gives 0x110000.
    const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (point < least || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
        return {};
    }
    return {length, point};
}

// An empty text counts as UTF-8. The loop ends because a zero length returns at once, so each
// further step moves at least one byte.
bool isUtf8(const std::string &text)
{
    for (std::size_t at = 0; at < text.size();) {
        const Sequence s = utf8At(text, at);
        if (s.length == 0) {
            return false;
        }
        at += s.length;
    }
    return true;
}

// What halvo-sim shows of a name or text it was given or read: control
// characters (C0, DEL, C1) and bytes that are not UTF-8 as \xNN, so that
// nothing it echoes can move the cursor, clear the screen or retitle the
// terminal.
std::string printable(const std::string &text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const Sequence s = utf8At(text, at);
        // A zero length is tested first because its point is 0 and means nothing. Newline and tab
        // are below 0x20 and are escaped too, so a quoted argument cannot break a message into two
        // lines. Backslashes pass unchanged, so the result cannot be turned back into the input
        // with certainty.
        const bool control =
            s.length == 0 || s.point < 0x20 || (s.point >= 0x7f && s.point <= 0x9f);
        if (!control) {
            out.append(text, at, s.length);
            at += s.length;
            continue;
        }
        // Escapes go byte by byte, not by code point: U+0085, stored as c2 85, comes out as
        // \xc2\x85. An undecodable byte has length 0, so the minimum of 1 makes the loop show it
        // and lets the scan move past it.
        for (std::size_t i = at; i < at + std::max<std::size_t>(s.length, 1); ++i) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x",
                          static_cast<unsigned>(static_cast<unsigned char>(text[i])));
            out += hex;
        }
        at += std::max<std::size_t>(s.length, 1);
    }
    return out;
}

// One line of halvo-sim's answer on standard output.
void say(const std::string &line)
{
    // The newline is added after printable, which would otherwise turn it into \x0a. A failed
    // write is not noticed here; answered finds it through the stream's error flag.
    std::fputs((printable(line) + "\n").c_str(), stdout);
}

void checkDevice(const std::string &command, const std::string &device)
{
    // deviceIndex gives a negative number for a name it does not know. run calls this before
    // change, so a mistyped device leaves the bench untouched.
    if (bench::deviceIndex(device) < 0) {
        refuse(kUsage, "there is no device \"" + device + "\"; DEVICE is dev1 or dev2", command);
    }
}

void checkChannel(const std::string &name)
{
    if (!bench::parseInput(name)) {
        refuse(kUsage,
               "there is no input \"" + name +
                   "\"; CHANNEL is dev1/AIN0 to dev1/AIN7 or dev2/AIN0 to dev2/AIN7",
               "set");
    }
}

// "the next call of F fails", "the next 3 calls of F fail".
std::string nextCalls(int64_t times, const std::string &function)
{
    if (times == 1) return "the next call of " + function + " fails";
    return "the next " + std::to_string(times) + " calls of " + function + " fail";
}

void checkFunction(const std::string &name)
{
    if (std::any_of(bench::kFunctions.begin(), bench::kFunctions.end(),
                    [&name](const char *f) { return name == f; })) {
        return;
    }
    std::string all;
    for (const char *f : bench::kFunctions) {
        all += all.empty() ? f : std::string(", ") + f;
    }
    // It is a driver function, but one with no status to fail with.
    if (name == "HalvoGetLastErrorInfo") {
        refuse(kUsage,
               "HalvoGetLastErrorInfo cannot be made to fail: it returns the text of the last "
               "failure, not a status; FUNCTION is one of " +
                   all,
               "fail");
    }
    refuse(kUsage,
           "there is no driver function \"" + name + "\" to fail; FUNCTION is one of " + all,
           "fail");
}

// The whole text as a decimal integer within [low, high], or a refusal
// naming it: no blanks, no other base, no suffix.
int64_t integer(const std::string &text, const std::string &what, int64_t low, int64_t high,
                const std::string &range)
{
    static const std::regex decimal("[+-]?[0-9]+");
    errno = 0;
    // strtoll runs only on text the pattern accepts. It reports overflow through errno, which is
    // why errno is cleared first and read in the check below.
    const long long value =
        std::regex_match(text, decimal) ? std::strtoll(text.c_str(), nullptr, 10) : 0;
    // The pattern is tested again because text that fails it leaves value at 0, which a range
    // containing 0 would accept. With low 1, "0" is refused by range, "1x" by the pattern, and a
    // number too long for long long by ERANGE.
    if (!std::regex_match(text, decimal) || errno == ERANGE || value < low || value > high) {
        refuse(kUsage, what + " must be " + range + ", not \"" + text + "\"", "fail");
    }
    return value;
}

// A decimal number of amperes: strtod alone would also take blanks,
// hexadecimal, "inf" and "nan".
double amperes(const std::string &text)
{
    // Takes "5", "5.", ".5" and "1e-3", with an optional sign; at least one digit must stand
    // before the exponent, so "." and "e3" are refused.
    static const std::regex decimal(R"([+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?)");
    errno = 0;
    const double value = std::regex_match(text, decimal) ? std::strtod(text.c_str(), nullptr) : 0.0;
    // As in integer, the 0.0 standing in for unmatched text is a valid current, so the pattern has
    // to be tested again. ERANGE catches an exponent too large for a double, such as 1e999.
    if (!std::regex_match(text, decimal) || errno == ERANGE || !std::isfinite(value)) {
        refuse(kUsage,
               "AMPERES must be a number of amperes (such as 0.0123) or \"transmitter\", "
               "not \"" +
                   text + "\"",
               "set");
    }
    // -0.0 compares equal to 0.0, so the comparison picks the positive zero; otherwise signalText
    // would print "-0 A".
    return value == 0.0 ? 0.0 : value;  // -0 is 0
}

bench::Folder benchFolder()
{
    try {
        return bench::folder();
    } catch (const bench::Error &e) {
        refuse(kBenchFault, e.what());
    }
}

// Read, change and replace the bench under its lock: two halvo-sim at once
// lose neither change.
void change(const std::function<void(bench::State &)> &edit, bool repair)
{
    const bench::Folder folder = benchFolder();
    // Adds the variable's name only when the folder is not the default one, since only then can
    // the person cure the fault by changing HALVO_SIM_BENCH.
    const auto unusable = [&folder](const std::string &why) {
        refuse(kBenchFault, why + "; the bench there is not used and nothing was changed" +
                                (folder.isDefault ? "" : " (HALVO_SIM_BENCH names it)"));
    };
    // Asked before makeFolder, so that a folder refused here has nothing created in it, and asked
    // again afterwards about the folder as it then stands.
    if (std::string why = bench::unsafeFolder(folder); !why.empty()) {
        unusable(why);
    }
    try {
        bench::makeFolder(folder.path);
        if (std::string why = bench::unsafeFolder(folder); !why.empty()) {
            unusable(why);
        }
        // Taken before the read and held to the end of the try block, past replace. Were it taken
        // after the read, two runs could start from the same state and the later replace would
        // drop the earlier one's change.
        const bench::Lock lock(folder.path);
        bench::Reading reading = bench::read(folder);
        if (reading.kind == bench::Reading::Kind::Unsafe) {
            unusable(reading.fault);
        }
        // An ordinary edit of a corrupt bench would have no sound state to start from, so only a
        // repair goes on. An Unsafe reading was refused just above even for a repair.
        if (reading.kind == bench::Reading::Kind::Corrupt && !repair) {
            refuse(kBenchFault, reading.fault +
                                    "; nothing was changed (halvo-sim reset makes it the default "
                                    "bench again)");
        }
        // Reached only when repair is true, because the check above refuses the other case.
        if (reading.kind == bench::Reading::Kind::Corrupt) {
            bench::makeRoom(folder.path);
        }
        // A reset is a change as well: its plug changes follow those before it.
        bench::State state = repair ? bench::resetFrom(reading.state) : reading.state;
        // edit works on a local copy: if it throws, replace is not reached and the bench stays as
        // it was.
        edit(state);
        bench::replace(folder.path, state);
    } catch (const bench::Error &e) {
        refuse(kBenchFault, e.what());
    }
}

// Reads nothing but state.constants, which lets run pass a throwaway state holding a single
// channel to word its answer to set.
std::string signalText(const bench::State &state, const std::string &channel)
{
    const auto it = state.constants.find(channel);
    if (it != state.constants.end()) {
        char text[96];
        // Clamps to the limit on both sides. A current inside the limits comes back unchanged, so
        // the exact comparison below is sound. With the 0.025 A limit the help gives, 0.03 prints
        // as "0.03 A, set (reads 0.025 A, the input's limit)".
        const double held =
            std::fmax(-bench::kInputLimit, std::fmin(bench::kInputLimit, it->second));
        if (held != it->second) {
            std::snprintf(text, sizeof text, "%.6g A, set (reads %.6g A, the input's limit)",
                          it->second, held);
        } else {
            std::snprintf(text, sizeof text, "%.6g A, set", it->second);
        }
        return text;
    }
    // A channel without an entry in constants has its default signal, so erasing the entry is how
    // set gives it back.
    return channel == "dev1/AIN1" ? "4-20 mA transmitter" : "open (about 0 A)";
}

// What the command line gave a command: its arguments' and options' values
// by name (an option not given: its default).
struct Given {
    std::map<std::string, std::string> values;
    std::set<std::string> options;  // those given

    const std::string &operator[](const std::string &name) const { return values.at(name); }
    bool has(const std::string &option) const { return options.count(option) != 0; }
};

int status(const Given &)
{
    const bench::Folder folder = benchFolder();
    const bench::Reading reading = bench::read(folder);
    if (reading.kind == bench::Reading::Kind::Unsafe) {
        refuse(kBenchFault, reading.fault +
                                "; programs ignore it and run the default bench, and halvo-sim "
                                "changes nothing there");
    }
    if (reading.kind == bench::Reading::Kind::Corrupt) {
        // Reset needs the lock: advised only where it can take it.
        try {
            const bench::Lock lock(folder.path);
        } catch (const bench::Error &e) {
            refuse(kBenchFault, reading.fault + "; running programs keep the last good state; " +
                                    e.what() + ", so halvo-sim reset cannot repair it either");
        }
        if (!reading.resettable) {
            refuse(kBenchFault, reading.fault +
                                    "; running programs keep the last good state; remove it, "
                                    "which halvo-sim reset cannot");
        }
        refuse(kBenchFault, reading.fault +
                                "; running programs keep the last good state; halvo-sim reset "
                                "makes it the default bench again");
    }
    const bench::State &state = reading.state;
    if (!state.faults.empty()) {
        // A fault is listed only when the driver can take it: under this
        // lock, writing the bench anew, as a taker does.
        try {
            const bench::Lock lock(folder.path);
            bench::replace(folder.path, state);
        } catch (const bench::Error &e) {
            refuse(kBenchFault,
                   std::string(e.what()) + "; the faults pending are not taken until it can be");
        }
    }
    say("bench " + folder.path.string() +
        (reading.kind == bench::Reading::Kind::Absent ? " (never changed: the default)" : ""));
    const int64_t now = bench::wallMs();
    for (const char *device : bench::kDevices) {
        const bool cycling = state.plugs.at(device) == bench::Plug::Cycling;
        say(std::string(device) + ": " +
            (bench::online(state, device, now) ? "online" : "offline") +
            (cycling ? " (comes and goes every few seconds)" : ""));
        for (int n = 0; n < bench::kInputsPerDevice; ++n) {
            const std::string channel = std::string(device) + "/AIN" + std::to_string(n);
            say("  " + channel + ": " + signalText(state, channel));
        }
    }
    if (state.faults.empty()) {
        say("faults pending: none");
    }
    for (const bench::Fault &f : state.faults) {
        say("fault pending: " + nextCalls(f.times, f.function) + " with " +
            std::to_string(f.status) + (f.text.empty() ? " and an empty text" : ": " + f.text));
    }
    return 0;
}

// A positional argument: its name in the help, what it takes.
struct Argument {
    const char *name;
    const char *takes;
    // A number, which may be negative: CLI11 takes one such as -.5 for an
    // unknown option, so it is looked for among the extras.
    bool number = false;
};

struct Option {
    const char *name;   // --name
    const char *type;   // its value in the help: INT, TEXT
    const char *takes;  // what its value must be, for the refusals
    std::string help;
    std::string byDefault;  // the value when it is not given
    // Refuses a wrong value, before anything else about the command line.
    void (*check)(const Given &) = nullptr;
};

// A command: everything halvo-sim knows of it, its help, its manual page's
// section and its refusals are made from this row.
struct Command {
    const char *name;
    const char *summary;
    std::vector<Argument> arguments;
    std::vector<Option> options;
    int (*action)(const Given &);
};

// The rows' names, in order.
template <typename Rows>
std::vector<std::string> namesOf(const Rows &rows)
{
    std::vector<std::string> names(rows.size());
    std::transform(rows.begin(), rows.end(), names.begin(),
                   [](const auto &row) { return std::string(row.name); });
    return names;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string> &words)
{
    std::string all;
    for (std::size_t i = 0; i < words.size(); ++i) {
        all += (i == 0 ? "" : i + 1 == words.size() ? " and " : ", ") + words[i];
    }
    return all;
}

int unplugOrPlug(const std::string &name, const Given &given)
{
    const std::string &device = given["DEVICE"];
    checkDevice(name, device);
    const bench::Plug to = name == "plug" ? bench::Plug::Online : bench::Plug::Offline;
    change([&](bench::State &state) { bench::setPlug(state, device, to); }, false);
    say(device + ": " + (to == bench::Plug::Online ? "online" : "offline"));
    return 0;
}

int set(const Given &given)
{
    const std::string &channel = given["CHANNEL"];
    const std::string &signal = given["AMPERES"];
    checkChannel(channel);
    const bool transmitter = signal == "transmitter";
    const double value = transmitter ? 0.0 : amperes(signal);
    change(
        [&](bench::State &state) {
            if (transmitter) {
                state.constants.erase(channel);
            } else {
                state.constants[channel] = value;
            }
        },
        false);
    bench::State shown;
    if (!transmitter) {
        shown.constants[channel] = value;
    }
    say(channel + ": " + signalText(shown, channel));
    return 0;
}

const char *const kStatusTakes = "a negative 32-bit integer, such as -5";
const char *const kTimesTakes = "a whole number from 1 to 1000000000";

int32_t faultStatus(const Given &given)
{
    return given.has("--status") ? static_cast<int32_t>(integer(given["--status"], "--status",
                                                                std::numeric_limits<int32_t>::min(),
                                                                -1, "a negative 32-bit integer"))
                                 : code::kInjectedFault;
}

int64_t faultTimes(const Given &given)
{
    return integer(given["--times"], "--times", 1, 1000000000, kTimesTakes);
}

void checkText(const Given &given)
{
    if (given.has("--text") && !isUtf8(given["--text"])) {
        refuse(kUsage, "--text must be UTF-8 text, not \"" + given["--text"] + "\"", "fail");
    }
}

int fail(const Given &given)
{
    const std::string &function = given["FUNCTION"];
    checkFunction(function);
    bench::Fault fault;
    fault.status = faultStatus(given);
    fault.times = faultTimes(given);
    fault.function = function;
    // Without the function's name: each program puts its own before the text.
    fault.text = given.has("--text") ? given["--text"]
                                     : "The simulated device did not answer (a fault set "
                                       "with halvo-sim fail).";
    change([&](bench::State &state) { state.faults.push_back(fault); }, false);
    say(nextCalls(fault.times, function) + " with " + std::to_string(fault.status));
    return 0;
}

int reset(const Given &)
{
    change([](bench::State &) {}, true);
    say("the default bench");
    return 0;
}

const std::vector<Command> &commands()
{
    static const std::vector<Command> all = {
        {"status",
         "Each device, online or not, each input's signal, and the faults still pending",
         {},
         {},
         status},
        {"unplug",
         "Unplug DEVICE: programs are told it went, and its running tasks fail at their next read",
         {{"DEVICE", "dev1 or dev2"}},
         {},
         [](const Given &given) { return unplugOrPlug("unplug", given); }},
        {"plug",
         "Plug DEVICE in (for dev2: to stay, no longer coming and going)",
         {{"DEVICE", "dev1 or dev2"}},
         {},
         [](const Given &given) { return unplugOrPlug("plug", given); }},
        {"set",
         "Hold CHANNEL at a constant current from its next sample on, or give back its default "
         "signal",
         {{"CHANNEL", "an input, such as dev1/AIN1"},
          {"AMPERES",
           "the current in amperes (saturating at +-0.025 A), or \"transmitter\" for the input's "
           "default signal",
           true}},
         {},
         set},
        {"fail",
         "Make the next calls of a driver function fail, in whichever processes make them",
         {{"FUNCTION", "a driver function, such as HalvoCreateTask"}},
         {{"--status", "INT", kStatusTakes,
           std::string("the status the call returns: ") + kStatusTakes + "; " +
               std::to_string(code::kInjectedFault) + " by default",
           "", [](const Given &given) { faultStatus(given); }},
          {"--text", "TEXT", "the text HalvoGetLastErrorInfo gives (\"\" for an empty one)",
           "the text HalvoGetLastErrorInfo gives for it (\"\" for an empty one); by default, one "
           "saying the device did not answer",
           "", checkText},
          {"--times", "INT", kTimesTakes,
           std::string("how many calls fail, in all processes: ") + kTimesTakes + "; 1 by default",
           "1", [](const Given &given) { faultTimes(given); }}},
         fail},
        {"reset",
         "Back to the default bench: dev1 online, dev2 coming and going, every input its default "
         "signal, no faults; repairs a corrupt bench file",
         {},
         {},
         reset},
    };
    return all;
}

std::string commandNames()
{
    return listed(namesOf(commands()));
}

// What a command takes, for "one argument too many".
std::string takesText(const Command &c)
{
    if (c.arguments.empty()) {
        return "none";
    }
    if (c.arguments.size() == 1) {
        return std::string("one ") + c.arguments[0].name +
               (c.options.empty() ? "" : " and its options");
    }
    return listed(namesOf(c.arguments));
}

// CLI11 takes "-5" for a value and "-x" for an option.
bool looksLikeOption(const std::string &arg)
{
    // "--status" and "-x" count as options; "-5", "-.5" and a lone "-" do not. The cast keeps
    // isdigit defined for bytes above 0x7f.
    return arg.size() > 1 && arg[0] == '-' &&
           std::isdigit(static_cast<unsigned char>(arg[1])) == 0 && arg[1] != '.';
}

// CLI11 tells an option given twice or left without its value in words of
// its own: say which, in halvo-sim's.
[[noreturn]] void optionRefused(int argc, char **argv, const CLI::ParseError &e)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (const Command &c : commands()) {
        if (args.empty() || args.front() != c.name) {
            continue;
        }
        for (const Option &o : c.options) {
            const std::string option = o.name;
            const auto given = std::count_if(args.begin(), args.end(), [&](const std::string &a) {
                return a == option || a.rfind(option + "=", 0) == 0;
            });
            if (given > 1) {
                refuse(kUsage, option + " is given more than once; give it once", c.name);
            }
        }
        // An option takes the next argument, whatever it is, as its value.
        for (const Option &o : c.options) {
            const std::string option = o.name;
            if (args.back() == option || args.back() == option + "=") {
                refuse(kUsage, option + " needs a value: " + o.takes, c.name);
            }
        }
    }
    refuse(kUsage, std::string("the command line is not understood: ") + e.what() +
                       " (halvo-sim --help tells more)");
}

int run(int argc, char **argv)
{
    CLI::App app{
        "Changes the simulated driver's shared bench while programs run: plug and "
        "unplug devices, set an input's current, make driver calls fail.\n"
        "The bench is the folder HALVO_SIM_BENCH names, else a per-user default.",
        "halvo-sim"};
    // CLI11 only collects: every wrong command line is told below, in
    // halvo-sim's words.
    app.require_subcommand(1, 1);
    app.fallthrough(false);
    app.allow_extras();
    app.set_version_flag("--version", std::string("halvo-sim ") + HALVO_VERSION,
                         "The version of the examples this halvo-sim belongs to");

    // Each command's values, where CLI11 puts them.
    std::vector<std::map<std::string, std::string>> values(commands().size());
    std::vector<std::map<std::string, CLI::Option *>> options(commands().size());
    for (std::size_t i = 0; i < commands().size(); ++i) {
        const Command &c = commands()[i];
        CLI::App *sub = app.add_subcommand(c.name, c.summary);
        sub->allow_extras();
        for (const Argument &a : c.arguments) {
            options[i][a.name] =
                sub->add_option(a.name, values[i][a.name], a.takes)->type_name("")->required();
        }
        for (const Option &o : c.options) {
            values[i][o.name] = o.byDefault;
            options[i][o.name] =
                sub->add_option(o.name, values[i][o.name], o.help)->type_name(o.type);
        }
    }

    // CLI11 would answer the version and let the rest pass.
    if (argc > 2 && std::string(argv[1]) == "--version") {
        refuse(kUsage,
               "--version takes nothing after it; give it alone (halvo-sim --help tells "
               "more)");
    }
    if (argc > 1 && looksLikeOption(argv[1]) && std::string(argv[1]) != "--help" &&
        std::string(argv[1]) != "-h" && std::string(argv[1]) != "--version") {
        refuse(kUsage, "there is no option \"" + std::string(argv[1]) +
                           "\"; before the command, halvo-sim takes --help and --version");
    }
    if (argc > 1 && !looksLikeOption(argv[1])) {
        const std::string first = argv[1];
        if (std::none_of(commands().begin(), commands().end(),
                         [&first](const Command &c) { return c.name == first; })) {
            refuse(kUsage, "there is no command \"" + first + "\"; the commands are " +
                               commandNames() + " (halvo-sim --help tells more)");
        }
    }
    try {
        if (const auto asked = halvo_tool::answeredOrParsed(app, argc, argv)) {
            return *asked;
        }
    } catch (const CLI::RequiredError &) {
        // A missing argument: told below, with what it takes.
    } catch (const CLI::ArgumentMismatch &e) {
        optionRefused(argc, argv, e);
    } catch (const CLI::ParseError &e) {
        refuse(kUsage, std::string("the command line is not understood: ") + e.what() +
                           " (halvo-sim --help tells more)");
    }

    if (app.get_subcommands().empty()) {
        refuse(kUsage, "a command is required; the commands are " + commandNames() +
                           " (halvo-sim --help tells more)");
    }
    const CLI::App *chosen = app.get_subcommands().front();
    const auto index = static_cast<std::size_t>(
        std::find_if(commands().begin(), commands().end(),
                     [&chosen](const Command &c) { return chosen->get_name() == c.name; }) -
        commands().begin());
    const Command &command = commands()[index];
    const std::string name = command.name;
    const std::string more = " (halvo-sim " + name + " --help tells more)";
    Given given;
    given.values = values[index];
    for (const Option &o : command.options) {
        if (options[index][o.name]->count() != 0) {
            given.options.insert(o.name);
        }
    }
    // An option's value first: an option left without one took the next argument.
    for (const Option &o : command.options) {
        if (o.check != nullptr) {
            o.check(given);
        }
    }
    std::vector<std::string> extra;
    const std::vector<std::string> remaining = chosen->remaining();
    std::copy_if(remaining.begin(), remaining.end(), std::back_inserter(extra),
                 [](const std::string &arg) { return arg != "--"; });
    // CLI11 takes a negative number such as -.5 for an unknown option.
    bool before = true;
    for (const Argument &a : command.arguments) {
        const bool got = options[index][a.name]->count() != 0;
        if (a.number && !got && before && !extra.empty()) {
            given.values[a.name] = extra.front();
            extra.erase(extra.begin());
        }
        before = before && got;
    }
    if (!extra.empty()) {
        const std::string &first = extra.front();
        if (looksLikeOption(first)) {
            const std::vector<std::string> names = namesOf(command.options);
            refuse(kUsage,
                   "there is no option \"" + first + "\"; " +
                       (names.empty() ? name + " has none" : "the options are " + listed(names)) +
                       more,
                   name);
        }
        refuse(kUsage,
               "\"" + first + "\" is one argument too many; " + name + " takes " +
                   takesText(command) + more,
               name);
    }
    for (const Argument &a : command.arguments) {
        if (given[a.name].empty() && options[index][a.name]->count() == 0) {
            refuse(kUsage, std::string(a.name) + " is missing: " + a.takes + more, name);
        }
    }
    return command.action(given);
}

// A write error on standard output (a full disk, a closed pipe) fails the
// run: the answer did not reach its reader.
int answered(int status)
{
    // Cleared so that the reason printed below comes from this flush. If an earlier write failed,
    // ferror still remembers it while errno may stay 0, and the message then gives no reason.
    errno = 0;
    // say writes through stdout while CLI11 prints help through std::cout, so both are flushed and
    // checked, std::cout first because its text may pass through stdout.
    std::cout.flush();
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || std::cout.fail()) {
        const int error = errno;
        std::fprintf(stderr, "halvo-sim: the answer could not be written to standard output%s%s\n",
                     error != 0 ? ": " : "",
                     error != 0 ? std::generic_category().message(error).c_str() : "");
        return kBenchFault;
    }
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return answered(run(argc, argv));
    } catch (const Refused &r) {
        // The message may quote arguments or file contents, hence printable. With the command
        // "set" the line begins "halvo-sim set: ", with none "halvo-sim: ".
        std::fprintf(stderr, "halvo-sim%s%s: %s\n", r.command.empty() ? "" : " ", r.command.c_str(),
                     printable(r.message).c_str());
        return r.status;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "halvo-sim: %s\n", printable(e.what()).c_str());
        // Lines may already have gone to say before the exception, so standard output is still
        // flushed and checked; the result is kBenchFault either way.
        return answered(kBenchFault);
    }
}
