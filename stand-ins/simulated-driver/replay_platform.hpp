// What a replay asks of the platform: replay_posix.cpp and
// replay_windows.cpp each give it, and the build takes one.
#ifndef HALVO_SIM_REPLAY_PLATFORM_HPP
#define HALVO_SIM_REPLAY_PLATFORM_HPP

#include "scenario.hpp"

namespace halvo_sim {

// The recorded console interrupt, as the program gets it from the system.
void raiseInterrupt(SessionInterrupt::Kind kind);

// The same on the calling thread, handled before it returns.
void raiseInterruptHere(SessionInterrupt::Kind kind);

// The process ends as the recorded run ended: the same signal, exception or status.
[[noreturn]] void endProcessAs(const SessionEnd &end);

// The process ends with `status` from the library's unload, at process exit.
[[noreturn]] void exitAtUnload(int status);

// Whether a thread of the replay's own can be joined at unload: not on
// Windows, which has ended it by then, wherever it was.
bool replayThreadsJoinAtUnload();

}  // namespace halvo_sim

#endif
