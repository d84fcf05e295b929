// The session file, written as the program runs.  Each entry is encoded on
// the calling thread into a buffer of its own, then appended to a ring of
// fixed size under a lock held only for the copy; a thread of the writer's
// own writes the ring out, so that a driver call never waits on the disk
// unless the ring is full.
#ifndef HALVO_RECORD_SESSION_WRITER_HPP
#define HALVO_RECORD_SESSION_WRITER_HPP

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace halvo_record {

// One entry's JSON text as it is made.
class Entry {
public:
    explicit Entry(std::string &out) : out_(out) {}
    void key(const char *name);  // "name": (with the comma before it)
    void raw(const char *text) { out_ += text; }
    void text(
        const char *value);  // a JSON string, null, or {"hex": ...} for bytes that are not UTF-8
    void bytesHex(const char *value);
    void integer(int64_t value);
    // The shortest text that reads back as this very double: -0.0 for the
    // negative zero, "NaN", "Infinity" or "-Infinity" for what JSON lacks.
    void number(double value);
    void address(const void *pointer);
    void separator() { out_ += ", "; }
    // A read's values, key and all, exactly: "values", numbers a person can
    // read and write, or "valuesBase64", the doubles' bytes, when that is
    // shorter or a value has no JSON number.  The last value's repeats at the
    // end are left out; a replay repeats it up to the read's count.
    void values(const double *values, std::size_t count);

private:
    void finite(double value);

    std::string &out_;
    bool first_ = true;
};

class SessionWriter {
public:
    SessionWriter() = default;
    SessionWriter(const SessionWriter &) = delete;
    SessionWriter &operator=(const SessionWriter &) = delete;

    // Takes `file`, the one halvo-record made for the session `name`, and
    // starts the writer thread; false with the reason in `fault` when
    // either fails.
    bool open(const std::string &name, const std::string &file, std::string &fault);

    // One entry: `encode(Entry&)` writes its keys; nothing when not recording.
    template <typename Encode>
    void record(Encode encode)
    {
        if (!recording_.load(std::memory_order_relaxed)) {
            return;
        }
        Slot &slot = takeSlot();
        slot.text.clear();
        slot.text += '{';
        Entry entry(slot.text);
        encode(entry);
        slot.text += '}';
        append(slot.text);
        slot.busy.store(false, std::memory_order_release);
    }

    // Writes what is left and the end of the document.  At process exit.
    void close();

private:
    // An encoding buffer; each thread keeps coming back to the one it last had.
    struct alignas(64) Slot {
        std::atomic<bool> busy{false};
        std::string text;
    };
    // The ring and its size, published together.
    struct Ring {
        explicit Ring(std::size_t size) : size(size), bytes(new char[size]) {}
        std::size_t size;
        std::unique_ptr<char[]> bytes;
    };

    Slot &takeSlot();
    void append(const std::string &entry);
    void writeOut();
    // Writes the ring's bytes of the stream [from, to); false on an error,
    // with errno (or the Windows error) in `error_`.
    bool writeRange(const Ring &ring, uint64_t from, uint64_t to);
    bool writeBytes(const char *data, std::size_t size);
    void failed(const char *when);
#ifdef _WIN32
    void closeAtProcessExit();
#endif
    void closeFile();

    static constexpr std::size_t kSlots = 64;
    // Apart, so that the writer is not aligned as a slot is.
    std::unique_ptr<Slot[]> slots_{new Slot[kSlots]};
    std::atomic<Ring *> ring_{nullptr};
    std::unique_ptr<Ring> ownedRing_;
    // Offsets in the stream of bytes written to the session.  `committed_`
    // ends the last whole entry in the ring, `written_` what the writer has
    // handed to the file; only whole entries are ever committed, so what is
    // left at any moment is whole entries.
    std::atomic<uint64_t> committed_{0};
    std::atomic<uint64_t> written_{0};
    uint64_t entries_ = 0;
    std::thread thread_;
    std::string path_;
    std::mutex mutex_;
    std::condition_variable wake_;   // the writer: something to write, or closing
    std::condition_variable space_;  // a thread waiting for room in the ring
#ifdef _WIN32
    void *file_ = nullptr;  // a HANDLE
#else
    int file_ = -1;
#endif
    int waitingForSpace_ = 0;
    int error_ = 0;
    // Recording: set at open, cleared at a write error and at close.
    std::atomic<bool> recording_{false};
    bool closing_ = false;
    std::atomic<bool> reported_{false};
};

}  // namespace halvo_record

#endif
