// What the record-replay suites share: the names they use, and where the
// leg's drivers and the suite's own programs are.  The folders and drivers
// come from each suite's build (HALVO_RECORD_SUITE_DIR and the rest).
#pragma once

#include <chrono>
#include <string>

#include "expected.hpp"
#include "files.hpp"
#include "run.hpp"

namespace halvo_record_replay {

using halvo_test::Launch;
using halvo_test::Platform;
using halvo_test::Process;
using halvo_test::Result;
using halvo_test::TempDir;
using namespace std::chrono_literals;
namespace sample_stream = halvo_expected::sample_stream;
namespace hotplug_watch = halvo_expected::hotplug_watch;
namespace simulator = halvo_expected::simulator;

// Who names a path: the leg's programs (a Windows build names a file of this
// machine its own way), or this machine, for a file the test itself copies.
enum class NamedBy { program, host };

inline std::string byLeg(const std::string &linuxPath, const std::string &windowsHostPath,
                         NamedBy by)
{
    const Platform &platform = Platform::current();
    if (!platform.windows) return linuxPath;
    return by == NamedBy::host ? windowsHostPath : platform.pathForProgram(windowsHostPath);
}

// The simulated driver of the leg, standing in for a real one: loaded from
// its own path by the recording driver in front of it.
inline std::string simulatedDriver(NamedBy by = NamedBy::program)
{
    return byLeg(HALVO_SIMULATED_DRIVER, Platform::current().binDir + "/libhalvo.dll", by);
}

inline std::string recordingDriver(NamedBy by = NamedBy::program)
{
    return byLeg(HALVO_RECORDING_DRIVER, Platform::current().binDir + "/halvo-record/libhalvo.dll",
                 by);
}

// The folder of the suite's own programs, of the leg's build, and one of them
// (host paths).
inline std::string suiteDir()
{
    return Platform::current().windows ? HALVO_WINDOWS_RECORD_SUITE_DIR : HALVO_RECORD_SUITE_DIR;
}

inline std::string suiteProgram(const std::string &name)
{
    return suiteDir() + "/" + name + Platform::current().exeSuffix;
}

// What the leg's program writes for these lines.
inline std::string text(const std::string &lines)
{
    return Platform::current().text(lines);
}

}  // namespace halvo_record_replay
