#include "text.hpp"

#include <cinttypes>
#include <cstdio>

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
