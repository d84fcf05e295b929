/*
 * Holds the session file as a row of mapped views, one chunk each, with a mapping object kept
 * beside each view. fill() writes spaces to the disk and map() then brings that stretch into
 * memory, so the file already has its size when it is mapped. Either finish() releases views and
 * mapping objects first, then sets the file's end and closes the handle; a null file_ means there
 * is nothing to finish.
 */
#include "session_memory.hpp"
#include "session_file.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <windows.h>

namespace halvo_record {
namespace {

std::string reason(DWORD error)
{
    char text[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, text, sizeof text, nullptr);
    // System messages end in a full stop and a line break, trimmed here so that the text can stand
    // inside a longer sentence.
    while (n > 0 && std::strchr(" .\r\n", text[n - 1]) != nullptr) {
        --n;
    }
    return n > 0 ? std::string(text, n) : "error " + std::to_string(error);
}

}  // namespace

bool SessionMemory::open(const std::string &file, std::string &fault)
{
    const session_file::File claimed = session_file::claim(file, length_, fault);
    if (claimed == session_file::kNoFile) {
        return false;
    }
    file_ = reinterpret_cast<void *>(claimed);
    chunks_.reserve(4096);
    mappings_.reserve(4096);
    return true;
}

bool SessionMemory::fill(uint64_t from, uint64_t size, std::string &fault) const
{
    static char spaces[65536];
    if (spaces[0] != ' ') {
        std::memset(spaces, ' ', sizeof spaces);
    }
    // What the file held when opened is not overwritten: with length_ 100, fill(0, kChunk) starts
    // at byte 100.
    from = std::max(from, length_);
    while (from < size) {
        const DWORD n = static_cast<DWORD>(std::min<uint64_t>(size - from, sizeof spaces));
        OVERLAPPED at{};
        // The 64-bit offset goes in as two halves: 5 GiB, 0x140000000, gives OffsetHigh 1 and
        // Offset 0x40000000.
        at.Offset = static_cast<DWORD>(from);
        at.OffsetHigh = static_cast<DWORD>(from >> 32);
        DWORD wrote = 0;
        if (!WriteFile(static_cast<HANDLE>(file_), spaces, n, &wrote, &at) || wrote == 0) {
            fault = reason(GetLastError());
            return false;
        }
        from += wrote;
    }
    return true;
}

bool SessionMemory::map(uint64_t from, uint64_t size, std::string &fault)
{
    for (uint64_t offset = from; offset < size; offset += kChunk) {
        // A mapping of the file as far as it has been filled, never beyond,
        // which would extend it with zeros.
        const uint64_t end = offset + kChunk;
        HANDLE mapping =
            CreateFileMappingA(static_cast<HANDLE>(file_), nullptr, PAGE_READWRITE,
                               static_cast<DWORD>(end >> 32), static_cast<DWORD>(end), nullptr);
        if (mapping == nullptr) {
            fault = reason(GetLastError());
            return false;
        }
        void *chunk = MapViewOfFile(mapping, FILE_MAP_WRITE, static_cast<DWORD>(offset >> 32),
                                    static_cast<DWORD>(offset), static_cast<SIZE_T>(kChunk));
        if (chunk == nullptr) {
            fault = reason(GetLastError());
            // Not yet in mappings_, so unmap() would never close this one; chunks from earlier
            // rounds stay listed there.
            CloseHandle(mapping);
            return false;
        }
        mappings_.push_back(mapping);
        chunks_.push_back(static_cast<char *>(chunk));
    }
    return true;
}

void SessionMemory::unmap()
{
    for (char *chunk : chunks_) {
        UnmapViewOfFile(chunk);
    }
    for (void *mapping : mappings_) {
        CloseHandle(mapping);
    }
    chunks_.clear();
    mappings_.clear();
}

void SessionMemory::finish(uint64_t length, const std::string &last)
{
    unmap();
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(length);
    at.OffsetHigh = static_cast<DWORD>(length >> 32);
    DWORD wrote = 0;
    const bool whole = file_ != nullptr &&
                       WriteFile(static_cast<HANDLE>(file_), last.data(),
                                 static_cast<DWORD>(last.size()), &wrote, &at) &&
                       wrote == last.size();
    // Only a whole write moves the end past `last`; after a partial one the cut falls at `length`.
    // The second unmap() inside finds empty lists.
    finish(whole ? length + last.size() : length);
}

void SessionMemory::finish(uint64_t length)
{
    if (file_ == nullptr) {
        return;
    }
    // Windows refuses to shorten a file while a section of it is still mapped, so this comes
    // before SetEndOfFile.
    unmap();
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(length);
    if (SetFilePointerEx(static_cast<HANDLE>(file_), end, nullptr, FILE_BEGIN)) {
        SetEndOfFile(static_cast<HANDLE>(file_));  // else the spaces stay, read as the text's end
    }
    CloseHandle(static_cast<HANDLE>(file_));
    // Makes a further finish() return at once instead of using a closed handle.
    file_ = nullptr;
}

}  // namespace halvo_record
