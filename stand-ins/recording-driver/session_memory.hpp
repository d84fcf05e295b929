// The session file as the recording driver writes it: in memory shared with
// the file, so that what a thread has copied there is the file's, whatever
// becomes of the process a moment later.  session_memory_posix.cpp and
// session_memory_windows.cpp each give it; the build takes one.
#ifndef HALVO_RECORD_SESSION_MEMORY_HPP
#define HALVO_RECORD_SESSION_MEMORY_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace halvo_record {

class SessionMemory {
public:
    // The file's bytes come into memory a chunk at a time.
    static constexpr uint64_t kChunk = uint64_t{8} << 20;

    SessionMemory() = default;
    SessionMemory(const SessionMemory &) = delete;
    SessionMemory &operator=(const SessionMemory &) = delete;

    // The file halvo-record made for the session, claimed for this process
    // alone (a second process under the same recording is refused); false
    // with the reason in `fault`.
    bool open(const std::string &file, std::string &fault);
    // Its length when opened: where the entries go.
    uint64_t length() const { return length_; }

    // Spaces from the mapped end to `size` (a whole number of chunks), on
    // the disk, so that the disk's room is taken before memory is written;
    // false with the reason in `fault`.  Touches nothing in memory.
    bool fill(uint64_t from, uint64_t size, std::string &fault) const;
    // Maps [from, size) after fill(); false with the reason in `fault`.
    bool map(uint64_t from, uint64_t size, std::string &fault);

    // The byte at `offset` of what is mapped.
    char *at(uint64_t offset) const
    {
        return chunks_[static_cast<std::size_t>(offset / kChunk)] + offset % kChunk;
    }

    // Ends it at `length`, the spaces past the last entry cut off.  Touches
    // no lock: at process exit on Windows, other threads have been ended
    // wherever they were.
    void finish(uint64_t length);
    // The same, with `last` written at `length` first (unmapped, as the disk takes it).
    void finish(uint64_t length, const std::string &last);

private:
    // Every chunk given back, before the file's last write and its end.
    void unmap();

    std::vector<char *> chunks_;
    uint64_t length_ = 0;
#ifdef _WIN32
    void *file_ = nullptr;  // a HANDLE
    std::vector<void *> mappings_;
#else
    int file_ = -1;
#endif
};

}  // namespace halvo_record

#endif
