/*
 * Picks the build whose programs a run starts, from the environment and folders fixed at compile
 * time, and puts names, paths and expected text into that build's form. Each choice is made on
 * first use and kept, so changing the environment later has no effect.
 */
#include "platform.hpp"

#include <cstdlib>
#include <stdexcept>

namespace halvo_test {
namespace {

std::string envOr(const char *name, const std::string &fallback)
{
    const char *value = std::getenv(name);
    // A variable that is set but empty gives "", not the fallback.
    return value != nullptr ? value : fallback;
}

Platform linuxBuild()
{
    Platform p;
    p.binDir = HALVO_LINUX_BIN_DIR;
    // A checker to run the programs under, as the valgrind.* tests do.
    p.runner = envOr("HALVO_TEST_RUNNER", "");
    return p;
}

}  // namespace

const Platform &Platform::current()
{
    static const Platform platform = [] {
        if (envOr("HALVO_TEST_LEG", "linux") != "windows") return linuxBuild();
        Platform p;
        p.windows = true;
        p.binDir = HALVO_WINDOWS_BIN_DIR;
        p.runner = HALVO_WINE_LOADER;
        p.exeSuffix = ".exe";
        if (p.binDir.empty()) {
            // After a throw the static stays unset, so the next call tries again.
            throw std::runtime_error("this build has no programs for the windows leg");
        }
        return p;
    }();
    return platform;
}

const Platform &Platform::of(Leg leg)
{
    static const Platform native = linuxBuild();
    return leg == Leg::underTest ? current() : native;
}

std::string Platform::programPath(const std::string &name) const
{
    return binDir + "/" + name + exeSuffix;
}

std::string Platform::pathForProgram(const std::string &hostPath) const
{
    // Wine maps the host's root to drive Z:; a relative path is the same on both.
    return windows && hostPath.rfind('/', 0) == 0 ? "Z:" + hostPath : hostPath;
}

std::string Platform::text(const std::string &lines) const
{
    return windows ? crlf(lines) : lines;
}

std::string crlf(const std::string &lines)
{
    std::string converted;
    for (char c : lines) {
        // A lone '\r' passes unchanged, but "\r\n" would become "\r\r\n", so convert a text only
        // once.
        if (c == '\n') converted += '\r';
        converted += c;
    }
    return converted;
}

std::string decoyDir()
{
    return HALVO_DECOY_DIR;
}

}  // namespace halvo_test
