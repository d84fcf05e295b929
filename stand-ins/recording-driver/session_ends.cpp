#include "session_ends.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "refusal.hpp"
#include "session_file.hpp"

#ifndef HALVO_VERSION
#  define HALVO_VERSION "unknown"
#endif

namespace halvo_record {
namespace {

using halvo_tool::kFailed;
using halvo_tool::refuse;

// SHA-256 (FIPS 180-4), for the header's fingerprint of the real driver.
class Sha256 {
public:
    void add(const unsigned char *data, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            block_[used_++] = data[i];
            if (used_ == 64) {
                compress();
                used_ = 0;
            }
        }
        bytes_ += size;
    }

    std::string hex()
    {
        const uint64_t bits = bytes_ * 8;
        const unsigned char one = 0x80;
        const unsigned char zero = 0;
        add(&one, 1);
        while (used_ != 56) {
            add(&zero, 1);
        }
        unsigned char length[8];
        for (int i = 0; i < 8; ++i) {
            length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        }
        add(length, 8);
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (const uint32_t word : state_) {
            for (int shift = 28; shift >= 0; shift -= 4) {
                out += digits[(word >> shift) & 15];
            }
        }
        return out;
    }

private:
    static uint32_t rotate(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    void compress()
    {
        static const uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
            0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
            0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
            0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
            0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
            0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
            0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
            0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
            0xc67178f2};
        uint32_t w[64];
        for (std::size_t i = 0; i < 16; ++i) {
            w[i] = uint32_t{block_[4 * i]} << 24 | uint32_t{block_[4 * i + 1]} << 16 |
                   uint32_t{block_[4 * i + 2]} << 8 | uint32_t{block_[4 * i + 3]};
        }
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::array<uint32_t, 8> v = state_;
        for (int i = 0; i < 64; ++i) {
            const uint32_t s1 = rotate(v[4], 6) ^ rotate(v[4], 11) ^ rotate(v[4], 25);
            const uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
            const uint32_t t1 = v[7] + s1 + choice + k[i] + w[i];
            const uint32_t s0 = rotate(v[0], 2) ^ rotate(v[0], 13) ^ rotate(v[0], 22);
            const uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            v = {t1 + s0 + majority, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
        }
        for (int i = 0; i < 8; ++i) {
            state_[i] += v[i];
        }
    }

    std::array<uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    unsigned char block_[64] = {};
    std::size_t used_ = 0;
    uint64_t bytes_ = 0;
};

// A text of the header, one JSON text: bytes that are not UTF-8 as U+FFFD.
std::string jsonText(const std::string &text)
{
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string utcNow()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms));
    return text;
}

}  // namespace

std::string signalName(int number)
{
    static const char *const names[] = {
        "",        "SIGHUP",  "SIGINT",  "SIGQUIT", "SIGILL",  "SIGTRAP", "SIGABRT", "SIGBUS",
        "SIGFPE",  "SIGKILL", "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM",
        "",        "",        "",        "",        "",        "",        "",        "",
        "SIGXCPU", "SIGXFSZ", "",        "",        "",        "",        "",        "SIGSYS"};
    return number > 0 && number < static_cast<int>(std::size(names)) ? names[number] : "";
}

std::string sessionStart(const std::vector<std::string> &program, const std::string &driver,
                         const System &system)
{
    std::ifstream in(driver, std::ios::binary);
    Sha256 sha;
    uint64_t size = 0;
    char chunk[65536];
    while (in) {
        in.read(chunk, sizeof chunk);
        const auto got = static_cast<std::size_t>(in.gcount());
        sha.add(reinterpret_cast<const unsigned char *>(chunk), got);
        size += got;
    }
    if (!in.eof()) {
        refuse(kFailed, "the driver " + driver + " cannot be read");
    }
    std::string args = "[";
    for (std::size_t i = 1; i < program.size(); ++i) {
        args += (i > 1 ? ", " : "") + jsonText(program[i]);
    }
    args += "]";
    return "{\"header\": {\"format\": 2, \"program\": " + jsonText(program[0]) +
           ", \"args\": " + args + ", \"platform\": {\"system\": " + jsonText(system.system) +
           ", \"version\": " + jsonText(system.version) +
           ", \"machine\": " + jsonText(system.machine) +
           "}, \"driver\": {\"path\": " + jsonText(driver) + ", \"size\": " + std::to_string(size) +
           ", \"sha256\": \"" + sha.hex() +
           "\"}, \"recorder\": \"halvo-record " HALVO_VERSION "\", \"startedUtc\": \"" + utcNow() +
           "\"},\n" + session_file::kEntriesStart;
}

