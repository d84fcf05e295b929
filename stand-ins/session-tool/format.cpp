/*
 * Turns calls, Ctrl+C entries, run ends, times and numbers of a session into text. A single UTF-8
 * decoder lies under both the check for valid text and the escaping; quoting works on the escaped
 * text, and the text of a call joins quoted texts, escaped addresses and exact numbers. Nothing
 * here keeps state between calls, so the functions can be used in any order. Damaged bytes in a
 * text are no error: they come out escaped, one at a time.
 */
#include "format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "calls.hpp"

namespace halvo_session {

namespace {

// The length of the UTF-8 sequence at text[at] and its code point; length
// 0 where none starts (a stray byte, an overlong form, a surrogate).
std::size_t sequenceAt(const std::string &text, std::size_t at, char32_t &point)
{
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    if (lead < 0x80) {
        point = lead;
        return 1;
    }
    // 0xc0 and 0xc1 could begin only overlong forms, and 0xf5 upwards only points past 0x10ffff,
    // so they get 0 here, as a stray continuation byte (0x80 to 0xbf) does.
    const std::size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                               : lead >= 0xe0 && lead <= 0xef ? 3
                               : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                              : 0;
    // A sequence cut off by the end of the text stops here, before the loop would read past it.
    if (length == 0 || at + length > text.size()) {
        return 0;
    }
    // The shift leaves the lead's own bits: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4. The bytes
    // c3 a9 give 3, then 3 << 6 | 0x29 = 0xe9.
    point = lead & (0x7fU >> length);
    for (std::size_t i = at + 1; i < at + length; ++i) {
        if ((byte(i) & 0xc0U) != 0x80U) {
            return 0;
        }
        point = (point << 6) | (byte(i) & 0x3fU);
    }
    const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    // The lead alone does not rule these out: e0 80 80 decodes to 0, below 0x800, and ed a0 80 to
    // the surrogate 0xd800. `point` is already set by then, so callers must look at the length
    // first.
    if (point < least || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
        return 0;
    }
    return length;
}

}  // namespace

bool isUtf8(const std::string &text)
{
    char32_t point = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = sequenceAt(text, at, point);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

std::string printable(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t point = 0;
        const std::size_t length = sequenceAt(text, at, point);
        if (length != 0 && point == '\\') {
            out += "\\\\";
        } else if (length != 0 && point >= 0x20 && !(point >= 0x7f && point <= 0x9f)) {
            out.append(text, at, length);
        } else {
            // A control character is valid UTF-8 of one or two bytes and each is written, U+0085
            // as \xc2\x85. A bad byte goes alone, so decoding starts again at the very next one:
            // c3 41 becomes \xc3A.
            for (std::size_t i = at; i < at + (length == 0 ? 1 : length); ++i) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x",
                              static_cast<unsigned>(static_cast<unsigned char>(text[i])));
                out += hex;
            }
        }
        at += length == 0 ? 1 : length;
    }
    return out;
}

std::string quotedText(const std::optional<std::string> &text)
{
    if (!text) {
        return "null";
    }
    std::string out = "\"";
    for (char c : printable(*text)) {
        // printable() has already doubled the backslashes, so only the quote is left to escape;
        // quoting first would have this backslash doubled too.
        if (c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// Writes no terminating NUL: the caller has to use the returned end.
char *exactNumberInto(char *text, double value)
{
    const auto copied = [text](std::string_view word) {
        return std::copy(word.begin(), word.end(), text);
    };
    if (std::isnan(value)) {
        return copied("NaN");
    }
    if (std::isinf(value)) {
        return copied(value > 0 ? "Infinity" : "-Infinity");
    }
    // Plain digits where a person writes them so (0.0001, not 1e-04), as
    // the shortest text that reads back as the same double.
    const double magnitude = std::fabs(value);
    // Zero is named apart because it lies below 1e-4 and would come out as 0e+00.
    const auto format = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16)
                            ? std::chars_format::fixed
                            : std::chars_format::scientific;
    return std::to_chars(text, text + kExactNumberSize, value, format).ptr;
}

std::string exactNumber(double value)
{
    char digits[kExactNumberSize];
    return std::string(digits, exactNumberInto(digits, value));
}

std::string seconds(Micros at, bool microseconds)
{
    char text[40];
    const char *sign = at < 0 ? "-" : "";
    // Negated as unsigned, since the lowest signed value has no positive counterpart. The sign is
    // written apart, so -500000 gives -0.500, where a quotient of 0 would lose it.
    const uint64_t magnitude = at < 0 ? 0 - static_cast<uint64_t>(at) : static_cast<uint64_t>(at);
    if (microseconds) {
        std::snprintf(text, sizeof text, "%s%llu.%06llu", sign,
                      static_cast<unsigned long long>(magnitude / 1000000),
                      static_cast<unsigned long long>(magnitude % 1000000));
    } else {
        // Milliseconds are cut off, not rounded: 1999999 gives 1.999.
        std::snprintf(text, sizeof text, "%s%llu.%03llu", sign,
                      static_cast<unsigned long long>(magnitude / 1000000),
                      static_cast<unsigned long long>(magnitude % 1000000 / 1000));
    }
    return text;
}

std::string callText(const SessionCall &call)
{
    std::string out = halvo_sim::nameOf(call.function);
    out += '(';
    for (std::size_t i = 0; i < call.args.size(); ++i) {
        const halvo_sim::SessionArg &arg = call.args[i];
        if (i > 0) {
            out += ", ";
        }
        switch (arg.kind) {
        case halvo_sim::Kind::kText: out += quotedText(arg.text); break;
        case halvo_sim::Kind::kAddress: out += arg.text ? printable(*arg.text) : "null"; break;
        case halvo_sim::Kind::kInteger:
        case halvo_sim::Kind::kUnsigned: out += std::to_string(arg.integer); break;
        case halvo_sim::Kind::kNumber: out += exactNumber(arg.number); break;
        }
    }
    return out + ')';
}

std::string interruptText(const SessionInterrupt &i, std::optional<Function> referenced)
{
    using Kind = SessionInterrupt::Kind;
    const std::string text = i.kind == Kind::CtrlBreak ? "Ctrl+Break (CTRL_BREAK)"
                             : i.kind == Kind::CtrlC   ? "Ctrl+C (CTRL_C)"
                                                       : "Ctrl+C (SIGINT)";
    const auto named = [&referenced](uint64_t seq) {
        return referenced ? std::string(halvo_sim::nameOf(*referenced))
                          : "call " + std::to_string(seq) + ", which the session lacks";
    };
    // `during` wins where both are set. `referenced` must be the call of whichever is taken, since
    // it gives the name for either.
    if (i.during) {
        return text + ", during " + named(*i.during);
    }
    if (i.after) {
        return text + ", after " + named(*i.after);
    }
    return text + ", before the first call";
}

std::string endText(const SessionEnd &end)
{
    switch (end.how) {
    case SessionEnd::How::Exit: return "exit status " + std::to_string(end.status);
    case SessionEnd::How::Signal:
        return "ended by " + printable(end.signal) + " (signal " + std::to_string(end.number) + ")";
    case SessionEnd::How::Exception: {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(end.code));
        return std::string("ended by the exception ") + code;
    }
    case SessionEnd::How::Terminated:
        return "ended from outside with status " + std::to_string(end.status);
    case SessionEnd::How::Unknown: break;
    }
    return "ended, halvo-record could not tell how";
}

}  // namespace halvo_session
