/*
 * Keeps the state of a simulated bench (device plugs, constant inputs, faults and a numbered log
 * of plug changes) as one JSON file in a folder that processes can share. folder() chooses the
 * place and makeFolder creates it; read checks who may touch the folder and file, then hands the
 * text to parse, falling back to defaultState. A writer must hold a Lock from before its read
 * until after replace, or another writer's change could be lost. Readers need no lock, because
 * replace renames a finished file into place. Whether a cycling device is online is worked out
 * from the wall clock and not stored.
 */
#include "bench.hpp"
#include "fd.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <random>
#include <system_error>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace halvo_sim::bench {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// These words are the file format as well as display text: parse accepts the same three, and
// changeName builds log entries from them. Changing one here alone makes parse refuse what toText
// writes.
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
    // The index is used unchecked, so a PlugChange must hold a valid position in kDevices. setPlug
    // and parse add no others to the log.
    return std::string(kDevices[static_cast<std::size_t>(change.device)]) + " " +
           plugName(change.plug);
}

#ifndef _WIN32
// Reads errno at the moment of the call, so anything that may change errno has to come after it.
std::string errnoText()
{
    return std::generic_category().message(errno);
}

// What an entry that is no regular file is, for a person.
const char *kindOf(mode_t mode)
{
    // S_ISLNK can hold only for a mode from lstat, since stat and fstat report on what a link
    // leads to.
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "a device";
}
#endif

// Never returns, so the code after a failed check in parse may rely on what was checked. read
// catches the Error and turns it into Kind::Corrupt.
[[noreturn]] void corrupt(const std::string &what)
{
    throw Error(what);
}

// Every key of `keys` there and no other but those of `optional`.
void onlyKeys(const json &object, const std::string &where,
              std::initializer_list<const char *> keys,
              std::initializer_list<const char *> optional = {})
{
    // Comes first so that the lookups by key, here and in parse after this call, meet an object
    // and not another JSON type.
    if (!object.is_object()) {
        corrupt(where + " is not a JSON object");
    }
    const auto named = [](std::initializer_list<const char *> names, const std::string &key) {
        return std::any_of(names.begin(), names.end(), [&](const char *k) { return key == k; });
    };
    // Unknown keys are refused before missing ones are looked for, so "device" written for
    // "devices" is reported as the unknown key it is, not as a lack of "devices".
    for (const auto &item : object.items()) {
        if (!named(keys, item.key()) && !named(optional, item.key())) {
            corrupt(where + " has an unknown key \"" + item.key() + "\"");
        }
    }
    for (const char *k : keys) {
        if (!object.contains(k)) {
            corrupt(where + " lacks \"" + k + "\"");
        }
    }
}

#ifdef _WIN32
// Reads the calling thread's last error, which a later Windows call may overwrite.
std::string lastErrorText()
{
    return std::system_category().message(static_cast<int>(GetLastError()));
}
#endif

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

// History counts too: taking a device offline and online again restores its plug but raises
// lastPlugChange by 2, so the two states differ.
bool State::operator==(const State &other) const
{
    return plugs == other.plugs && constants == other.constants && faults == other.faults &&
           lastPlugChange == other.lastPlugChange && plugLog == other.plugLog;
}

// Does nothing for an unknown device or one already set to this plug, so a number is spent only on
// a real change. Code that wrote to plugs directly would leave the log without that change.
void setPlug(State &state, const std::string &device, Plug plug)
{
    const int index = deviceIndex(device);
    const auto it = state.plugs.find(device);
    if (index < 0 || (it != state.plugs.end() && it->second == plug)) {
        return;
    }
    state.plugs[device] = plug;
    // The newest log entry bears the number lastPlugChange and the older ones count down from it:
    // with a last of 10 and three entries kept, they are changes 8, 9 and 10. The counter and the
    // log must therefore move together.
    ++state.lastPlugChange;
    state.plugLog.push_back({index, plug});
    // One entry is added per call, so dropping the oldest one is enough as long as the log was
    // within its limit before; parse refuses a longer one.
    if (state.plugLog.size() > kPlugLogKept) {
        state.plugLog.erase(state.plugLog.begin());
    }
}

