// Any text as a recorded session: it loads as calls a real driver could
// have answered, or it is refused in one short line that names the file and
// cannot drive the terminal.  Anything else (another exception, a crash, a
// leak, a hang) is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "scenario.hpp"

namespace {

const std::string kPath = "fuzzed.json";
const std::string kRefusal = "libhalvo (simulated): scenario " + kPath + ": ";

void check(bool holds)
{
    if (!holds) std::abort();
}

const halvo_sim::SessionArg &arg(const halvo_sim::SessionCall &call, const char *name)
{
    const std::vector<std::string> names = halvo_sim::parameterNames(call.function);
    const auto at = std::find(names.begin(), names.end(), name);
    check(at != names.end());
    return call.args.at(static_cast<std::size_t>(at - names.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    try {
        const halvo_sim::Scenario scenario = halvo_sim::parseScenario(text, kPath);
        if (!scenario.session) return 0;
        for (const halvo_sim::SessionCall &call : *scenario.session) {
            for (const halvo_sim::SessionArg &a : call.args) {
                check(!a.text || a.text->find('\0') == std::string::npos);
            }
            check(!call.result || call.result->find('\0') == std::string::npos);
            if (call.function != halvo_sim::Function::HalvoGetTaskData) continue;
            // What a read returned fits its buffer, and came back in its time.
            check(call.status <= arg(call, "bufferSize").integer);
            check(call.values.size() <= static_cast<std::size_t>(std::max(call.status, 0)));
            const double timeout = arg(call, "timeout").number;
            check(static_cast<double>(call.tookUs) <=
                  ((timeout >= 0 ? timeout * 1000 : 0) + 2000) * 1000);
        }
        // A recorded notification happened once, on a thread of its own number.
        for (const halvo_sim::ScriptedNotification &n : *scenario.notifications) {
            check(n.repeat == 1 && !n.raise);
            check(n.when != halvo_sim::ScriptedNotification::When::Timed || n.thread >= 1);
            check(!n.device || n.device->find('\0') == std::string::npos);
        }
    } catch (const halvo_sim::ScenarioError &e) {
        const std::string message = e.what();
        check(message.size() > kRefusal.size() &&
              message.compare(0, kRefusal.size(), kRefusal) == 0);
        // One line a person reads: short, and nothing in it for the terminal.
        check(message.size() <= 1024);
        check(std::none_of(message.begin(), message.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7f;
        }));
    }
    return 0;
}
