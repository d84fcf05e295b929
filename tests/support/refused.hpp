// The check that the system's loader refuses a program without its driver.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "run.hpp"

namespace halvo_test {

// Runs `copy`, a copy of `program` with no libhalvo where it looks, and
// checks that the system's loader refused to start it: on Linux started from
// a folder that holds a libhalvo.so, which it must not load.
inline void expectRefusedForWantOfDriver(const std::string &program, const std::string &copy)
{
    Launch launch = halvo_test::program(program);
    launch.executable = copy;
    launch.input = "\n";
    // Windows looks for a DLL in the working folder too, after the program's
    // own and the system's: there it would be found, by the platform's rule.
    if (!Platform::current().windows) launch.workingDirectory = decoyDir();
    const Result r = run(launch);

    EXPECT_EQ(r.err.find("decoy"), std::string::npos) << r.describe();
    EXPECT_EQ(r.out, "") << r.describe();
    EXPECT_TRUE(r.trace.empty()) << r.describe();
    ASSERT_TRUE(r.exited) << r.describe();
    if (Platform::current().windows) {
        // STATUS_DLL_NOT_FOUND (0xC0000135), cut to the 8 bits a Linux
        // exit status holds; Wine's own message goes to its server's log.
        EXPECT_EQ(r.exitCode, 0x35) << r.describe();
    } else {
        EXPECT_EQ(r.exitCode, 127) << r.describe();
        EXPECT_NE(r.err.find("libhalvo.so: cannot open shared object file"), std::string::npos)
            << r.describe();
    }
}

}  // namespace halvo_test
