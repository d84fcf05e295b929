// The driver's calls, each one row here: the exports of the simulated and
// the recording driver, the trace line, the session entry and the replay's
// comparison, the functions halvo-sim can fail and a scenario can fix, the
// tests' driver double, the benchmarks' allocation counter and the tests'
// expected texts are made from this table or checked against it.  What a
// parameter's kind does is kinds.hpp's.
//
// It must stay halvo.h's list and the documented one, and checks hold it
// there as the build goes, without a word of halvo.h changed:
// - each row's address is taken with its type here, so a row that halvo.h
//   lacks, or declares otherwise, fails to compile;
// - CMake lists the functions halvo.h declares (HALVO_DECLARED_CALLS) and
//   the documented table of functions (HALVO_DOCUMENTED_CALLS), each made
//   again whenever its source changes, and each must be a row, with the
//   same parameters' names;
// - halvo_check_exports() holds a linked driver's exports to the rows.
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
#include "documented_calls.hpp"
#include "kinds.hpp"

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

// A row's type, by its Function: Signature<F>::Pointer.
template <Function F>
struct Signature;
#define HALVO_SIM_SIGNATURE(name, result, returns, parameters, arguments)           \
  template <>                                                                       \
  struct Signature<Function::name> {                                                \
    using Pointer = returns(*) parameters; /* NOLINT(bugprone-macro-parentheses) */ \
  };
HALVO_SIM_CALLS(HALVO_SIM_SIGNATURE)
#undef HALVO_SIM_SIGNATURE

template <typename R, typename... P>
R resultOf(R (*)(P...));

// What a row's function returns.
template <Function F>
using ResultOf = decltype(resultOf(typename Signature<F>::Pointer{}));

}  // namespace halvo_sim

// A driver's exports, one a row: `extern "C" { HALVO_SIM_CALLS(HALVO_SIM_EXPORT) }`
// after the driver's own exported<Function F>(arguments...), which does
// every call of its kind.  Its parts as written: no parentheses may go round them.
#define HALVO_SIM_EXPORT(name, result, returns, parameters, arguments) \
  returns name parameters /* NOLINT(bugprone-macro-parentheses) */     \
  {                                                                    \
    return exported<::halvo_sim::Function::name>                       \
        arguments; /* NOLINT(bugprone-macro-parentheses) */            \
  }

namespace halvo_sim {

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

template <typename R, typename... P>
constexpr bool everyKindFits(R (*)(P...))
{
    return (kinds::FirstOf<std::decay_t<P>>::found && ...);
}

#define HALVO_SIM_KINDS_FIT(name, result, returns, parameters, arguments) \
  static_assert(everyKindFits(&::name),                                   \
                #name ": a parameter of a type no kind fits: add its kind to kinds.hpp");
HALVO_SIM_CALLS(HALVO_SIM_KINDS_FIT)
#undef HALVO_SIM_KINDS_FIT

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

// Each parameter's name in `declared` (a row's list as written), in order,
// against `documented` ("name, name"): the same names.
constexpr bool sameNames(const char *declared, const char *documented)
{
    const auto letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    };
    const char *d = documented;
    const char *wordBegin = nullptr;
    const char *wordEnd = nullptr;
    for (const char *c = declared; *c != '\0'; ++c) {
        if (letter(*c)) {
            if (wordEnd != nullptr || wordBegin == nullptr) {
                wordBegin = c;
                wordEnd = nullptr;
            }
        } else if (*c == ',' || *c == ')') {
            const char *end = wordEnd != nullptr ? wordEnd : c;
            const bool isVoid = wordBegin != nullptr && end - wordBegin == 4 &&
                                wordBegin[0] == 'v' && wordBegin[1] == 'o' && wordBegin[2] == 'i' &&
                                wordBegin[3] == 'd';
            if (wordBegin != nullptr && !isVoid) {
                while (*d == ',' || *d == ' ') {
                    ++d;
                }
                for (const char *w = wordBegin; w != end; ++w, ++d) {
                    if (*d != *w) {
                        return false;
                    }
                }
                if (letter(*d)) {
                    return false;
                }
            }
            wordBegin = nullptr;
            wordEnd = nullptr;
        } else if (wordBegin != nullptr && wordEnd == nullptr) {
            wordEnd = c;
        }
    }
    while (*d == ',' || *d == ' ') {
        ++d;
    }
    return *d == '\0';
}

constexpr bool documented(const char *name)
{
#define HALVO_SIM_DOCUMENTED_NAME(documentedName, names) \
  if (sameText(name, #documentedName)) {                 \
    return true;                                         \
  }
    HALVO_DOCUMENTED_CALLS(HALVO_SIM_DOCUMENTED_NAME)
#undef HALVO_SIM_DOCUMENTED_NAME
    return false;
}

#define HALVO_SIM_DOCUMENTED_ROW(name, names)                                                  \
  static_assert(inTable(#name), #name " is in the table of functions of " HALVO_CALLS_DOCUMENT \
                                      ", but not a row of HALVO_SIM_CALLS");                   \
  static_assert(!inTable(#name) || sameNames(callOf(Function::name).declared, names),          \
                #name ": the table of functions of " HALVO_CALLS_DOCUMENT                      \
                      " names other parameters than its row");
HALVO_DOCUMENTED_CALLS(HALVO_SIM_DOCUMENTED_ROW)
#undef HALVO_SIM_DOCUMENTED_ROW

#define HALVO_SIM_DOCUMENTED(name, result, returns, parameters, arguments) \
  static_assert(documented(#name), #name                                   \
                " is a row of HALVO_SIM_CALLS: document it in the "        \
                "table of functions of " HALVO_CALLS_DOCUMENT);
HALVO_SIM_CALLS(HALVO_SIM_DOCUMENTED)
#undef HALVO_SIM_DOCUMENTED

}  // namespace halvo_sim

#endif
