// The session file, written as the program runs: entries are encoded into a
// buffer in memory under a lock, and a thread of the writer's own writes
// them out, so that a driver call never waits on the disk.
#ifndef HALVO_RECORD_SESSION_WRITER_HPP
#define HALVO_RECORD_SESSION_WRITER_HPP

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace halvo_record {

// One entry's JSON text as it is made, appended to the writer's buffer.
class Entry {
public:
    explicit Entry(std::string &out) : out_(out) {}
    void key(const char *name);  // "name": (with the comma before it)
    void raw(const char *text) { out_ += text; }
    void text(
        const char *value);  // a JSON string, null, or {"hex": ...} for bytes that are not UTF-8
    void bytesHex(const char *value);
    void integer(int64_t value);
    void number(double value);  // the shortest text that reads back as this very double
    void address(const void *pointer);
    void separator() { out_ += ", "; }

private:
    std::string &out_;
    bool first_ = true;
};

class SessionWriter {
public:
    SessionWriter() = default;
    SessionWriter(const SessionWriter &) = delete;
    SessionWriter &operator=(const SessionWriter &) = delete;

    // Creates (truncates) the file and starts the writer thread; false with
    // the reason in `fault` when either fails.
    bool open(const std::string &path, std::string &fault);
    bool recording() const { return file_ != nullptr; }

    // One entry: `encode(Entry&)` writes its keys; nothing when not recording.
    template <typename Encode>
    void record(Encode encode)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (file_ == nullptr || closed_) {
            return;
        }
        pending_ += entries_++ == 0 ? "\n  {" : ",\n  {";
        Entry entry(pending_);
        encode(entry);
        pending_ += '}';
    }

    // Writes what is left and the end of the document.  At process exit.
    void close();

private:
    void writeOut();
    bool writeAll(const std::string &text);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::FILE *file_ = nullptr;
    bool closed_ = false;
    bool failed_ = false;
    uint64_t entries_ = 0;
    std::string pending_;
    std::string spare_;
    std::thread thread_;
};

}  // namespace halvo_record

#endif
