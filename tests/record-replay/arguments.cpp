// A program of the suite's own that shows how halvo-record started it: its
// arguments, one a line, what it was told of the recording, the first
// folder of its PATH and where it runs from.  It ends with the status its
// first argument gives; given --until-ctrl-c, at Ctrl+C and half a second
// after it, as a program ends its last read.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#ifdef _WIN32
#  include <windows.h>
#else
#  include <climits>
#  include <unistd.h>
#endif

namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void onInterrupt(int)
{
    interrupted = 1;
}

std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "(unset)";
}

std::string self()
{
#ifdef _WIN32
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, n < sizeof path ? n : 0);
#else
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    return std::string(path, n > 0 ? static_cast<std::size_t>(n) : 0);
#endif
}

}  // namespace

int main(int argc, char **argv)
{
#ifdef _WIN32
    const char separator = ';';
#else
    const char separator = ':';
#endif
    bool untilCtrlC = false;
    for (int i = 1; i < argc; ++i) {
        std::printf("argument: %s\n", argv[i]);
        untilCtrlC = untilCtrlC || std::string(argv[i]) == "--until-ctrl-c";
    }
    std::signal(SIGINT, onInterrupt);
    std::printf("driver: %s\n", environment("HALVO_RECORD_DRIVER").c_str());
    std::printf("session: %s\n", environment("HALVO_RECORD_SESSION").c_str());
    const std::string path = environment("PATH");
    std::printf("path: %s\n", path.substr(0, path.find(separator)).c_str());
    std::printf("self: %s\n", self().c_str());
    std::fflush(stdout);
    while (untilCtrlC && interrupted == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (untilCtrlC) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 0;
}
