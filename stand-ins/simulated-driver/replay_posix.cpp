#include "replay_platform.hpp"

#include <csignal>
#include <cstdlib>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace halvo_sim {

void raiseInterrupt(SessionInterrupt::Kind)
{
    // To the process, as a terminal's Ctrl+C: the program's handler runs
    // wherever the system runs it.
    kill(getpid(), SIGINT);
}

void raiseInterruptHere(SessionInterrupt::Kind)
{
    std::raise(SIGINT);
}

void endProcessAs(const SessionEnd &end)
{
    if (end.how == SessionEnd::How::Signal) {
        // The program's own handler (of SIGSEGV, say) does not run: the
        // recorded run ended by it.
        struct rlimit none {};
        setrlimit(RLIMIT_CORE, &none);
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigaction(end.number, &plain, nullptr);
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
        // To this thread: handled before raise returns, where a signal to
        // the process may wait for another thread while the _exit below runs.
        raise(end.number);
    }
    // A Windows run's end, on Linux: its status, as far as a status holds it.
    _exit(static_cast<int>(end.how == SessionEnd::How::Exception ? end.code : end.status));
}

void exitAtUnload(int status)
{
    _exit(status);
}

bool replayThreadsJoinAtUnload()
{
    return true;
}

}  // namespace halvo_sim
