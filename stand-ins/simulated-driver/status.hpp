// Results of the simulated driver's calls and the failure codes it reports.
#ifndef HALVO_SIM_STATUS_HPP
#define HALVO_SIM_STATUS_HPP

#include <cstdint>
#include <string>

#include "documented_status.hpp"

namespace halvo_sim {

// code >= 0 is success (for reads: the number of values); otherwise text is
// what HalvoGetLastErrorInfo returns.
struct Status {
    int32_t code = 0;
    std::string text;
};

// X(NAME, CODE): the failures the simulated driver reports.  Each must be in
// the documented table of statuses, as users see them (HALVO_DOCUMENTED_STATUS,
// which CMake makes from it), and each there must be here, or the build fails.
#define HALVO_SIM_STATUS(X)         \
  X(kNoMoreReads, -90001)           \
  X(kInvalidTaskName, -90100)       \
  X(kUnknownTask, -90101)           \
  X(kDuplicateTask, -90102)         \
  X(kUnknownChannel, -90103)        \
  X(kChannelInTask, -90104)         \
  X(kInvalidRange, -90105)          \
  X(kInvalidTerminalConfig, -90106) \
  X(kInvalidUnits, -90107)          \
  X(kUnknownScale, -90108)          \
  X(kInvalidRate, -90109)           \
  X(kInvalidTiming, -90110)         \
  X(kWrongState, -90111)            \
  X(kOverflow, -90112)              \
  X(kInvalidReadArgument, -90113)   \
  X(kNullCallback, -90114)          \
  X(kDeviceAbsent, -90115)          \
  X(kDeviceRemoved, -90116)         \
  X(kInjectedFault, -90117)         \
  X(kNoThreads, -90118)

namespace code {
#define HALVO_SIM_STATUS_CODE(name, value) constexpr int32_t name = value;
HALVO_SIM_STATUS(HALVO_SIM_STATUS_CODE)
#undef HALVO_SIM_STATUS_CODE
}  // namespace code

constexpr bool isStatus(int32_t value)
{
#define HALVO_SIM_IS_STATUS(name, code) \
  if (value == (code)) {                \
    return true;                        \
  }
    HALVO_SIM_STATUS(HALVO_SIM_IS_STATUS)
#undef HALVO_SIM_IS_STATUS
    return false;
}

constexpr bool isDocumented(int32_t value)
{
#define HALVO_SIM_IS_DOCUMENTED(code) \
  if (value == (code)) {              \
    return true;                      \
  }
    HALVO_DOCUMENTED_STATUS(HALVO_SIM_IS_DOCUMENTED)
#undef HALVO_SIM_IS_DOCUMENTED
    return false;
}

#define HALVO_SIM_STATUS_DOCUMENTED(name, code) \
  static_assert(isDocumented(code),             \
                #name " (" #code ") is not in the table of statuses of " HALVO_STATUS_DOCUMENT);
HALVO_SIM_STATUS(HALVO_SIM_STATUS_DOCUMENTED)
#undef HALVO_SIM_STATUS_DOCUMENTED

#define HALVO_SIM_DOCUMENTED_STATUS(code)                                                      \
  static_assert(isStatus(code), #code " is in the table of statuses of " HALVO_STATUS_DOCUMENT \
                                      ", but not a status of status.hpp");
HALVO_DOCUMENTED_STATUS(HALVO_SIM_DOCUMENTED_STATUS)
#undef HALVO_SIM_DOCUMENTED_STATUS

}  // namespace halvo_sim

#endif
