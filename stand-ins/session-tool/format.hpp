// How halvo-session writes what a session holds: texts that cannot drive a
// terminal or break a document, numbers exactly, times as show has them.
#ifndef HALVO_SESSION_FORMAT_HPP
#define HALVO_SESSION_FORMAT_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "session.hpp"

namespace halvo_session {

bool isUtf8(const std::string &text);
// Control characters (C0, DEL, C1) and bytes that are not UTF-8 as \xNN, and
// a backslash as \\, so that the text reads back unambiguously.
std::string printable(const std::string &text);
// printable(), in double quotes with \" for a quote; "null" for none.
std::string quotedText(const std::optional<std::string> &text);
// The shortest text that reads back as the same double; NaN, Infinity,
// -Infinity for what has no digits.
std::string exactNumber(double value);
// The same into `text`, which holds kExactNumberSize; where it ends.
constexpr std::size_t kExactNumberSize = 48;
char *exactNumberInto(char *text, double value);
// Seconds with the session's resolution: 1.234 (milliseconds) or 1.234567.
std::string seconds(Micros at, bool microseconds);
// A call as the program made it: HalvoName(arg, ...).
std::string callText(const SessionCall &call);
// A Ctrl+C and where it came among the calls: "Ctrl+C (SIGINT), during
// HalvoGetTaskData"; `referenced` is that call's, where the session holds it.
std::string interruptText(const SessionInterrupt &interrupt, std::optional<Function> referenced);
// How the run ended: "exit status 0", "ended by SIGSEGV (signal 11)".
std::string endText(const SessionEnd &end);

}  // namespace halvo_session

#endif
