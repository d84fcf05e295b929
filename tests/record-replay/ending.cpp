// A program of the suite's own that reads as sample-stream does, a line a
// reading, and is ended HOW, AT_US microseconds after its first reading, from a
// thread of its own, wherever its main thread is: inside a read or in the
// sleep between reads.  HOW "none": it reads until Ctrl+C or the end of the
// driver's reads.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#ifdef _WIN32
#  include <windows.h>
#else
#  include <unistd.h>
#endif

#include "halvo.h"
#include "started_task.hpp"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
// Set by the ending thread, not by a signal handler.
std::atomic<int> returnRequested{0};

extern "C" void onInterrupt(int)
{
    stopRequested = 1;
}

[[noreturn]] void endAs(const std::string &how)
{
    std::fflush(nullptr);
    if (how == "exit") {
        std::exit(3);  // NOLINT(concurrency-mt-unsafe): the end it is asked for
    }
    if (how == "_exit") {
        std::_Exit(4);
    }
    if (how == "abort") {
        std::abort();
    }
    if (how == "segv") {
        std::signal(SIGSEGV, SIG_DFL);
        std::raise(SIGSEGV);
    }
    if (how == "throw") {
        throw std::runtime_error("an exception nobody catches");
    }
#ifdef _WIN32
    if (how == "ExitProcess") {
        ExitProcess(5);
    }
    if (how == "TerminateProcess") {
        TerminateProcess(GetCurrentProcess(), 9);
    }
    if (how == "unhandled") {
        RaiseException(0xE0000001u, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    }
#else
    if (how == "kill") {
        kill(getpid(), SIGKILL);
    }
#endif
    std::fprintf(stderr, "ending: no end called %s\n", how.c_str());
    std::_Exit(70);
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string how = argc > 1 ? argv[1] : "none";
    const auto at = std::chrono::microseconds(argc > 2 ? std::strtoll(argv[2], nullptr, 10) : 0);
    std::signal(SIGINT, onInterrupt);
    // Timed from the first reading shown, so that however slowly the
    // program starts (a sanitizer's), the end falls among its reads.
    const auto startEnding = [&how, at] {
        const auto start = std::chrono::steady_clock::now();
        std::thread([how, at, start] {
            std::this_thread::sleep_until(start + at);
            if (how == "return") {
                returnRequested = 1;
                return;
            }
            endAs(how);
        }).detach();
    };
    bool ending = how == "none";
    const char *task = "HalvoTaskHandle";
    static double values[1000];
    if (!startedTask(task)) {
        return 1;
    }
    while (stopRequested == 0 && returnRequested == 0) {
        const int32_t got = HalvoGetTaskData(task, values, 1000, 0, 1.0);
        if (got < 0) {
            break;
        }
        if (got > 0) {
            std::printf("Current= %f A\n", values[0]);
            std::fflush(stdout);
            if (!ending) {
                startEnding();
                ending = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    HalvoStopTask(task);
    HalvoClearTask(task);
    std::fflush(stdout);
    return returnRequested != 0 ? 6 : 0;
}
