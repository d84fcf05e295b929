// The session's file: made new beside the name the user gave before the
// program runs, written by one process of the program's only, and given
// that name once the program has ended.  Nothing that was there is opened
// for writing, and no link is followed that the user did not make.
// session_file_posix.cpp and session_file_windows.cpp each give it; the
// build takes one.
#ifndef HALVO_RECORD_SESSION_FILE_HPP
#define HALVO_RECORD_SESSION_FILE_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace halvo_record::session_file {

// How what halvo-record writes before the program runs ends (its header,
// then the entries' array opened).
constexpr const char kEntriesStart[] = "\"session\": [\n";
// A session without a header, as a tool that cuts one down writes it: its
// start and its end.
constexpr const char kStart[] = "{\"session\": [";
constexpr const char kEnd[] = "\n]}\n";

// A file the session must not be: what it is ("the driver") and its path.
struct Other {
    std::string what;
    std::string path;
};

struct Place {
    std::string target;     // the session's name: --out, the user's own links followed
    std::string temporary;  // the new file beside it that the writer writes
};

// Checks `out` (a full path) and makes the new, empty file beside it.
// Refuses (halvo_tool::Refused) with exit status 2 what the user must name
// otherwise: another user's link, a folder, a FIFO or a device, one of
// `others`, a folder that is not there; with 1 a folder it cannot write.
Place make(const std::string &out, const std::vector<Other> &others);

// Each "" on success, else the system's reason.
std::string writeStart(const Place &place, const std::string &start);  // before the program
std::string commit(const Place &place);                                // renamed to its target
void discard(const Place &place);

// A descriptor, or a HANDLE on Windows; kNoFile when there is none.
using File = std::intptr_t;
constexpr File kNoFile = -1;

// The writer's side: the file halvo-record made, opened to be read and
// written (into memory) as its one writer, its length in `length`; kNoFile
// with the reason in `fault` when it is not such a file, or when another
// process of the program holds it or wrote to it.
File claim(const std::string &file, uint64_t &length, std::string &fault);

}  // namespace halvo_record::session_file

#endif