// Goes back to the default plugs without restarting the numbering; constants and faults are
// dropped. The defaults are applied to a copy through setPlug, so only the plugs that differ are
// logged: with last at 7, dev1 offline and dev2 already cycling, the result has last 8 and one new
// entry for dev1.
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

// Also what read gives when there is no file or the file cannot be used. Constants and faults
// start empty.
State defaultState()
{
    State state;
    state.plugs["dev1"] = Plug::Online;
    state.plugs["dev2"] = Plug::Cycling;
    return state;
}

// The counterpart of parse: a key added here must be made known to the onlyKeys calls there, or
// the bench can no longer be read back.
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
        // Each inner pair starts with a string, so the JSON library builds an object from the list
        // and not an array of arrays.
        root["faults"].push_back(
            {{"function", f.function}, {"status", f.status}, {"text", f.text}, {"times", f.times}});
    }
    // Made an array explicitly, so that an empty log is written as [] and not as null, which parse
    // would refuse. Entries run from oldest to newest.
    json changes = json::array();
    std::transform(state.plugLog.begin(), state.plugLog.end(), std::back_inserter(changes),
                   [](const PlugChange &c) { return changeName(c); });
    root["plugChanges"] = {{"last", state.lastPlugChange}, {"kept", changes}};
    // dump throws on a string that is not valid UTF-8. replace calls this before it creates its
    // temporary file, so the bench file stays as it was.
    return root.dump(2) + "\n";
}

