/*
 * Turns the JSON text of a scenario or a recorded session into a Scenario, or refuses it with one
 * line that names the file and the place. loadScenario reads the file piece by piece through
 * ScenarioFile, parseScenario parses it strictly and mends a session cut short, and scenarioOf
 * checks the members and gathers the result. Session entries go through SessionEntries, which
 * numbers them in file order; its finish, due after the last add, puts the calls in the order they
 * were entered. The helpers throw Fault with a place but no file name, and the functions that know
 * the path catch it and throw ScenarioError.
 */
#include "scenario.hpp"

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "fd.hpp"
#include "json_keys.hpp"
#include "scenario_parts.hpp"
#include "text.hpp"

namespace halvo_sim {
namespace {

using nlohmann::json;

// A fault at a place in the scenario; loadScenario adds the file name.
struct Fault {
    // Holds the place as well as the fault, as fail joins them; lineOf puts the path before it.
    std::string message;
};

// An empty place is for faults of the whole text, which then stand without a prefix. Otherwise
// place and fault are joined, as in reads[2]: "status" must be negative. It never returns, so the
// code after a call may rely on what was checked.
[[noreturn]] void fail(const std::string &where, const std::string &fault)
{
    throw Fault{where.empty() ? fault : where + ": " + fault};
}

// The list of required keys is left empty, so an unknown key is the one fault expected from
// checkKeys, and the message says so without looking at the kind. Keys that must be there are
// checked by the callers, with words that fit the case.
void allowOnly(const json &object, const std::string &where,
               std::initializer_list<const char *> keys)
{
    if (const KeyFault f = checkKeys(object, {}, keys); f.kind != KeyFault::Kind::None) {
        fail(where, "unknown key " + shownInQuotes(f.key));
    }
}

// To be called before members are read with at, which on a value that is no object throws
// nlohmann's type_error. That is not a Fault, so the catches that add the file name would let it
// through.
void requireObject(const json &value, const std::string &where)
{
    if (!value.is_object()) {
        fail(where, "must be a JSON object");
    }
}

int64_t integerIn(const json &object, const std::string &where, const char *key, int64_t low,
                  int64_t high, const char *rangeText)
{
    const json &v = object.at(key);
    if (!v.is_number_integer()) {
        fail(where, inQuotes(key) + " must be an integer");
    }
    // Unsigned beyond int64 is out of every range here.
    const bool tooLarge = v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(high);
    // tooLarge has to be tested first. 18446744073709551615 read as int64_t would come out as -1,
    // which lies within int32Of's range and would be taken for a proper value.
    if (tooLarge || v.get<int64_t>() < low || v.get<int64_t>() > high) {
        fail(where, inQuotes(key) + " is out of range (" + rangeText + ")");
    }
    return v.get<int64_t>();
}

// The narrowing cast loses nothing, as integerIn has already held the value between -2147483648
// and 2147483647.
int32_t int32Of(const json &object, const std::string &where, const char *key)
{
    return static_cast<int32_t>(integerIn(object, where, key, std::numeric_limits<int32_t>::min(),
                                          std::numeric_limits<int32_t>::max(), "a 32-bit integer"));
}

// For members that must be a text: null is a fault here, so a caller that allows null asks for it
// beforehand. An empty text passes.
std::string textOf(const json &object, const std::string &where, const char *key)
{
    const json &v = object.at(key);
    if (!v.is_string()) {
        fail(where, inQuotes(key) + " must be a text");
    }
    std::string text = v.get<std::string>();
    // The program gets it as a C string: it would end there.
    if (text.find('\0') != std::string::npos) {
        fail(where, inQuotes(key) + " must not contain a NUL character (\\u0000)");
    }
    return text;
}

// A missing key means no interrupt; a present one must be exactly the text "SIGINT", so even false
// or null is a fault. The type is tested before the value because get<std::string> throws
// type_error on anything but a text.
bool raiseOf(const json &object, const std::string &where)
{
    if (!object.contains("raise")) {
        return false;
    }
    const json &v = object.at("raise");
    if (!v.is_string() || v.get<std::string>() != "SIGINT") {
        fail(where, "\"raise\" must be \"SIGINT\"");
    }
    return true;
}

// Each key is optional, so an entry may give just a "raise" and leave the status unset. What is
// enforced is the pairing: a negative status comes with an error text, and an error text with a
// negative status.
FixedCall parseFixedCall(const json &entry, const std::string &where)
{
    requireObject(entry, where);
    allowOnly(entry, where, {"status", "error", "raise"});
    FixedCall call;
    if (entry.contains("status")) {
        call.status = int32Of(entry, where, "status");
    }
    // An unset status counts as no failure, so an "error" without any "status" is refused below as
    // well.
    const bool failure = call.status && *call.status < 0;
    if (failure && !entry.contains("error")) {
        fail(where, "\"error\" is required with a negative \"status\"");
    }
    if (!failure && entry.contains("error")) {
        fail(where, "\"error\" is given without a negative \"status\"");
    }
    if (failure) {
        call.error = textOf(entry, where, "error");
    }
    call.raise = raiseOf(entry, where);
    return call;
}

// Looks each key up in kCalls and stores the entry under the function's position there. A function
// whose result is a count gets its own message, pointing to "reads"; one that returns a text is
// answered like a name that is not in the table.
void parseCalls(const json &calls, Scenario &scenario)
{
    const std::string where = "calls";
    requireObject(calls, where);
    for (const auto &item : calls.items()) {
        const Call *const call =
            std::find_if(std::begin(kCalls), std::end(kCalls),
                         [&item](const Call &c) { return item.key() == c.name; });
        if (call != std::end(kCalls) && call->result == Result::kCount) {
            fail(where, inQuotes(call->name) + " cannot be fixed here; script it with \"reads\"");
        }
        if (call == std::end(kCalls) || call->result != Result::kStatus) {
            fail(where, "unknown function " + shownInQuotes(item.key()));
        }
        // The position in kCalls is the index into scenario.calls, so whoever looks up a fixed
        // call must use the same numbering. parseSessionCall casts that position to Function,
        // which ties the table's order to the enum's.
        scenario.calls[static_cast<std::size_t>(call - std::begin(kCalls))] =
            parseFixedCall(item.value(), where + "." + item.key());
    }
}

// An entry is one of two things: a failure, with a negative status and its error text, or a
// success, with a count and perhaps values. Mixing the two is a fault, so a reader of ScriptedRead
// never has to decide which half counts. "repeat", "delayMs" and "raise" go with both.
ScriptedRead parseRead(const json &entry, const std::string &where)
{
    requireObject(entry, where);
    allowOnly(entry, where, {"count", "values", "status", "error", "repeat", "delayMs", "raise"});
    ScriptedRead read;
    if (entry.contains("status")) {
        read.status = int32Of(entry, where, "status");
        if (read.status >= 0) {
            fail(where, "\"status\" must be negative (a read's success is its \"count\")");
        }
        if (entry.contains("count") || entry.contains("values")) {
            fail(where, "a negative \"status\" excludes \"count\" and \"values\"");
        }
        if (!entry.contains("error")) {
            fail(where, "\"error\" is required with a negative \"status\"");
        }
        read.error = textOf(entry, where, "error");
    } else {
        if (entry.contains("error")) {
            fail(where, "\"error\" is given without a negative \"status\"");
        }
        if (!entry.contains("count")) {
            fail(where, "either \"count\" or a negative \"status\" is required");
        }
        // Zero is allowed: a read that succeeds and delivers nothing.
        read.count = static_cast<int32_t>(integerIn(entry, where, "count", 0,
                                                    std::numeric_limits<int32_t>::max(),
                                                    "0 or more, a 32-bit integer"));
        if (entry.contains("values")) {
            const json &values = entry.at("values");
            if (!values.is_array()) {
                fail(where, "\"values\" must be an array of numbers");
            }
            for (const json &v : values) {
                if (!v.is_number()) {
                    fail(where, "\"values\" must be an array of numbers");
                }
                read.values.push_back(v.get<double>());
            }
            // Fewer values than "count" are accepted and kept as given, with nothing filled in
            // here; more are refused. With a count of 3, two values pass and four do not. The cast
            // is sound because count was held to 0 or more above.
            if (read.values.size() > static_cast<std::size_t>(read.count)) {
                fail(where, "\"values\" has " + std::to_string(read.values.size()) +
                                " values, more than \"count\" (" + std::to_string(read.count) +
                                ")");
            }
        }
    }
    // At least 1, so an entry that is listed is played; without the key the type's own default
    // stays.
    if (entry.contains("repeat")) {
        read.repeat = static_cast<int32_t>(integerIn(entry, where, "repeat", 1,
                                                     std::numeric_limits<int32_t>::max(),
                                                     "1 or more, a 32-bit integer"));
    }
    if (entry.contains("delayMs")) {
        read.delayMs = static_cast<int32_t>(integerIn(entry, where, "delayMs", 0,
                                                      std::numeric_limits<int32_t>::max(),
                                                      "0 or more, a 32-bit integer"));
    }
    read.raise = raiseOf(entry, where);
    return read;
}

// A device name's raw bytes, for names that JSON text cannot carry.
std::string bytesOfHex(const json &entry, const std::string &where)
{
    const json &v = entry.at("deviceHex");
    const char *const fault = "\"deviceHex\" must be a text of hexadecimal digit pairs";
    // An odd length is refused here so that hex[i + 1] exists on every turn of the loop below. An
    // empty text passes and gives an empty name.
    if (!v.is_string() || v.get<std::string>().size() % 2 != 0) {
        fail(where, fault);
    }
    const std::string hex = v.get<std::string>();
    // Takes digits of either case. The last branch returns no value because fail does not return.
    auto digit = [&](char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        fail(where, fault);
    };
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // Two digits make one byte, the high one first: "4a" gives 4 * 16 + 10 = 74.
        const int byte = digit(hex[i]) * 16 + digit(hex[i + 1]);
        if (byte == 0) {
            // The callback gets a C string: it would end there.
            fail(where, "\"deviceHex\" must not contain a 00 byte");
        }
        bytes += static_cast<char>(byte);
    }
    return bytes;
}

// Enough threads to make a callback's locking work hard, few enough to start:
// per entry and for all the entries together.
constexpr int64_t kMaxThreads = 1024;

// A session's times: microseconds, up to some 292 000 years.
constexpr int64_t kMaxUs = std::numeric_limits<int64_t>::max();
constexpr const char *kUsRange = "0 or more microseconds";

// Reads two forms that differ in their keys. A scenario's entry has "at", and may ask for several
// threads, repeats or an interrupt; a session's has "atUs" or "at" and names the one thread it
// came on. The key list is chosen first, so the checks further down need not ask again whether a
// key belongs to the form.
ScriptedNotification parseNotification(const json &entry, const std::string &where,
                                       bool inSession = false)
{
    requireObject(entry, where);
    if (inSession) {
        // A recorded notification happened once: no "repeat".
        allowOnly(entry, where, {"at", "atUs", "device", "deviceHex", "event", "thread"});
    } else {
        allowOnly(entry, where,
                  {"at", "device", "deviceHex", "event", "threads", "repeat", "raise"});
    }
    ScriptedNotification n;
    if (inSession && entry.contains("atUs")) {
        if (entry.contains("at")) {
            fail(where, "\"at\" and \"atUs\" exclude each other");
        }
        n.when = ScriptedNotification::When::Timed;
        n.atUs = integerIn(entry, where, "atUs", 0, kMaxUs, kUsRange);
    } else if (!entry.contains("at")) {
        fail(where, inSession ? "\"atUs\" or \"at\" is required" : "\"at\" is required");
    }
    // atUs doubles as the mark that a time in microseconds was given, which relies on its being
    // negative until set. The reference is bound to the key that is present: the checks above have
    // made sure that there is an "at" when there is no "atUs".
    const json &at = n.atUs >= 0 ? entry.at("atUs") : entry.at("at");
    if (n.atUs >= 0) {
        // timed, in microseconds
    } else if (at.is_string() && at.get<std::string>() == "registration") {
        n.when = ScriptedNotification::When::Registration;
    } else if (at.is_string() && at.get<std::string>() == "unload") {
        n.when = ScriptedNotification::When::Unload;
    } else if (at.is_number_integer()) {
        // A plain number is a time in milliseconds; the two texts before it are places in the
        // program's run rather than times.
        n.when = ScriptedNotification::When::Timed;
        n.atMs = static_cast<int32_t>(integerIn(entry, where, "at", 0,
                                                std::numeric_limits<int32_t>::max(),
                                                "0 or more milliseconds, a 32-bit integer"));
        if (inSession) {
            // By hand, in milliseconds.
            n.atUs = int64_t{n.atMs} * 1000;
        }
    } else {
        fail(where, "\"at\" must be \"registration\", \"unload\" or a number of milliseconds");
    }

    // "raise" is not among a session entry's keys, as a session writes its interrupts as entries
    // of their own, so there this is false and an event is required.
    n.raise = raiseOf(entry, where);
    if (n.raise) {
        if (entry.contains("event") || entry.contains("device") || entry.contains("deviceHex")) {
            fail(where, "\"raise\" excludes an event (\"event\", \"device\", \"deviceHex\")");
        }
    } else {
        if (!entry.contains("event")) {
            fail(where, "\"event\" is required (or \"raise\")");
        }
        n.event = int32Of(entry, where, "event");
        if (entry.contains("device") && entry.contains("deviceHex")) {
            // A device comes in one of three ways: a text, the hex form for bytes that JSON text
            // cannot carry, or null. Leaving it out is a fault, so that a forgotten name is not
            // taken for null.
            fail(where, "\"device\" and \"deviceHex\" exclude each other");
        }
        if (entry.contains("deviceHex")) {
            n.device = bytesOfHex(entry, where);
        } else if (!entry.contains("device")) {
            fail(where, "\"device\" (a text or null) or \"deviceHex\" is required");
        } else if (entry.at("device").is_string()) {
            n.device = textOf(entry, where, "device");
        } else if (!entry.at("device").is_null()) {
            fail(where, "\"device\" must be a text or null");
        }
    }

    // Several threads make sense only for an entry that a timer delivers, so one at registration
    // or unload may not ask for them. A session's entry has been refused this key already.
    if (entry.contains("threads")) {
        if (n.when != ScriptedNotification::When::Timed) {
            fail(where, "\"threads\" is only for an \"at\" in milliseconds");
        }
        n.threads =
            static_cast<int32_t>(integerIn(entry, where, "threads", 1, kMaxThreads, "1 to 1024"));
    }
    if (entry.contains("repeat")) {
        n.repeat = static_cast<int32_t>(integerIn(entry, where, "repeat", 1,
                                                  std::numeric_limits<int32_t>::max(),
                                                  "1 or more, a 32-bit integer"));
    }
    const char *const timed = inSession ? "an \"atUs\"" : "an \"at\" in milliseconds";
    // The number says which recorded thread delivered the notification. Entries with the same
    // number share a thread, which is why NotificationThreads counts numbers and not entries.
    if (entry.contains("thread")) {
        if (n.when != ScriptedNotification::When::Timed) {
            fail(where, std::string("\"thread\" is only for ") + timed);
        }
        n.thread =
            static_cast<int32_t>(integerIn(entry, where, "thread", 1, kMaxThreads, "1 to 1024"));
    } else if (inSession && n.when == ScriptedNotification::When::Timed) {
        fail(where, std::string("\"thread\" is required with ") + timed);
    }
    return n;
}

// A text as the session writes it: a JSON text, null, or {"hex": "..."} for
// bytes that are not UTF-8.
std::optional<std::string> sessionText(const json &value, const std::string &where,
                                       const std::string &what)
{
    // Null becomes an empty optional, which stays distinct from an empty text.
    if (value.is_null()) {
        return std::nullopt;
    }
    // The size is tested too, so an object with a further key beside "hex" is not taken for this
    // form and falls through to the fault below.
    if (value.is_object() && value.size() == 1 && value.contains("hex")) {
        // bytesOfHex reads its digits from a member called "deviceHex", so the value is wrapped in
        // an object of that shape. Its faults name that key, which the session's entry does not
        // have, so they are caught and worded again with the name in what.
        json holder = {{"deviceHex", value.at("hex")}};
        try {
            return bytesOfHex(holder, where);
        } catch (const Fault &) {
            fail(where, what + " must be a text of hexadecimal digit pairs, without 00");
        }
    }
    if (!value.is_string()) {
        fail(where, what + " must be a text, null or {\"hex\": \"...\"}");
    }
    std::string text = value.get<std::string>();
    // The program gets it as a C string: it would end there.
    if (text.find('\0') != std::string::npos) {
        fail(where, what + " must not contain a NUL character (\\u0000)");
    }
    return text;
}

// A read's values as the recording writes them when that is shorter: the
// doubles' IEEE 754 bytes, little-endian, in padded base64, bit for bit.
std::vector<double> base64Values(const json &value, const std::string &where)
{
    const char *const shape =
        "\"valuesBase64\" must be padded base64 of 1 or more doubles, 8 bytes each";
    if (!value.is_string()) {
        fail(where, shape);
    }
    const std::string &text = value.get_ref<const std::string &>();
    auto sextet = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Besides checking the shape, this makes sure there are at least four characters, on which the
    // look at text[text.size() - 2] below depends.
    if (text.empty() || text.size() % 4 != 0) {
        fail(where, shape);
    }
    // The number of '=' at the end, from 0 to 2. One double is 8 bytes, so it takes 12 characters
    // with one '='.
    const std::size_t padding = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            // Only the last positions, as many as padding counted, are passed over as zero bits.
            // An '=' anywhere earlier reaches sextet, gets -1 and is reported with its position.
            const bool padded = i + j >= text.size() - padding;
            const int bits = padded ? 0 : sextet(text[i + j]);
            if (bits < 0) {
                fail(where, "\"valuesBase64\" has " + shownInQuotes(std::string(1, text[i + j])) +
                                " at " + std::to_string(i + j) +
                                ", not a base64 character (A-Z a-z 0-9 + /, = at the end)");
            }
            group = group << 6 | static_cast<uint32_t>(bits);
        }
        // A full group gives 3 bytes and the last one 3 less the padding. With two '=' one byte is
        // taken and the low 16 bits of the group must be 0; with one '=' two bytes are taken and
        // the low 8 bits must be 0. That leaves one spelling for each run of bytes.
        const std::size_t take = i + 4 == text.size() ? 3 - padding : 3;
        // Bits the padding leaves over are 0 in what the recording writes.
        if (take < 3 && (group & ((1u << (8 * (3 - take))) - 1)) != 0) {
            fail(where, shape);
        }
        for (std::size_t j = 0; j < take; ++j) {
            // The group holds 24 bits with its first byte on top, so the shifts are 16, 8 and 0;
            // the cast drops the bits above the byte.
            bytes.push_back(static_cast<unsigned char>(group >> (16 - 8 * j)));
        }
    }
    if (bytes.size() % 8 != 0) {
        fail(where, shape);
    }
    std::vector<double> values(bytes.size() / 8);
    for (std::size_t v = 0; v < values.size(); ++v) {
        // Put together by shifts, so the result does not depend on the byte order of the machine
        // that replays. "AAAAAAAA8D8=" gives six zero bytes, then F0 and 3F, which make
        // 0x3FF0000000000000, the double 1.0. memcpy carries the bits over unchanged, whatever
        // number they stand for.
        uint64_t bits = 0;
        for (std::size_t j = 0; j < 8; ++j) {
            bits |= static_cast<uint64_t>(bytes[v * 8 + j]) << (8 * j);
        }
        std::memcpy(&values[v], &bits, sizeof bits);
    }
    return values;
}

