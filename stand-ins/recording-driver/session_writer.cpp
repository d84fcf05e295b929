#include "session_writer.hpp"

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
#  include <unistd.h>
#endif

namespace halvo_record {
namespace {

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

bool SessionWriter::open(const std::string &name, const std::string &file, std::string &fault)
{
    path_ = name;
    if (!file_.open(file, fault)) {
        return false;
    }
    opened_ = true;
    end_.store(file_.length());
    // A chunk now, so that the first calls find room.
    mapped_ = (file_.length() / SessionMemory::kChunk + 1) * SessionMemory::kChunk;
    const auto stopsHere = [this, &fault] {
        // The session says why it holds nothing, if the disk takes that much.
        std::string entry = "  {";
        Entry e(entry);
        e.key("short");
        e.text(fault.c_str());
        entry += "},\n";
        file_.finish(file_.length(), entry);
        opened_ = false;
        return false;
    };
    if (!file_.fill(0, mapped_, fault) || !file_.map(0, mapped_, fault)) {
        return stopsHere();
    }
    recording_.store(true);
    try {
        thread_ = std::thread([this] { keepRoom(); });
    } catch (const std::system_error &e) {
        recording_.store(false);
        fault = std::string("no thread to write it: ") + e.what();
        return stopsHere();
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
    if (!recording_.load()) {
        return;
    }
    const uint64_t at = end_.load(std::memory_order_relaxed);
    const uint64_t after = at + entry.size() + 1;
    if (after + kForTheEnd > mapped_) {
        // The room thread is behind: the call waits for it.  Dropping the
        // entry would leave a session no replay can follow.
        wanted_ = std::max(wanted_, after + kForTheEnd);
        wake_.notify_one();
        room_.wait(lock,
                   [&] { return !recording_.load() || closing_ || after + kForTheEnd <= mapped_; });
        // Closing, no more room is made: what does not fit is lost.  The
        // wait above, which releases the lock, moves mapped_ on.
        // cppcheck-suppress knownConditionTrueFalse
        if (!recording_.load() || after + kForTheEnd > mapped_) {
            return;
        }
    }
    for (uint64_t done = 0; done < entry.size();) {
        const uint64_t offset = at + done;
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(
            entry.size() - done, SessionMemory::kChunk - offset % SessionMemory::kChunk));
        std::memcpy(file_.at(offset), entry.data() + done, n);
        done += n;
    }
    // The line's end after all the rest, which memcpy may store in any
    // order: a line with its end is whole, whenever the process dies.
    // No other thread reads the mapping while the program runs, so the
    // compiler's order is all there is to keep.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    *static_cast<volatile char *>(file_.at(after - 1)) = '\n';
    end_.store(after, std::memory_order_release);
    if (mapped_ - after < SessionMemory::kChunk / 2 && wanted_ < mapped_ + 1) {
        wanted_ = mapped_ + 1;
        lock.unlock();
        wake_.notify_one();
    }
}

void SessionWriter::keepRoom()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return closing_ || wanted_ > mapped_; });
        if (closing_) {
            return;
        }
        const uint64_t from = mapped_;
        const uint64_t to = (std::max(wanted_, from + 1) + SessionMemory::kChunk - 1) /
                            SessionMemory::kChunk * SessionMemory::kChunk;
        lock.unlock();
        std::string fault;
        const bool filled = file_.fill(from, to, fault);
        lock.lock();
        if (!filled || !file_.map(from, to, fault)) {
            failed("writing failed: " + fault);
            room_.notify_all();
            return;
        }
        mapped_ = to;
        room_.notify_all();
    }
}

void SessionWriter::failed(const std::string &reason)
{
    // The program runs on as it would unrecorded; the session ends here,
    // and says so and why in the room kept for it.  Under the lock.
    recording_.store(false);
    if (reported_.exchange(true)) {
        return;
    }
    std::string entry = "  {";
    Entry e(entry);
    e.key("short");
    e.text(reason.c_str());
    entry += "},";
    const uint64_t at = end_.load();
    if (at + entry.size() + 1 <= mapped_) {
        for (std::size_t i = 0; i < entry.size(); ++i) {
            *file_.at(at + i) = entry[i];
        }
        std::atomic_signal_fence(std::memory_order_seq_cst);
        *static_cast<volatile char *>(file_.at(at + entry.size())) = '\n';
        end_.store(at + entry.size() + 1);
    }
    // Straight to the descriptor, without stdio's lock.
    char line[1024];
    const int n = std::snprintf(line, sizeof line,
                                "libhalvo (recording): session %s: %s; the program runs on "
                                "unrecorded\n",
                                path_.c_str(), reason.c_str());
    const std::size_t size = std::min(static_cast<std::size_t>(std::max(n, 0)), sizeof line - 1);
#ifdef _WIN32
    DWORD wrote = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(size), &wrote, nullptr);
#else
    ssize_t ignored = ::write(2, line, size);
    static_cast<void>(ignored);
#endif
}

void SessionWriter::close()
{
    if (!opened_) {
        return;
    }
#ifdef _WIN32
    // Windows has ended every other thread by now, wherever it was, perhaps
    // inside append() holding the lock: nothing here waits on them.  What a
    // cut-short copy wrote is past end_, and cut off with the room.
    closing_ = true;
    recording_.store(false);
    file_.finish(end_.load(std::memory_order_acquire));
    opened_ = false;
#else
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    room_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    // The file stays in memory: a program that exits from one thread runs
    // on in the others while the process ends, and what they record still
    // goes into the room left.  halvo-record cuts off what is not used.
#endif
}

}  // namespace halvo_record
