// The session file, written as the program runs.  Each entry is encoded on
// the calling thread into a buffer of its own, then copied into the file's
// memory under a lock held only for the copy: there it is the file's, even if
// the process is killed a moment later.  A thread of the writer's own fills
// room on the disk ahead of the entries, so that no driver call waits on the
// disk unless it outruns that thread.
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

#include "session_memory.hpp"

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
    // starts the thread that keeps room ahead in it; false with the reason
    // in `fault` when either fails.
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
        slot.text += "  {";
        Entry entry(slot.text);
        encode(entry);
        slot.text += "},";
        append(slot.text);
        slot.busy.store(false, std::memory_order_release);
    }

    // Cuts off the room left over.  At library unload.
    void close();

private:
    // An encoding buffer; each thread keeps coming back to the one it last had.
    struct alignas(64) Slot {
        std::atomic<bool> busy{false};
        std::string text;
    };

    Slot &takeSlot();
    void append(const std::string &entry);
    // The thread that fills room ahead of the entries, a chunk at a time.
    void keepRoom();
    void failed(const std::string &reason);

    static constexpr std::size_t kSlots = 64;
    // Room kept after the entries for the one that says why they stop short.
    static constexpr uint64_t kForTheEnd = 4096;
    // Apart, so that the writer is not aligned as a slot is.
    std::unique_ptr<Slot[]> slots_{new Slot[kSlots]};
    SessionMemory file_;
    std::string path_;
    std::mutex mutex_;
    std::condition_variable wake_;  // the room thread: room wanted, or closing
    std::condition_variable room_;  // a call waiting for room
    // Where the next entry goes; what is before it is whole entries.
    std::atomic<uint64_t> end_{0};
    uint64_t mapped_ = 0;  // the file's bytes in memory
    uint64_t wanted_ = 0;  // room a call waits for
    std::thread thread_;
    // Recording: set at open, cleared at a write error and at close.
    std::atomic<bool> recording_{false};
    bool closing_ = false;
    bool opened_ = false;
    std::atomic<bool> reported_{false};
};

}  // namespace halvo_record

#endif
