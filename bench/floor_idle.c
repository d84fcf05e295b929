/*
 * The floor for hotplug-watch's idle wake-ups: the same 1000 ms sleeps with
 * no driver.  Says "ready" on stdout once, then sleeps until Ctrl+C.
 */
#include <signal.h>
#include <stdio.h>

#include <windows.h>

static volatile sig_atomic_t stopRequested = 0;

static void onInterrupt(int signalNumber)
{
    (void)signalNumber;
    stopRequested = 1;
}

int main(void)
{
    signal(SIGINT, onInterrupt);
    printf("ready\n");
    fflush(stdout);
    while (!stopRequested) {
        Sleep(1000);
    }
    return 0;
}
