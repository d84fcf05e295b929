#include "session_writer.hpp"
#include "session_file.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#  include <windows.h>
#else
#  include "../simulated-driver/fd.hpp"
#endif

namespace halvo_record {
namespace {

// Room for the entries of seconds at any rate a device delivers.  The writer
// writes at once when a quarter of it is waiting, and otherwise within half
// a second of the first entry it has not written; with nothing to write it
// sleeps.
constexpr std::size_t kRingBytes = std::size_t{4} << 20;
constexpr uint64_t kWriteAtOnce = kRingBytes / 4;
constexpr auto kWriteWithin = std::chrono::milliseconds(500);
// Values a read's choice of encoding is judged by, when it has more.
constexpr std::size_t kJudgedBy = 8;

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

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The values' IEEE 754 bytes, little-endian, whatever the machine's order.
void littleEndian(const double *values, std::size_t count, unsigned char *to)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(to, values, count * 8);
#else
    for (std::size_t i = 0; i < count; ++i) {
        uint64_t bits;
        std::memcpy(&bits, &values[i], sizeof bits);
        for (int j = 0; j < 8; ++j) {
            to[8 * i + j] = static_cast<unsigned char>(bits >> (8 * j));
        }
    }
#endif
}

// Two base64 characters for each 12 bits, in the order they are written.
struct Base64Pairs {
    uint16_t pair[4096];
};
constexpr Base64Pairs makePairs()
{
    Base64Pairs pairs{};
    for (int i = 0; i < 4096; ++i) {
        const auto first = static_cast<unsigned char>(kBase64[i >> 6]);
        const auto second = static_cast<unsigned char>(kBase64[i & 63]);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        pairs.pair[i] = static_cast<uint16_t>(first << 8 | second);
#else
        pairs.pair[i] = static_cast<uint16_t>(second << 8 | first);
#endif
    }
    return pairs;
}
constexpr Base64Pairs kPairs = makePairs();

// Six bytes to eight characters: the first eight read as one big-endian
// word, four look-ups and one store.
char *base64Six(const unsigned char *from, char *to)
{
    uint64_t word;
    std::memcpy(&word, from, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
#elif !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__
    word = 0;
    for (int j = 0; j < 8; ++j) {
        word = word << 8 | from[j];
    }
#endif
    const uint16_t chars[4] = {kPairs.pair[word >> 52], kPairs.pair[(word >> 40) & 0xFFF],
                               kPairs.pair[(word >> 28) & 0xFFF],
                               kPairs.pair[(word >> 16) & 0xFFF]};
    std::memcpy(to, chars, sizeof chars);
    return to + 8;
}

// The values' bytes in padded base64, appended a block at a time: three
// values make 32 characters.
void base64(std::string &out, const double *values, std::size_t count)
{
    constexpr std::size_t kValuesABlock = 48;
    char block[kValuesABlock / 3 * 32];
    // and the two bytes past the last six that base64Six reads
    unsigned char bytes[kValuesABlock * 8 + 2];
    std::size_t i = 0;
    while (i + 3 <= count) {
        const std::size_t n = std::min(kValuesABlock, (count - i) / 3 * 3);
        littleEndian(values + i, n, bytes);
        char *to = block;
        for (std::size_t b = 0; b < n * 8; b += 6) {
            to = base64Six(bytes + b, to);
        }
        out.append(block, to);
        i += n;
    }
    const std::size_t left = (count - i) * 8;  // 0, 8 or 16 bytes
    if (left == 0) {
        return;
    }
    std::memset(bytes, 0, 24);
    littleEndian(values + i, count - i, bytes);
    char *to = block;
    for (std::size_t b = 0; b < left; b += 6) {
        to = base64Six(bytes + b, to);
    }
    // 8 bytes are 12 characters, two bytes over padded with one =; 16 bytes
    // 24, one byte over padded with two.
    const std::size_t size = (left + 2) / 3 * 4;
    block[size - 1] = '=';
    if (left == 16) {
        block[size - 2] = '=';
    }
    out.append(block, size);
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

void Entry::finite(double value)
{
    if (value == 0 && std::signbit(value)) {
        out_ += "-0.0";  // a JSON reader takes "-0" for the integer 0
        return;
    }
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
}

void Entry::number(double value)
{
    // JSON has no infinities or NaN: texts the session loader reads as them.
    if (value != value) {
        out_ += "\"NaN\"";
    } else if (value - value != 0) {
        out_ += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    } else {
        finite(value);
    }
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

void Entry::values(const double *values, std::size_t count)
{
    if (count == 0) {
        return;
    }
    std::size_t kept = count;
    while (kept > 1 && values[kept - 2] == values[count - 1] &&
           std::signbit(values[kept - 2]) == std::signbit(values[count - 1])) {
        --kept;
    }
    key("values");
    // The numbers while they stay shorter than the bytes would be; ties go
    // to the numbers, which a person can read.
    const std::size_t start = out_.size();
    const std::size_t bytesText = (kept * 8 + 2) / 3 * 4 + std::strlen("Base64") + 2;
    bool numbers = true;
    out_ += '[';
    for (std::size_t i = 0; i < kept && numbers; ++i) {
        if (!std::isfinite(values[i])) {
            numbers = false;  // JSON has no infinities or NaN
            break;
        }
        if (i > 0) {
            out_ += ',';
        }
        finite(values[i]);
        const std::size_t used = out_.size() - start + 1;
        numbers = used <= bytesText &&
                  // a long read is judged by its first values, whose text
                  // is as long as the rest's, as a device's readings are
                  (i + 1 != kJudgedBy || kept == kJudgedBy || used * kept <= bytesText * (i + 1));
    }
    if (numbers) {
        out_ += ']';
        return;
    }
    out_.resize(start - std::strlen("\": "));
    out_ += "Base64\": \"";
    base64(out_, values, kept);
    out_ += '"';
}

namespace {

#ifndef _WIN32
std::string lastError(int error)
{
    return std::generic_category().message(error);
}
#endif

}  // namespace

bool SessionWriter::open(const std::string &name, const std::string &file, std::string &fault)
{
    // The file halvo-record made for this run, its start written: one
    // writer, and nothing that was there before written over.
    const session_file::File claimed = session_file::claim(file, fault);
    if (claimed == session_file::kNoFile) {
        return false;
    }
#ifdef _WIN32
    file_ = reinterpret_cast<HANDLE>(claimed);
#else
    file_ = static_cast<int>(claimed);
#endif
    path_ = name;
    ownedRing_ = std::make_unique<Ring>(kRingBytes);
    // Touched now, so that its pages are not faulted in one by one inside
    // the driver calls that fill it.
    // A byte a page will do.
    for (std::size_t at = 0; at < kRingBytes; at += 4096) {
        ownedRing_->bytes[at] = 0;
    }
    ring_.store(ownedRing_.get());
    // The start is in the file: the ring's stream goes on from there.
    committed_.store(std::strlen(session_file::kStart));
    written_.store(committed_.load());
    recording_.store(true);
    try {
        thread_ = std::thread([this] { writeOut(); });
    } catch (const std::system_error &e) {
        // Nothing more is written, at exit either: the session stays cut
        // short, which halvo-record tells.
        recording_.store(false);
        reported_.store(true);
        closeFile();
        fault = std::string("no thread to write it: ") + e.what();
        return false;
    }
    return true;
}

SessionWriter::Slot &SessionWriter::takeSlot()
{
    static std::atomic<std::size_t> threads{0};
    thread_local std::size_t mine = threads++ % kSlots;
    for (;;) {
        for (std::size_t i = 0; i < kSlots; ++i) {
            Slot &slot = slots_[(mine + i) % kSlots];
            if (!slot.busy.load(std::memory_order_relaxed) &&
                !slot.busy.exchange(true, std::memory_order_acquire)) {
                mine = (mine + i) % kSlots;
                return slot;
            }
        }
        // More threads recording at once than there are slots.
        std::this_thread::yield();
    }
}

void SessionWriter::append(const std::string &entry)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!recording_.load() || closing_) {
        return;
    }
    const char *const before = entries_ == 0 ? "\n  " : ",\n  ";
    const std::size_t size = std::strlen(before) + entry.size();
    auto waiting = [this] { return committed_.load() - written_.load(); };
    if (size > ring_.load()->size - waiting()) {
        // Full: the call waits for the writer.  Growing would trade a disk
        // that cannot keep up for memory that runs out, and dropping the
        // entry would leave a session no replay can follow.
        ++waitingForSpace_;
        wake_.notify_one();
        space_.wait(lock, [&] {
            const std::size_t ring = ring_.load()->size;
            return !recording_.load() || closing_ ||
                   (ring >= size ? size <= ring - waiting() : waiting() == 0);
        });
        --waitingForSpace_;
        if (!recording_.load() || closing_) {
            return;
        }
        if (ring_.load()->size < size) {
            // An entry larger than the whole ring, once the ring is empty
            // and the writer holds nothing of it: the one time it grows.
            ownedRing_ = std::make_unique<Ring>(size * 2);
            ring_.store(ownedRing_.get());
        }
    }
    uint64_t at = committed_.load();
    Ring &ring = *ring_.load();
    auto copy = [&ring, &at](const char *data, std::size_t n) {
        const std::size_t from = at % ring.size;
        const std::size_t first = std::min(n, ring.size - from);
        std::memcpy(ring.bytes.get() + from, data, first);
        std::memcpy(ring.bytes.get(), data + first, n - first);
        at += n;
    };
    const uint64_t waited = waiting();
    copy(before, std::strlen(before));
    copy(entry.data(), entry.size());
    // The entry is whole: a close at process exit may write it from here on.
    committed_.store(at, std::memory_order_release);
    ++entries_;
    const uint64_t after = waiting();
    const bool wake = waited == 0 || (waited < kWriteAtOnce && after >= kWriteAtOnce);
    lock.unlock();
    if (wake) {
        wake_.notify_one();
    }
}

bool SessionWriter::writeBytes(const char *data, std::size_t size)
{
    while (size > 0) {
#ifdef _WIN32
        DWORD wrote = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        if (!WriteFile(static_cast<HANDLE>(file_), data, chunk, &wrote, nullptr) || wrote == 0) {
            error_ = static_cast<int>(GetLastError());
            return false;
        }
#else
        const ssize_t wrote = ::write(file_, data, size);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            error_ = wrote < 0 ? errno : ENOSPC;
            return false;
        }
#endif
        data += wrote;
        size -= static_cast<std::size_t>(wrote);
        // Written, so that a close at process exit does not write it again.
        written_.fetch_add(static_cast<uint64_t>(wrote), std::memory_order_release);
    }
    return true;
}

bool SessionWriter::writeRange(const Ring &ring, uint64_t from, uint64_t to)
{
    while (from < to) {
        const std::size_t at = from % ring.size;
        const std::size_t n =
            static_cast<std::size_t>(std::min<uint64_t>(to - from, ring.size - at));
        if (!writeBytes(ring.bytes.get() + at, n)) {
            return false;
        }
        from += n;
    }
    return true;
}

void SessionWriter::failed(const char *when)
{
    // The program runs on as it would unrecorded; the session ends here.
    recording_.store(false);
    space_.notify_all();
    if (reported_.exchange(true)) {
        return;
    }
    // Straight to the descriptor, without stdio's lock or the heap, which a
    // thread Windows ended at process exit may have held.
    char reason[256] = "";
#ifdef _WIN32
    DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(error_), 0, reason, sizeof reason, nullptr);
    while (length > 0 && (reason[length - 1] == '\r' || reason[length - 1] == '\n' ||
                          reason[length - 1] == '.' || reason[length - 1] == ' ')) {
        reason[--length] = '\0';
    }
    if (length == 0) {
        std::snprintf(reason, sizeof reason, "error %d", error_);
    }
#else
    std::snprintf(reason, sizeof reason, "%s", lastError(error_).c_str());
#endif
    char line[1024];
    const int n = std::snprintf(line, sizeof line,
                                "libhalvo (recording): session %s: %s: %s; the program runs on "
                                "unrecorded\n",
                                path_.c_str(), when, reason);
    const std::size_t size = std::min(static_cast<std::size_t>(std::max(n, 0)), sizeof line - 1);
#ifdef _WIN32
    DWORD wrote = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(size), &wrote, nullptr);