// The primitives a parameter's kind reads a recorded argument with.
struct ArgReader {
    // These are references to what parseSessionCall holds during one turn of its argument loop. A
    // reader must not outlive that turn.
    const json &v;
    const std::string &where;
    const std::string &what;

    std::optional<std::string> text() const { return sessionText(v, where, what); }
    // The address is kept as the text the session has, with no look at its form; null gives an
    // empty optional.
    std::optional<std::string> address() const
    {
        if (!v.is_null() && !v.is_string()) {
            fail(where, what + " must be an address text or null");
        }
        return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
    }
    double number() const
    {
        // JSON has no way to write these three as numbers, so the session writes them as texts.
        // Comparing a number with a text is simply false in nlohmann, so no type test is needed
        // before it.
        if (v == "NaN" || v == "Infinity" || v == "-Infinity") {
            const double infinity = std::numeric_limits<double>::infinity();
            return v == "NaN" ? std::numeric_limits<double>::quiet_NaN()
                              : (v == "Infinity" ? infinity : -infinity);
        }
        if (!v.is_number()) {
            fail(where, what + R"( must be a number, "NaN", "Infinity" or "-Infinity")");
        }
        return v.get<double>();
    }
    int64_t integer(int64_t low, int64_t high, const char *rangeText) const
    {
        // integerIn takes its value by key from an object, so the argument is wrapped in one. The
        // argument's name joins the place, which keeps it in the message although the key there
        // reads "arg".
        json holder = {{"arg", v}};
        std::string at = where;
        at.append(": ").append(what);
        return integerIn(holder, at, "arg", low, high, rangeText);
    }
};

