// A build without libzip (the Windows one: no mingw-w64 libzip in Debian)
// writes no sigrok session files, and says so.
#include "commands.hpp"

namespace halvo_session {

namespace {

const char *const kWhy =
    "this build of halvo-session writes no sigrok session files: it was made without libzip "
    "(export on a Linux build, or open the CSV of halvo-session values)";

}  // namespace

bool sigrokBuilt(std::string &why)
{
    why = kWhy;
    return false;
}

void exportSigrok(const std::string &, const std::string &)
{
    throw Failed(kWhy);
}

}  // namespace halvo_session
