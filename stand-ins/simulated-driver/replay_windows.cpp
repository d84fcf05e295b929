#include "replay_platform.hpp"

#include <csignal>

#include <windows.h>

namespace halvo_sim {

void raiseInterrupt(SessionInterrupt::Kind kind)
{
    // The C runtime's handler, as the console's Ctrl+C or Ctrl+Break calls it.
    std::raise(kind == SessionInterrupt::Kind::CtrlBreak ? SIGBREAK : SIGINT);
}

void raiseInterruptHere(SessionInterrupt::Kind kind)
{
    raiseInterrupt(kind);
}

void endProcessAs(const SessionEnd &end)
{
    if (end.how == SessionEnd::How::Signal) {
        // A Linux run's signal, as near as Windows comes: its status as a
        // shell shows it.
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(128 + end.number));
    }
    TerminateProcess(GetCurrentProcess(), end.how == SessionEnd::How::Exception
                                              ? end.code
                                              : static_cast<UINT>(end.status));
    ExitProcess(static_cast<UINT>(end.status));
}

void exitAtUnload(int status)
{
    // Inside ExitProcess already, which must not be entered again.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    ExitProcess(static_cast<UINT>(status));
}

bool replayThreadsJoinAtUnload()
{
    return false;
}

}  // namespace halvo_sim
