// What halvo-record asks of the platform: record_posix.cpp and
// record_windows.cpp each give it, and the build takes one.  The command
// line, its checks and the session's end are halvo-record.cpp's.
#ifndef HALVO_RECORD_PLATFORM_HPP
#define HALVO_RECORD_PLATFORM_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "session_ends.hpp"
#include "session_file.hpp"

namespace halvo_record::platform {

// `path` as a full path from the current folder; refuses when it cannot.
std::string fullPath(const std::string &path);

// Refuses, as the command line's fault, a driver that is not a file to
// load; nothing is opened.
void checkDriver(const std::string &driver);

// The recording libhalvo beside this halvo-record; refuses when it is missing.
std::string recordingDriver();

// The program's file as it will be started; refuses when there is none.
std::string findProgram(const std::string &program);

// How the program ended: its exit status, or the signal that ended it;
// on Windows also whether an exception or another process ended it.  When,
// and the console interrupts that reached it before.
struct Ended {
    int status = 0;
    int signal = 0;
    RunEnd end;
    std::vector<Interrupt> interrupts;
};

// The system the program runs on, for the session's header.
System system();

// Runs `program` (its file `found`) with `recording` in front of `driver`,
// writing `place`, its times from `startedNs` (the steady clock's), and
// waits for it; refuses when it cannot start it.
Ended runRecorded(const std::string &driver, const std::string &recording,
                  const session_file::Place &place, const std::vector<std::string> &program,
                  const std::string &found, int64_t startedNs);

// Ends halvo-record as the program ended, or with `status` when it is not 0.
[[noreturn]] void endAs(const Ended &ended, int status);

}  // namespace halvo_record::platform

#endif
