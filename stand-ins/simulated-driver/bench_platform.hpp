// What the bench's file handling asks of the platform: bench_posix.cpp and
// bench_windows.cpp each give it, and the build takes one.  The policy
// that uses it, and the messages, are bench_files.cpp's.
#ifndef HALVO_SIM_BENCH_PLATFORM_HPP
#define HALVO_SIM_BENCH_PLATFORM_HPP

#include <filesystem>
#include <string>

namespace halvo_sim::bench::platform {

// The bench file as found, opening nothing that could block.
struct Loaded {
    enum class Kind { Absent, Text, NotAFile, Unreadable, NotYours };
    Kind kind = Kind::Absent;
    std::string text;         // Text
    std::string detail;       // NotAFile: what it is ("a FIFO"); Unreadable: the system's reason
    bool replaceable = true;  // NotAFile: a rename can put the bench file in its place
};
Loaded load(const std::filesystem::path &file);

// Makes one folder, owner-only when asked; "" when it is made or there
// already, else the system's reason.
std::string makeDirectory(const std::filesystem::path &folder, bool ownerOnly);

// A folder at `path` removed when it is empty; the system's reason on Failed.
enum class Removal { NoFolder, Removed, NotEmpty, Failed };
Removal removeEmptyFolder(const std::filesystem::path &path, std::string &why);

// `text` in a new temporary file beside `target` (temporaryName, made with
// exclusive creation), then renamed over it; throws Error.
void writeReplacing(const std::filesystem::path &folder, const std::filesystem::path &target,
                    const std::string &text);

// Shared by both: a temporary file's name, and how many to try.
std::filesystem::path temporaryName(const std::filesystem::path &folder);
constexpr int kNameTries = 16;

}  // namespace halvo_sim::bench::platform

#endif
