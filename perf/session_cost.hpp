// The session benchmark: halvo-session's commands on a long session, beside
// the loader reading it once.
#pragma once

#include <string>
#include <vector>

namespace halvo_perf {

struct SessionFigure {
    std::string measure;
    std::string program;
    std::string floor;
    std::string ratio;
};

// Runs halvo-session from `programDir`; says what it does on stderr.
std::vector<SessionFigure> measureSessionTool(const std::string &programDir);

}  // namespace halvo_perf