// All or nothing: the first thing wrong throws an Error, and the half-filled state is lost with
// it.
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
    // Both device names are required, so a parsed state has a plug for each of the two.
    onlyKeys(devices, "\"devices\"", {kDevices[0], kDevices[1]});
    for (const auto &item : devices.items()) {
        const json &v = item.value();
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
        // The parsed pair is used only as a check; the constant is stored under the channel's text
        // as written.
        if (!parseInput(item.key())) {
            corrupt("\"inputs\" names \"" + item.key() + "\", which is no input on the bench");
        }
        // The type is tested first because get<double> on anything but a number throws the
        // library's own exception, which read does not catch. The same holds for the is_string and
        // is_array tests further down.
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
        // The name must match an entry of kFunctions exactly, so a misspelled function is reported
        // and not silently kept as a fault that matches nothing.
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
        // The checks above leave only INT32_MIN to -1, so the narrowing loses nothing: -2147483648
        // gets through and -2147483649 does not.
        fault.status = f.at("status").get<int32_t>();
        if (!f.at("text").is_string()) {
            corrupt("the fault of " + fault.function + " has no text");
        }
        fault.text = f.at("text").get<std::string>();
        // A count beyond INT64_MAX is refused here too: 9223372036854775808 reads as a negative
        // int64_t, which is below 1.
        if (!f.at("times").is_number_integer() || f.at("times").get<int64_t>() < 1) {
            corrupt("the fault of " + fault.function + " has no count of 1 or more");
        }
        fault.times = f.at("times").get<int64_t>();
        state.faults.push_back(fault);
    }
    if (root.contains("plugChanges")) {
        const json &log = root.at("plugChanges");
        onlyKeys(log, "\"plugChanges\"", {"last", "kept"});
        // The JSON parser stores an integer without a minus sign as unsigned, so 0 passes while -1
        // and 1.0 are refused.
        if (!log.at("last").is_number_unsigned()) {
            corrupt("\"plugChanges\" has no \"last\" of 0 or more");
        }
        state.lastPlugChange = log.at("last").get<uint64_t>();
        const json &kept = log.at("kept");
        // More entries than changes ever made could not be numbered: three kept with a last of 2
        // would make the oldest one change 0. The upper limit is what setPlug relies on when it
        // drops a single entry.
        if (!kept.is_array() || kept.size() > kPlugLogKept || kept.size() > state.lastPlugChange) {
            corrupt("\"plugChanges\" keeps no list of up to " + std::to_string(kPlugLogKept) +
                    " changes, numbered up to its \"last\"");
        }
        for (const json &change : kept) {
            std::optional<PlugChange> found;
            // The text is not taken apart: each device is paired with each plug and compared with
            // what changeName would write, so reading and writing cannot drift apart.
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

// The match is exact, case included. -1 means unknown and must be ruled out before the result is
// used as an index into kDevices.
int deviceIndex(const std::string &name)
{
    for (std::size_t i = 0; i < kDevices.size(); ++i) {
        if (name == kDevices[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Splits at the first slash. The first device's name followed by "/AIN3" gives the pair (0, 3),
// provided a device has more than three inputs.
std::optional<std::pair<int, int>> parseInput(const std::string &channel)
{
    const auto slash = channel.find('/');
    if (slash == std::string::npos) {
        return std::nullopt;
    }
    const int device = deviceIndex(channel.substr(0, slash));
    const std::string input = channel.substr(slash + 1);
    // The length is tested before input[3] is touched, and it also rules out "AIN10". Were there
    // four inputs, '3' would pass and '4' would not. The single digit holds for at most ten inputs
    // a device.
    if (device < 0 || input.size() != 4 || input.compare(0, 3, "AIN") != 0 || input[3] < '0' ||
        input[3] >= static_cast<char>('0' + kInputsPerDevice)) {
        return std::nullopt;
    }
    return std::make_pair(device, input[3] - '0');
}

// The system clock and not a steady one, so that separate processes on one machine agree on the
// phase of a cycling device. It can jump when the clock is set.
int64_t wallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// In C++ the remainder of a negative number is negative or zero, so the cycle is added and the
// remainder taken again: with a cycle of 10, -3 gives -3, then 7. The online part comes first and
// excludes its end, so a phase equal to kCycleOnlineMs is offline.
bool cycleOnline(int64_t wallMs)
{
    const int64_t phase = ((wallMs % kCycleMs) + kCycleMs) % kCycleMs;
    return phase < kCycleOnlineMs;
}

// The result always lies after wallMs. Were the cycle 10 with 4 online, time 23 has phase 3 and
// gives 24, while time 24 has phase 4 and gives 30, the start of the next cycle. The phase must be
// computed as in cycleOnline, or the two would disagree about the change.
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

// A device without a plug entry counts as online, and so does an unknown name.
bool online(const State &state, const std::string &device, int64_t wallMs)
{
    const auto it = state.plugs.find(device);
    return online(it != state.plugs.end() ? it->second : Plug::Online, wallMs);
}

// HALVO_SIM_BENCH wins when it is set and not empty. The flag in the result tells unsafeFolder
// whether the place is the default one, which is held to stricter rules than a folder the user
// named.
Folder folder()
{
    std::error_code ignored;
#ifdef _WIN32
    if (const wchar_t *named = _wgetenv(L"HALVO_SIM_BENCH"); named != nullptr && *named != 0) {
        // Made absolute so that a later change of working directory does not move the bench. With
        // an error code, absolute gives an empty path on failure, and then the name is used as
        // given.
        const fs::path absolute = fs::absolute(fs::path(named), ignored);
        return {absolute.empty() ? fs::path(named) : absolute, false};
    }
    const wchar_t *local = _wgetenv(L"LOCALAPPDATA");
    if (local == nullptr || *local == 0) {
        throw Error("there is no bench folder: neither HALVO_SIM_BENCH nor LOCALAPPDATA is set");
    }
    return {fs::absolute(fs::path(local) / "halvo-sim", ignored), true};
#else
    // Read once per process, before any thread of the driver's exists.
    if (const char *named = std::getenv("HALVO_SIM_BENCH");  // NOLINT(concurrency-mt-unsafe)
        named != nullptr && *named != '\0') {
        const fs::path absolute = fs::absolute(fs::path(named), ignored);
        return {absolute.empty() ? fs::path(named) : absolute, false};
    }
    // Only an absolute path is taken; a relative value is passed over in favour of the temporary
    // folder.
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
        runtime != nullptr && *runtime == '/') {
        return {fs::path(runtime) / "halvo-sim", true};
    }
    // TMPDIR's, else /tmp.
    const fs::path temp = fs::absolute(fs::temp_directory_path(ignored), ignored);
    // The user id keeps users apart in a temporary folder they share: uid 1000 gets
    // halvo-sim-1000.
    return {(temp.empty() ? fs::path("/tmp") : temp) / ("halvo-sim-" + std::to_string(geteuid())),
            true};
#endif
}

// Returns the reason for refusing the folder, or an empty string for no objection. On Windows it
// does not look at the folder at all.
std::string unsafeFolder(const Folder &folder)
{
#ifdef _WIN32
    (void)folder;
    return "";
#else
    const std::string path = folder.path.string();
    struct stat st {};
    // The default one is looked at itself: a link planted there leads elsewhere.
    if ((folder.isDefault ? lstat(path.c_str(), &st) : stat(path.c_str(), &st)) != 0) {
        return "";  // absent: nothing to trust yet
    }
    const std::string elsewhere =
        folder.isDefault ? "; set HALVO_SIM_BENCH to a folder of yours, or have it removed" : "";
    // Only lstat, and so only the default folder, can report a link. It is tested before the
    // folder test, which a link would fail as well but with a vaguer message.
    if (S_ISLNK(st.st_mode)) {
        return "the default bench folder " + path +
               " is a symbolic link, which another user may have planted" + elsewhere;
    }
    if (!S_ISDIR(st.st_mode)) {
        return "the bench folder " + path + " is not a folder" + elsewhere;
    }
    if (st.st_uid != geteuid()) {
        return "the bench folder " + path + " belongs to another user (uid " +
               std::to_string(st.st_uid) + ")" + elsewhere;
    }
    // Masked with 07777 the mode has at most four octal digits, which with the terminator fit the
    // buffer.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    // In the default folder any right for group or others is refused: 0755 & 077 is 055. A folder
    // the user named passes with 0755 and fails the next test only when others may write, as with
    // 0775.
    if (folder.isDefault && (st.st_mode & 077) != 0) {
        return "other users may use the default bench folder " + path + " (mode " + mode +
               ", not 0700); chmod 700 it, or set HALVO_SIM_BENCH to a folder of yours";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "other users may write the bench folder " + path + " (mode " + mode + ")";
    }
    return "";
#endif
}

// An existing folder is left as it is, its mode included; judging it is unsafeFolder's part.
void makeFolder(const fs::path &folder)
{
    std::error_code error;
    if (fs::is_directory(folder, error)) {
        return;
    }
    // The folders above it as the user's defaults make them; the bench's own is kept apart.
    fs::path above;
    // Walks through every part but the last: for /a/b/c it sees /, /a and /a/b, and leaves c to
    // the stricter creation at the end.
    for (auto part = folder.begin(); part != folder.end() && std::next(part) != folder.end();
         ++part) {
        above /= *part;
        // A root cannot be created, and on Windows a bare drive name such as C: is a part of its
        // own.
        if (above == above.root_path() || above == above.root_name() ||
            fs::is_directory(above, error)) {
            continue;
        }
#ifdef _WIN32
        const bool made =
            CreateDirectoryW(above.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
#else
        // Another process may create the same folder between the test and this call, so finding it
        // there is success. If something other than a folder stands there, the next creation below
        // it fails.
        const bool made = mkdir(above.c_str(), 0777) == 0 || errno == EEXIST;
#endif
        if (!made) {
            throw Error("cannot create the bench folder " + folder.string() + ": " +
#ifdef _WIN32
                        lastErrorText()
#else
                        errnoText()
#endif
            );
        }
    }
#ifdef _WIN32
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        throw Error("cannot create the bench folder " + folder.string() + ": " + lastErrorText());
    }
#else
    // Owner-only from the start: no moment in which another user could step in.
    // What stood there already is for unsafeFolder to judge.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Error("cannot create the bench folder " + folder.string() + ": " + errnoText());
    }
#endif
}

// Problems are reported through kind and fault, and the state is the default one unless the kind
// is Good. A missing file is no fault: kind is then left as Reading starts with it.
Reading read(const Folder &folder)
{
    Reading reading;
    reading.state = defaultState();
    // Comes before the file is looked at, since whoever can write the folder can swap the file in
    // it.
    if (std::string why = unsafeFolder(folder); !why.empty()) {
        reading.kind = Reading::Kind::Unsafe;
        reading.fault = why;
        return reading;
    }
    const fs::path file = folder.path / kStateFile;
    const auto notAFile = [&reading, &file](const char *kind) {
        reading.kind = Reading::Kind::Corrupt;
        reading.fault = "the bench file " + file.string() + " is " + kind + ", not a regular file";
        return reading;
    };
    std::string text;
#ifdef _WIN32
    // Asked beforehand because CreateFileW, as called below, fails on a folder with an access
    // error that would not say what is wrong.
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return notAFile("a folder");
    }
    // Shared for deletion too, so that a writer's rename over it never waits on a reader.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
            return reading;
        }
        reading.kind = Reading::Kind::Corrupt;
        reading.fault = "the bench file " + file.string() + " cannot be read: " + lastErrorText();
        return reading;
    }
    // The name may open something other than a disk file, such as a pipe, whose reads could wait.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return notAFile("a device");
    }
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(h, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        text.append(chunk, got);
    }
    CloseHandle(h);
#else
    struct stat st {};
    // Looked at before it is opened: opening a FIFO or a device can wait or act.
    if (lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return reading;
        }
        reading.kind = Reading::Kind::Corrupt;
        reading.fault = "the bench file " + file.string() + " cannot be read: " + errnoText();
        return reading;
    }
    if (!S_ISREG(st.st_mode)) {
        return notAFile(kindOf(st.st_mode));
    }
    // Without blocking all the same: it may have been replaced since.
    const int fd = ownedFd(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd < 0) {
        // The file may have been removed since the lstat; that counts as absent, just as above.
        if (errno == ENOENT) {
            return reading;
        }
        reading.kind = Reading::Kind::Corrupt;
        reading.fault = "the bench file " + file.string() + " cannot be read: " + errnoText();
        return reading;
    }
    // Asked again of the open descriptor, which stays with one file whatever happens to the name.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return notAFile(kindOf(st.st_mode));
    }
    // Others may read the file but not write it: 0644 passes and 0664 does not. This is Unsafe and
    // not Corrupt, because the content is not even read.
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        reading.kind = Reading::Kind::Unsafe;
        reading.fault = "the bench file " + file.string() +
                        " is not a file of yours alone (another user owns it or may write it)";
        return reading;
    }
    char chunk[4096];
    ssize_t got = 0;
    // The :: is needed, as plain read would name this namespace's own function. An interrupted
    // call is repeated; the loop ends with 0 at the end of the file or a negative value on a real
    // error.
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
        }
    }
    const bool failed = got < 0;
    close(fd);
    if (failed) {
        reading.kind = Reading::Kind::Corrupt;
        reading.fault = "the bench file " + file.string() + " cannot be read: " + errnoText();
        return reading;
    }
