#include "terminal.hpp"

#include <algorithm>
#include <regex>
#include <stdexcept>

namespace halvo_test {
namespace {

const std::string kSession = "tests";

const std::string kExitMark = "EXIT=";

// The program comes as the script's argument, never inside its text.  Not
// sh: dash dies of the same Ctrl+C as the program and takes the exit line
// with it.
const std::vector<std::string> kProgramShell = {
    "/bin/bash", "-c", "\"$@\"; echo \"" + kExitMark + "$?\"; sleep 600", "bash"};

// A shell with a prompt of its own, whoever runs the tests (root's is "# ").
const std::vector<std::string> kShell = {"env PS1='$ ' sh"};

// A tmux command run to its end: its stdout, or why it failed.
std::string runTmux(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    std::vector<std::string> line = {"tmux"};
    line.insert(line.end(), args.begin(), args.end());
    Launch launch = command(line);
    launch.inherit = false;
    launch.bench = Bench::unset;
    launch.environment = env;
    launch.timeout = std::chrono::seconds(10);
    const Result r = run(launch);
    if (!r.exited || r.exitCode != 0) {
        std::string shown;
        for (const auto &arg : line) shown += arg + " ";
        throw std::runtime_error(shown + r.describe());
    }
    return r.out;
}

Terminal::Rows rowsOf(const std::string &text)
{
    Terminal::Rows rows;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        rows.push_back(text.substr(at, end - at));
    }
    return rows;
}

std::string joined(const Terminal::Rows &rows)
{
    std::string all;
    for (const auto &row : rows) all += row + "\n";
    return all;
}

}  // namespace

bool Terminal::available()
{
    try {
        runTmux({"-V"}, {"PATH=/usr/bin:/bin"});
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

std::string Terminal::exitLine(int status)
{
    return kExitMark + std::to_string(status);
}

Terminal::Terminal(int columns, int rows, const Launch &environment)
    : socket_(dir_.file("tmux.sock")), columns_(columns), rows_(rows)
{
    // Nothing of a tmux the tests run in, nor of the shell's settings there.
    Launch described = environment;
    described.drop.insert(described.drop.end(), {"TMUX", "PS1=", "ENV="});
    environment_ = commandFor(described, dir_.path()).environment;
    // The server takes its TERM from here and may not start without one.
    const bool hasTerm = std::any_of(environment_.begin(), environment_.end(), [](const auto &e) {
        return e.rfind("TERM=", 0) == 0 && e.size() > 5;
    });
    if (!hasTerm) environment_.push_back("TERM=xterm");
}

Terminal::~Terminal()
{
    try {
        tmux({"kill-server"});
    } catch (const std::exception &) {
        // A server that cannot be reached has nothing left to end.
    }
}

std::string Terminal::tmux(const std::vector<std::string> &arguments) const
{
    std::vector<std::string> args = {"-S", socket_, "-f", "/dev/null"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return runTmux(args, environment_);
}

std::string Terminal::target(const std::string &window) const
{
    return kSession + ":" + window;
}

void Terminal::open(const std::string &window, const std::vector<std::string> &shellCommand)
{
    std::vector<std::string> args;
    if (control_) {
        args = {"new-window", "-d", "-n", window};
    } else {
        args = {"new-session", "-d",
                "-s",          kSession,
                "-n",          window,
                "-x",          std::to_string(columns_),
                "-y",          std::to_string(rows_)};
    }
    args.insert(args.end(), shellCommand.begin(), shellCommand.end());
    tmux(args);
    if (control_) return;
    // Attached in control mode, it takes no part in the windows' size.
    Launch client =
        command({"tmux", "-S", socket_, "-f", "/dev/null", "-C", "attach", "-t", kSession});
    client.inherit = false;
    client.bench = Bench::unset;
    client.environment = environment_;
    client.keepInputOpen = true;  // control mode ends with its input
    client.timeout = std::chrono::hours(24);
    control_ = std::make_unique<Process>(client);
}

void Terminal::start(const std::string &window, const std::string &program)
{
    std::vector<std::string> shell = kProgramShell;
    shell.push_back(program);
    open(window, shell);
}

void Terminal::openShell(const std::string &window)
{
    open(window, kShell);
}

Terminal::Rows Terminal::screen(const std::string &window) const
{
    return rowsOf(tmux({"capture-pane", "-p", "-t", target(window)}));
}

Terminal::Rows Terminal::history(const std::string &window) const
{
    return rowsOf(tmux({"capture-pane", "-p", "-S", "-", "-t", target(window)}));
}

std::string Terminal::dump(const std::string &window) const
{
    try {
        return joined(history(window));
    } catch (const std::exception &e) {
        return e.what();
    }
}

void Terminal::sendKeys(const std::string &window, const std::string &keys) const
{
    tmux({"send-keys", "-t", target(window), keys});
}

void Terminal::typeLine(const std::string &window, const std::string &line) const
{
    tmux({"send-keys", "-t", target(window), "-l", line});
    sendKeys(window, "Enter");
}

bool Terminal::waitFor(const std::function<bool()> &met, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Taken before looking, so that a change while looking still wakes the wait.
        const size_t reported = control_ ? control_->outputSoFar().size() : 0;
        if (met()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || !control_) return false;
        const bool changed = control_->waitUntil(
            [reported](const std::string &out) { return out.size() > reported; },
            std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        // Unchanged before the time is up: the client's output has ended.
        if (!changed && std::chrono::steady_clock::now() < deadline) {
            throw std::runtime_error("tmux's control client ended: " + control_->outputSoFar());
        }
    }
}

bool Terminal::waitForScreen(const std::string &window,
                             const std::function<bool(const Rows &)> &shows,
                             std::chrono::milliseconds timeout) const
{
    return waitFor([&] { return shows(screen(window)); }, timeout);
}

bool Terminal::waitForText(const std::string &window, const std::string &text,
                           std::chrono::milliseconds timeout) const
{
    return waitForScreen(
        window,
        [&](const Rows &rows) {
            return std::any_of(rows.begin(), rows.end(), [&](const std::string &row) {
                return row.find(text) != std::string::npos;
            });
        },
        timeout);
}

bool Terminal::waitForCount(const std::string &window, const std::string &text, size_t times,
                            std::chrono::milliseconds timeout) const
{
    return waitFor([&] { return countOf(joined(history(window)), text) >= times; }, timeout);
}

bool Terminal::waitForExit(const std::string &window, std::chrono::milliseconds timeout) const
{
    static const std::regex exitRow(kExitMark + R"(\d+)");
    return waitForScreen(
        window,
        [](const Rows &rows) {
            return std::any_of(rows.begin(), rows.end(), [](const std::string &row) {
                return std::regex_match(row, exitRow);
            });
        },
        timeout);
}

}  // namespace halvo_test