// How long past its timeout a real driver's read may come back on a loaded
// machine.  A replayed read waits what the session says, so that bound is
// what a replayed read can keep the program from its Ctrl+C.
constexpr double kReadMarginMs = 2000;

// What a real read can have done with its arguments: no more values than
// its buffer holds, back within its timeout.
void checkRecordedRead(const SessionCall &call, const std::string &where)
{
    const std::vector<std::string> names = parameterNames(call.function);
    // Finds an argument by its parameter's name, so the code does not hang on the order of the
    // parameters. The name must be one that the function has, since the search result is used as
    // an index at once; parseSessionCall therefore calls this for reads only, after all the
    // arguments are in.
    const auto arg = [&](const char *name) -> const SessionArg & {
        return call.args[static_cast<std::size_t>(std::find(names.begin(), names.end(), name) -
                                                  names.begin())];
    };
    // A larger status would tell the program that it has more values than its buffer has room for.
    const int64_t buffer = arg("bufferSize").integer;
    if (call.status > buffer) {
        fail(where, "\"status\" " + std::to_string(call.status) +
                        " is more than the read's buffer of " + std::to_string(buffer) +
                        " values holds");
    }
    // A timeout the driver refuses ends the read at once; an endless one, never.
    const double timeout = arg("timeout").number;
    // The limit is in milliseconds: a timeout of 10 s gives 10 * 1000 + 2000 = 12000, compared
    // below as 12000000 microseconds. A negative timeout or a NaN fails the comparison with 0 and
    // leaves just the margin, while an infinite one gives a limit that no time passes.
    const double limit = (timeout >= 0 ? timeout * 1000 : 0) + kReadMarginMs;
    if (static_cast<double>(call.tookUs) > limit * 1000) {
        fail(where, "\"tookUs\" " + std::to_string(call.tookUs) +
                        " is longer than a read with a timeout of " + shortNumber(timeout) +
                        " s takes (its timeout and 2 s)");
    }
}

