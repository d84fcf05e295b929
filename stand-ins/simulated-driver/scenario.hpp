// The test scenario named by HALVO_SIM_SCENARIO, checked strictly when read.
#ifndef HALVO_SIM_SCENARIO_HPP
#define HALVO_SIM_SCENARIO_HPP

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "calls.hpp"

namespace halvo_sim {

struct FixedCall {
    // Negative: a fault the device applies inside the call, which it does not
    // carry out; 0 or more: the call is carried out and, if it succeeds,
    // returns this status (a positive one is a warning).
    std::optional<int32_t> status;
    std::string error;   // exactly when status is negative
    bool raise = false;  // SIGINT just before the call returns
};

struct ScriptedRead {
    int32_t status = 0;  // negative: a failure with error, else count is delivered
    std::string error;
    int32_t count = 0;
    std::vector<double> values;
    int32_t repeat = 1;
    int32_t delayMs = 0;
    bool raise = false;
};

struct ScriptedNotification {
    enum class When { Registration, Timed, Unload };
    When when = When::Registration;
    int32_t atMs = 0;   // When::Timed only, in a scenario
    int64_t atUs = -1;  // When::Timed only, in a session: microseconds from the registration
    bool raise = false;
    std::optional<std::string> device;  // empty: a null device name
    int32_t event = 0;
    int32_t threads = 1;
    int32_t repeat = 1;
    // In a session: the recorded driver thread that delivered it, from 1;
    // one thread delivers all of a number's entries, in order.  0: none.
    int32_t thread = 0;
    std::size_t entry = 0;  // in a session, its place in "session"
};

// A call a recorded session has, with what it returned.
struct SessionCall {
    std::size_t entry = 0;  // its place in "session", for the messages
    Function function = Function::HalvoCreateTask;
    std::vector<SessionArg> args;
    int32_t status = 0;
    std::optional<std::string> result;  // HalvoGetLastErrorInfo's text; empty for null
    std::vector<double> values;         // a read's, the last repeated up to its count
    int64_t tookUs = 0;                 // how long a read took
    // The program thread that made it, from 1 in the order threads first
    // called; 1 where the session does not say.
    int32_t thread = 1;
    // Its place in the order calls were entered; the session's calls are in
    // this order.  Where the session does not say, its place among the calls.
    uint64_t seq = 0;
    std::optional<int64_t> atUs;  // when it was entered, from the recording's start
};

// What a session's header says of the run.
struct SessionHeader {
    int format = 2;
    std::string program;  // as given to halvo-record
    std::vector<std::string> args;
    struct {
        std::string system;  // "Linux", "Windows"
        std::string version;
        std::string machine;  // "x86_64"
    } platform;
    struct {
        std::string path;
        uint64_t size = 0;
        std::string sha256;  // 64 lowercase hexadecimal digits
    } driver;
    std::string recorder;    // "halvo-record VERSION"
    std::string startedUtc;  // "YYYY-MM-DDTHH:MM:SS.mmmZ", when recording began: atUs 0
};

// A console interrupt that reached the program, placed among the calls.
struct SessionInterrupt {
    enum class Kind { SigInt, CtrlC, CtrlBreak };
    Kind kind = Kind::SigInt;
    std::size_t entry = 0;  // its place in "session"
    int64_t atUs = 0;
    // The seq of the call under way when it came ("during"), or of the last
    // call entered before it ("after"); neither: before the first call.
    std::optional<uint64_t> during;
    std::optional<uint64_t> after;
};

// How the recorded run ended.
struct SessionEnd {
    enum class How {
        Exit,        // the program's exit status: `status`
        Signal,      // ended by `signal` (`number`)
        Exception,   // Windows: an unhandled exception, `code`
        Terminated,  // Windows: ended from outside (TerminateProcess) with `status`
        Unknown,     // halvo-record could not tell
    };
    How how = How::Unknown;
    std::size_t entry = 0;  // its place in "session"
    int64_t status = 0;     // Exit, Terminated
    std::string signal;     // Signal: "SIGSEGV"
    int number = 0;         // Signal: 11
    uint32_t code = 0;      // Exception: 0xC0000005
    std::optional<int64_t> atUs;
};

struct Scenario {
    std::string path;                                            // for the messages that refuse it
    std::array<std::optional<FixedCall>, kFunctionCount> calls;  // by Function
    std::optional<std::vector<ScriptedRead>> reads;
    std::optional<std::vector<ScriptedNotification>> notifications;
    // A recorded session: every call in the order they were entered, which a
    // replay must make again; its notifications are in `notifications`.
    std::optional<std::vector<SessionCall>> session;
    std::optional<SessionHeader> header;
    std::vector<SessionInterrupt> interrupts;  // in the session's order
    std::optional<SessionEnd> end;
    // The recording driver stopped writing part-way (a full disk): why.
    std::optional<std::string> writtenShort;
    // The file ended before its last "]}" (a recording cut short): what it
    // holds up to its last whole entry.
    bool cut = false;

    const FixedCall *fixed(Function f) const
    {
        const auto &c = calls[static_cast<std::size_t>(f)];
        return c ? &*c : nullptr;
    }
};

// The whole message for the user, naming the file and the fault.
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Scenario loadScenario(const std::string &path);
// The same from the file's text, `path` naming it in the messages.
Scenario parseScenario(const std::string &text, const std::string &path);

}  // namespace halvo_sim

#endif
