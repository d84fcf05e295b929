// What halvo-record asks of the platform: record_posix.cpp and
// record_windows.cpp each give it, and the build takes one.  The command
// line and its checks are halvo-record.cpp's.
#ifndef HALVO_RECORD_PLATFORM_HPP
#define HALVO_RECORD_PLATFORM_HPP

#include <string>
#include <vector>

namespace halvo_record::platform {

// `path` as a full path from the current folder; refuses when it cannot.
std::string fullPath(const std::string &path);

// Refuses, as the command line's fault, a driver that is not there to load.
void checkDriver(const std::string &driver);

// Runs `program` with the recording libhalvo in front of `driver`, writing
// `session`; the program's exit status.  Refuses when it cannot start it.
int runRecorded(const std::string &driver, const std::string &session,
                const std::vector<std::string> &program);

}  // namespace halvo_record::platform

#endif
