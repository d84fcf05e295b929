#include "text.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace halvo_sim {

std::string inQuotes(std::string_view text)
{
    std::string out = "\"";
    out += text;
    return out + "\"";
}

std::string quoted(const char *text)
{
    if (text == nullptr) {
        return "null";
    }
    std::string out = "\"";
    for (const char *p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(c));
                out += hex;
            }
        }
    }
    return out + "\"";
}

namespace {

// The length of the UTF-8 sequence of a printable character at `at`, or 0.
std::size_t printableAt(std::string_view text, std::size_t at)
{
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    if (first < 0x80) {
        return first >= 0x20 && first != 0x7f ? 1 : 0;
    }
    const std::size_t length = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : first >= 0xc2 ? 2 : 0;
    if (length == 0 || first > 0xf4 || at + length > text.size()) {
        return 0;
    }
    uint32_t code = first & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) {
            return 0;
        }
        code = code << 6 | (byte(at + i) & 0x3f);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool c1 = code >= 0x80 && code < 0xa0;
    const bool surrogate = code >= 0xd800 && code < 0xe000;
    return code < least[length] || code > 0x10ffff || c1 || surrogate ? 0 : length;
}

}  // namespace

std::string escaped(std::string_view text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = printableAt(text, at);
        if (n == 1 && (text[at] == '\\' || text[at] == '"')) {
            out += '\\';
        }
        if (n > 0) {
            out.append(text.substr(at, n));
            at += n;
            continue;
        }
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x",
                      static_cast<unsigned>(static_cast<unsigned char>(text[at])));
        out += hex;
        ++at;
    }
    return out;
}

std::string shownInQuotes(std::string_view text)
{
    if (text.size() <= kShownBytes) {
        return "\"" + escaped(text) + "\"";
    }
    // Cut where a character starts, so that the cut makes no broken sequence.
    std::size_t cut = kShownBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) {
        --cut;
    }
    return "\"" + escaped(text.substr(0, cut)) + "\"... (" + std::to_string(text.size()) +
           " bytes, shortened)";
}

std::string quotedShown(const char *text)
{
    if (text == nullptr || std::strlen(text) <= kShownBytes) {
        return quoted(text);
    }
    const std::string cut(text, kShownBytes);
    return quoted(cut.c_str()) + "... (" + std::to_string(std::strlen(text)) + " bytes, shortened)";
}

std::string address(uintptr_t value)
{
    if (value == 0) {
        return "null";
    }
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIxPTR, value);
    return text;
}

std::string address(const void *pointer)
{
    return address(reinterpret_cast<uintptr_t>(pointer));
}

namespace {

std::string formatted(const char *format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

std::string number(double value)
{
    return formatted("%.17g", value);
}

std::string shortNumber(double value)
{
    return formatted("%g", value);
}

}  // namespace halvo_sim
