// A driver of the suite's own that starts a thread for each device event it
// tells of, as some real drivers do: 1500 events, each delivered on a short
// thread that has ended before the next one starts.  It has no task to read:
// every other call succeeds, a read fails with a text of its own.
#include <chrono>
#include <thread>
#include <tuple>

#include "calls.hpp"

using halvo_sim::Function;
using halvo_sim::Result;

namespace {

constexpr int kEvents = 1500;

const char *lastError = "";

void tellEvents(HalvoDeviceNotifyCallback callback)
{
    for (int i = 0; i < kEvents; ++i) {
        std::thread([callback, i] {
            callback(i % 2 == 0 ? "dev2" : "dev3",
                     i % 2 == 0 ? HALVO_DEVICE_ONLINE : HALVO_DEVICE_OFFLINE);
        }).join();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

template <Function F, typename... Args>
auto exported(Args... args) -> halvo_sim::ResultOf<F>
{
    constexpr Result result = halvo_sim::callOf(F).result;
    if constexpr (result == Result::kText) {
        return lastError;
    } else if constexpr (result == Result::kCount) {
        lastError = "this driver has no device to read";
        return -7;
    } else if constexpr (F == Function::HalvoSetDeviceNotifyCallback) {
        std::thread(tellEvents, std::get<0>(std::tie(args...))).detach();
        return 0;
    } else {
        return 0;
    }
}

}  // namespace

extern "C" {
HALVO_SIM_CALLS(HALVO_SIM_EXPORT)
}
