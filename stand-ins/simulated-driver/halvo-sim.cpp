// halvo-sim: changes the shared bench of the simulated driver while programs
// run, as a person changes real hardware by hand.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

#include <CLI/CLI.hpp>

#include "bench.hpp"
#include "status.hpp"

using namespace halvo_sim;

// The tree's version, from its CMakeLists.txt.
#ifndef HALVO_VERSION
#  define HALVO_VERSION "unknown"
#endif

namespace {

// Exit statuses: a wrong command line, or a bench that cannot be used.
constexpr int kUsage = 2;
constexpr int kBenchFault = 1;

struct Refused {
    int status;
    std::string message;
};

[[noreturn]] void refuse(int status, const std::string &message)
{
    throw Refused{status, message};
}

std::string devicesText()
{
    return "the devices are dev1 and dev2";
}

CLI::Validator deviceName()
{
    return CLI::Validator(
        [](const std::string &name) {
            return bench::deviceIndex(name) < 0
                       ? "there is no device \"" + name + "\"; " + devicesText()
                       : std::string();
        },
        "DEVICE");
}

CLI::Validator channelName()
{
    return CLI::Validator(
        [](const std::string &name) {
            return bench::parseInput(name)
                       ? std::string()
                       : "there is no input \"" + name +
                             "\"; the inputs are dev1/AIN0 to dev1/AIN7 and dev2/AIN0 to dev2/AIN7";
        },
        "CHANNEL");
}

CLI::Validator functionName()
{
    return CLI::Validator(
        [](const std::string &name) {
            if (std::any_of(bench::kFunctions.begin(), bench::kFunctions.end(),
                            [&name](const char *f) { return name == f; })) {
                return std::string();
            }
            std::string all;
            for (const char *f : bench::kFunctions) {
                all += all.empty() ? f : std::string(", ") + f;
            }
            return "there is no driver function \"" + name + "\" to fail; they are " + all;
        },
        "FUNCTION");
}

// The whole text as an integer within [low, high], or a refusal naming it.
int64_t integer(const std::string &text, const std::string &what, int64_t low, int64_t high,
                const std::string &range)
{
    errno = 0;
    char *end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || end == nullptr || *end != '\0' || errno == ERANGE || value < low ||
        value > high) {
        refuse(kUsage, what + " must be " + range + ", not \"" + text + "\"");
    }
    return value;
}

double amperes(const std::string &text)
{
    errno = 0;
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0' || errno == ERANGE ||
        !std::isfinite(value)) {
        refuse(kUsage,
               "AMPERES must be a number of amperes (such as 0.0123) or \"transmitter\", "
               "not \"" +
                   text + "\"");
    }
    return value;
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
    const auto unusable = [&folder](const std::string &why) {
        refuse(kBenchFault, why + "; the bench there is not used and nothing was changed" +
                                (folder.isDefault ? "" : " (HALVO_SIM_BENCH names it)"));
    };
    if (std::string why = bench::unsafeFolder(folder); !why.empty()) {
        unusable(why);
    }
    try {
        bench::makeFolder(folder.path);
        if (std::string why = bench::unsafeFolder(folder); !why.empty()) {
            unusable(why);
        }
        const bench::Lock lock(folder.path);
        bench::Reading reading = bench::read(folder);
        if (reading.kind == bench::Reading::Kind::Unsafe) {
            unusable(reading.fault);
        }
        if (reading.kind == bench::Reading::Kind::Corrupt && !repair) {
            refuse(kBenchFault, reading.fault +
                                    "; nothing was changed (halvo-sim reset makes it the default "
                                    "bench again)");
        }
        if (reading.kind == bench::Reading::Kind::Corrupt) {
            bench::makeRoom(folder.path);
        }
        // A reset is a change as well: its plug changes follow those before it.
        bench::State state = repair ? bench::resetFrom(reading.state) : reading.state;
        edit(state);
        bench::replace(folder.path, state);
    } catch (const bench::Error &e) {
        refuse(kBenchFault, e.what());
    }
}

