// A libhalvo of the tests' own: any library with the driver's interface must
// stand in for the simulated one without rebuilding the programs.  Each row
// of the table of calls is an export: a status call succeeds, a read and
// the registration fail with a text of the double's own.
#include "calls.hpp"

using halvo_sim::Function;
using halvo_sim::Result;

namespace {

const char *lastError = "";

int32_t fail(const char *text)
{
    lastError = text;
    return -7;
}

template <Function F, typename... Args>
auto exported(Args...) -> halvo_sim::ResultOf<F>
{
    constexpr Result result = halvo_sim::callOf(F).result;
    if constexpr (result == Result::kText) {
        return lastError;
    } else if constexpr (result == Result::kCount) {
        return fail("the test double has no device");
    } else if constexpr (F == Function::HalvoSetDeviceNotifyCallback) {
        return fail("the test double sends no notifications");
    } else {
        return 0;
    }
}

}  // namespace

extern "C" {
HALVO_SIM_CALLS(HALVO_SIM_EXPORT)
}