// Reads one recorded call. The function's entry in kCalls comes first, since it decides how many
// arguments there must be, how each is read, and whether the outcome is a status, a count or a
// text. The limits of a read are checked once its status, arguments and duration are known.
SessionCall parseSessionCall(const json &entry, const std::string &where, std::size_t index)
{
    // A session written by hand may give its times in milliseconds.
    allowOnly(entry, where,
              {"call", "args", "status", "result", "values", "valuesBase64", "tookUs", "thread",
               "seq", "atUs", "tookMs", "atMs"});
    SessionCall call;
    // The place in the file, kept because finish sorts the calls; messages after that still have
    // to point at the entry a person would look for.
    call.entry = index;
    const std::string name = textOf(entry, where, "call");
    const auto *found = std::find_if(std::begin(kCalls), std::end(kCalls),
                                     [&name](const Call &c) { return name == c.name; });
    if (found == std::end(kCalls)) {
        fail(where, "unknown function " + shownInQuotes(name));
    }
    // The position in the table becomes the enum's value, so kCalls and Function have to list the
    // functions in the same order. A new function must go to the same place in both.
    call.function = static_cast<Function>(found - std::begin(kCalls));
    const Parameters &parameters = found->parameters;
    // The exact count is required here because the loop below indexes args by the parameters'
    // positions.
    if (!entry.contains("args") || !entry.at("args").is_array() ||
        entry.at("args").size() != parameters.count) {
        fail(where, "\"args\" must be an array of the " + std::to_string(parameters.count) +
                        " arguments of " + name);
    }
    const std::vector<std::string> names = parameterNames(call.function);
    const json &args = entry.at("args");
    for (std::size_t i = 0; i < parameters.count; ++i) {
        const std::string what =
            inQuotes("args") + "[" + std::to_string(i) + "] (" + names[i] + ")";
        SessionArg arg;
        ArgReader reader{args[i], where, what};
        parseArg(parameters.kinds[i], reader, arg);
        call.args.push_back(std::move(arg));
    }
    const bool text = found->result == Result::kText;
    const bool read = found->result == Result::kCount;
    // A text function has a "result" and no status, the others a "status" and no result. A null
    // "result" is accepted, but the key has to be there.
    if (text) {
        if (!entry.contains("result") || entry.contains("status")) {
            fail(where, "HalvoGetLastErrorInfo has a \"result\" (its text) and no \"status\"");
        }
        call.result = sessionText(entry.at("result"), where, inQuotes("result"));
    } else {
        if (!entry.contains("status") || entry.contains("result")) {
            fail(where, name + " has a \"status\" and no \"result\"");
        }
        call.status = int32Of(entry, where, "status");
    }
    if (entry.contains("values") && entry.contains("valuesBase64")) {
        fail(where, "\"values\" and \"valuesBase64\" exclude each other");
    }
    // Values belong to a read with a positive status; a failed or empty one has none to give. This
    // also makes the status positive wherever it is cast to a size below.
    if ((entry.contains("values") || entry.contains("valuesBase64")) &&
        (!read || call.status <= 0)) {
        fail(where, std::string(entry.contains("values") ? "\"values\"" : "\"valuesBase64\"") +
                        " is only for a HalvoGetTaskData that delivered some");
    }
    if (entry.contains("valuesBase64")) {
        call.values = base64Values(entry.at("valuesBase64"), where);
        // Fewer values than the status says are accepted, as in parseRead, and kept as they are.
        if (call.values.size() > static_cast<std::size_t>(call.status)) {
            fail(where, "\"valuesBase64\" holds " + std::to_string(call.values.size()) +
                            " values, more than \"status\" (" + std::to_string(call.status) + ")");
        }
    }
    if (entry.contains("values")) {
        const json &values = entry.at("values");
        if (!values.is_array() || values.empty() ||
            values.size() > static_cast<std::size_t>(call.status)) {
            fail(where, "\"values\" must be an array of 1 to \"status\" numbers");
        }
        for (const json &v : values) {
            if (!v.is_number()) {
                fail(where, "\"values\" must be an array of 1 to \"status\" numbers");
            }
            call.values.push_back(v.get<double>());
        }
    }
    // How long a call took matters for reads alone, as they are the calls the replay holds back
    // until their recorded return.
    for (const char *key : {"tookUs", "tookMs"}) {
        if (entry.contains(key) && !read) {
            fail(where, inQuotes(key) + " is only for a HalvoGetTaskData");
        }
    }
    if (entry.contains("tookUs") && entry.contains("tookMs")) {
        fail(where, "\"tookUs\" and \"tookMs\" exclude each other");
    }
    if (entry.contains("tookUs")) {
        call.tookUs = integerIn(entry, where, "tookUs", 0, kMaxUs, kUsRange);
    } else if (entry.contains("tookMs")) {
        // The upper bound is divided by 1000 so that the product cannot overflow: 9223372036854775
        // * 1000 still fits in 64 bits. "atMs" below is bounded the same way.
        call.tookUs =
            integerIn(entry, where, "tookMs", 0, kMaxUs / 1000, "0 or more milliseconds") * 1000;
    }
    // Has to come after the arguments, the status and tookUs are set, since it compares them with
    // each other.
    if (read) {
        checkRecordedRead(call, where);
    }
    if (entry.contains("atUs") && entry.contains("atMs")) {
        fail(where, "\"atUs\" and \"atMs\" exclude each other");
    }
    if (entry.contains("atUs")) {
        call.atUs = integerIn(entry, where, "atUs", 0, kMaxUs, kUsRange);
    } else if (entry.contains("atMs")) {
        call.atUs =
            integerIn(entry, where, "atMs", 0, kMaxUs / 1000, "0 or more milliseconds") * 1000;
    }
    if (entry.contains("thread")) {
        call.thread = static_cast<int32_t>(integerIn(entry, where, "thread", 1,
                                                     std::numeric_limits<int32_t>::max(),
                                                     "1 or more, a 32-bit integer"));
    }
    // Without the key the number is not settled here: SessionEntries::add gives the call its place
    // among the calls.
    if (entry.contains("seq")) {
        call.seq = static_cast<uint64_t>(
            integerIn(entry, where, "seq", 0, std::numeric_limits<int64_t>::max(), "0 or more"));
    }
    return call;
}