#endif
    try {
        reading.state = parse(text);
        reading.kind = Reading::Kind::Good;
    } catch (const Error &e) {
        reading.state = defaultState();
        reading.kind = Reading::Kind::Corrupt;
        reading.fault = "the bench file " + file.string() + " is corrupt: " + e.what();
    }
    return reading;
}

// Clears the way for replace, since rename cannot put a file over a folder. Only an empty folder
// is removed; one with content raises an Error and stays untouched.
void makeRoom(const fs::path &folder)
{
    const fs::path file = folder / kStateFile;
    const std::string notEmpty = "the bench file " + file.string() +
                                 " is a folder, and not an empty one, which halvo-sim leaves "
                                 "alone: move it away, then run halvo-sim reset again";
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return;
    }
    if (!RemoveDirectoryW(file.c_str())) {
        if (GetLastError() == ERROR_DIR_NOT_EMPTY) {
            throw Error(notEmpty);
        }
        throw Error("cannot remove the folder " + file.string() + ": " + lastErrorText());
    }
#else
    // Any other entry rename() replaces, as it replaces a file: itself, never what it leads to.
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return;
    }
    if (rmdir(file.c_str()) != 0) {
        // POSIX lets a system report a folder that is not empty with either of these codes.
        if (errno == ENOTEMPTY || errno == EEXIST) {
            throw Error(notEmpty);
        }
        throw Error("cannot remove the folder " + file.string() + ": " + errnoText());
    }
