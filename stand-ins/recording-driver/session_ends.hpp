// What halvo-record itself writes into the session: the header, before the
// program runs, and how the run ended, after; the recording driver writes
// the entries between them.
#ifndef HALVO_RECORD_SESSION_ENDS_HPP
#define HALVO_RECORD_SESSION_ENDS_HPP

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace halvo_record {

struct System {
    std::string system;   // "Linux", "Windows"
    std::string version;  // the kernel's release, Windows' version
    std::string machine;  // "x86_64"
};

// How the program ended, as halvo-record saw it.
struct RunEnd {
    enum class How { Exit, Signal, Exception, Terminated, Unknown };
    How how = How::Unknown;
    int64_t status = 0;  // Exit, Terminated: the exit status
    int signal = 0;      // Signal
    uint32_t code = 0;   // Exception: its code
    int64_t atUs = 0;    // from the recording's start
};

// A console interrupt that reached the program, as halvo-record saw it.
struct Interrupt {
    const char *name = "SIGINT";  // "SIGINT", "CTRL_C", "CTRL_BREAK"
    int64_t atUs = 0;
};

// What the session starts with: the header, then its entries' array
// opened; refuses when the driver cannot be read.
std::string sessionStart(const std::vector<std::string> &program, const std::string &driver,
                         const System &system);

struct Ended {
    std::string fault;         // why the session cannot be ended, or empty
    std::string writtenShort;  // why the recording driver stopped writing, or empty
};

// The interrupts, each placed among the calls, and the run's end after the
// last whole entry of the session's `file`, and the session closed.
Ended endSession(const std::string &file, const std::vector<Interrupt> &interrupts,
                 const RunEnd &end);

// The signal's name as a session gives it ("SIGSEGV"), empty for one it has none for.
std::string signalName(int number);

}  // namespace halvo_record

#endif
