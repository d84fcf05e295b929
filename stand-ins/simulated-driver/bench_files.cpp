// The bench's files as every platform handles them: which folder may be
// used, what is read in the bench file's place, how it is replaced.  What
// the platform does for it is in bench_posix.cpp or bench_windows.cpp.
#include "bench.hpp"
#include "bench_platform.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <random>
#include <system_error>

namespace halvo_sim::bench {

namespace fs = std::filesystem;

namespace platform {

// A temporary file's name: the bench file's, a random part, ".tmp".  Made
// only with exclusive creation, so that a clash is seen and another name tried.
fs::path temporaryName(const fs::path &folder)
{
    static std::atomic<uint64_t> serial{0};
    uint64_t value =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (++serial * 0x9E3779B97F4A7C15ULL);
    try {
        std::random_device device;
        value ^= (static_cast<uint64_t>(device()) << 32) ^ device();
    } catch (const std::exception &) {
        // The clock and the serial alone; a clash only costs another try.
    }
    char random[17];
    std::snprintf(random, sizeof random, "%016llx", static_cast<unsigned long long>(value));
    return folder / (std::string(kStateFile) + "." + random + ".tmp");
}

}  // namespace platform

namespace {

// Under the lock no other writer is at work: any temporary file is a killed one's.
void removeStaleTemporaries(const fs::path &folder)
{
    const fs::path::string_type prefix = fs::path(std::string(kStateFile) + ".").native();
    const fs::path::string_type suffix = fs::path(".tmp").native();
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path::string_type name = it->path().filename().native();
        std::error_code ignored;
        if (name.size() > prefix.size() + suffix.size() &&
            name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            it->symlink_status(ignored).type() != fs::file_type::directory) {
            fs::remove(it->path(), ignored);
        }
    }
}

}  // namespace

void makeFolder(const fs::path &folder)
{
    std::error_code error;
    if (fs::is_directory(folder, error)) {
        return;
    }
    const auto refused = [&folder](const std::string &why) {
        return Error("cannot create the bench folder " + folder.string() + ": " + why);
    };
    // The folders above it as the user's defaults make them; the bench's own is kept apart.
    fs::path above;
    for (auto part = folder.begin(); part != folder.end() && std::next(part) != folder.end();
         ++part) {
        above /= *part;
        if (above == above.root_path() || above == above.root_name() ||
            fs::is_directory(above, error)) {
            continue;
        }
        if (std::string why = platform::makeDirectory(above, false); !why.empty()) {
            throw refused(why);
        }
    }
    // Owner-only from the start: no moment in which another user could step in.
    // What stood there already is for unsafeFolder to judge.
    if (std::string why = platform::makeDirectory(folder, true); !why.empty()) {
        throw refused(why);
    }
}

Reading read(const Folder &folder)
{
    Reading reading;
    reading.state = defaultState();
    if (std::string why = unsafeFolder(folder); !why.empty()) {
        reading.kind = Reading::Kind::Unsafe;
        reading.fault = why;
        return reading;
    }
    const fs::path file = folder.path / kStateFile;
    const platform::Loaded loaded = platform::load(file);
    switch (loaded.kind) {
    case platform::Loaded::Kind::Absent: return reading;
    case platform::Loaded::Kind::NotAFile:
        reading.kind = Reading::Kind::Corrupt;
        reading.fault =
            "the bench file " + file.string() + " is " + loaded.detail + ", not a regular file";
        reading.resettable = loaded.replaceable;
        return reading;
    case platform::Loaded::Kind::Unreadable:
        reading.kind = Reading::Kind::Corrupt;
        reading.fault = "the bench file " + file.string() + " cannot be read: " + loaded.detail;
        return reading;
    case platform::Loaded::Kind::NotYours:
        reading.kind = Reading::Kind::Unsafe;
        reading.fault = "the bench file " + file.string() +
                        " is not a file of yours alone (another user owns it or may write it)";
        return reading;
    case platform::Loaded::Kind::Text: break;
    }
    try {
        reading.state = parse(loaded.text);
        reading.kind = Reading::Kind::Good;
    } catch (const Error &e) {
        reading.state = defaultState();
        reading.kind = Reading::Kind::Corrupt;
        reading.fault = "the bench file " + file.string() + " is corrupt: " + e.what();
    }
    return reading;
}

void makeRoom(const fs::path &folder)
{
    const fs::path file = folder / kStateFile;
    std::string why;
    switch (platform::removeEmptyFolder(file, why)) {
    case platform::Removal::NoFolder:
    case platform::Removal::Removed: return;
    case platform::Removal::NotEmpty:
        throw Error("the bench file " + file.string() +
                    " is a folder, and not an empty one, which halvo-sim leaves alone: move it "
                    "away, then run halvo-sim reset again");
    case platform::Removal::Failed:
        throw Error("cannot remove the folder " + file.string() + ": " + why);
    }
}

void replace(const fs::path &folder, const State &state)
{
    removeStaleTemporaries(folder);
    platform::writeReplacing(folder, folder / kStateFile, toText(state));
}

}  // namespace halvo_sim::bench
