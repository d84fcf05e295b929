// Scratch folders, whole files and the text in them, for the tests and the
// benchmarks.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace halvo_test {

// A scratch folder removed with the object, in the system's temporary folder
// or in `parent`.
class TempDir {
public:
    TempDir();
    explicit TempDir(const std::string &parent);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// All of the file, byte for byte; "" if it cannot be read.
std::string readFile(const std::string &path);
std::vector<std::string> readLines(const std::string &path);
void writeFile(const std::string &path, const std::string &contents);
// The names of the files in `folder`, sorted.
std::set<std::string> fileNamesIn(const std::string &folder);
// A test's name for a case its file names: "event-burst.json" is "eventburst".
std::string caseNameOf(const std::string &file);

// Occurrences of `needle` in `haystack`.
size_t countOf(const std::string &haystack, const std::string &needle);

bool startsWith(std::string_view text, std::string_view start);
bool endsWith(std::string_view text, std::string_view end);

}  // namespace halvo_test