#endif
}

// Waits without a time limit until this is the only holder. The folder must exist already, as only
// the lock file itself is created. A constructor that throws gets no destructor call, so each
// failure after the open closes the handle itself.
Lock::Lock(const fs::path &folder)
{
    const fs::path file = folder / kLockFile;
#ifdef _WIN32
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        throw Error("cannot open the bench lock " + file.string() + ": " + lastErrorText());
    }
    OVERLAPPED whole{};
    // Without the flag to fail at once, this call waits. It locks one byte at offset 0, which
    // works on an empty file too, since a locked range may lie past the end.
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
        CloseHandle(h);
        throw Error("cannot lock the bench " + file.string() + ": " + lastErrorText());
    }
    handle_ = h;
#else
    // Goes round again when the locked file is no longer the one at the path. Say this waits on a
    // file that is then removed, and another process creates and locks a new one: the lock won
    // here would exclude nobody, so the new file is opened and waited for.
    for (;;) {
        fd_ = ownedFd(
            open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (fd_ < 0) {
            throw Error("cannot open the bench lock " + file.string() + ": " + errnoText());
        }
        struct stat held {};
        if (fstat(fd_, &held) != 0 || !S_ISREG(held.st_mode)) {
            close(fd_);
            fd_ = -1;
            throw Error("the bench lock " + file.string() + " is " + kindOf(held.st_mode) +
                        ", not a regular file; remove it");
        }
        // A lock on the first byte, held by this open file description: it
        // excludes other descriptors of this process as well, and it is the
        // lock Wine takes for LockFileEx, so that a Windows build run under
        // Wine on the same bench is excluded too.
        struct flock first {};
        // The braces above also zero l_pid, which locks of this kind require.
        first.l_type = F_WRLCK;
        first.l_whence = SEEK_SET;
        first.l_start = 0;
        first.l_len = 1;
        // Waits for the holder; a signal can cut the wait short with EINTR, and then it starts
        // anew.
        while (fcntl(fd_, F_OFD_SETLKW, &first) != 0) {
            if (errno != EINTR) {
                close(fd_);
                fd_ = -1;
                throw Error("cannot lock the bench " + file.string() + ": " + errnoText());
            }
        }
        // Removed (and maybe made again) while this waited: the others lock that one now.
        struct stat named {};
        // An inode number is unique only within its device, so both must match.
        if (lstat(file.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            return;
        }
        close(fd_);
        fd_ = -1;
    }
#endif
}

// The lock file stays behind for the next holder to open. On Windows the range unlocked must be
// exactly the one locked, the first byte.
Lock::~Lock()
{
#ifdef _WIN32
    if (handle_ != nullptr) {
        OVERLAPPED whole{};
        UnlockFileEx(handle_, 0, 1, 0, &whole);
        CloseHandle(handle_);
    }
#else
    if (fd_ >= 0) {
        close(fd_);  // releases the lock
    }
#endif
}

namespace {

// A temporary file's name: the bench file's, a random part, ".tmp".  Made
// only with exclusive creation, so that a clash is seen and another name tried.
fs::path temporaryName(const fs::path &folder)
{
    // Atomic, so that threads asking at the same clock tick still get different numbers.
    static std::atomic<uint64_t> serial{0};
    uint64_t value =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (++serial * 0x9E3779B97F4A7C15ULL);
    try {
        std::random_device device;
        // Two 32-bit draws fill the upper and lower halves of the value.
        value ^= (static_cast<uint64_t>(device()) << 32) ^ device();
    } catch (const std::exception &) {
        // The clock and the serial alone; a clash only costs another try.
    }
    // Sixteen hexadecimal digits and the terminator.
    char random[17];
    std::snprintf(random, sizeof random, "%016llx", static_cast<unsigned long long>(value));
    return folder / (std::string(kStateFile) + "." + random + ".tmp");
}

// Under the lock no other writer is at work: any temporary file is a killed one's.
void removeStaleTemporaries(const fs::path &folder)
{
    // Kept in the platform's own character type, so that names compare without a conversion that
    // could fail.
    const fs::path::string_type prefix = fs::path(std::string(kStateFile) + ".").native();
    const fs::path::string_type suffix = fs::path(".tmp").native();
    std::error_code error;
    // With error codes in place of exceptions, a folder that cannot be listed just ends the
    // cleanup, and the write goes ahead.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path::string_type name = it->path().filename().native();
        std::error_code ignored;
        // The name must be longer than both ends together, so they cannot overlap and the
        // subtraction below cannot wrap round. A folder with such a name is left alone, and for a
        // link the link itself is removed.
        if (name.size() > prefix.size() + suffix.size() &&
            name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            it->symlink_status(ignored).type() != fs::file_type::directory) {
            fs::remove(it->path(), ignored);
        }
    }
}

}  // namespace

