/*
 * Holds the session file as a row of shared mappings, one chunk each, over the descriptor that
 * open() claims. Room grows in two steps: fill() puts spaces on the disk, then map() brings them
 * into memory, since touching a mapped page past the file's end raises SIGBUS. Either finish()
 * gives the mappings back, cuts the file and closes it.
 */
#include "session_memory.hpp"
#include "session_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo_record {
namespace {

std::string reason(int error)
{
    return std::generic_category().message(error);
}

}  // namespace

bool SessionMemory::open(const std::string &file, std::string &fault)
{
    const session_file::File claimed = session_file::claim(file, length_, fault);
    if (claimed == session_file::kNoFile) {
        return false;
    }
    file_ = static_cast<int>(claimed);
    // Pointers for 4096 chunks of 8 MiB, so 32 GiB are mapped before the vector reallocates.
    chunks_.reserve(4096);
    return true;
}

bool SessionMemory::fill(uint64_t from, uint64_t size, std::string &fault) const
{
    static char spaces[65536];
    if (spaces[0] != ' ') {
        std::memset(spaces, ' ', sizeof spaces);
    }
    // The first chunk keeps what halvo-record wrote.
    from = std::max(from, length_);
    while (from < size) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<uint64_t>(size - from, sizeof spaces));
        const ssize_t wrote = ::pwrite(file_, spaces, n, static_cast<off_t>(from));
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            // A write of 0 bytes sets no errno, so it is reported as a full disk.
            fault = reason(wrote < 0 ? errno : ENOSPC);
            return false;
        }
        from += static_cast<uint64_t>(wrote);
    }
    return true;
}

bool SessionMemory::map(uint64_t from, uint64_t size, std::string &fault)
{
    // `from` must continue where the last call ended: at() finds chunk i at i * kChunk. Chunks
    // mapped before a failure stay listed for unmap().
    for (uint64_t offset = from; offset < size; offset += kChunk) {
        void *chunk = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_SHARED, file_,
                           static_cast<off_t>(offset));
        if (chunk == MAP_FAILED) {
            fault = reason(errno);
            return false;
        }
        chunks_.push_back(static_cast<char *>(chunk));
    }
    return true;
}

void SessionMemory::unmap()
{
    for (char *chunk : chunks_) {
        munmap(chunk, kChunk);
    }
    chunks_.clear();
}

void SessionMemory::finish(uint64_t length, const std::string &last)
{
    unmap();
    const bool wrote =
        file_ >= 0 && ::pwrite(file_, last.data(), last.size(), static_cast<off_t>(length)) ==
                          static_cast<ssize_t>(last.size());
    // A short write counts as none: the cut goes back to `length`, before any part of `last`.
    finish(wrote ? length + last.size() : length);
}

void SessionMemory::finish(uint64_t length)
{
    if (file_ < 0) {
        return;
    }
    unmap();
    if (ftruncate(file_, static_cast<off_t>(length)) != 0) {
        // The spaces stay: a reader takes them for the end of the text.
    }
    ::close(file_);
    file_ = -1;
}

}  // namespace halvo_record
