// The kinds of the driver's parameters.  A kind is one entry here, which
// says, for an argument of its kind, everything the stand-ins do with it:
// - parse: read it back from a recorded session, through the loader's
//   primitives (Reader: text(), address(), number(), integer(low, high, range));
// - write: write it into a session entry, through the recorder's primitives
//   (Out: text(), address(), number(), integer());
// - same: compare what a session recorded with what the program passed;
// - shown: write either of those into a replay's departure text;
// - traced: write what the program passed into the simulator's trace.
// A parameter of a new type is a new entry and its line in HALVO_KINDS.
#ifndef HALVO_CALLS_KINDS_HPP
#define HALVO_CALLS_KINDS_HPP

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "text.hpp"

namespace halvo_sim {

// X(ENUMERATOR, ENTRY): every kind, in the order a type is matched against
// them (a text before the other pointers).
#define HALVO_KINDS(X)                \
  X(kText, TextKind)                  \
  X(kAddress, AddressKind)            \
  X(kInteger, IntegerKind<int32_t>)   \
  X(kUnsigned, IntegerKind<uint32_t>) \
  X(kNumber, NumberKind)

#define HALVO_KIND_ENUMERATOR(enumerator, entry) enumerator,
enum class Kind { HALVO_KINDS(HALVO_KIND_ENUMERATOR) };
#undef HALVO_KIND_ENUMERATOR

// An argument as a recorded session holds it; each kind uses its part.
struct SessionArg {
    Kind kind = Kind::kText;
    std::optional<std::string> text;  // text: empty for null; address: empty for null
    int64_t integer = 0;              // integers
    double number = 0;                // numbers
};

// A text the program passes, or null.
struct TextKind {
    template <typename T>
    static constexpr bool fits = std::is_same_v<T, const char *>;

    template <typename Reader>
    static void parse(Reader &r, SessionArg &a)
    {
        a.text = r.text();
    }
    template <typename Out>
    static void write(Out &out, const char *v)
    {
        out.text(v);
    }
    static bool same(const SessionArg &a, const char *v)
    {
        return v == nullptr ? !a.text : a.text && *a.text == v;
    }
    static std::string shown(const SessionArg &a)
    {
        return a.text ? quotedShown(a.text->c_str()) : "null";
    }
    static std::string shown(const char *v) { return quotedShown(v); }
    static std::string traced(const char *v) { return quoted(v); }
};

// A buffer or a callback: only null or not, as its address differs from run to run.
struct AddressKind {
    template <typename T>
    static constexpr bool fits = std::is_pointer_v<T>;

    template <typename Reader>
    static void parse(Reader &r, SessionArg &a)
    {
        a.text = r.address();
    }
    template <typename Out, typename T>
    static void write(Out &out, T v)
    {
        out.address(reinterpret_cast<const void *>(v));
    }
    template <typename T>
    static bool same(const SessionArg &a, T v)
    {
        return !a.text == (v == nullptr);
    }
    static std::string shown(const SessionArg &a) { return a.text ? "an address" : "null"; }
    template <typename T>
    static std::string shown(T v)
    {
        return v == nullptr ? "null" : "an address";
    }
    template <typename T>
    static std::string traced(T v)
    {
        return address(reinterpret_cast<uintptr_t>(v));
    }
};

// A whole number, of the range its type has.
template <typename Integer>
struct IntegerKind {
    template <typename T>
    static constexpr bool fits = std::is_same_v<T, Integer>;

    template <typename Reader>
    static void parse(Reader &r, SessionArg &a)
    {
        a.integer = r.integer(
            std::numeric_limits<Integer>::min(), std::numeric_limits<Integer>::max(),
            std::is_signed_v<Integer> ? "a 32-bit integer" : "an unsigned 32-bit integer");
    }
    template <typename Out>
    static void write(Out &out, Integer v)
    {
        out.integer(v);
    }
    static bool same(const SessionArg &a, Integer v) { return a.integer == v; }
    static std::string shown(const SessionArg &a) { return std::to_string(a.integer); }
    static std::string shown(Integer v) { return std::to_string(v); }
    static std::string traced(Integer v) { return std::to_string(v); }
};
static_assert(sizeof(int32_t) == 4 && sizeof(uint32_t) == 4, "the ranges' texts say 32-bit");

// A double, exactly: -0.0 is not 0, and any NaN is one.
struct NumberKind {
    template <typename T>
    static constexpr bool fits = std::is_same_v<T, double>;

    template <typename Reader>
    static void parse(Reader &r, SessionArg &a)
    {
        a.number = r.number();
    }
    template <typename Out>
    static void write(Out &out, double v)
    {
        out.number(v);
    }
    static bool same(const SessionArg &a, double v)
    {
        return (a.number == v && std::signbit(a.number) == std::signbit(v)) ||
               (std::isnan(a.number) && std::isnan(v));
    }
    static std::string shown(const SessionArg &a) { return number(a.number); }
    static std::string shown(double v) { return number(v); }
    static std::string traced(double v) { return number(v); }
};

namespace kinds {

template <typename T, typename... Entries>
struct First {
    static constexpr bool found = false;
    using Entry = void;
    static constexpr std::size_t index = 0;
};
template <typename T, typename Entry0, typename... Rest>
struct First<T, Entry0, Rest...> {
    static constexpr bool here = Entry0::template fits<T>;
    static constexpr bool found = here || First<T, Rest...>::found;
    using Entry = std::conditional_t<here, Entry0, typename First<T, Rest...>::Entry>;
    static constexpr std::size_t index = here ? 0 : 1 + First<T, Rest...>::index;
};

#define HALVO_KIND_ENTRY(enumerator, entry) , entry
template <typename T>
using FirstOf = First<T HALVO_KINDS(HALVO_KIND_ENTRY)>;
#undef HALVO_KIND_ENTRY

// A type no kind fits is refused by calls.hpp, naming its function.
template <typename T>
struct Fitting {
    using Entry = typename FirstOf<T>::Entry;
    static constexpr std::size_t index = FirstOf<T>::index;
};

}  // namespace kinds

// The entry of the kind of a parameter of type T, and that kind.
template <typename T>
using KindOf = typename kinds::Fitting<std::decay_t<T>>::Entry;

template <typename T>
constexpr Kind kindOf()
{
    return static_cast<Kind>(kinds::Fitting<std::decay_t<T>>::index);
}

// What the session loader does with an argument of a kind known only as it runs.
template <typename Reader>
void parseArg(Kind kind, Reader &r, SessionArg &a)
{
    a.kind = kind;
    switch (kind) {
#define HALVO_KIND_PARSE(enumerator, entry) \
case Kind::enumerator: entry::parse(r, a); return;
        HALVO_KINDS(HALVO_KIND_PARSE)
#undef HALVO_KIND_PARSE
    }
}

inline std::string shown(const SessionArg &a)
{
    switch (a.kind) {
#define HALVO_KIND_SHOWN(enumerator, entry) \
case Kind::enumerator: return entry::shown(a);
        HALVO_KINDS(HALVO_KIND_SHOWN)
#undef HALVO_KIND_SHOWN
    }
    return "";
}

}  // namespace halvo_sim

#endif
