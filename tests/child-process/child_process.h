// Starting a program as a shell would, with pipes to its standard streams:
// the tests and the benchmarks run the programs this way.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace child_process {

struct Spawned {
    pid_t pid = -1;
    int input = -1;   // write end of its stdin, or -1 when stdin is /dev/null
    int output = -1;  // read end of its stdout
    int error = -1;   // read end of its stderr
};

// Starts args[0] with exactly `environment`, SIGINT and SIGPIPE at their
// defaults and nothing blocked.  Throws std::system_error.
Spawned spawn(const std::vector<std::string> &args, const std::vector<std::string> &environment,
              bool pipeInput);

// Closes fd unless it is -1 already, and sets it to -1.
void closeFd(int &fd);

}  // namespace child_process
