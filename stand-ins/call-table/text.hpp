// How the simulated driver writes values into its texts: the messages of
// the device, the scenario and the bench, and the trace's lines.
#ifndef HALVO_SIM_TEXT_HPP
#define HALVO_SIM_TEXT_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvo_sim {

// "text", as it is: for messages, where the text is known to be printable.
std::string inQuotes(std::string_view text);
// A text in double quotes with C escapes, or null: for the trace, which
// shows whatever bytes a program passed.
std::string quoted(const char *text);
// Outside input in a one-line message: every byte that is not printable
// UTF-8 (control bytes, C1 controls, broken sequences) as \xNN, and \ and
// " escaped, so that it cannot drive the terminal; in quotes, and cut after
// kShownBytes with its length said, so that the line stays one a person reads.
constexpr std::size_t kShownBytes = 64;
std::string escaped(std::string_view text);
std::string shownInQuotes(std::string_view text);
// quoted(), cut as shownInQuotes() cuts: for a program's text in a message.
std::string quotedShown(const char *text);
// In hexadecimal with 0x, or null.
std::string address(const void *pointer);
std::string address(uintptr_t value);
// Every digit a double has (%.17g): the trace's.
std::string number(double value);
// As a person writes it (%g): the messages'.
std::string shortNumber(double value);

}  // namespace halvo_sim

#endif
