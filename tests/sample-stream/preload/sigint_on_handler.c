/*
 * LD_PRELOAD for tests: a Ctrl+C that lands the instant the program's SIGINT
 * handler is in place, before any other step runs.  No timing can make that
 * happen reliably from outside.
 *
 * A C program's signal() binds to "signal" or, compiled as strict ISO C, to
 * glibc's System V "__sysv_signal"; both are wrapped.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <string.h>

typedef sighandler_t (*SignalFunction)(int, sighandler_t);

static sighandler_t installThenInterrupt(const char *name, int signalNumber, sighandler_t handler)
{
    /* dlsym gives an object pointer; copying it avoids the pedantic cast. */
    void *symbol = dlsym(RTLD_NEXT, name);
    SignalFunction real;
    memcpy(&real, &symbol, sizeof real);

    sighandler_t previous = real(signalNumber, handler);
    if (signalNumber == SIGINT && previous != SIG_ERR && handler != SIG_DFL && handler != SIG_IGN) {
        raise(SIGINT);
    }
    return previous;
}

sighandler_t signal(int signalNumber, sighandler_t handler)
{
    return installThenInterrupt("signal", signalNumber, handler);
}

sighandler_t __sysv_signal(int signalNumber, sighandler_t handler)
{
    return installThenInterrupt("__sysv_signal", signalNumber, handler);
}