// The caller must hold the Lock, because the cleanup would otherwise delete another writer's
// temporary file. The text goes in full to a new file in the same folder, which is then renamed
// over the old one, so a reader finds either the old bench or the new one. On failure an Error is
// thrown and the old file remains.
void replace(const fs::path &folder, const State &state)
{
    removeStaleTemporaries(folder);
    const std::string text = toText(state);
    const fs::path target = folder / kStateFile;
    constexpr int kNameTries = 16;
#ifdef _WIN32
    fs::path temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    // Only a name clash leads to another try. Attempts count from 0 and give up at kNameTries, so
    // 17 names are tried at most.
    for (int attempt = 0; h == INVALID_HANDLE_VALUE; ++attempt) {
        temp = temporaryName(folder);
        h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
        if (h == INVALID_HANDLE_VALUE &&
            (GetLastError() != ERROR_FILE_EXISTS || attempt == kNameTries)) {
            throw Error("cannot write the bench file " + temp.string() + ": " + lastErrorText());
        }
    }
    DWORD written = 0;
    const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    written == text.size();
    CloseHandle(h);
    if (!ok) {
        DeleteFileW(temp.c_str());
        throw Error("cannot write the bench file " + temp.string() + ": " + lastErrorText());
    }
    // A reader opening the file at this instant can still hold the rename up for a moment.
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(temp.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return;
        }
        // That makes 101 tries with 100 pauses of 5 ms between them, so about half a second before
        // giving up.
        if (attempt == 100) {
            // Taken before the deletion, which may overwrite the last error.
            const std::string why = lastErrorText();
            DeleteFileW(temp.c_str());
            throw Error("cannot replace the bench file " + target.string() + ": " + why);
        }
        Sleep(5);
    }
#else
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temp = temporaryName(folder);
        fd =
            ownedFd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd < 0 && (errno != EEXIST || attempt == kNameTries)) {
            throw Error("cannot write the bench file " + temp.string() + ": " + errnoText());
        }
    }
    std::size_t done = 0;
    bool ok = true;
    // One write may take only part of the text: if 4096 of 5000 bytes went out, the next round
    // offers the remaining 904.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as a failure as well, since a write that makes no progress would otherwise
        // repeat forever.
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Taken before close, which may change errno.
    const std::string why = ok ? "" : errnoText();
    close(fd);
    if (!ok || std::rename(temp.c_str(), target.c_str()) != 0) {
        // A failed rename has left its reason in errno, which must be read before unlink; a failed
        // write has its reason saved already.
        const std::string reason = ok ? errnoText() : why;
        unlink(temp.c_str());
        throw Error("cannot replace the bench file " + target.string() + ": " + reason);
    }
#endif
}

}  // namespace halvo_sim::bench
