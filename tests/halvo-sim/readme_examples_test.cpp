// Every JSON and console example of the documents, run as a reader would run
// it, so that an example cannot drift from what the simulator does:
//
//   ```json NAME      a file the examples after it use, written as NAME
//   ```console        "$ COMMAND" lines, each followed by what it shows
//   ```text NAME      what the file NAME holds after the commands before it
//
// A document's examples run in order, in one scratch folder where
// build/run/bin and build/run/lib are the tree's bin/ and lib/, with its
// tools on PATH and a bench of their own.  What a command shows is its standard output, then its
// standard error, as a terminal shows them: a carriage return goes back to the start of the line,
// and what follows overwrites it.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "expected.hpp"
#include "run.hpp"

namespace {

using halvo_test::Platform;

struct Block {
    int line;          // of its opening fence, from 1
    std::string kind;  // json, console or text
    std::string name;  // the file, for json and text
    std::string body;
};

// The fenced blocks of the kinds above; a json or text block without a file
// name is a fault, as the tests could not run it.
std::vector<Block> examples(const std::string &readme)
{
    std::vector<Block> blocks;
    std::istringstream in(readme);
    std::string line;
    int number = 0;
    static const std::regex opening(R"(^```(json|console|text)(?: +(\S+))?\s*$)");
    Block *open = nullptr;
    bool inOtherFence = false;
    while (std::getline(in, line)) {
        ++number;
        std::smatch m;
        if (open != nullptr) {
            if (line == "```") {
                open = nullptr;
            } else {
                open->body += line + "\n";
            }
        } else if (inOtherFence) {
            inOtherFence = line != "```";
        } else if (std::regex_match(line, m, opening)) {
            blocks.push_back({number, m[1], m[2], ""});
            open = &blocks.back();
        } else if (line.rfind("```", 0) == 0) {
            inOtherFence = true;
        }
    }
    return blocks;
}

// `raw` as a terminal shows it.
std::string asShown(const std::string &raw)
{
    std::string shown;
    std::string row;
    size_t column = 0;
    for (char c : raw) {
        if (c == '\n') {
            shown += row + "\n";
            row.clear();
            column = 0;
        } else if (c == '\r') {
            column = 0;
        } else {
            if (column < row.size()) {
                row[column] = c;
            } else {
                row += c;
            }
            ++column;
        }
    }
    return shown + row;
}

struct Command {
    std::string line;
    std::string shows;
};

std::vector<Command> commands(const std::string &console)
{
    std::vector<Command> all;
    std::istringstream in(console);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("$ ", 0) == 0) {
            all.push_back({line.substr(2), ""});
        } else if (!all.empty()) {
            all.back().shows += line + "\n";
        } else {
            ADD_FAILURE() << "a console example must start with a \"$ \" command: " << line;
        }
    }
    return all;
}

class ReadmeExamples : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        if (Platform::current().windows) {
            GTEST_SKIP() << "the examples are Linux shell commands; the Windows build shows the "
                            "same texts in the other suites";
        }
        std::filesystem::create_directories(dir_.file("build/run"));
        const std::filesystem::path bin = Platform::current().binDir;
        std::filesystem::create_symlink(bin, dir_.file("build/run/bin"));
        std::filesystem::create_symlink(bin.parent_path() / "lib", dir_.file("build/run/lib"));
    }

    // The command run by the shell in the examples' folder; what it showed.
    std::string run(const std::string &line)
    {
        halvo_test::Launch run =
            halvo_test::command({"/bin/sh", "-c", "cd '" + dir_.path() + "' && " + line});
        run.binOnPath = true;
        run.bench = halvo_test::Bench::shared;
        run.benchPath = dir_.file("bench");
        run.timeout = std::chrono::seconds(30);
        const halvo_test::Result r = halvo_test::run(run);
        EXPECT_FALSE(r.timedOut) << "still running after 30 s: " << line;
        return asShown(r.out + r.err);
    }

    halvo_test::TempDir dir_;
};

TEST_P(ReadmeExamples, EachShowsWhatTheProgramsDo)
{
    const std::string readme = GetParam();
    ASSERT_FALSE(readme.empty());
    const std::vector<Block> blocks =
        examples(halvo_test::readFile(std::string(HALVO_SOURCE_DIR) + "/" + readme));
    for (const Block &b : blocks) {
        SCOPED_TRACE(readme + ":" + std::to_string(b.line));
        if (b.kind == "json") {
            ASSERT_FALSE(b.name.empty()) << "a JSON example without the file name it is run as";
            halvo_test::writeFile(dir_.file(b.name), b.body);
        } else if (b.kind == "text") {
            ASSERT_FALSE(b.name.empty()) << "a text example without the file it shows";
            // Addresses differ from run to run.
            std::vector<std::string> wanted;
            std::istringstream in(b.body);
            for (std::string line; std::getline(in, line);) {
                wanted.push_back(halvo_expected::trace::maskAddresses(line));
            }
            std::vector<std::string> got = halvo_test::readLines(dir_.file(b.name));
            for (std::string &line : got) line = halvo_expected::trace::maskAddresses(line);
            EXPECT_EQ(got, wanted);
        } else {
            for (const Command &c : commands(b.body)) {
                EXPECT_EQ(run(c.line), c.shows) << "$ " << c.line;
            }
        }
    }
}

// Every document of the tree, from its top, as the build lists them.
std::vector<std::string> documents()
{
    std::vector<std::string> all;
    std::istringstream in(HALVO_DOCUMENTS);
    for (std::string name; std::getline(in, name, ',');) all.push_back(name);
    return all;
}

INSTANTIATE_TEST_SUITE_P(Readmes, ReadmeExamples, ::testing::ValuesIn(documents()),
                         [](const auto &info) {
                             std::string name = info.param;
                             for (char &c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

}  // namespace
