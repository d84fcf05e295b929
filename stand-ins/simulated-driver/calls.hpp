// The driver's calls, each written here once: the simulator's exports, the
// functions halvo-sim can fail and a scenario can fix, the tests' driver
// double, the benchmarks' allocation counter and the tests' expected texts
// are made from this table or checked against it.
//
// It must stay halvo.h's list, and two checks hold it there as the build
// goes, without a word of halvo.h changed:
// - each entry's address is taken with its type here, so an entry that
//   halvo.h lacks, or declares otherwise, fails to compile;
// - CMake lists the functions halvo.h declares (HALVO_DECLARED_CALLS, made
//   again whenever halvo.h changes), and each must be an entry, so a call
//   added to halvo.h and not here fails to compile.
// C++ cannot list a header's declarations itself: the second check needs
// that scan, the first makes the compiler the judge of the types.
#ifndef HALVO_SIM_CALLS_HPP
#define HALVO_SIM_CALLS_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "halvo.h"
#include "declared_calls.hpp"

// X(NAME, RESULT, RETURNS, PARAMETERS, ARGUMENTS), in halvo.h's order.
// RESULT is what the call hands back: kStatus, a status that a fault or a
// scenario's "calls" may give; kCount, a read's count (a fault, or the
// scenario's "reads"); kText, the last failure's text, which never fails.
#define HALVO_SIM_CALLS(X)                                                                         \
  X(HalvoCreateTask, kStatus, int32_t, (const char *taskName), (taskName))                         \
  X(HalvoCreateAICurrentChan, kStatus, int32_t,                                                    \
    (const char *taskName, const char *physicalChannel, const char *nameToAssignToChannel,         \
     int32_t terminalConfig, double minVal, double maxVal, int32_t units,                          \
     const char *customScaleName),                                                                 \
    (taskName, physicalChannel, nameToAssignToChannel, terminalConfig, minVal, maxVal, units,      \
     customScaleName))                                                                             \
  X(HalvoCfgSampClkTiming, kStatus, int32_t,                                                       \
    (const char *taskName, const char *source, double rate, int32_t activeEdge,                    \
     int32_t sampleMode, int32_t samplesPerChannel),                                               \
    (taskName, source, rate, activeEdge, sampleMode, samplesPerChannel))                           \
  X(HalvoStartTask, kStatus, int32_t, (const char *taskName), (taskName))                          \
  X(HalvoGetTaskData, kCount, int32_t,                                                             \
    (const char *taskName, double *buffer, uint32_t bufferSize, int32_t fillMode, double timeout), \
    (taskName, buffer, bufferSize, fillMode, timeout))                                             \
  X(HalvoStopTask, kStatus, int32_t, (const char *taskName), (taskName))                           \
  X(HalvoClearTask, kStatus, int32_t, (const char *taskName), (taskName))                          \
  X(HalvoSetDeviceNotifyCallback, kStatus, int32_t, (HalvoDeviceNotifyCallback callback),          \
    (callback))                                                                                    \
  X(HalvoGetLastErrorInfo, kText, const char *, (void), ())

