// How the simulated driver writes values into its texts: the messages of
// the device, the scenario and the bench, and the trace's lines.
#ifndef HALVO_SIM_TEXT_HPP
#define HALVO_SIM_TEXT_HPP

#include <cstdint>
#include <string>
#include <string_view>

namespace halvo_sim {

// "text", as it is: for messages, where the text is known to be printable.
std::string inQuotes(std::string_view text);
// A text in double quotes with C escapes, or null: for the trace, which
// shows whatever bytes a program passed.
std::string quoted(const char *text);
// In hexadecimal with 0x, or null.
std::string address(const void *pointer);
std::string address(uintptr_t value);
// Every digit a double has (%.17g): the trace's.
std::string number(double value);
// As a person writes it (%g): the messages'.
std::string shortNumber(double value);

}  // namespace halvo_sim

#endif
