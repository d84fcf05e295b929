#include "terminal.hpp"

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "child_process.hpp"

namespace halvo_test {
namespace {

using namespace std::chrono_literals;

const std::string kSession = "test";

const std::string kExitMark = "EXIT=";

// The pane runs the program from bash, which shows how it ended and then
// stays, so that the last lines stay on screen.  The program comes as the
// script's argument, never inside its text.  Not sh: dash dies of the same
// Ctrl+C as the program and takes the exit line with it.
const std::vector<std::string> kShell = {"/bin/bash", "-c",
                                         "\"$@\"; echo \"" + kExitMark + "$?\"; sleep 600", "bash"};

// A tmux command run to its end: its stdout, or why it failed.
std::string runTmux(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    child_process::Command command;
    command.args = {"tmux"};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.searchPath = true;
    command.environment = env;
    child_process::Child child(command);
    const bool ended = child_process::pump({&child}, nullptr, 10s);
    if (!ended || !child.exitedWith(0)) {
        std::string line;
        for (const auto &arg : command.args) line += arg + " ";
        throw std::runtime_error(line + (ended ? child.describeEnd() : "did not end"));
    }
    return child.out();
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

}  // namespace

bool Terminal::available()
{
    try {
        runTmux({"-V"}, {});
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

std::string Terminal::exitLine(int status)
{
    return kExitMark + std::to_string(status);
}

Terminal::Terminal(const std::string &program, const std::vector<std::string> &environment,
                   int columns, int rows)
    : socket_(dir_.file("tmux.sock")),
      // The test's own session on a server of its own: nothing of a tmux
      // the tests themselves may run in, and the default simulation unless
      // `environment` says otherwise.
      environment_(child_process::environmentWithout({"HALVO_SIM_", "TMUX"}))
{
    // The server takes its TERM from here and may not start without one.
    const bool hasTerm = std::any_of(environment_.begin(), environment_.end(), [](const auto &e) {
        return e.rfind("TERM=", 0) == 0 && e.size() > 5;
    });
    if (!hasTerm) environment_.push_back("TERM=xterm");
    // A bench of its own, never changed, unless `environment` names one.
    if (std::none_of(environment.begin(), environment.end(),
                     [](const std::string &e) { return e.rfind("HALVO_SIM_BENCH=", 0) == 0; })) {
        environment_.push_back("HALVO_SIM_BENCH=" + dir_.file("bench"));
    }
    environment_.insert(environment_.end(), environment.begin(), environment.end());

    std::vector<std::string> command = {
        "new-session",       "-d", "-s", kSession, "-x", std::to_string(columns), "-y",
        std::to_string(rows)};
    command.insert(command.end(), kShell.begin(), kShell.end());
    command.push_back(program);
    tmux(command);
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

Terminal::Rows Terminal::screen() const
{
    return rowsOf(tmux({"capture-pane", "-p", "-t", kSession}));
}

Terminal::Rows Terminal::history() const
{
    return rowsOf(tmux({"capture-pane", "-p", "-S", "-", "-t", kSession}));
}

std::string Terminal::dump() const
{
    std::string all;
    try {
        for (const auto &row : history()) all += row + "\n";
    } catch (const std::exception &e) {
        all += e.what();
    }
    return all;
}

void Terminal::sendKeys(const std::string &keys) const
{
    tmux({"send-keys", "-t", kSession, keys});
}

bool Terminal::waitForScreen(const std::function<bool(const Rows &)> &shows,
                             std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        if (shows(screen())) return true;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool Terminal::waitForExit(std::chrono::milliseconds timeout) const
{
    static const std::regex exitRow(kExitMark + R"(\d+)");
    return waitForScreen(
        [](const Rows &rows) {
            return std::any_of(rows.begin(), rows.end(), [](const std::string &row) {
                return std::regex_match(row, exitRow);
            });
        },
        timeout);
}

bool Terminal::waitForText(const std::string &text, std::chrono::milliseconds timeout) const
{
    return waitForScreen(
        [&](const Rows &rows) {
            return std::any_of(rows.begin(), rows.end(), [&](const std::string &row) {
                return row.find(text) != std::string::npos;
            });
        },
        timeout);
}

}  // namespace halvo_test
