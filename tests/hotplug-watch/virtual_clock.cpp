// The virtual clock (virtual_clock.hpp) in place of
// windows-api-on-linux-clock, for the Linux leg.
#include "virtual_clock.hpp"

#include <csignal>

using virtual_clock::VirtualClock;

ULONGLONG GetTickCount64()
{
    return VirtualClock::instance().read();
}

void Sleep(DWORD milliseconds)
{
    // Outside the clock's lock, as a real Ctrl+C comes.
    if (VirtualClock::instance().sleep(milliseconds)) std::raise(SIGINT);
}
