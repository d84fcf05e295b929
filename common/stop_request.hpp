// The stop request: Ctrl+C sets it, the main loop reads it.
#pragma once

#include <atomic>

// The Windows C runtime runs a SIGINT handler on a thread of its own, so the
// flag must be safe across threads as well as inside a handler.
extern std::atomic<bool> stopRequested;
static_assert(std::atomic<bool>::is_always_lock_free,
              "a signal handler may only store to a lock-free atomic");

// The SIGINT handler: stores true into stopRequested and does nothing else.
extern "C" void onInterrupt(int signalNumber);
