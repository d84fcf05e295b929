// Any text as a recorded session: it loads as calls a real driver could
// have answered, or it is refused in one short line that names the file and
// cannot drive the terminal.  Read an entry at a time, as halvo-session
// reads a long one, it is taken only where the loader takes it, as the same
// session, and every whole one the loader takes is; and halvo-session show,
// which puts the entries in order as it streams them, shows what it shows
// of the session read whole.  Anything else
// (another exception, a crash, a leak, a hang) is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "commands.hpp"
#include "expected.hpp"
#include "scenario.hpp"
#include "session_stream.hpp"

namespace {

const std::string kPath = "fuzzed.json";
const std::string kRefusal = halvo_expected::simulator::scenarioRefusal(kPath);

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

uint64_t bits(double v)
{
    uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// All a session holds, as one text: two are the same session when theirs are.
std::string described(const halvo_sim::Scenario &s)
{
    std::ostringstream o;
    const auto text = [&o](const std::optional<std::string> &t) {
        o << (t ? "\"" + *t + "\"" : std::string("null")) << ' ';
    };
    if (s.header) {
        const halvo_sim::SessionHeader &h = *s.header;
        o << "header " << h.format << ' ' << h.program << ' ' << h.args.size() << ' '
          << h.platform.system << h.platform.version << h.platform.machine << ' ' << h.driver.path
          << h.driver.size << h.driver.sha256 << ' ' << h.recorder << h.startedUtc << '\n';
    }
    static const std::vector<halvo_sim::SessionCall> noCalls;
    static const std::vector<halvo_sim::ScriptedNotification> noNotifications;
    for (const halvo_sim::SessionCall &c : s.session ? *s.session : noCalls) {
        o << "call " << c.entry << ' ' << static_cast<int>(c.function) << ' ' << c.status << ' ';
        for (const halvo_sim::SessionArg &a : c.args) {
            o << static_cast<int>(a.kind) << ' ' << a.integer << ' ' << bits(a.number) << ' ';
            text(a.text);
        }
        text(c.result);
        for (double v : c.values) o << bits(v) << ' ';
        o << c.tookUs << ' ' << c.thread << ' ' << c.seq << ' ' << c.atUs.value_or(-1) << '\n';
    }
    for (const halvo_sim::ScriptedNotification &n :
         s.notifications ? *s.notifications : noNotifications) {
        o << "notification " << n.entry << ' ' << static_cast<int>(n.when) << ' ' << n.atUs << ' '
          << n.event << ' ' << n.thread << ' ' << n.repeat << ' ';
        text(n.device);
        o << '\n';
    }
    for (const halvo_sim::SessionInterrupt &i : s.interrupts) {
        o << "interrupt " << i.entry << ' ' << static_cast<int>(i.kind) << ' ' << i.atUs << ' '
          << (i.during ? static_cast<int64_t>(*i.during) : -1) << ' '
          << (i.after ? static_cast<int64_t>(*i.after) : -1) << '\n';
    }
    if (s.end) {
        o << "end " << s.end->entry << ' ' << static_cast<int>(s.end->how) << ' ' << s.end->status
          << ' ' << s.end->signal << s.end->number << ' ' << s.end->code << ' '
          << s.end->atUs.value_or(-1) << '\n';
    }
    if (s.writtenShort) o << "short " << *s.writtenShort << '\n';
    o << (s.reads ? "reads " : "") << (s.cut ? "cut" : "") << '\n';
    return o.str();
}

// The input as a file, for the stream, which reads files.
const std::string &written(const std::string &text)
{
    static const std::string path = [] {
        char folder[] = "/tmp/halvo-session-fuzz-XXXXXX";
        check(mkdtemp(folder) != nullptr);
        return std::string(folder) + "/" + kPath;
    }();
    std::FILE *f = std::fopen(path.c_str(), "wb");
    check(f != nullptr);
    check(std::fwrite(text.data(), 1, text.size(), f) == text.size());
    check(std::fclose(f) == 0);
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string &path = written(text);
    const std::optional<halvo_session::Streamed> streamed = halvo_session::streamSession(
        path, [](auto, halvo_sim::Scenario &) {}, [] {});
    try {
        const halvo_sim::Scenario scenario = halvo_sim::parseScenario(text, kPath);
        check(streamed.has_value());
        halvo_sim::Scenario same = streamed->scenario;
        same.path = scenario.path;
        check(described(same) == described(scenario));
        const halvo_session::Session whole = halvo_session::Session::load(path);
        for (const bool all : {false, true}) {
            check(halvo_session::show(path, all) == halvo_session::show(whole, all));
        }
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
        check(!streamed);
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
