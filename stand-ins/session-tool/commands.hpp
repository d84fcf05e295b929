// The work of halvo-session's commands, apart from its command line.  Each
// writes to `out` or to the file named, and throws Failed when the work
// cannot be done.
#ifndef HALVO_SESSION_COMMANDS_HPP
#define HALVO_SESSION_COMMANDS_HPP

#include <cstdio>
#include <stdexcept>
#include <string>

#include "session.hpp"
#include "session_pass.hpp"

namespace halvo_session {

// The one line for the user, without the tool's name.
class Failed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Each command reads the session before it writes anything, and throws
// halvo_sim::ScenarioError, with the loader's line, for one the loader
// refuses.
std::string show(const std::string &path, bool all);
// The same of a session read whole, as a pass the window cannot order
// reads it: the two must agree.
std::string show(const Session &session, bool all);
// The first pass of values, which writes in the second.
Reading valuesRead(const std::string &path);
void values(const Reading &reading, std::FILE *out);
// The plot's size in pixels, and how many pixel columns the trace has.
constexpr int kPlotWidth = 1000;
constexpr int kPlotHeight = 500;
std::string plot(const std::string &path);
// The piece of the session from `from` to `to` (seconds, as show has them)
// that still replays.
std::string cut(const std::string &path, double from, double to);
// The readings as a sigrok session file, written to `path`.
void exportSigrok(const std::string &from, const std::string &to);
// Whether this build writes sigrok files, and if not, why.
bool sigrokBuilt(std::string &why);

}  // namespace halvo_session

#endif