namespace {

// The reason the recording driver gives in its last entry when it stopped
// writing, or empty: the line that ends at `end`.
std::string shortReason(std::FILE *file, long end)
{
    static const char kShort[] = "  {\"short\": \"";
    // That entry is short: a longer line is another.
    char tail[4096];
    const long from = std::max<long>(0, end - static_cast<long>(sizeof tail));
    if (std::fseek(file, from, SEEK_SET) != 0) {
        return "";
    }
    const std::string text(tail, std::fread(tail, 1, static_cast<std::size_t>(end - from), file));
    const std::size_t previous = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : 0;
    const std::string line =
        previous == std::string::npos ? (from == 0 ? text : "") : text.substr(previous + 1);
    const std::size_t size = std::strlen(kShort);
    // "  {"short": "TEXT"},\n": the text, as the driver wrote it.
    if (line.size() < size + 4 || line.compare(0, size, kShort) != 0) {
        return "";
    }
    return line.substr(size, line.size() - size - 4);
}

// A number after `key` in an entry's line; -1 when it has none.
int64_t numberAfter(const std::string &line, const char *key)
{
    const std::size_t at = line.rfind(key);
    return at == std::string::npos
               ? -1
               : std::strtoll(line.c_str() + at + std::strlen(key), nullptr, 10);
}

// Each interrupt's entry: during the read it came in, or after the last
// call entered before it.  The calls' times are in their lines, last.
std::string interruptEntries(const std::string &path, const std::vector<Interrupt> &interrupts,
                             long wholeUpTo)
{
    struct Placed {
        int64_t during = -1;
        int64_t after = -1;
        int64_t afterAt = -1;
    };
    std::vector<Placed> placed(interrupts.size());
    std::ifstream in(path, std::ios::binary);
    std::string line;
    long read = 0;
    while (read < wholeUpTo && std::getline(in, line)) {
        read += static_cast<long>(line.size()) + 1;
        if (line.rfind("  {\"call\": ", 0) != 0) {
            continue;
        }
        const int64_t seq = numberAfter(line, "\"seq\": ");
        const int64_t at = numberAfter(line, "\"atUs\": ");
        const int64_t took = numberAfter(line, "\"tookUs\": ");
        for (std::size_t i = 0; i < interrupts.size(); ++i) {
            const int64_t x = interrupts[i].atUs;
            if (seq < 0 || at < 0 || at > x) {
                continue;
            }
            if (took >= 0 && x < at + took) {
                placed[i].during = seq;
            } else if (at >= placed[i].afterAt) {
                placed[i].after = seq;
                placed[i].afterAt = at;
            }
        }
    }
    std::string entries;
    for (std::size_t i = 0; i < interrupts.size(); ++i) {
        entries += std::string("  {\"interrupt\": \"") + interrupts[i].name +
                   "\", \"atUs\": " + std::to_string(interrupts[i].atUs);
        if (placed[i].during >= 0) {
            entries += ", \"during\": " + std::to_string(placed[i].during);
        } else if (placed[i].after >= 0) {
            entries += ", \"after\": " + std::to_string(placed[i].after);
        }
        entries += "},\n";
    }
    return entries;
}

}  // namespace

Ended endSession(const std::string &path, const std::vector<Interrupt> &interrupts,
                 const RunEnd &end)
{
    Ended ended;
    std::FILE *file = std::fopen(path.c_str(), "r+b");
    if (file == nullptr) {
        ended.fault = std::generic_category().message(errno);
        return ended;
    }
    // Back from the end, past the room the recording driver left, to the
    // end of the last whole entry: a line's end, which is written last.
    long at = 0;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        at = std::ftell(file);
    }
    char chunk[4096];
    bool found = false;
    while (at > 0 && !found) {
        const long from =
            at > static_cast<long>(sizeof chunk) ? at - static_cast<long>(sizeof chunk) : 0;
        std::fseek(file, from, SEEK_SET);
        const std::size_t got = std::fread(chunk, 1, static_cast<std::size_t>(at - from), file);
        for (std::size_t i = got; i > 0 && !found; --i, --at) {
            found = chunk[i - 1] == '\n';
        }
    }
    if (found) {
        ++at;  // past the line's end
        ended.writtenShort = shortReason(file, at);
    }
    std::string entry = found ? interruptEntries(path, interrupts, at) : "";
    entry += "  {\"end\": ";
    switch (end.how) {
    case RunEnd::How::Exit:
    case RunEnd::How::Terminated:
        entry += end.how == RunEnd::How::Exit ? "\"exit\"" : "\"terminated\"";
        entry += ", \"status\": " + std::to_string(end.status);
        break;
    case RunEnd::How::Signal:
        entry += "\"signal\", \"signal\": \"" + signalName(end.signal) +
                 "\", \"number\": " + std::to_string(end.signal);
        break;
    case RunEnd::How::Exception: {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(end.code));
        entry += std::string("\"exception\", \"code\": \"") + code + "\"";
        break;
    }
    case RunEnd::How::Unknown: entry += "\"unknown\""; break;
    }
    if (end.how != RunEnd::How::Unknown) {
        entry += ", \"atUs\": " + std::to_string(end.atUs);
    }
    entry += "}\n]}\n";
    bool ok = found && std::fseek(file, at, SEEK_SET) == 0 &&
              std::fwrite(entry.data(), 1, entry.size(), file) == entry.size() &&
              std::fflush(file) == 0;
    const int error = errno;
    ok = ok && std::ftell(file) >= 0;
    const long length = std::ftell(file);
    std::fclose(file);
    if (!found) {
        ended.fault = "it does not hold its header";
    } else if (!ok) {
        ended.fault = std::generic_category().message(error);
    } else {
        std::error_code resized;
        std::filesystem::resize_file(path, static_cast<uintmax_t>(length), resized);
        ended.fault = resized ? resized.message() : "";
    }
    return ended;
}

}  // namespace halvo_record
