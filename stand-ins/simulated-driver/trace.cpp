#include "trace.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "fd.hpp"

namespace halvo_sim {

Trace::~Trace()
{
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

void Trace::open(const std::string &path)
{
#ifdef _WIN32
    // Binary, so that lines end in LF on Windows as well.
    file_ = std::fopen(path.c_str(), "wb");
#else
    file_ = ownedFile(openWithoutWaiting(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), "w");
#endif
    if (file_ == nullptr) {
        throw std::runtime_error(unwritable(path, errno));
    }
    path_ = path;
}

std::string Trace::unwritable(const std::string &path, int error)
{
    return "libhalvo (simulated): trace " + path +
           ": cannot be written: " + std::generic_category().message(error);
}

void Trace::write(const std::string &line)
{
    if (file_ == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    errno = 0;
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fputc('\n', file_);
    if (std::fflush(file_) != 0 || std::ferror(file_) != 0) {
        // A trace with lines missing would pass for a run that made fewer
        // calls: end the program as an unwritable trace does at its start.
        // Other threads may be running: no exit handlers.
        std::fprintf(stderr, "%s\n", unwritable(path_, errno != 0 ? errno : EIO).c_str());
        std::fflush(stderr);
        std::_Exit(2);
    }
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

std::string number(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

}  // namespace halvo_sim
