/*
 * Makes scratch folders, reads and writes whole files, and does small text checks. The default
 * constructor of the folder type passes the system's temporary folder to the other one, which does
 * the work. Reading a file reports no failure, so a missing one looks empty, while a failed write
 * throws.
 */
#include "files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace halvo_test {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string &parent)
{
    std::string pattern = parent + "/halvo-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so path_ can be set only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp in " + parent);
    }
    path_ = pattern;
}

TempDir::~TempDir()
{
    // With an error code a failed removal does not throw, which in a destructor would end the
    // program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> readLines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

void writeFile(const std::string &path, const std::string &contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::set<std::string> fileNamesIn(const std::string &folder)
{
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

std::string caseNameOf(const std::string &file)
{
    std::string name = file.substr(0, file.find('.'));
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    return name;
}

size_t countOf(const std::string &haystack, const std::string &needle)
{
    // An empty needle matches without moving `at` forward, so the loop would not end.
    if (needle.empty()) return 0;
    size_t count = 0;
    // Matches do not overlap: "aa" in "aaaa" counts 2.
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

bool startsWith(std::string_view text, std::string_view start)
{
    return text.substr(0, start.size()) == start;
}

bool endsWith(std::string_view text, std::string_view end)
{
    // The size check comes first because the unsigned subtraction would wrap and substr would
    // throw.
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace halvo_test
