// What the programs print and what the simulated driver's trace shows of
// their calls, each text written here once: a changed message is changed
// here, and every suite and the benchmarks follow.  Line ends are "\n" as on
// Linux; Platform::text gives them as the Windows build writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <utility>

#include "calls.hpp"

namespace halvo_expected {

// "text" without its line end, as a line-by-line reader hands it over.
inline std::string withoutLineEnd(const std::string &text)
{
    return text.substr(0, text.find_last_not_of("\r\n") + 1);
}

namespace sample_stream {

inline const std::string kAcquiringLine = "Acquiring samples continuously.\n";
inline const std::string kStopHint = "Press Ctrl+C to stop.\n";
// What it prints once the task runs.
inline const std::string kAcquiring = kAcquiringLine + kStopHint;
inline const std::string kPrompt = "End of program, press Enter key to quit\n";

// Every reading begins so; a reading has no line feed, so that the next one
// overwrites it.
inline const std::string kReadingLabel = "Current=";

// A reading as shown, `value` with its six decimals as the program prints
// them (e.g. "0.012346").
inline std::string reading(const std::string &value)
{
    return kReadingLabel + " " + value + " A\r";
}

// The value a reading shows, when `text` (up to its '\r') is a reading with
// a value of six decimals.
inline std::optional<std::string> readingValue(const std::string &text)
{
    static const std::regex sixDecimals(R"(\d+\.\d{6})");
    std::smatch m;
    if (!std::regex_search(text, m, sixDecimals)) return std::nullopt;
    if (text + "\r" != reading(m.str())) return std::nullopt;
    return m.str();
}

// A driver call that failed, with the driver's text.
inline std::string errorLine(const std::string &driverText)
{
    return "Halvo Error: " + driverText + "\n";
}

// On stderr: a teardown call that failed.
inline std::string stopFailedLine(const std::string &driverText)
{
    return "HalvoStopTask failed: " + driverText + "\n";
}

inline std::string clearFailedLine(const std::string &driverText)
{
    return "HalvoClearTask failed: " + driverText + "\n";
}

}  // namespace sample_stream

namespace hotplug_watch {

inline const std::string kStartLine =
    "Monitoring device notifications for 600 seconds. Press Ctrl+C to stop.\n";
// The name shown for an event that came with none.
inline const std::string kUnknownDevice = "(unknown device)";

inline std::string onlineLine(const std::string &name)
{
    return "[Device online] " + name + "\n";
}

inline std::string offlineLine(const std::string &name)
{
    return "[Device offline] " + name + "\n";
}

inline std::string summaryLine(long online, long offline)
{
    return "Monitoring ended. Online events " + std::to_string(online) + ", offline events " +
           std::to_string(offline) + ".\n";
}

// The counts a summary line shows, when `line` (with or without its line
// end) is one.
inline std::optional<std::pair<long, long>> summaryCounts(const std::string &line)
{
    static const std::regex twoCounts(R"((\d+)\D+(\d+))");
    std::smatch m;
    if (!std::regex_search(line, m, twoCounts)) return std::nullopt;
    const std::pair<long, long> counts{std::stol(m[1]), std::stol(m[2])};
    const std::string whole = summaryLine(counts.first, counts.second);
    if (line != whole && line != withoutLineEnd(whole)) return std::nullopt;
    return counts;
}

// On stderr, when the driver refuses the registration.
inline std::string registrationFailedLine(int32_t status, const std::string &driverText)
{
    return "HalvoSetDeviceNotifyCallback failed (" + std::to_string(status) + "): " + driverText +
           "\n";
}

}  // namespace hotplug_watch

// The simulated driver's own texts, as the programs pass them on after their
// fixed wording; the ready-made scenarios give the same ones.
namespace simulator {

// The start of the one line a scenario or session file is refused with,
// before what is wrong with it; `path` as the program named the file.
inline std::string scenarioRefusal(const std::string &path)
{
    return "libhalvo (simulated): scenario " + path + ": ";
}

// The start of the one line a replay ends a program with: where the program
// departs from its session, or the session cannot be replayed at all.
inline const std::string kReplayLineStart = "libhalvo (simulated): session ";

// A fault set with `halvo-sim fail` and no --text.
inline const std::string kInjectedFault =
    "The simulated device did not answer (a fault set with halvo-sim fail).";

// A new channel on a device that is not there.
inline std::string deviceAbsent(const std::string &device, const std::string &channel)
{
    return "The device \"" + device + "\" of the physical channel \"" + channel +
           "\" is not connected; plug it in first (halvo-sim plug " + device + ").";
}

// The read of a task whose device went while it ran.
inline std::string deviceRemoved(const std::string &device, const std::string &task)
{
    return "The device \"" + device + "\" was removed while the task \"" + task +
           "\" was running; plug it in again (halvo-sim plug " + device +
           ") and run the program anew.";
}

inline std::string overflow(const std::string &task, long bufferSamples)
{
    return "The acquisition of the task \"" + task +
           "\" overflowed: the program fell behind by more than the device buffer of " +
           std::to_string(bufferSamples) + " samples per channel holds; stop the task to recover.";
}

// A registration whose notification threads the system cannot start.
inline const std::string kNoThreads =
    "The driver cannot start the threads that deliver device notifications: Resource "
    "temporarily unavailable.";

}  // namespace simulator

// The first line of `output` that names a driver function more than once
// (the program's own wording and the driver's text both naming it), if any.
inline std::optional<std::string> lineNamingAFunctionTwice(const std::string &output)
{
    std::string::size_type begin = 0;
    while (begin < output.size()) {
        const std::string::size_type end = output.find('\n', begin);
        const std::string line = output.substr(begin, end - begin);
        for (const halvo_sim::Call &call : halvo_sim::kCalls) {
            const std::string::size_type first = line.find(call.name);
            if (first != std::string::npos &&
                line.find(call.name, first + 1) != std::string::npos) {
                return line;
            }
        }
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return std::nullopt;
}

// Trace lines of the calls the programs make, with kAddress for the buffer
// and callback addresses, which differ from run to run (see maskAddresses).
namespace trace {

inline const std::string kAddress = "0x?";
inline const std::string kTask = "\"HalvoTaskHandle\"";
// Every call after HalvoCreateTask passes that very text.
inline const std::string kSameTask = kTask + " same";

inline std::string returning(int32_t status)
{
    return " -> " + std::to_string(status);
}

inline std::string createTask(int32_t status = 0)
{
    return "HalvoCreateTask(" + kTask + ")" + returning(status);
}

inline std::string createChannel(int32_t status = 0)
{
    return "HalvoCreateAICurrentChan(" + kSameTask + R"(, "dev1/AIN1", "", 0, 0, 0.02, 0, ""))" +
           returning(status);
}

inline std::string timing(int32_t status = 0)
{
    return "HalvoCfgSampClkTiming(" + kSameTask + ", null, 10000, 1, 0, 0)" + returning(status);
}

inline std::string start(int32_t status = 0)
{
    return "HalvoStartTask(" + kSameTask + ")" + returning(status);
}

// `result`: the values delivered, or a negative status.
inline std::string read(int32_t result)
{
    return "HalvoGetTaskData(" + kSameTask + ", " + kAddress + ", 1000, 0, 1)" + returning(result);
}

inline std::string stop(int32_t status = 0)
{
    return "HalvoStopTask(" + kSameTask + ")" + returning(status);
}

inline std::string clear(int32_t status = 0)
{
    return "HalvoClearTask(" + kSameTask + ")" + returning(status);
}

inline std::string registration(int32_t status = 0)
{
    return "HalvoSetDeviceNotifyCallback(" + kAddress + ")" + returning(status);
}

// The program asking for the text of the failure before.
inline std::string lastError(const std::string &text)
{
    return "HalvoGetLastErrorInfo() -> \"" + text + "\"";
}

// `line` with every address written as kAddress.
inline std::string maskAddresses(const std::string &line)
{
    static const std::regex address("0x[0-9a-fA-F]+");
    return std::regex_replace(line, address, kAddress);
}

}  // namespace trace

// What halvo-session show prints of the kept sessions, `path` as it was given.
namespace session_tool {

inline std::string withPath(std::string text, const std::string &path)
{
    return text.replace(text.find("@PATH@"), 6, path);
}

inline std::string showUnpluggedMidRead(const std::string &path)
{
    return withPath(R"(Session @PATH@
Header: none (a session cut by hand: no program, platform, driver or time)
  ended: exit status 1, at 0.460 s

Entries (seconds from the recording's start):
  0.000  HalvoCreateTask("HalvoTaskHandle"): 0
  0.000  HalvoCreateAICurrentChan("HalvoTaskHandle", "dev1/AIN1", "", 0, 0, 0.02, 0, ""): 0
  0.000  HalvoCfgSampClkTiming("HalvoTaskHandle", null, 10000, 1, 0, 0): 0
  0.000  HalvoStartTask("HalvoTaskHandle"): 0
  0.000  HalvoGetTaskData("HalvoTaskHandle", 0x7ffefa72c870, 1000, 0, 1): 1000, 4 times, the last at 0.300
  0.400  HalvoGetTaskData("HalvoTaskHandle", 0x7ffefa72c870, 1000, 0, 1): -90116, failed
  0.451  HalvoGetLastErrorInfo(): "The device \"dev1\" was removed while the task \"HalvoTaskHandle\" was running; stop and clear the task, and create it again once the device is back (halvo-sim plug dev1)."
  0.451  HalvoStopTask("HalvoTaskHandle"): 0
  0.451  HalvoClearTask("HalvoTaskHandle"): 0
  0.460  end: exit status 1

Reads: 5 reads (4 delivered values, 1 failed), from 0.000 to 0.451 s
  values: 4000, at 10000 per second
  readings: first 0.0123 A, min 0.0123 A, max 0.0123 A, last 0.0123 A
  gaps: none
  short reads: none
Failures: 1
  0.400  HalvoGetTaskData: -90116, "The device \"dev1\" was removed while the task \"HalvoTaskHandle\" was running; stop and clear the task, and create it again once the device is back (halvo-sim plug dev1)."
Notifications: none
Ctrl+C: none
End: exit status 1; the last moment at 0.460 s
)",
                    path);
}

inline std::string showHotplugUnpluggedAndPlugged(const std::string &path)
{
    return withPath(R"(Session @PATH@
Header: none (a session cut by hand: no program, platform, driver or time)
  ended: exit status 0, at 2.010 s

Entries (seconds from the recording's start):
  0.000  HalvoSetDeviceNotifyCallback(0x55ce4a3032c0): 0
  0.500  "dev1" offline, on driver thread 1
  0.804  "dev1" online, on driver thread 1
  1.500  Ctrl+C (SIGINT), after HalvoSetDeviceNotifyCallback
  2.010  end: exit status 0

Reads: none
Failures: none
Notifications: 2 (1 online, 1 offline), from 1 driver thread
Ctrl+C: 1: at 1.500 s, Ctrl+C (SIGINT), after HalvoSetDeviceNotifyCallback
End: exit status 0; the last moment at 2.010 s
)",
                    path);
}

}  // namespace session_tool

}  // namespace halvo_expected
