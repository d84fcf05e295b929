/*
 * A one-way stop flag: nothing here sets it back to 0.
 */
#include "stop_request.h"

volatile sig_atomic_t stopRequested = 0;

void onInterrupt(int signalNumber)
{
    (void)signalNumber;
    stopRequested = 1;
}
