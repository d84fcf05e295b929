/* The stop request: Ctrl+C sets it, the main loop reads it. */
#ifndef STOP_REQUEST_H
#define STOP_REQUEST_H

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

extern volatile sig_atomic_t stopRequested;

/* The SIGINT handler: stores 1 into stopRequested and does nothing else. */
void onInterrupt(int signalNumber);

#ifdef __cplusplus
}
#endif

#endif /* STOP_REQUEST_H */