// Only the range is checked, not whether a call has that number. An interrupt may stand before the
// call it names, as calls are written when they return.
std::optional<uint64_t> seqIn(const json &entry, const std::string &where, const char *key)
{
    if (!entry.contains(key)) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(
        integerIn(entry, where, key, 0, std::numeric_limits<int64_t>::max(), "a call's \"seq\""));
}

// "during" and "after" tie the interrupt to a call by its "seq" and exclude each other. Both may
// be missing, and then the time alone places it, which is why "atUs" is required here while it is
// optional for a call.
SessionInterrupt parseInterrupt(const json &entry, const std::string &where, std::size_t index)
{
    allowOnly(entry, where, {"interrupt", "atUs", "during", "after"});
    SessionInterrupt interrupt;
    interrupt.entry = index;
    const json &kind = entry.at("interrupt");
    if (kind == "SIGINT") {
        interrupt.kind = SessionInterrupt::Kind::SigInt;
    } else if (kind == "CTRL_C") {
        interrupt.kind = SessionInterrupt::Kind::CtrlC;
    } else if (kind == "CTRL_BREAK") {
        interrupt.kind = SessionInterrupt::Kind::CtrlBreak;
    } else {
        fail(where, R"("interrupt" must be "SIGINT", "CTRL_C" or "CTRL_BREAK")");
    }
    if (!entry.contains("atUs")) {
        fail(where, "\"atUs\" is required");
    }
    interrupt.atUs = integerIn(entry, where, "atUs", 0, kMaxUs, kUsRange);
    if (entry.contains("during") && entry.contains("after")) {
        fail(where, "\"during\" and \"after\" exclude each other");
    }
    interrupt.during = seqIn(entry, where, "during");
    interrupt.after = seqIn(entry, where, "after");
    return interrupt;
}

// Signal numbers are the system's own; these are the names a session gives.
constexpr std::pair<const char *, int> kSignals[] = {
    {"SIGHUP", 1},   {"SIGINT", 2},   {"SIGQUIT", 3},  {"SIGILL", 4},   {"SIGTRAP", 5},
    {"SIGABRT", 6},  {"SIGBUS", 7},   {"SIGFPE", 8},   {"SIGKILL", 9},  {"SIGUSR1", 10},
    {"SIGSEGV", 11}, {"SIGUSR2", 12}, {"SIGPIPE", 13}, {"SIGALRM", 14}, {"SIGTERM", 15},
    {"SIGXCPU", 24}, {"SIGXFSZ", 25}, {"SIGSYS", 31}};

// Each kind of end has its own list of keys, so a "status" beside a "signal" is refused as unknown
// rather than ignored. Only the fields of the kind found are filled; code that uses the end must
// look at how before it reads one of them.
SessionEnd parseEnd(const json &entry, const std::string &where, std::size_t index)
{
    SessionEnd end;
    end.entry = index;
    const json &how = entry.at("end");
    if (how == "exit" || how == "terminated") {
        allowOnly(entry, where, {"end", "status", "atUs"});
        end.how = how == "exit" ? SessionEnd::How::Exit : SessionEnd::How::Terminated;
        if (!entry.contains("status")) {
            fail(where, "\"status\" is required");
        }
        // The range spans signed and unsigned 32-bit statuses, so -1 and 4294967295 both pass. The
        // number is kept as written, which takes a 64-bit field, and is narrowed only when the
        // process ends.
        end.status = integerIn(entry, where, "status", std::numeric_limits<int32_t>::min(),
                               std::numeric_limits<uint32_t>::max(), "a 32-bit exit status");
    } else if (how == "signal") {
        allowOnly(entry, where, {"end", "signal", "number", "atUs"});
        end.how = SessionEnd::How::Signal;
        if (!entry.contains("signal") || !entry.contains("number")) {
            fail(where, "\"signal\" and \"number\" are required");
        }
        end.signal = textOf(entry, where, "signal");
        end.number = static_cast<int>(integerIn(entry, where, "number", 1, 64, "1 to 64"));
        // Name and number have to agree with the table: "SIGSEGV" with 11 passes, with 10 it does
        // not. The number is what the POSIX replay raises, so a session whose system numbers its
        // signals differently is stopped here instead of ending the program by another signal.
        const auto *known = std::find_if(std::begin(kSignals), std::end(kSignals),
                                         [&end](const auto &s) { return end.signal == s.first; });
        if (known == std::end(kSignals) || known->second != end.number) {
            fail(where, shownInQuotes(end.signal) + " " + std::to_string(end.number) +
                            " is not a signal this simulator knows by that name and number");
        }
    } else if (how == "exception") {
        allowOnly(entry, where, {"end", "code", "atUs"});
        end.how = SessionEnd::How::Exception;
        // A missing "code" becomes an empty text, so the length test below refuses it with the
        // same message as a malformed one.
        const std::string code = entry.contains("code") ? textOf(entry, where, "code") : "";
        char *rest = nullptr;
        const unsigned long value = std::strtoul(code.c_str(), &rest, 16);
        // Ten characters, the prefix, and nothing left over after the number together mean exactly
        // eight hexadecimal digits. "0xC0000005" gives 3221225477; "0xC000000G" stops at the G and
        // is refused.
        if (code.size() != 10 || code.compare(0, 2, "0x") != 0 || *rest != '\0' ||
            value > 0xFFFFFFFFul) {
            fail(where, "\"code\" must be the exception's code, as \"0xC0000005\"");
        }
        end.code = static_cast<uint32_t>(value);
    } else if (how == "unknown") {
        // An end that the recording did not learn has nothing more to tell, not even a time.
        allowOnly(entry, where, {"end"});
    } else {
        fail(where, R"("end" must be "exit", "signal", "exception", "terminated" or "unknown")");
    }
    if (entry.contains("atUs")) {
        end.atUs = integerIn(entry, where, "atUs", 0, kMaxUs, kUsRange);
    }
    return end;
}

// The entry's key of a time in milliseconds, or null.  Milliseconds are for
// sessions written by hand, which have no header; a recording's times are
// microseconds, and a header says it is one.
const char *millisecondKey(const json &entry)
{
    // "at" counts only when it is a number, since "registration" and "unload" are places and not
    // times. In a call it is no known key at all, and parseSessionCall refuses it as such. When an
    // entry has several of these keys, the first in this order is named.
    return entry.contains("atMs")     ? "atMs"
           : entry.contains("tookMs") ? "tookMs"
           : !entry.contains("call") && entry.contains("at") && entry.at("at").is_number()
               ? "at"
               : nullptr;
}

