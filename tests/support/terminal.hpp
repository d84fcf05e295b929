// Programs in a real terminal, as a person runs them from a shell: a tmux
// server of the test's own, with windows named after what runs in them,
// whose screens the test reads and whose keyboards it types on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "run.hpp"

namespace halvo_test {

class Terminal {
public:
    using Rows = std::vector<std::string>;

    // Whether tmux can be run here.
    static bool available();
    // What a window started with start() shows once its program has ended with `status`.
    static std::string exitLine(int status);

    // A server whose windows are `columns` x `rows` and get the environment
    // `environment` describes (its bench, trace, PATH and entries), less any
    // of a tmux the tests themselves run in.  Throws std::runtime_error if
    // tmux cannot start.
    Terminal(int columns, int rows, const Launch &environment = command({}));
    ~Terminal();  // the server and everything in it end
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    // A window running `program` (a path) from bash, which shows how it
    // ended and then stays, so that the last lines stay on screen.
    void start(const std::string &window, const std::string &program);
    // A window with a shell in it, as a person opens a terminal.
    void openShell(const std::string &window);

    Rows screen(const std::string &window) const;       // the visible rows
    Rows history(const std::string &window) const;      // scrolled off the top, then visible
    std::string dump(const std::string &window) const;  // its history, for failure messages

    // Keys by tmux's names: "C-c", "Enter", or text.
    void sendKeys(const std::string &window, const std::string &keys) const;
    // The line as typed, then Enter.
    void typeLine(const std::string &window, const std::string &line) const;

    // Each wait is woken by what tmux reports of the windows' output, until
    // `shows` holds of the screen or the time is up.
    bool waitForScreen(const std::string &window, const std::function<bool(const Rows &)> &shows,
                       std::chrono::milliseconds timeout) const;
    // Until a row of the screen contains `text`.
    bool waitForText(const std::string &window, const std::string &text,
                     std::chrono::milliseconds timeout) const;
    // Until the history holds `text` at least `times` times.
    bool waitForCount(const std::string &window, const std::string &text, size_t times,
                      std::chrono::milliseconds timeout) const;
    // Until the screen shows an exitLine().
    bool waitForExit(const std::string &window, std::chrono::milliseconds timeout) const;

private:
    std::string tmux(const std::vector<std::string> &arguments) const;
    std::string target(const std::string &window) const;
    void open(const std::string &window, const std::vector<std::string> &shellCommand);
    bool waitFor(const std::function<bool()> &met, std::chrono::milliseconds timeout) const;

    TempDir dir_;
    std::string socket_;
    int columns_;
    int rows_;
    std::vector<std::string> environment_;
    // A control-mode client: its output is tmux's report of each change in the windows.
    std::unique_ptr<Process> control_;
};

}  // namespace halvo_test
