// halvo-record: runs a program with the recording libhalvo in front of a
// real driver, so that the session can be replayed without the hardware.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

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

int run(int argc, char **argv)
{
    int split = 1;
    while (split < argc && std::string(argv[split]) != "--") {
        ++split;
    }
    CLI::App app{
        "Runs PROGRAM with the recording libhalvo in front of the driver at PATH, and "
        "writes every driver call and notification to SESSION, which the simulated "
        "driver replays (HALVO_SIM_SCENARIO=SESSION).\n"
        "Usage: halvo-record --driver PATH --out SESSION -- PROGRAM [ARGS]",
        "halvo-record"};
    app.set_version_flag("--version", std::string("halvo-record ") + HALVO_VERSION,
                         "The version of the examples this halvo-record belongs to");
    std::string driver;
    std::string session;
    app.add_option("--driver", driver, "the real driver's libhalvo, loaded from this path")
        ->type_name("PATH")
        ->required();
    app.add_option("--out", session, "the session file to write (replaced if it is there)")
        ->type_name("SESSION")
        ->required();
    try {
        app.parse(split, argv);
    } catch (const CLI::Success &e) {  // --help, --version
        return app.exit(e);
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
    return platform::runRecorded(driver, platform::fullPath(session), program);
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