// A recorded session: its calls in the order they were entered, its
// interrupts and end, and its notifications as a scenario's.
void parseSession(const json &session, SessionEntries &entries)
{
    if (!session.is_array()) {
        fail("session", "must be an array");
    }
    for (const json &entry : session) {
        entries.add(entry);
    }
    // Comes after the last entry, since the order of the calls and clashes between their numbers
    // can only be judged with all of them there.
    entries.finish();
}

// An empty array is fine and gives an empty list. A fault names the element, as "args"[1], so that
// one wrong text among many can be found.
std::vector<std::string> textsOf(const json &object, const std::string &where, const char *key)
{
    const json &v = object.at(key);
    if (!v.is_array()) {
        fail(where, inQuotes(key) + " must be an array of texts");
    }
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::string name = inQuotes(key) + "[" + std::to_string(i) + "]";
        if (!v[i].is_string()) {
            fail(where, name + " must be a text");
        }
        texts.push_back(v[i].get<std::string>());
        if (texts.back().find('\0') != std::string::npos) {
            fail(where, name + " must not contain a NUL character (\\u0000)");
        }
    }
    return texts;
}

// Checks a nested object whose keys are all required, then hands it to fill with its full place,
// such as header.platform. fill may therefore use at without asking whether a key is there. The
// object itself must be present, which parseHeader checks before it calls this.
template <typename Fill>
void requiredObject(const json &object, const std::string &where, const char *key,
                    std::initializer_list<const char *> keys, Fill fill)
{
    const json &v = object.at(key);
    const std::string at = where + "." + key;
    requireObject(v, at);
    if (const KeyFault f = checkKeys(v, keys); f.kind == KeyFault::Kind::Unknown) {
        fail(at, "unknown key " + shownInQuotes(f.key));
    } else if (f.kind == KeyFault::Kind::Missing) {
        fail(at, inQuotes(f.key) + " is required");
    }
    fill(v, at);
}

SessionHeader parseHeader(const json &header)
{
    const std::string where = "header";
    requireObject(header, where);
    // The format is looked at before the keys: a session of another format may well have other
    // keys, and its reader should hear about the format, not about an unknown key. A missing
    // format is left to the key check below.
    if (header.contains("format")) {
        const json &format = header.at("format");
        // 2.0 is not the recording's 2 either: a header is not written by hand.
        if (!format.is_number_integer()) {
            fail(where,
                 "\"format\" must be an integer; this simulator replays sessions of format 2");
        }
        if (format != 2) {
            fail(where, "\"format\" is " + format.dump() +
                            "; this simulator replays sessions of format 2");
        }
    }
    const std::initializer_list<const char *> keys = {"format", "program",  "args",      "platform",
                                                      "driver", "recorder", "startedUtc"};
    if (const KeyFault f = checkKeys(header, keys); f.kind == KeyFault::Kind::Unknown) {
        fail(where, "unknown key " + shownInQuotes(f.key));
    } else if (f.kind == KeyFault::Kind::Missing) {
        fail(where, inQuotes(f.key) + " is required");
    }
    SessionHeader h;
    h.program = textOf(header, where, "program");
    h.args = textsOf(header, where, "args");
    requiredObject(header, where, "platform", {"system", "version", "machine"},
                   [&h](const json &v, const std::string &at) {
                       h.platform.system = textOf(v, at, "system");
                       h.platform.version = textOf(v, at, "version");
                       h.platform.machine = textOf(v, at, "machine");
                   });
    requiredObject(
        header, where, "driver", {"path", "size", "sha256"},
        [&h](const json &v, const std::string &at) {
            h.driver.path = textOf(v, at, "path");
            h.driver.size = static_cast<uint64_t>(integerIn(
                v, at, "size", 0, std::numeric_limits<int64_t>::max(), "0 or more bytes"));
            h.driver.sha256 = textOf(v, at, "sha256");
            // Only the shape of the digest is checked; nothing here reads the driver's file to
            // compare it.
            if (h.driver.sha256.size() != 64 ||
                h.driver.sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
                fail(at, "\"sha256\" must be 64 lowercase hexadecimal digits");
            }
        });
    h.recorder = textOf(header, where, "recorder");
    h.startedUtc = textOf(header, where, "startedUtc");
    const std::string &t = h.startedUtc;
    // Each field a number of its own width and within its range (a leap second's 60 too).
    const auto field = [&t](std::size_t at, std::size_t width, int low, int high) {
        int value = 0;
        for (std::size_t i = at; i < at + width; ++i) {
            if (t[i] < '0' || t[i] > '9') {
                return false;
            }
            value = value * 10 + (t[i] - '0');
        }
        return value >= low && value <= high;
    };
    // The length comes first, and && stops there when it is wrong, so none of the positions after
    // it lie outside the text. Days run to 31 whatever the month.
    const bool shaped = t.size() == 24 && t[4] == '-' && t[7] == '-' && t[10] == 'T' &&
                        t[13] == ':' && t[16] == ':' && t[19] == '.' && t[23] == 'Z' &&
                        field(0, 4, 0, 9999) && field(5, 2, 1, 12) && field(8, 2, 1, 31) &&
                        field(11, 2, 0, 23) && field(14, 2, 0, 59) && field(17, 2, 0, 60) &&
                        field(20, 3, 0, 999);
    if (!shaped) {
        fail(where, "\"startedUtc\" must be a UTC time as YYYY-MM-DDTHH:MM:SS.mmmZ");
    }
    return h;
}

// Gives each element its place, such as reads[3], so that parse can name it in a fault. An empty
// array gives an empty list, which scenarioOf still stores, so it stays distinct from a missing
// key.
template <typename Entry, typename Parse>
std::vector<Entry> parseArray(const json &array, const std::string &name, Parse parse)
{
    if (!array.is_array()) {
        fail(name, "must be an array");
    }
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < array.size(); ++i) {
        entries.push_back(parse(array[i], name + "[" + std::to_string(i) + "]"));
    }
    return entries;
}

// Gives a null pointer when the file cannot be opened, and the caller then reads errno. Windows
// needs the binary mode: text mode would turn line ends into single characters, so offsets in
// messages would be off, and would stop at a Ctrl+Z byte.
std::FILE *openForReading(const std::string &path)
{
#ifdef _WIN32
    return std::fopen(path.c_str(), "rb");
#else
    return ownedFile(openWithoutWaiting(path.c_str(), O_RDONLY), "r");
#endif
}

// More than any scenario or session holds: sample-stream's 30 minutes are
// 18,000 reads of 1,000 values, some 11 KB an entry in base64, about 200 MB.
// A file that goes on (/dev/zero, a FIFO that never ends) stops here.
constexpr std::size_t kMaxScenarioBytes = std::size_t{256} << 20;

// A scenario is text: a NUL byte is a file overwritten or not a scenario,
// and the parser would end the text there.
void refuseNul(std::string_view text, std::size_t offset)
{
    // offset is the number of bytes before this piece, so the message gives the place in the whole
    // file. A NUL at 10 in a second piece of 65536 bytes is reported at 65546.
    if (const std::size_t at = text.find('\0'); at != std::string::npos) {
        fail("", "holds a NUL byte at offset " + std::to_string(offset + at) +
                     "; a scenario or session is JSON text");
    }
}

// The one place where the path and a fault are joined, so all the refusals thrown from here have
// the same form.
std::string lineOf(const std::string &path, const Fault &fault)
{
    return "libhalvo (simulated): scenario " + escaped(path) + ": " + fault.message;
}

