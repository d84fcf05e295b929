// LD_PRELOAD for tests: a Ctrl+C that lands the instant the program's SIGINT
// handler is in place, before any other step runs.  No timing can make that
// happen reliably from outside.
//
// signal() binds to glibc's "signal" or, in a program built without glibc's
// extensions (strict ISO C), to its System V "__sysv_signal"; both are
// wrapped, so that the preload does not depend on how the program was built.
#include <dlfcn.h>

#include <csignal>

namespace {

using SignalFunction = sighandler_t (*)(int, sighandler_t);

sighandler_t installThenInterrupt(const char *name, int signalNumber, sighandler_t handler)
{
    const auto real = reinterpret_cast<SignalFunction>(dlsym(RTLD_NEXT, name));
    const sighandler_t previous = real(signalNumber, handler);
    if (signalNumber == SIGINT && previous != SIG_ERR && handler != SIG_DFL && handler != SIG_IGN) {
        std::raise(SIGINT);
    }
    return previous;
}

}  // namespace

// C linkage and glibc's own declarations, so that these stand in front of libc's.
extern "C" {

sighandler_t signal(int signalNumber, sighandler_t handler) noexcept
{
    return installThenInterrupt("signal", signalNumber, handler);
}

sighandler_t __sysv_signal(int signalNumber, sighandler_t handler) noexcept
{
    return installThenInterrupt("__sysv_signal", signalNumber, handler);
}
}
