// Where the programs under test are and how they are run: natively, or a
// Windows build through Wine.  CTest picks the leg with HALVO_TEST_LEG.
#pragma once

#include <string>

namespace halvo_test {

// The build a run takes its program from: the leg CTest picked, or the
// Linux one whatever the leg (the Linux halvo-sim beside a Windows program).
enum class Leg { underTest, linuxBuild };

struct Platform {
    std::string binDir;
    std::string runner;     // empty, the Wine loader, or HALVO_TEST_RUNNER on Linux
    std::string exeSuffix;  // ".exe" for Windows builds
    bool windows = false;

    static const Platform &current();
    static const Platform &of(Leg leg);

    std::string programPath(const std::string &name) const;
    // A path on this machine as the program under test sees it.
    std::string pathForProgram(const std::string &hostPath) const;
    // What the program writes for text with "\n" line ends: text-mode
    // stdout on Windows writes CRLF.  Every expected text goes through here.
    std::string text(const std::string &lines) const;
};

// `lines` as a Windows program's text-mode output writes them: CRLF.
std::string crlf(const std::string &lines);

// A folder holding a libhalvo.so that a program started in it must not load.
std::string decoyDir();

}  // namespace halvo_test