std::string readFile(const std::string &path)
{
    // The checks for NUL bytes and for length run on each piece before it is appended, so a file
    // without end is given up at the limit and does not fill the memory.
    ScenarioFile file(path);
    std::string text;
    std::string piece;
    while (file.next(piece)) {
        text += piece;
    }
    return text;
}

// A session's text up to its last whole entry, closed, when the text ends
// inside the session: each entry is one line, and the recording writes the
// line's end after the rest of it, so a line with its end is whole.  Empty
// when the text is not a session cut short.
std::string wholeEntries(const std::string &text)
{
    const std::size_t open = text.find("\"session\": [\n");
    const std::size_t lastEnd = text.rfind('\n');
    // Without the session's opening line there is nothing to mend. A text cut inside the header
    // gets here too, and its syntax error then stands.
    if (open == std::string::npos || lastEnd == std::string::npos || lastEnd < open) {
        return "";
    }
    // Everything after the last line end goes, which is the entry that was being written. The line
    // end itself is left out, as a new one is added below.
    std::string whole = text.substr(0, lastEnd);
    while (!whole.empty() &&
           (whole.back() == ' ' || whole.back() == '\n' || whole.back() == '\r')) {
        whole.pop_back();
    }
    // The comma that led on to the lost entry has to go, since JSON allows none before a closing
    // bracket. When not even the first entry is whole, the text ends in the opening bracket and an
    // empty session results.
    if (!whole.empty() && whole.back() == ',') {
        whole.pop_back();
    }
    // Closes the array and the outer object, so this holds only for a text whose session is the
    // last member. If the array was closed already, the additions make the second parse fail, and
    // the first error is reported.
    return whole + "\n]}\n";
}

[[noreturn]] void notValid(const nlohmann::json::exception &e)
{
    // What it quotes is the file's own text, maybe a long one.
    std::string what = e.what();
    // The quoted part runs from the first quote mark to the last, as the file's text between them
    // may hold such marks itself. Both marks are replaced along with it. A message with fewer than
    // two is left as it is.
    const std::size_t at = what.find('\'');
    if (const std::size_t end = what.rfind('\''); at != std::string::npos && end > at) {
        const std::string quote =
            shownInQuotes(std::string_view(what).substr(at + 1, end - at - 1));
        what.replace(at, end + 1 - at, quote);
    }
    fail("", "not valid JSON: " + what);
}

// nlohmann keeps the last of duplicate keys silently; a scenario must not.
json parseStrictly(const std::string &text, bool &cut)
{
    // A stack with one set of keys for each object still open, so only keys of the same object
    // clash: {"a": {"a": 1}} passes and {"a": 1, "a": 2} does not.
    std::vector<std::set<std::string>> openObjects;
    auto noDuplicates = [&openObjects](int, json::parse_event_t event, json &parsed) {
        if (event == json::parse_event_t::object_start) {
            openObjects.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            openObjects.pop_back();
        } else if (event == json::parse_event_t::key &&
                   !openObjects.back().insert(parsed.get<std::string>()).second) {
            // A Fault is no json::exception, so it leaves json::parse and passes both catches
            // below, to be given its file name by parseScenario.
            fail("", "duplicate key " + shownInQuotes(parsed.get<std::string>()));
        }
        // True keeps the value; false would make the parser drop it from the result.
        return true;
    };
    try {
        return json::parse(text, noDuplicates);
    } catch (const json::parse_error &e) {
        // Cut short: the fault is where the text ends, past what is left of
        // the entry the recording was writing.
        const std::size_t end = text.find_last_not_of(" \t\r\n") + 1;
        // Only an error at or past the last character that is not blank counts as a cut. One
        // further up is a mistake in the text, and dropping what follows it would hide that. For a
        // blank text the end is 0, wholeEntries finds no session, and the error stands.
        const std::string whole = e.byte >= end ? wholeEntries(text) : std::string();
        if (whole.empty()) {
            notValid(e);
        }
        // The failed parse left the sets of the objects it never saw closed; the second one starts
        // with an empty stack.
        openObjects.clear();
        try {
            json root = json::parse(whole, noDuplicates);
            // Set only once the shortened text has parsed, so the caller is told of a cut only
            // when it gets the entries before it.
            cut = true;
            return root;
        } catch (const json::exception &) {
            // Reports the first error, not this one: its position belongs to the file as it is,
            // not to the mended text.
            notValid(e);
        }
    } catch (const json::exception &e) {
        // Not only parse_error: a number beyond a double (1e400) is out_of_range.
        notValid(e);
    }
}

}  // namespace

ScenarioFile::ScenarioFile(const std::string &path)
    : path_(path), file_(openForReading(path), &std::fclose)
{
    // errno is still that of the failed open, as nothing has run since that would change it. Once
    // open, the file belongs to file_, which closes it with fclose.
    if (!file_) {
        throw ScenarioError(
            lineOf(path_, Fault{"cannot be read: " + std::generic_category().message(errno)}));
    }
}

// True with a piece that holds at least one byte, false with an empty one at the end. A read
// error, a NUL byte or too long a file throws ScenarioError. The text is whatever pieces came, in
// order; their borders fall anywhere, even inside a character.
bool ScenarioFile::next(std::string &piece)
{
    try {
        piece.resize(65536);
        const std::size_t got = std::fread(piece.data(), 1, piece.size(), file_.get());
        piece.resize(got);
        if (got == 0) {
            // fread gives 0 both at the end and on an error; without this question a failed read
            // would pass for a complete file.
            if (std::ferror(file_.get())) {
                fail("", "cannot be read: " + std::generic_category().message(errno));
            }
            return false;
        }
        // Must come before read_ is raised, as it needs the number of bytes before this piece.
        refuseNul(piece, read_);
        read_ += got;
        // A file of exactly 256 MiB passes; one byte more does not.
        if (read_ > kMaxScenarioBytes) {
            fail("", "is longer than " + std::to_string(kMaxScenarioBytes >> 20) +
                         " MiB, more than any scenario or session holds");
        }
        return true;
    } catch (const Fault &fault) {
        throw ScenarioError(lineOf(path_, fault));
    }
}

SessionEntries::SessionEntries(std::string path) : path_(std::move(path))
{
    // Both lists exist from the start, so a session without calls or notifications yields empty
    // lists, not missing ones, and add may push into them without asking.
    entries_.session.emplace();
    entries_.notifications.emplace();
}

