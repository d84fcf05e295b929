// halvo-record: runs a program with the recording libhalvo in front of a
// real driver, so that the session can be replayed without the hardware.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "command_line.hpp"
#include "record_platform.hpp"
#include "refusal.hpp"

// The tree's version, from its CMakeLists.txt.
#ifndef HALVO_VERSION
#  define HALVO_VERSION "unknown"
#endif

namespace {

using halvo_tool::kFailed;
using halvo_tool::kUsage;
using halvo_tool::refuse;
using halvo_tool::Refused;
namespace platform = halvo_record::platform;
namespace session_file = halvo_record::session_file;

// What halvo-record ends with when the program ran but its session was not
// written whole: apart from the statuses the examples end with, and from
// 126 and up, which shells give a program that cannot run or was killed.
constexpr int kSessionFailed = 125;

// The session ended as the program ended and named as --out asked, once
// the program has ended; 0, or kSessionFailed when it is not whole.
int finish(const session_file::Place &place, const platform::Ended &ended,
           const std::string &program)
{
    int status = 0;
    const halvo_record::Ended end =
        halvo_record::endSession(place.temporary, ended.interrupts, ended.end);
    if (!end.fault.empty()) {
        std::fprintf(stderr, "halvo-record: session %s cannot be ended: %s\n", place.target.c_str(),
                     end.fault.c_str());
        status = kSessionFailed;
    } else if (!end.writtenShort.empty() && ended.signal == 0) {
        std::fprintf(stderr,
                     "halvo-record: session %s is cut short, where the recording stopped: %s; "
                     "%s ended with status %d\n",
                     place.target.c_str(), end.writtenShort.c_str(), program.c_str(), ended.status);
        status = kSessionFailed;
    }
    const std::string why = session_file::commit(place);
    if (!why.empty()) {
        std::fprintf(stderr, "halvo-record: the session cannot be named %s: %s; it is kept as %s\n",
                     place.target.c_str(), why.c_str(), place.temporary.c_str());
        status = kSessionFailed;
    }
    return status;
}

// An argument as the one line shows it: control bytes cannot reach the terminal.
std::string shown(const std::string &arg)
{
    std::string out = "\"";
    for (const char c : arg) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The options before "--" in halvo-record's own words, before CLI11 reads
// them: each wrong one names itself.
void checkOptions(const std::vector<std::string> &args)
{
    const std::string more = " (halvo-record --help tells more)";
    struct Known {
        const char *option;
        const char *takes;
        int given;
    };
    Known known[] = {{"--driver", "PATH", 0}, {"--out", "SESSION", 0}};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--help" || arg == "-h" || arg == "--version") {
            continue;
        }
        Known *const k = std::find_if(std::begin(known), std::end(known), [&arg](const Known &o) {
            return arg == o.option || arg.rfind(std::string(o.option) + "=", 0) == 0;
        });
        if (k == std::end(known)) {
            refuse(kUsage, !arg.empty() && arg[0] == '-'
                               ? "there is no option " + shown(arg) +
                                     "; halvo-record takes --driver PATH, --out SESSION, --help "
                                     "and --version" +
                                     more
                               : shown(arg) +
                                     " is not an option; the program to run comes after \"--\"" +
                                     more);
        }
        if (++k->given > 1) {
            refuse(kUsage,
                   std::string(k->option) + " is given more than once; give it once" + more);
        }
        if (arg == k->option && ++i == args.size()) {
            refuse(kUsage,
                   std::string(k->option) + " needs a value: " + k->option + " " + k->takes + more);
        }
    }
}

// CLI11's own usage line would be a second, and less exact.
class Usage : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App *, std::string) const override
    {
        return "Usage: halvo-record --driver PATH --out SESSION -- PROGRAM [ARGS]\n";
    }
};

int run(int argc, char **argv)
{
    int split = 1;
    while (split < argc && std::string(argv[split]) != "--") {
        ++split;
    }
    checkOptions(std::vector<std::string>(argv + 1, argv + split));
    CLI::App app{
        "Runs PROGRAM with the recording libhalvo in front of the driver at PATH, and "
        "writes every driver call and notification to SESSION, which the simulated "
        "driver replays (HALVO_SIM_SCENARIO=SESSION).",
        "halvo-record"};
    app.formatter(std::make_shared<Usage>());
    app.set_version_flag("--version", std::string("halvo-record ") + HALVO_VERSION,
                         "The version of the examples this halvo-record belongs to");
    std::string driver;
    std::string session;
    app.add_option("--driver", driver, "the real driver's libhalvo, loaded from this path")
        ->type_name("PATH")
        ->required();
    app.add_option("--out", session,
                   "the session file, made new and put in the place of any file there once the "
                   "program has ended")
        ->type_name("SESSION")
        ->required();
    try {
        if (const auto asked = halvo_tool::answeredOrParsed(app, split, argv)) {
            return *asked;
        }
    } catch (const CLI::RequiredError &) {
        refuse(kUsage, std::string(driver.empty() ? "--driver PATH" : "--out SESSION") +
                           " is required (halvo-record --help tells more)");
    } catch (const CLI::ParseError &e) {
        refuse(kUsage, std::string("the command line is not understood: ") + e.what() +
                           " (halvo-record --help tells more)");
    }
    if (split + 1 >= argc) {
        refuse(kUsage,
               "the program to run is required after \"--\" (halvo-record --help tells more)");
    }
    const std::vector<std::string> program(argv + split + 1, argv + argc);
    if (driver.empty() || session.empty()) {
        refuse(kUsage, std::string(driver.empty() ? "--driver" : "--out") + " needs a path");
    }
    driver = platform::fullPath(driver);
    platform::checkDriver(driver);
    const std::string recording = platform::recordingDriver();
    const std::string found = platform::findProgram(program.front());
    const session_file::Place place = session_file::make(
        platform::fullPath(session),
        {{"the driver", driver}, {"the recording driver", recording}, {"the program", found}});
    platform::Ended ended;
    try {
        // The recording's start, which every time in the session is from.
        const int64_t startedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
        const std::string why = session_file::writeStart(
            place, halvo_record::sessionStart(program, driver, platform::system()));
        if (!why.empty()) {
            refuse(kFailed, "--out " + place.target + " cannot be written: " + why);
        }
        ended = platform::runRecorded(driver, recording, place, program, found, startedNs);
    } catch (...) {
        session_file::discard(place);
        throw;
    }
    platform::endAs(ended, finish(place, ended, program.front()));
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const Refused &r) {
        std::fprintf(stderr, "halvo-record: %s\n", r.message.c_str());
        return r.status;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "halvo-record: %s\n", e.what());
        return kFailed;
    }
}
