// Any text as a scenario file: it loads, or it is refused with a message
// that names the file and says what is wrong.  Anything else (another
// exception, a crash, a leak, a hang) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "expected.hpp"
#include "scenario.hpp"

namespace {

const std::string kPath = "fuzzed.json";
const std::string kRefusal = halvo_expected::simulator::scenarioRefusal(kPath);

void check(bool holds)
{
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    try {
        const halvo_sim::Scenario scenario = halvo_sim::parseScenario(text, kPath);
        check(scenario.path == kPath);
        for (const auto &call : scenario.calls) {
            if (!call) continue;
            // A negative status comes with its error text, and only then.
            check((call->status && *call->status < 0) || call->error.empty());
            // Texts reach the program as C strings: whole, or refused.
            check(call->error.find('\0') == std::string::npos);
        }
        if (scenario.reads) {
            for (const halvo_sim::ScriptedRead &read : *scenario.reads) {
                check(read.repeat >= 1 && read.delayMs >= 0);
                check(read.error.find('\0') == std::string::npos);
                check(read.status < 0 ? read.count == 0 && read.values.empty()
                                      : read.count >= 0 && read.error.empty() &&
                                            read.values.size() <= static_cast<size_t>(read.count));
            }
        }
        if (scenario.notifications) {
            long threads = 0;
            for (const halvo_sim::ScriptedNotification &n : *scenario.notifications) {
                if (n.when == halvo_sim::ScriptedNotification::When::Timed) threads += n.threads;
                check(n.repeat >= 1 && n.threads >= 1 && n.threads <= 1024 && n.atMs >= 0);
                check(!n.device || n.device->find('\0') == std::string::npos);
            }
            check(threads <= 1024);
        }
    } catch (const halvo_sim::ScenarioError &e) {
        const std::string message = e.what();
        check(message.size() > kRefusal.size() &&
              message.compare(0, kRefusal.size(), kRefusal) == 0);
    }
    return 0;
}
