// The work of halvo-session's commands, apart from its command line.  Each
// writes to `out` or to the file named, and throws Failed when the work
// cannot be done.
#ifndef HALVO_SESSION_COMMANDS_HPP
#define HALVO_SESSION_COMMANDS_HPP

#include <cstdio>
#include <stdexcept>
#include <string>

#include "session.hpp"

namespace halvo_session {

// The one line for the user, without the tool's name.
class Failed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void show(const Session &session, bool all, std::FILE *out);
void values(const Session &session, std::FILE *out);
// The plot's size in pixels, and how many pixel columns the trace has.
constexpr int kPlotWidth = 1000;
constexpr int kPlotHeight = 500;
void plot(const Session &session, std::FILE *out);
// The piece of the session from `from` to `to` (seconds, as show has them)
// that still replays.
void cut(const Session &session, double from, double to, std::FILE *out);
// The readings as a sigrok session file, written to `path`.
void exportSigrok(const Session &session, const std::string &path);
// Whether this build writes sigrok files, and if not, why.
bool sigrokBuilt(std::string &why);

}  // namespace halvo_session

#endif