std::string signalText(const bench::State &state, const std::string &channel)
{
    const auto it = state.constants.find(channel);
    if (it != state.constants.end()) {
        char text[96];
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
    return channel == "dev1/AIN1" ? "4-20 mA transmitter" : "open (about 0 A)";
}

int status()
{
    const bench::Folder folder = benchFolder();
    const bench::Reading reading = bench::read(folder);
    if (reading.kind == bench::Reading::Kind::Unsafe) {
        refuse(kBenchFault, reading.fault +
                                "; programs ignore it and run the default bench, and halvo-sim "
                                "changes nothing there");
    }
    if (reading.kind == bench::Reading::Kind::Corrupt) {
        refuse(kBenchFault, reading.fault +
                                "; running programs keep the last good state; halvo-sim reset "
                                "makes it the default bench again");
    }
    const bench::State &state = reading.state;
    if (!state.faults.empty()) {
        // A fault is listed only when the driver can take it: under this lock.
        try {
            const bench::Lock lock(folder.path);
        } catch (const bench::Error &e) {
            refuse(kBenchFault,
                   std::string(e.what()) + "; the faults pending are not taken until it can be");
        }
    }
    std::printf(
        "bench %s%s\n", folder.path.string().c_str(),
        reading.kind == bench::Reading::Kind::Absent ? " (never changed: the default)" : "");
    const int64_t now = bench::wallMs();
    for (const char *device : bench::kDevices) {
        const bool cycling = state.plugs.at(device) == bench::Plug::Cycling;
        std::printf("%s: %s%s\n", device, bench::online(state, device, now) ? "online" : "offline",
                    cycling ? " (comes and goes every few seconds)" : "");
        for (int n = 0; n < bench::kInputsPerDevice; ++n) {
            const std::string channel = std::string(device) + "/AIN" + std::to_string(n);
            std::printf("  %s: %s\n", channel.c_str(), signalText(state, channel).c_str());
        }
    }
    if (state.faults.empty()) {
        std::printf("faults pending: none\n");
    }
    for (const bench::Fault &f : state.faults) {
        std::printf("fault pending: the next %lld call%s of %s fail%s with %ld: %s\n",
                    static_cast<long long>(f.times), f.times == 1 ? "" : "s", f.function.c_str(),
                    f.times == 1 ? "s" : "", static_cast<long>(f.status), f.text.c_str());
    }
    return 0;
}

int run(int argc, char **argv)
{
    CLI::App app{
        "Changes the simulated driver's shared bench while programs run: plug and "
        "unplug devices, set an input's current, make driver calls fail.\n"
        "The bench is the folder HALVO_SIM_BENCH names, else a per-user default.",
        "halvo-sim"};
    app.require_subcommand(1, 1);
    app.fallthrough(false);
    app.set_version_flag("--version", std::string("halvo-sim ") + HALVO_VERSION,
                         "The version of the examples this halvo-sim belongs to");

    app.add_subcommand("status",
                       "Each device, online or not, each input's signal, and the "
                       "faults still pending");

    std::string device;
    auto *unplug = app.add_subcommand("unplug",
                                      "Unplug DEVICE: programs are told it went, and "
                                      "its running tasks fail at their next read");
    unplug->add_option("DEVICE", device, "dev1 or dev2")->required()->check(deviceName());
    auto *plug = app.add_subcommand("plug",
                                    "Plug DEVICE in (for dev2: to stay, no longer "
                                    "coming and going)");
    plug->add_option("DEVICE", device, "dev1 or dev2")->required()->check(deviceName());

    std::string channel;
    std::string signal;
    auto *set = app.add_subcommand("set",
                                   "Hold CHANNEL at a constant current from its next "
                                   "sample on, or give back its default signal");
    set->add_option("CHANNEL", channel, "an input, such as dev1/AIN1")
        ->required()
        ->check(channelName());
    set->add_option("AMPERES", signal,
                    "the current in amperes (saturating at +-0.025 A), or \"transmitter\" for the "
                    "input's default signal")
        ->required();

    std::string function;
    std::string statusText;
    std::string text;
    std::string timesText = "1";
    auto *fail = app.add_subcommand("fail",
                                    "Make the next calls of a driver function fail, in "
                                    "whichever processes make them");
    fail->add_option("FUNCTION", function, "a driver function, such as HalvoCreateTask")
        ->required()
        ->check(functionName());
    fail->add_option("--status", statusText, "the status the call returns: a negative integer")
        ->default_str(std::to_string(code::kInjectedFault));
    fail->add_option("--text", text, "the text HalvoGetLastErrorInfo gives for it");
    fail->add_option("--times", timesText, "how many calls fail, in all processes")
        ->default_str("1");

    app.add_subcommand("reset",
                       "Back to the default bench: dev1 online, dev2 coming and going, "
                       "every input its default signal, no faults; repairs a corrupt "
                       "bench file");

    // CLI11 would take an unknown command or option for a stray argument.
    if (argc > 1 && argv[1][0] == '-' && std::string(argv[1]) != "--help" &&
        std::string(argv[1]) != "-h" && std::string(argv[1]) != "--version") {
        refuse(kUsage, "there is no option \"" + std::string(argv[1]) +
                           "\" before the command (halvo-sim --help tells more)");
    }
    if (argc > 1 && argv[1][0] != '-') {
        const std::string first = argv[1];
        const auto commands = app.get_subcommands([](const CLI::App *) { return true; });
        if (std::none_of(commands.begin(), commands.end(),
                         [&first](const CLI::App *c) { return c->get_name() == first; })) {
            refuse(kUsage, "there is no command \"" + first +
                               "\"; the commands are status, unplug, plug, set, fail and reset "
                               "(halvo-sim --help tells more)");
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        refuse(kUsage, std::string(e.what()) + " (halvo-sim --help lists the commands)");
    }

    const CLI::App *chosen = app.get_subcommands().front();
    const std::string command = chosen->get_name();
    if (command == "status") {
        return status();
    }
    if (command == "unplug" || command == "plug") {
        const bench::Plug to = command == "plug" ? bench::Plug::Online : bench::Plug::Offline;
        change([&](bench::State &state) { bench::setPlug(state, device, to); }, false);
        std::printf("%s: %s\n", device.c_str(), to == bench::Plug::Online ? "online" : "offline");
        return 0;
    }
    if (command == "set") {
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
        std::printf("%s: %s\n", channel.c_str(), signalText(shown, channel).c_str());
        return 0;
    }
    if (command == "fail") {
        bench::Fault fault;
        fault.function = function;
        fault.status = statusText.empty()
                           ? code::kInjectedFault
                           : static_cast<int32_t>(integer(statusText, "--status",
                                                          std::numeric_limits<int32_t>::min(), -1,
                                                          "a negative 32-bit integer"));
        // Without the function's name: each program puts its own before the text.
        fault.text = !text.empty() ? text
                                   : "The simulated device did not answer (a fault set with "
                                     "halvo-sim fail).";
        fault.times = integer(timesText, "--times", 1, 1000000000, "a whole number from 1 up");
        change([&](bench::State &state) { state.faults.push_back(fault); }, false);
        std::printf("the next %lld call%s of %s fail%s with %ld\n",
                    static_cast<long long>(fault.times), fault.times == 1 ? "" : "s",
                    function.c_str(), fault.times == 1 ? "s" : "", static_cast<long>(fault.status));
        return 0;
    }
    change([](bench::State &) {}, true);
    std::printf("the default bench\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const Refused &r) {
        std::fprintf(stderr, "halvo-sim: %s\n", r.message.c_str());
        return r.status;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "halvo-sim: %s\n", e.what());
        return kBenchFault;
    }
}