namespace halvo_sim {

enum class Result { kStatus, kCount, kText };

#define HALVO_SIM_ENUMERATOR(name, result, returns, parameters, arguments) name,
enum class Function : std::size_t { HALVO_SIM_CALLS(HALVO_SIM_ENUMERATOR) };
#undef HALVO_SIM_ENUMERATOR

// What a parameter carries, as a recorded session writes and compares it:
// an address is only null or not, as it differs from run to run.
enum class Kind { kText, kAddress, kInteger, kUnsigned, kNumber };

template <typename T>
constexpr Kind kindOf()
{
    if constexpr (std::is_same_v<T, const char *>) {
        return Kind::kText;
    } else if constexpr (std::is_pointer_v<T>) {
        return Kind::kAddress;
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return Kind::kUnsigned;
    } else if constexpr (std::is_integral_v<T>) {
        return Kind::kInteger;
    } else {
        static_assert(std::is_floating_point_v<T>, "a parameter of a kind the table lacks");
        return Kind::kNumber;
    }
}

constexpr std::size_t kMaxParameters = 8;

struct Parameters {
    std::size_t count = 0;
    std::array<Kind, kMaxParameters> kinds{};
};

template <typename R, typename... P>
constexpr Parameters parametersOf(R (*)(P...))
{
    static_assert(sizeof...(P) <= kMaxParameters, "raise kMaxParameters");
    Parameters parameters;
    ((parameters.kinds[parameters.count++] = kindOf<P>()), ...);
    return parameters;
}

struct Call {
    const char *name;
    Result result;
    Parameters parameters;
    const char *declared;  // the parameter list as written, for its names
};

#define HALVO_SIM_ENTRY(name, result, returns, parameters, arguments) \
  {#name, Result::result, parametersOf(&::name), #parameters},
constexpr Call kCalls[] = {HALVO_SIM_CALLS(HALVO_SIM_ENTRY)};
#undef HALVO_SIM_ENTRY
constexpr std::size_t kFunctionCount = std::extent_v<decltype(kCalls)>;

constexpr const char *nameOf(Function f)
{
    return kCalls[static_cast<std::size_t>(f)].name;
}

constexpr const Call &callOf(Function f)
{
    return kCalls[static_cast<std::size_t>(f)];
}

// The parameters' names as the table writes them: each the last word
// before its comma.
inline std::vector<std::string> parameterNames(Function f)
{
    std::vector<std::string> names;
    std::string word;
    for (const char *c = callOf(f).declared; *c != '\0'; ++c) {
        const bool letter = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                            (*c >= '0' && *c <= '9') || *c == '_';
        if (letter) {
            word += *c;
        } else if (*c == ',' || *c == ')') {
            if (word != "void" && !word.empty()) {
                names.push_back(word);
            }
            word.clear();
        } else {
            word.clear();
        }
    }
    return names;
}

constexpr bool sameText(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

constexpr bool inTable(const char *name)
{
    for (const Call &call : kCalls) {
        // cppcheck-suppress useStlAlgorithm ; std::any_of is not constexpr in C++17
        if (sameText(call.name, name)) {
            return true;
        }
    }
    return false;
}

template <Result... results>
constexpr bool oneOf(Result r)
{
    return ((r == results) || ...);
}

// The names of the calls whose result is one of `results`, in the table's order.
template <Result... results>
constexpr auto namesOf()
{
    constexpr std::size_t count = [] {
        std::size_t n = 0;
        for (const Call &call : kCalls) {
            // cppcheck-suppress useStlAlgorithm ; std::count_if is not constexpr in C++17
            n += oneOf<results...>(call.result) ? 1 : 0;
        }
        return n;
    }();
    std::array<const char *, count> names{};
    std::size_t n = 0;
    for (const Call &call : kCalls) {
        if (oneOf<results...>(call.result)) {
            names[n++] = call.name;
        }
    }
    return names;
}

// A return type and a parameter list as written: no parentheses may go round them.
#define HALVO_SIM_AS_DECLARED(name, result, returns, parameters, arguments)                     \
  static_assert(std::is_same_v<decltype(&::name),                                               \
                               returns(*) parameters>, /* NOLINT(bugprone-macro-parentheses) */ \
                #name ": the table of calls does not give halvo.h's type");
HALVO_SIM_CALLS(HALVO_SIM_AS_DECLARED)
#undef HALVO_SIM_AS_DECLARED

#define HALVO_SIM_IN_TABLE(name) \
  static_assert(inTable(#name), #name " is declared in halvo.h: add it to HALVO_SIM_CALLS");
HALVO_DECLARED_CALLS(HALVO_SIM_IN_TABLE)
#undef HALVO_SIM_IN_TABLE

}  // namespace halvo_sim

#endif
