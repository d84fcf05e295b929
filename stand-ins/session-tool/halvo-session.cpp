// halvo-session: looks inside a recorded session, through the simulated
// driver's own loader, so that it refuses exactly what a replay refuses.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>

#include "command_line.hpp"
#include "commands.hpp"
#include "format.hpp"
#include "output.hpp"
#include "refusal.hpp"
#include "scenario.hpp"
#include "session.hpp"

// The tree's version, from its CMakeLists.txt.
#ifndef HALVO_VERSION
#  define HALVO_VERSION "unknown"
#endif

namespace {

using halvo_session::Failed;
using halvo_tool::kFailed;
using halvo_tool::kUsage;
using halvo_tool::refuse;
using halvo_tool::Refused;

// Only the messages about a missing or unknown command use this; run() registers the commands
// apart from it, so a new one goes in both places.
const char *const kCommands = "show, values, plot, cut and export";

const char *const kFooter =
    "Every command reads SESSION with the simulated driver's own loader: a session the replay "
    "refuses is the loader's line and exit status 1.  show, plot and cut count seconds from the "
    "recording's start, values from the first read's start; a read's samples follow each other at "
    "the "
    "rate the program set, the first read's last one at the read's end.  A wrong command line "
    "is one line and exit status 2; a file that cannot be written is exit status 1.  The "
    "manual page and docs/session-tool.md tell more.";

// Does not return: the refusal reaches main() as Refused, so code after a call may take the line
// as right. The hint names the command where one is known, as in (halvo-session cut --help tells
// more).
[[noreturn]] void wrongLine(const std::string &command, const std::string &problem)
{
    const std::string more = command.empty() ? " (halvo-session --help tells more)"
                                             : " (halvo-session " + command + " --help tells more)";
    refuse(kUsage, problem + more, command);
}

// A write to standard output that failed fails the command: the answer did
// not reach its reader.
void flushStandardOutput()
{
    // Cleared so that an old error is not given as the reason. ferror() tells of an earlier write
    // that failed even though this flush succeeds; errno may then be 0, and the message carries no
    // reason.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        const int error = errno;
        refuse(kFailed, std::string("standard output could not be written") +
                            (error != 0 ? ": " + std::generic_category().message(error) : ""));
    }
}

// A session the loader refuses: its own line, as the replay has it.
struct Unreadable {
    // Not a std::exception, so main()'s handlers for those cannot take it and put the tool's name
    // before the line.
    std::string line;
};

// The session read by `read`; one the loader refuses is its line.
template <typename Read>
auto readOr(Read read) -> decltype(read())
{
    try {
        return read();
    } catch (const halvo_sim::ScenarioError &e) {
        throw Unreadable{e.what()};
    }
}

// Writes through `write` to the file at `path`, or to standard output.
template <typename Write>
void written(const std::string &path, Write write)
{
    // An empty path stands for standard output, which values relies on when --out is not given.
    if (path.empty()) {
        try {
            write(stdout);
        } catch (const halvo_session::WriteFailed &w) {
            refuse(kFailed, "standard output could not be written: " +
                                std::generic_category().message(w.error));
        }
        // A small answer may still sit in the stream's buffer when `write` returns, so a full disk
        // may show only at this flush.
        flushStandardOutput();
        return;
    }
    halvo_session::OutputFile file(path);
    try {
        write(file.stream());
    } catch (const halvo_session::WriteFailed &w) {
        // main() prints a Failed unescaped, so the path is escaped here.
        throw Failed("cannot write " + halvo_session::printable(path) + ": " +
                     std::generic_category().message(w.error));
    }
    file.commit();
}

double secondsOf(const std::string &command, const std::string &option, const std::string &text)
{
    errno = 0;
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Empty text needs its own test, as strtod() then stops at the end of the text just as it does
    // after a whole number. 1.5s stops early, inf and nan are not finite, and 1e999 sets ERANGE; 0
    // passes.
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE ||
        !std::isfinite(value) || value < 0) {
        wrongLine(command, option + " must be a time in seconds, 0 or more, such as 1.5, not \"" +
                               text + "\"");
    }
    return value;
}

