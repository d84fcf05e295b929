/*
 * The handler's plain assignment is an atomic store, visible across threads.
 */
#include "stop_request.hpp"

std::atomic<bool> stopRequested{false};

extern "C" void onInterrupt(int /*signalNumber*/)
{
    stopRequested = true;
}