// Takes one entry, to be given in file order, and says which kind it was. The first of the keys
// "call", "interrupt", "end" and "short" that is present decides; without any of them the entry is
// read as a notification, so a misspelt entry is answered with a notification's faults.
SessionEntries::Kind SessionEntries::add(const json &entry)
{
    const std::size_t i = next_++;
    try {
        const std::string where = "session[" + std::to_string(i) + "]";
        requireObject(entry, where);
        // The end is the last thing a session can hold, so any entry after it is refused, whatever
        // its kind.
        if (entries_.end) {
            fail(where, "nothing may follow the session's \"end\" (session[" +
                            std::to_string(entries_.end->entry) + "])");
        }
        // Only the first such key is remembered, not refused: whether milliseconds are allowed
        // depends on the header, which scenarioOf looks at.
        if (const char *key = millisecondKey(entry); key != nullptr && !milliseconds_) {
            milliseconds_ = Milliseconds{i, key};
        }
        if (entry.contains("call")) {
            entries_.session->push_back(parseSessionCall(entry, where, i));
            if (entry.contains("seq")) {
                ++withSeq_;
            } else {
                // Calls without a "seq" are numbered 0, 1, 2 in file order, so the sort in finish
                // leaves them where they are. withoutSeq_ keeps the first of them, to be named if
                // other calls do have a "seq".
                entries_.session->back().seq = calls_;
                withoutSeq_ = withoutSeq_.value_or(i);
            }
            ++calls_;
            return Kind::Call;
        }
        if (entry.contains("interrupt")) {
            entries_.interrupts.push_back(parseInterrupt(entry, where, i));
            return Kind::Interrupt;
        }
        if (entry.contains("end")) {
            entries_.end = parseEnd(entry, where, i);
            return Kind::End;
        }
        if (entry.contains("short")) {
            allowOnly(entry, where, {"short"});
            entries_.writtenShort = textOf(entry, where, "short");
            return Kind::Short;
        }
        entries_.notifications->push_back(parseNotification(entry, where, true));
        entries_.notifications->back().entry = i;
        return Kind::Notification;
    } catch (const Fault &fault) {
        throw ScenarioError(lineOf(path_, fault));
    }
}

// Due once, after the last add and before scenarioOf takes the entries. It refuses a session in
// which only some calls have a "seq", since the numbers given by add could not be compared with
// recorded ones.
void SessionEntries::finish()
{
    try {
        auto &calls = *entries_.session;
        if (withSeq_ != 0 && withoutSeq_) {
            fail("session[" + std::to_string(*withoutSeq_) + "]",
                 "\"seq\" is on some calls of the session and not on this one: on every call or "
                 "on none");
        }
        // Written as they returned; replayed as they were entered.
        std::stable_sort(calls.begin(), calls.end(),
                         [](const SessionCall &a, const SessionCall &b) { return a.seq < b.seq; });
        // After the sort equal numbers are neighbours, so one pass finds them. The message names
        // the later entry of the file first: if entries 4 and 9 both have 7, it is session[9]
        // whose "seq" 7 is session[4]'s too.
        for (std::size_t i = 1; i < calls.size(); ++i) {
            if (calls[i].seq == calls[i - 1].seq) {
                const auto [first, second] = std::minmax(calls[i - 1].entry, calls[i].entry);
                fail("session[" + std::to_string(second) + "]",
                     "\"seq\" " + std::to_string(calls[i].seq) + " is session[" +
                         std::to_string(first) + "]'s too");
            }
        }
    } catch (const Fault &fault) {
        throw ScenarioError(lineOf(path_, fault));
    }
}

// Adds up the threads that the entries need and returns false once they pass 1024. A recorded
// thread counts once, however many entries name it: threads 1, 2, 1 make 2. A scripted timed entry
// counts all of its own, so 600 and 600 make 1200; one at registration or unload adds none.
bool NotificationThreads::add(const ScriptedNotification &n)
{
    if (n.thread > 0) {
        threads_ += recorded_.insert(n.thread).second ? 1 : 0;
    } else {
        threads_ += n.when == ScriptedNotification::When::Timed ? n.threads : 0;
    }
    return threads_ <= kMaxThreads;
}

Scenario loadScenario(const std::string &path)
{
    return parseScenario(readFile(path), path);
}

Scenario parseScenario(const std::string &text, const std::string &path)
{
    bool cut = false;
    json root;
    try {
        // Also covers a text that did not come through ScenarioFile, which makes the same check on
        // each piece.
        refuseNul(text, 0);
        root = parseStrictly(text, cut);
    } catch (const Fault &fault) {
        throw ScenarioError(lineOf(path, fault));
    }
    return scenarioOf(root, path, cut);
}

// A caller that has already fed the session's entries to a SessionEntries passes it in, after
// finish. The array in root must still be there, but its content is not read. Without one, the
// entries are parsed from root. Either way they are moved out, so the caller's object is spent
// afterwards.
Scenario scenarioOf(const json &root, const std::string &path, bool cut, SessionEntries *entries)
{
    try {
        requireObject(root, "");
        allowOnly(root, "", {"header", "calls", "reads", "notifications", "session"});
        Scenario scenario;
        scenario.path = path;
        scenario.cut = cut;
        if (root.contains("header")) {
            if (!root.contains("session")) {
                fail("", "\"header\" is a session's, and there is no \"session\"");
            }
            scenario.header = parseHeader(root.at("header"));
        }
        if (root.contains("session")) {
            // A session brings its own calls and notifications, so a scripted member beside it
            // would leave two answers for one call.
            if (root.contains("calls") || root.contains("reads") ||
                root.contains("notifications")) {
                fail("", "\"session\" excludes \"calls\", \"reads\" and \"notifications\"");
            }
            SessionEntries own(path);
            if (entries == nullptr) {
                parseSession(root.at("session"), own);
            } else if (!root.at("session").is_array()) {
                fail("session", "must be an array");
            }
            const SessionEntries &from = entries != nullptr ? *entries : own;
            // Checked only here, where both the header and the entries are known, whichever way
            // the entries came. The message names the microsecond key to use instead: "tookUs" for
            // "tookMs", "atUs" for the others.
            if (const auto &ms = from.milliseconds(); ms && scenario.header) {
                fail("session[" + std::to_string(ms->entry) + "]",
                     inQuotes(ms->key) +
                         " is in milliseconds; a recorded session (one with a \"header\") gives " +
                         inQuotes(std::strcmp(ms->key, "tookMs") == 0 ? "tookUs" : "atUs"));
            }
            Scenario &taken = (entries != nullptr ? *entries : own).scenario();
            scenario.session = std::move(taken.session);
            scenario.notifications = std::move(taken.notifications);
            scenario.interrupts = std::move(taken.interrupts);
            scenario.end = std::move(taken.end);
            scenario.writtenShort = std::move(taken.writtenShort);
        }
        if (root.contains("calls")) {
            parseCalls(root.at("calls"), scenario);
        }
        if (root.contains("reads")) {
            scenario.reads = parseArray<ScriptedRead>(root.at("reads"), "reads", parseRead);
        }
        if (root.contains("notifications")) {
            scenario.notifications =
                parseArray<ScriptedNotification>(root.at("notifications"), "notifications",
                                                 [](const json &entry, const std::string &where) {
                                                     return parseNotification(entry, where);
                                                 });
        }
        // Runs for scripted and recorded notifications alike, once they are all in place, since
        // the limit is on their sum and each entry has been held to it only by itself. A
        // scenario's fault names the entry that passed the limit, a session's just the session.
        if (scenario.notifications) {
            NotificationThreads threads;
            for (std::size_t i = 0; i < scenario.notifications->size(); ++i) {
                if (!threads.add((*scenario.notifications)[i])) {
                    fail(scenario.session ? "session" : "notifications[" + std::to_string(i) + "]",
                         "the timed entries up to here ask for " + std::to_string(threads.count()) +
                             " threads, more than 1024 in all");
                }
            }
        }
        return scenario;
    } catch (const Fault &fault) {
        throw ScenarioError(lineOf(path, fault));
    }
}

}  // namespace halvo_sim
