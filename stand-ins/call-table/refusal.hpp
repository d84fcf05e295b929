// How the tools (halvo-sim, halvo-record, halvo-session) give up: refuse()
// throws, and main prints the one line and ends with the status.
#ifndef HALVO_SIM_REFUSAL_HPP
#define HALVO_SIM_REFUSAL_HPP

#include <string>

namespace halvo_tool {

// Exit statuses: a wrong command line; the work could not be done.
constexpr int kUsage = 2;
constexpr int kFailed = 1;

struct Refused {
    int status;
    std::string message;
    std::string command;  // the command whose line it was, or "" for the tool's own
};

[[noreturn]] inline void refuse(int status, const std::string &message,
                                const std::string &command = "")
{
    throw Refused{status, message, command};
}

}  // namespace halvo_tool

#endif
