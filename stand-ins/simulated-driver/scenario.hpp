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
    int32_t atMs = 0;  // When::Timed only
    bool raise = false;
    std::optional<std::string> device;  // empty: a null device name
    int32_t event = 0;
    int32_t threads = 1;
    int32_t repeat = 1;
    // In a session: the recorded driver thread that delivered it, from 1;
    // one thread delivers all of a number's entries, in order.  0: none.
    int32_t thread = 0;
    std::size_t entry = 0;  // in a session: its place in "session"
};

// A call a recorded session has, with what it returned.
struct SessionCall {
    std::size_t entry = 0;  // its place in "session", for the messages
    Function function = Function::HalvoCreateTask;
    std::vector<SessionArg> args;
    int32_t status = 0;
    std::optional<std::string> result;  // HalvoGetLastErrorInfo's text; empty for null
    std::vector<double> values;         // a read's, the last repeated up to its count
    int32_t tookMs = 0;                 // how long a read took
    int64_t atUs = 0;                   // when it was made, from the first call
};

struct Scenario {
    std::string path;                                            // for the messages that refuse it
    std::array<std::optional<FixedCall>, kFunctionCount> calls;  // by Function
    std::optional<std::vector<ScriptedRead>> reads;
    std::optional<std::vector<ScriptedNotification>> notifications;
    // A recorded session: every call in order, which a replay must make
    // again; its notifications are in `notifications`.
    std::optional<std::vector<SessionCall>> session;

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
