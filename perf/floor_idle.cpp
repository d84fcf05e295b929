// The floor for hotplug-watch's idle wake-ups: the same 1000 ms sleeps with
// no driver.  Says "ready" on stdout once, then sleeps until Ctrl+C.
#include <csignal>
#include <cstdio>

#include <windows.h>

#include "stop_request.hpp"

int main()
{
    std::signal(SIGINT, onInterrupt);
    std::printf("ready\n");
    std::fflush(stdout);
    while (!stopRequested) {
        Sleep(1000);
    }
    return 0;
}
