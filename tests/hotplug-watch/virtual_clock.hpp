// A clock that the tests move, for hotplug-watch: Sleep advances virtual
// time by its argument at once, so the 600-second limit is reached in no time
// and the same way every run.  The Linux leg links it in place of
// windows-api-on-linux-clock (virtual_clock.cpp); the Windows leg's hook DLL
// serves it to a copy of the program (kernel32-hook/).
//
//   HALVO_TEST_CLOCK_START      the time at the start, in ms (default 0)
//   HALVO_TEST_TICKS            readings for GetTickCount64 to return in turn,
//                               comma-separated; past the last one, time goes
//                               on from it, moved by the sleeps since
//   HALVO_TEST_SIGINT_IN_SLEEP  n: the n-th Sleep raises SIGINT, as a Ctrl+C
//                               while the program sleeps
//   HALVO_TEST_CLOCK_LOG        a file that gets one line per call, written as
//                               it is made: "GetTickCount64() -> N", "Sleep(N)"
//
// A malformed setting ends the program with exit status 3, so that no test
// passes on a clock it did not ask for.
#pragma once

#include <windows.h>

#include <charconv>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

namespace virtual_clock {

[[noreturn]] inline void fail(const char *name, const char *value)
{
    std::fprintf(stderr, "virtual clock: %s=\"%s\" is not what it takes\n", name, value);
    std::_Exit(3);
}

// A decimal unsigned 64-bit number and nothing else: from_chars takes no
// sign, no spaces and no value out of range.
inline uint64_t parseNumber(std::string_view text, const char *name, const char *whole)
{
    uint64_t value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end) fail(name, whole);
    return value;
}

struct CloseFile {
    void operator()(std::FILE *file) const { std::fclose(file); }
};

class VirtualClock {
public:
    // Set up by the first call, from the environment.
    static VirtualClock &instance()
    {
        static VirtualClock clock;
        return clock;
    }

    ULONGLONG read()
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (ticksUsed_ < ticks_.size()) now_ = ticks_[ticksUsed_++];
        if (log_) std::fprintf(log_.get(), "GetTickCount64() -> %" PRIu64 "\n", now_);
        return now_;
    }

    // True when this sleep is the one to raise SIGINT in.
    bool sleep(DWORD milliseconds)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        now_ += milliseconds;  // wraps as the real tick count would
        ++sleeps_;
        if (log_)
            std::fprintf(log_.get(), "Sleep(%" PRIu32 ")\n", static_cast<uint32_t>(milliseconds));
        return sleeps_ == sigintInSleep_;
    }

private:
    VirtualClock()
    {
        const char *start = std::getenv("HALVO_TEST_CLOCK_START");
        const char *list = std::getenv("HALVO_TEST_TICKS");
        const char *sigint = std::getenv("HALVO_TEST_SIGINT_IN_SLEEP");
        const char *logPath = std::getenv("HALVO_TEST_CLOCK_LOG");

        if (start != nullptr) now_ = parseNumber(start, "HALVO_TEST_CLOCK_START", start);
        if (list != nullptr) {
            std::string_view rest(list);
            for (;;) {
                const size_t comma = rest.find(',');
                ticks_.push_back(parseNumber(rest.substr(0, comma), "HALVO_TEST_TICKS", list));
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
        if (sigint != nullptr) {
            sigintInSleep_ = parseNumber(sigint, "HALVO_TEST_SIGINT_IN_SLEEP", sigint);
            if (sigintInSleep_ == 0) fail("HALVO_TEST_SIGINT_IN_SLEEP", sigint);
        }
        if (logPath != nullptr) {
            // Binary: the same line ends on every platform.
            log_.reset(std::fopen(logPath, "wb"));
            if (!log_) fail("HALVO_TEST_CLOCK_LOG", logPath);
            // Line by line, so that the log of a program killed on a timeout
            // still shows how far it got.
            std::setvbuf(log_.get(), nullptr, _IOLBF, 0);
        }
    }

    std::mutex lock_;
    ULONGLONG now_ = 0;
    std::vector<ULONGLONG> ticks_;
    size_t ticksUsed_ = 0;
    uint64_t sigintInSleep_ = 0;  // 0: no sleep raises it
    uint64_t sleeps_ = 0;
    std::unique_ptr<std::FILE, CloseFile> log_;
};

}  // namespace virtual_clock
