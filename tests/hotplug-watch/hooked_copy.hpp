// A copy of a Windows program whose calls into KERNEL32.dll go to the
// suite's hook DLL (kernel32-hook/), for the Windows leg's tests of what the
// Linux leg controls through its own stand-ins: the clock and the lock.
#pragma once

#include <string>

namespace hotplug_watch_test {

// Copies `exe` into `folder` with libhalvo.dll beside it (the loader looks
// there first) and the hook DLL, and renames its import of KERNEL32.dll to
// the hook; the built program is left as it is.  The copy's path, or "" with
// a test failure added when it cannot be made.
std::string hookedCopy(const std::string &exe, const std::string &folder);

}  // namespace hotplug_watch_test
