#include "session_writer.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <system_error>

#ifndef _WIN32
#  include "../simulated-driver/fd.hpp"
#endif

namespace halvo_record {
namespace {

// Enough for the entries of a few seconds at any rate a device delivers, so
// that the buffer does not grow while the program reads.
constexpr std::size_t kBufferBytes = std::size_t{4} << 20;
constexpr auto kWriteEvery = std::chrono::milliseconds(50);

bool validUtf8(const unsigned char *s)
{
    while (*s != 0) {
        int more = 0;
        if (*s < 0x80) {
            more = 0;
        } else if ((*s & 0xE0) == 0xC0 && *s >= 0xC2) {
            more = 1;
        } else if ((*s & 0xF0) == 0xE0) {
            more = 2;
        } else if ((*s & 0xF8) == 0xF0 && *s <= 0xF4) {
            more = 3;
        } else {
            return false;
        }
        const unsigned char lead = *s++;
        for (int i = 0; i < more; ++i, ++s) {
            if ((*s & 0xC0) != 0x80) {
                return false;
            }
        }
        // Overlong forms and surrogates are not UTF-8 either.
        const unsigned char second = more > 0 ? s[-more] : 0;
        if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
            (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
            return false;
        }
    }
    return true;
}

std::FILE *create(const std::string &path)
{
#ifdef _WIN32
    return std::fopen(path.c_str(), "wb");
#else
    return halvo_sim::ownedFile(
        halvo_sim::openWithoutWaiting(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), "w");
#endif
}

}  // namespace

void Entry::key(const char *name)
{
    if (!first_) {
        out_ += ", ";
    }
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\": ";
}

void Entry::text(const char *value)
{
    if (value == nullptr) {
        out_ += "null";
        return;
    }
    if (!validUtf8(reinterpret_cast<const unsigned char *>(value))) {
        out_ += "{\"hex\": ";
        bytesHex(value);
        out_ += '}';
        return;
    }
    static const char digits[] = "0123456789abcdef";
    out_ += '"';
    for (const char *p = value; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out_ += '\\';
            out_ += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            out_ += "\\u00";
            out_ += digits[c >> 4];
            out_ += digits[c & 15];
        } else {
            out_ += static_cast<char>(c);
        }
    }
    out_ += '"';
}

void Entry::bytesHex(const char *value)
{
    static const char digits[] = "0123456789abcdef";
    out_ += '"';
    for (const char *p = value; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        out_ += digits[c >> 4];
        out_ += digits[c & 15];
    }
    out_ += '"';
}

void Entry::integer(int64_t value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
}

void Entry::number(double value)
{
    // JSON has no infinities or NaN; no device current is one.
    if (value != value || value - value != 0) {
        out_ += "null";
        return;
    }
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
}

void Entry::address(const void *pointer)
{
    if (pointer == nullptr) {
        out_ += "null";
        return;
    }
    char digits[24];
    const auto end =
        std::to_chars(digits, digits + sizeof digits, reinterpret_cast<uintptr_t>(pointer), 16).ptr;
    out_ += "\"0x";
    out_.append(digits, end);
    out_ += '"';
}

bool SessionWriter::open(const std::string &path, std::string &fault)
{
    std::FILE *file = create(path);
    if (file == nullptr) {
        fault = std::generic_category().message(errno);
        return false;
    }
    pending_.reserve(kBufferBytes);
    spare_.reserve(kBufferBytes);
    pending_ = "{\"session\": [";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        file_ = file;
    }
    try {
        thread_ = std::thread([this] { writeOut(); });
    } catch (const std::system_error &) {
        // No thread to spare: the entries wait in memory for close().
    }
    return true;
}

bool SessionWriter::writeAll(const std::string &text)
{
    if (failed_ || text.empty()) {
        return !failed_;
    }
    // A write error ends the recording; the program must not notice it.
    failed_ =
        std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0;
    return !failed_;
}

void SessionWriter::writeOut()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!closed_) {
        wake_.wait_for(lock, kWriteEvery, [this] { return closed_; });
        pending_.swap(spare_);
        lock.unlock();
        writeAll(spare_);
        spare_.clear();
        lock.lock();
    }
}

void SessionWriter::close()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (file_ == nullptr || closed_) {
        return;
    }
    closed_ = true;
    lock.unlock();
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    lock.lock();
    pending_ += "\n]}\n";
    writeAll(pending_);
    pending_.clear();
    std::fclose(file_);
    file_ = nullptr;
}

}  // namespace halvo_record
