// The bench's state and its file's text: the devices' plugs and the plug
// changes numbered across processes, the inputs held, the faults pending.
#include "bench.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>

#include <nlohmann/json.hpp>

#include "json_keys.hpp"
#include "text.hpp"

namespace halvo_sim::bench {
namespace {

using nlohmann::json;

// Turns the bench's state into JSON text and back, and holds the rules for changing and querying
// that state. toText writes a State; parse reads one and throws Error at the first thing that does
// not fit, so a caller gets a fully checked State or none. setPlug numbers and logs each plug
// change, and resetFrom goes through it so that the count carries on. Whether a device is online
// is worked out from its plug and the wall clock alone, with no timer or stored phase, so
// processes reading the same clock agree.
const char *plugName(Plug plug)
{
    switch (plug) {
    case Plug::Online: return "online";
    case Plug::Offline: return "offline";
    case Plug::Cycling: return "cycling";
    }
    return "online";
}

// "dev1 offline": one line of the file per change.
std::string changeName(const PlugChange &change)
{
    return std::string(kDevices[static_cast<std::size_t>(change.device)]) + " " +
           plugName(change.plug);
}

// Throws on every path; [[noreturn]] records that, and parse relies on it: after a failed check it
// goes straight on to use the value, with no return in between.
[[noreturn]] void corrupt(const std::string &what)
{
    throw Error(what);
}

// Every key of `keys` there and no other but those of `optional`.
void onlyKeys(const json &object, const std::string &where,
              std::initializer_list<const char *> keys,
              std::initializer_list<const char *> optional = {})
{
    // Comes before checkKeys so that an array or a number where an object belongs gets a message
    // of its own.
    if (!object.is_object()) {
        corrupt(where + " is not a JSON object");
    }
    const KeyFault fault = checkKeys(object, keys, optional);
    if (fault.kind == KeyFault::Kind::Unknown) {
        corrupt(where + " has an unknown key " + inQuotes(fault.key));
    }
    if (fault.kind == KeyFault::Kind::Missing) {
        corrupt(where + " lacks " + inQuotes(fault.key));
    }
}

}  // namespace

bool Fault::operator==(const Fault &other) const
{
    return function == other.function && status == other.status && text == other.text &&
           times == other.times;
}

bool PlugChange::operator==(const PlugChange &other) const
{
    return device == other.device && plug == other.plug;
}

// Compares the history as well as the present: a device taken offline and put back online has the
// same plugs as before, but lastPlugChange is 2 higher, so the states differ.
bool State::operator==(const State &other) const
{
    return plugs == other.plugs && constants == other.constants && faults == other.faults &&
           lastPlugChange == other.lastPlugChange && plugLog == other.plugLog;
}

// Sets a plug and records the change under the next number. An unknown device or a plug already in
// that position changes nothing and uses up no number. A known device missing from the map does
// count as a change, even to Online.
void setPlug(State &state, const std::string &device, Plug plug)
{
    const int index = deviceIndex(device);
    const auto it = state.plugs.find(device);
    if (index < 0 || (it != state.plugs.end() && it->second == plug)) {
        return;
    }
    state.plugs[device] = plug;
    ++state.lastPlugChange;
    state.plugLog.push_back({index, plug});
    // Only the newest kPlugLogKept changes stay. The entries carry no number of their own: the
    // last one has number lastPlugChange and the rest count back from it, so with last 7 and three
    // kept they are 5, 6 and 7. Count and log must therefore move together.
    if (state.plugLog.size() > kPlugLogKept) {
        state.plugLog.erase(state.plugLog.begin());
    }
}

// Gives the default state but keeps the numbering. The defaults are applied to a copy through
// setPlug, so only plugs that really move are logged; the copy's count and log are then carried
// over, while its inputs and faults are dropped. With dev1 offline, dev2 cycling and last 7, the
// result logs dev1 online as change 8 and nothing for dev2.
State resetFrom(const State &state)
{
    State reset = defaultState();
    State logged = state;
    for (const auto &[device, plug] : reset.plugs) {
        setPlug(logged, device, plug);
    }
    reset.lastPlugChange = logged.lastPlugChange;
    reset.plugLog = std::move(logged.plugLog);
    return reset;
}

State defaultState()
{
    State state;
    state.plugs["dev1"] = Plug::Online;
    state.plugs["dev2"] = Plug::Cycling;
    return state;
}

// The counterpart of parse: keys and plug words written here must be the ones parse accepts, so
// change both together. Empty inputs or faults are still written, as {} and [], because parse
// requires their keys.
std::string toText(const State &state)
{
    json root = json::object();
    root["devices"] = json::object();
    for (const auto &[device, plug] : state.plugs) {
        root["devices"][device] = plugName(plug);
    }
    root["inputs"] = json::object();
    for (const auto &[channel, amperes] : state.constants) {
        root["inputs"][channel] = amperes;
    }
    root["faults"] = json::array();
    for (const Fault &f : state.faults) {
        root["faults"].push_back(
            {{"function", f.function}, {"status", f.status}, {"text", f.text}, {"times", f.times}});
    }
    json changes = json::array();
    std::transform(state.plugLog.begin(), state.plugLog.end(), std::back_inserter(changes),
                   [](const PlugChange &c) { return changeName(c); });
    root["plugChanges"] = {{"last", state.lastPlugChange}, {"kept", changes}};
    return root.dump(2) + "\n";
}

State parse(const std::string &text)
{
    json root;
    try {
        root = json::parse(text);
    } catch (const json::exception &e) {
        // Not only parse_error: a number beyond a double (1e400) is out_of_range.
        corrupt(std::string("it is not valid JSON (") + e.what() + ")");
    }
    // A bench written before plug changes were numbered has none.
    onlyKeys(root, "the bench", {"devices", "inputs", "faults"}, {"plugChanges"});
    State state;
    const json &devices = root.at("devices");
    // Both devices must be listed, so a parsed State has a plug for each of them.
    onlyKeys(devices, "\"devices\"", {kDevices[0], kDevices[1]});
    for (const auto &item : devices.items()) {
        const json &v = item.value();
        // Anything but a string becomes "", which matches no plug word and ends in the error
        // below, so get<std::string> is not reached on a wrong type.
        const std::string name = v.is_string() ? v.get<std::string>() : "";
        if (name == "online") {
            state.plugs[item.key()] = Plug::Online;
        } else if (name == "offline") {
            state.plugs[item.key()] = Plug::Offline;
        } else if (name == "cycling") {
            state.plugs[item.key()] = Plug::Cycling;
        } else {
            corrupt("device \"" + item.key() +
                    "\" is neither \"online\", \"offline\" nor \"cycling\"");
        }
    }
    const json &inputs = root.at("inputs");
    if (!inputs.is_object()) {
        corrupt("\"inputs\" is not a JSON object");
    }
    for (const auto &item : inputs.items()) {
        // Only the check matters here; the key is stored as it was written, and the pair
        // parseInput returns is dropped.
        if (!parseInput(item.key())) {
            corrupt("\"inputs\" names \"" + item.key() + "\", which is no input on the bench");
        }
        if (!item.value().is_number() || !std::isfinite(item.value().get<double>())) {
            corrupt("input \"" + item.key() + "\" is not a number of amperes");
        }
        state.constants[item.key()] = item.value().get<double>();
    }
    const json &faults = root.at("faults");
    if (!faults.is_array()) {
        corrupt("\"faults\" is not an array");
    }
    for (const json &f : faults) {
        onlyKeys(f, "a fault", {"function", "status", "text", "times"});
        Fault fault;
        // The type test comes first, since get<std::string> on another type would throw a json
        // exception instead of Error.
        if (!f.at("function").is_string() ||
            std::none_of(kFunctions.begin(), kFunctions.end(), [&](const char *name) {
                return f.at("function").get<std::string>() == name;
            })) {
            corrupt("a fault names no driver function");
        }
        fault.function = f.at("function").get<std::string>();
        // Unsigned is never negative, but beyond INT64_MAX it would read as negative.
        if (!f.at("status").is_number_integer() || f.at("status").is_number_unsigned() ||
            f.at("status").get<int64_t>() >= 0 || f.at("status").get<int64_t>() < INT32_MIN) {
            corrupt("the fault of " + fault.function + " has no negative 32-bit status");
        }
        // The value now lies between INT32_MIN and -1, so narrowing loses nothing: -2147483648 is
        // kept, while -2147483649 and 0 were refused above.
        fault.status = f.at("status").get<int32_t>();
        if (!f.at("text").is_string()) {
            corrupt("the fault of " + fault.function + " has no text");
        }
        fault.text = f.at("text").get<std::string>();
        // The program gets it as a C string, which would end there.
        if (fault.text.find('\0') != std::string::npos) {
            corrupt("the fault of " + fault.function +
                    " has a NUL character (\\u0000) in its text");
        }
        // A count beyond INT64_MAX reads as negative through int64_t, so the same comparison that
        // refuses 0 refuses it too.
        if (!f.at("times").is_number_integer() || f.at("times").get<int64_t>() < 1) {
            corrupt("the fault of " + fault.function + " has no count of 1 or more");
        }
        fault.times = f.at("times").get<int64_t>();
        state.faults.push_back(fault);
    }
    if (root.contains("plugChanges")) {
        const json &log = root.at("plugChanges");
        onlyKeys(log, "\"plugChanges\"", {"last", "kept"});
        // The JSON parser marks an integer without a minus sign as unsigned, so -1 and 5.0 are
        // both refused.
        if (!log.at("last").is_number_unsigned()) {
            corrupt("\"plugChanges\" has no \"last\" of 0 or more");
        }
        state.lastPlugChange = log.at("last").get<uint64_t>();
        const json &kept = log.at("kept");
        // Numbers start at 1 and the kept changes end at "last", so there cannot be more of them
        // than "last": three kept with last 2 would put the first at number 0.
        if (!kept.is_array() || kept.size() > kPlugLogKept || kept.size() > state.lastPlugChange) {
            corrupt("\"plugChanges\" keeps no list of up to " + std::to_string(kPlugLogKept) +
                    " changes, numbered up to its \"last\"");
        }
        for (const json &change : kept) {
            std::optional<PlugChange> found;
            // Tries each device with each plug and compares against changeName, the function
            // toText writes with, so the wording has one source. An entry that is not a string
            // matches nothing and is refused below.
            for (int d = 0; d < static_cast<int>(kDevices.size()) && !found; ++d) {
                for (const Plug plug : {Plug::Online, Plug::Offline, Plug::Cycling}) {
                    if (change.is_string() && change.get<std::string>() == changeName({d, plug})) {
                        found = PlugChange{d, plug};
                    }
                }
            }
            if (!found) {
                corrupt(
                    "a plug change is not a device and \"online\", \"offline\" or "
                    "\"cycling\"");
            }
            state.plugLog.push_back(*found);
        }
    }
    return state;
}

// Position of the name in kDevices, or -1 when it is not there. PlugChange stores this index and
// changeName uses it unchecked, so -1 must not get into the log.
int deviceIndex(const std::string &name)
{
    for (std::size_t i = 0; i < kDevices.size(); ++i) {
        if (name == kDevices[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Splits at the first slash: "dev1/AIN0" gives dev1's index and 0. The match is exact, case
// included, and takes a single digit below kInputsPerDevice, so "dev1/AIN10" and "dev1/AIN0/x"
// fail on length.
std::optional<std::pair<int, int>> parseInput(const std::string &channel)
{
    const auto slash = channel.find('/');
    if (slash == std::string::npos) {
        return std::nullopt;
    }
    const int device = deviceIndex(channel.substr(0, slash));
    const std::string input = channel.substr(slash + 1);
    // The length is tested before input[3] is read; the order keeps that index in range.
    if (device < 0 || input.size() != 4 || input.compare(0, 3, "AIN") != 0 || input[3] < '0' ||
        input[3] >= static_cast<char>('0' + kInputsPerDevice)) {
        return std::nullopt;
    }
    return std::make_pair(device, input[3] - '0');
}

// Uses the system clock because its epoch is shared between processes; a steady clock's need not
// be, and cycling devices would then have no common phase.
int64_t wallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool cycleOnline(int64_t wallMs)
{
    // % keeps the sign of its left side, so the second step brings times before the epoch into 0
    // to kCycleMs - 1. Were kCycleMs 10, -3 would give -3, then 7, then 7.
    const int64_t phase = ((wallMs % kCycleMs) + kCycleMs) % kCycleMs;
    return phase < kCycleOnlineMs;
}

// The next moment cycleOnline changes its answer, strictly later than wallMs. Were the cycle 10
// with 6 online, 4 would give 6, 6 would give 10, and 10 would give 16.
int64_t nextCycleChange(int64_t wallMs)
{
    const int64_t phase = ((wallMs % kCycleMs) + kCycleMs) % kCycleMs;
    const int64_t cycleStart = wallMs - phase;
    return phase < kCycleOnlineMs ? cycleStart + kCycleOnlineMs : cycleStart + kCycleMs;
}

bool online(Plug plug, int64_t wallMs)
{
    return plug == Plug::Online || (plug == Plug::Cycling && cycleOnline(wallMs));
}

// A device with no entry in plugs counts as Online, an unknown name included.
bool online(const State &state, const std::string &device, int64_t wallMs)
{
    const auto it = state.plugs.find(device);
    return online(it != state.plugs.end() ? it->second : Plug::Online, wallMs);
}

}  // namespace halvo_sim::bench
