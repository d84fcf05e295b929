// A program in a real terminal, as a person runs it from a shell: a tmux
// server of the test's own, whose screen the test reads and whose keyboard
// it types on.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace halvo_test {

class Terminal {
public:
    using Rows = std::vector<std::string>;

    // Whether tmux can be run here.
    static bool available();
    // What the terminal shows once the program has ended with `status`.
    static std::string exitLine(int status);

    // Starts `program` (a path) in a terminal of `columns` x `rows` with this
    // process's environment, less the driver's settings, plus `environment`
    // (NAME=value entries).  Throws std::runtime_error if tmux cannot.
    Terminal(const std::string &program, const std::vector<std::string> &environment, int columns,
             int rows);
    ~Terminal();  // the server and everything in it end
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    Rows screen() const;       // the visible rows
    Rows history() const;      // the rows scrolled off the top, then the visible ones
    std::string dump() const;  // the screen, for failure messages

    // Keys by tmux's names: "C-c", "Enter", or text.
    void sendKeys(const std::string &keys) const;

    // Polls the screen until `shows` holds or the time is up.
    bool waitForScreen(const std::function<bool(const Rows &)> &shows,
                       std::chrono::milliseconds timeout) const;
    // Until a row of the screen contains `text`.
    bool waitForText(const std::string &text, std::chrono::milliseconds timeout) const;
    // Until the screen shows an exitLine().
    bool waitForExit(std::chrono::milliseconds timeout) const;

private:
    std::string tmux(const std::vector<std::string> &arguments) const;

    TempDir dir_;
    std::string socket_;
    std::vector<std::string> environment_;
};

}  // namespace halvo_test
