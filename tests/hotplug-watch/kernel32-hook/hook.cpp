// kernhook.dll: what a copy of a Windows program imports in place of
// KERNEL32.dll, its import renamed by the test that made the copy
// (hooked_copy.cpp).  It serves the calls the tests control and forwards
// the rest to KERNEL32 (the exports file made from the program's imports):
//
//   HALVO_TEST_KERNEL32_HOOK=clock  GetTickCount64 and Sleep on the virtual
//                                   clock (virtual_clock.hpp) and its settings
//   HALVO_TEST_KERNEL32_HOOK=lock   each exclusive SRW lock taken and released
//                                   marked in standard output, "{lock}" once
//                                   held and "{unlock}" while still held, so
//                                   that what the program writes under its
//                                   lock falls between the two
//
// Anything else: every call goes on to KERNEL32 as it is.
#include "virtual_clock.hpp"

#include <windows.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

enum class Mode { none, clock, lock };

Mode mode()
{
    static const Mode chosen = [] {
        const char *named = std::getenv("HALVO_TEST_KERNEL32_HOOK");
        if (named == nullptr) return Mode::none;
        if (std::strcmp(named, "clock") == 0) return Mode::clock;
        if (std::strcmp(named, "lock") == 0) return Mode::lock;
        return Mode::none;
    }();
    return chosen;
}

// Straight to the handle: the program's C runtime has flushed what it wrote
// under the lock by the time it releases it, or has not, which is the fault.
void mark(const char *text)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)),
              &written, nullptr);
}

}  // namespace

extern "C" {

ULONGLONG hookGetTickCount64()
{
    return mode() == Mode::clock ? virtual_clock::VirtualClock::instance().read()
                                 : GetTickCount64();
}

void hookSleep(DWORD milliseconds)
{
    if (mode() != Mode::clock) {
        Sleep(milliseconds);
    } else if (virtual_clock::VirtualClock::instance().sleep(milliseconds)) {
        std::raise(SIGINT);
    }
}

void hookAcquireSRWLockExclusive(PSRWLOCK lock)
{
    AcquireSRWLockExclusive(lock);
    if (mode() == Mode::lock) mark("{lock}");
}

void hookReleaseSRWLockExclusive(PSRWLOCK lock)
{
    if (mode() == Mode::lock) mark("{unlock}");
    ReleaseSRWLockExclusive(lock);
}

}  // extern "C"