// Declares the commands, parses the line, then runs the one chosen. The options write into the
// locals below through references, so these must outlive the parse; a problem leaves as an
// exception for main() to print and turn into a status.
int run(int argc, char **argv)
{
    CLI::App app{
        "Looks inside a session that halvo-record recorded: what happened, the readings "
        "as a table and as a picture, a piece that still replays, and a sigrok session "
        "file.",
        "halvo-session"};
    app.footer(kFooter);
    app.require_subcommand(1, 1);
    app.fallthrough(false);
    app.set_version_flag("--version", std::string("halvo-session ") + HALVO_VERSION,
                         "The version of the examples this halvo-session belongs to");

    std::string path;
    const auto command = [&app, &path](const std::string &name, const std::string &description) {
        CLI::App *sub = app.add_subcommand(name, description);
        sub->add_option("SESSION", path, "a session file halvo-record wrote")
            ->type_name("")
            ->required();
        return sub;
    };

    bool all = false;
    CLI::App *show = command("show",
                             "What happened, on one screen: the header, the calls in order "
                             "with their status (runs of the same call as one line), each "
                             "failure with its text, the reads summed up, the notifications, "
                             "Ctrl+C and the end");
    show->add_flag("--all", all, "Every entry on a line of its own");

    // Shared by values, plot, cut and export: a line may hold one command, so only one of them
    // fills it.
    std::string out;
    CLI::App *values = command("values",
                               "The readings as CSV (RFC 4180): a header row, then time_s, "
                               "seconds from the first read's start, and current_A, the value "
                               "in amperes exactly as recorded, one row a sample");
    values
        ->add_option("--out", out,
                     "The CSV file, replaced if it is there; standard output "
                     "without it")
        ->type_name("FILE.csv");

    CLI::App *plot = command("plot", "The current over time as an SVG picture, for any browser");
    plot->add_option("--out", out, "The SVG file, replaced if it is there")
        ->type_name("FILE.svg")
        ->required();

    // Kept as text so that secondsOf() decides what a time is and the messages can repeat what was
    // typed.
    std::string fromText;
    std::string toText;
    CLI::App *cut = command(
        "cut",
        "A piece of SESSION that still replays: its calls but the reads, "
        "and the reads that started from --from to --to and the notifications between, the time "
        "between taken out");
    cut->add_option("--from", fromText, "Where the piece starts, in seconds as show has them")
        ->type_name("SECONDS")
        ->required();
    cut->add_option("--to", toText, "Where it ends, in seconds")->type_name("SECONDS")->required();
    cut->add_option("--out", out, "The piece's file, replaced if it is there")
        ->type_name("PIECE")
        ->required();

    std::string why;
    // The command is registered either way, so that its help gives the reason and using it is
    // refused with that reason instead of as an unknown command.
    const bool sigrok = halvo_session::sigrokBuilt(why);
    CLI::App *exported =
        command("export", sigrok ? "The readings as a sigrok session file, for PulseView "
                                   "and sigrok-cli"
                                 : "Not in this build: " + why);
    exported->add_option("--sigrok", out, "The sigrok session file, replaced if it is there")
        ->type_name("FILE.sr")
        ->required();

    // Looked at before the parse, so that a mistyped command gets the list of commands. A first
    // word that begins with - is left to the parser.
    if (argc > 1 && argv[1][0] != '-') {
        const std::string first = argv[1];
        // With a filter this goes through the registered commands; without one, as after the
        // parse, it gives those found on the line.
        const auto commands = app.get_subcommands([](const CLI::App *) { return true; });
        bool known = false;
        for (const CLI::App *c : commands) {
            known = known || c->get_name() == first;
        }
        if (!known) {
            wrongLine("", "there is no command \"" + first + "\"; the commands are " + kCommands);
        }
    }
    const std::string chosenName = argc > 1 && argv[1][0] != '-' ? argv[1] : "";
    try {
        if (const auto asked = halvo_tool::answeredOrParsed(app, argc, argv)) {
            return *asked;
        }
    } catch (const CLI::RequiredError &e) {
        // RequiredError is a ParseError too, so its handler has to come first. With a command
        // named, what is missing is SESSION or a required option.
        if (chosenName.empty()) {
            wrongLine("", std::string("a command is required; the commands are ") + kCommands);
        }
        wrongLine(chosenName, e.what());
    } catch (const CLI::ParseError &e) {
        wrongLine(chosenName, e.what());
    }
    const std::string name = app.get_subcommands().front()->get_name();

    if (name == "cut") {
        // Both times are checked before SESSION is read, so a wrong line is told as such even when
        // the file is unreadable. Equal times pass.
        const double from = secondsOf(name, "--from", fromText);
        const double to = secondsOf(name, "--to", toText);
        if (from > to) {
            wrongLine(name, "--from (" + fromText + ") is after --to (" + toText + ")");
        }
        // The whole piece is made before written() opens the output, so a session the loader
        // refuses leaves the file at `out` untouched.
        const std::string piece = readOr([&] { return halvo_session::cut(path, from, to); });
        written(out, [&](std::FILE *f) { halvo_session::put(f, piece); });
        return 0;
    }
    if (name == "export" && !sigrok) {
        // The line itself is right here, hence kFailed and not kUsage.
        refuse(kFailed, why, name);
    }
    // Each reads the session through before it writes, keeping what it
    // writes, not the session.
    if (name == "show") {
        const std::string text = readOr([&] { return halvo_session::show(path, all); });
        written("", [&](std::FILE *f) { halvo_session::put(f, text); });
    } else if (name == "values") {
        const halvo_session::Reading reading =
            readOr([&path] { return halvo_session::valuesRead(path); });
        if (out.empty()) {
            // Before the first row: on Windows a text stream turns \n into \r\n, which would alter
            // CSV's own line ends.
            halvo_session::binaryStandardOutput();
        }
        written(out, [&](std::FILE *f) { halvo_session::values(reading, f); });
    } else if (name == "plot") {
        const std::string svg = readOr([&path] { return halvo_session::plot(path); });
        written(out, [&](std::FILE *f) { halvo_session::put(f, svg); });
    } else {
        // Export is what remains, so a new command needs its own branch above. exportSigrok() both
        // reads and writes, so readOr() goes around the whole of it and written() is not used.
        readOr([&] {
            halvo_session::exportSigrok(path, out);
            return 0;
        });
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const Refused &r) {
        // The message can quote the command line, so it is escaped. An empty command gives
        // "halvo-session:" before it, and cut gives "halvo-session cut:".
        std::fprintf(stderr, "halvo-session%s%s: %s\n", r.command.empty() ? "" : " ",
                     halvo_session::printable(r.command).c_str(),
                     halvo_session::printable(r.message).c_str());
        return r.status;
    } catch (const Unreadable &u) {
        // As the replay gives it: the loader escapes what it quotes of the file.
        std::fprintf(stderr, "%s\n", u.line.c_str());
        return kFailed;
    } catch (const Failed &e) {
        // Ahead of std::exception, which Failed also is: that handler would escape the text a
        // second time and double the backslashes written() has put in the path.
        std::fprintf(stderr, "halvo-session: %s\n", e.what());
        return kFailed;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "halvo-session: %s\n", halvo_session::printable(e.what()).c_str());
        return kFailed;
    }
}