#else
    ssize_t ignored = ::write(2, line, size);
    static_cast<void>(ignored);
#endif
}

void SessionWriter::writeOut()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        auto waiting = [this] { return committed_.load() - written_.load(); };
        wake_.wait(lock, [&] { return closing_ || waiting() > 0; });
        wake_.wait_for(lock, kWriteWithin, [&] {
            return closing_ || waiting() >= kWriteAtOnce || waitingForSpace_ > 0;
        });
        const Ring &ring = *ring_.load();
        const uint64_t from = written_.load();
        const uint64_t to = committed_.load();
        const bool last = closing_;
        lock.unlock();
        const bool ok = writeRange(ring, from, to);
        lock.lock();
        if (!ok) {
            failed("writing failed");
            return;
        }
        space_.notify_all();
        if (last) {
            return;
        }
    }
}

void SessionWriter::closeFile()
{
#ifdef _WIN32
    CloseHandle(static_cast<HANDLE>(file_));
    file_ = nullptr;
#else
    ::close(file_);
    file_ = -1;
#endif
}

#ifdef _WIN32
// Windows has ended every other thread by now, wherever it was: the writer
// perhaps inside a write, a driver thread perhaps inside append() holding the
// lock.  So nothing here waits on either: what the file lacks is the whole
// entries committed, from the file's own length on.
void SessionWriter::closeAtProcessExit()
{
    recording_.store(false);
    uint64_t from = written_.load();
    LARGE_INTEGER zero{};
    LARGE_INTEGER position{};
    if (SetFilePointerEx(static_cast<HANDLE>(file_), zero, &position, FILE_CURRENT)) {
        // What a write cut short did write, which written_ does not count.
        from = std::max<uint64_t>(from, static_cast<uint64_t>(position.QuadPart));
    }
    const uint64_t to = committed_.load(std::memory_order_acquire);
    if (!reported_.load()) {
        const char *const end = session_file::kEnd;
        if (!writeRange(*ring_.load(), from, std::max(from, to)) ||
            !writeBytes(end, std::strlen(end))) {
            failed("writing failed");
        }
    }
    closeFile();
}
#endif

void SessionWriter::close()
{
    if (ring_.load() == nullptr) {
        return;
    }
#ifdef _WIN32
    if (!closing_) {
        closing_ = true;
        closeAtProcessExit();
    }
#else
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) {
            return;
        }
        // From here on entries are not taken: what the program's threads
        // record as the process ends, after this, is not in the session.
        closing_ = true;
    }
    wake_.notify_all();
    space_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    recording_.store(false);
    if (!reported_.load()) {
        const char *const end = session_file::kEnd;
        const bool ok = writeRange(*ring_.load(), written_.load(), committed_.load()) &&
                        writeBytes(end, std::strlen(end));
        if (!ok) {
            failed("writing failed");
        }
    }
    closeFile();
#endif
}

}  // namespace halvo_record
