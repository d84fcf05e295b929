// Results of the simulated driver's calls and the failure codes it reports.
#ifndef HALVO_SIM_STATUS_HPP
#define HALVO_SIM_STATUS_HPP

#include <cstdint>
#include <string>

namespace halvo_sim {

// code >= 0 is success (for reads: the number of values); otherwise text is
// what HalvoGetLastErrorInfo returns.
struct Status {
    int32_t code = 0;
    std::string text;
};

// Listed in docs/simulator.md, as users see them.
namespace code {
constexpr int32_t kNoMoreReads = -90001;
constexpr int32_t kInvalidTaskName = -90100;
constexpr int32_t kUnknownTask = -90101;
constexpr int32_t kDuplicateTask = -90102;
constexpr int32_t kUnknownChannel = -90103;
constexpr int32_t kChannelInTask = -90104;
constexpr int32_t kInvalidRange = -90105;
constexpr int32_t kInvalidTerminalConfig = -90106;
constexpr int32_t kInvalidUnits = -90107;
constexpr int32_t kUnknownScale = -90108;
constexpr int32_t kInvalidRate = -90109;
constexpr int32_t kInvalidTiming = -90110;
constexpr int32_t kWrongState = -90111;
constexpr int32_t kOverflow = -90112;
constexpr int32_t kInvalidReadArgument = -90113;
constexpr int32_t kNullCallback = -90114;
constexpr int32_t kDeviceAbsent = -90115;
constexpr int32_t kDeviceRemoved = -90116;
constexpr int32_t kInjectedFault = -90117;
constexpr int32_t kNoThreads = -90118;
}  // namespace code

}  // namespace halvo_sim

#endif
