// The shared bench: the simulated devices as every process sees them, kept in
// one file in a per-user folder that halvo-sim replaces whole on each change
// and that every process loading the simulated driver reads.
#ifndef HALVO_SIM_BENCH_HPP
#define HALVO_SIM_BENCH_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "calls.hpp"

namespace halvo_sim::bench {

// The devices on the bench, each with the analog inputs AIN0 to AIN7.
constexpr std::array<const char *, 2> kDevices = {"dev1", "dev2"};
constexpr int kInputsPerDevice = 8;
// An input measures from -kInputLimit to kInputLimit amperes and saturates beyond.
constexpr double kInputLimit = 0.025;

// The driver functions halvo-sim can make fail: every one with a status.
constexpr auto kFunctions = namesOf<Result::kStatus, Result::kCount>();

// Cycling: the device comes and goes on its own, on the wall clock.
enum class Plug { Online, Offline, Cycling };

struct Fault {
    std::string function;
    int32_t status = 0;
    std::string text;
    int64_t times = 1;  // calls still to fail
    bool operator==(const Fault &other) const;
};

// A device's plug set by hand: every process tells each one, in order.
struct PlugChange {
    int device = 0;  // in kDevices
    Plug plug = Plug::Online;
    bool operator==(const PlugChange &other) const;
};

// The plug changes kept on the bench: a process that falls further behind
// tells the devices as they are now instead.
constexpr std::size_t kPlugLogKept = 1000;

struct State {
    std::map<std::string, Plug> plugs;        // every device
    std::map<std::string, double> constants;  // "dev1/AIN1" -> amperes; absent: its default signal
    std::vector<Fault> faults;                // taken in this order
    // The number of the last plug change made on this bench (0: none), and
    // the last kPlugLogKept of them, oldest first, numbered up to it.
    uint64_t lastPlugChange = 0;
    std::vector<PlugChange> plugLog;
    bool operator==(const State &other) const;
    bool operator!=(const State &other) const { return !(*this == other); }
};

// A bench that was never changed: dev1 online, dev2 cycling, default signals, no faults.
State defaultState();

// Sets the device's plug; a change is numbered and logged.
void setPlug(State &state, const std::string &device, Plug plug);
// The default bench that follows `state`: its plug changes logged after state's.
State resetFrom(const State &state);

// The bench file's text, and back; parse throws Error naming what is wrong.
std::string toText(const State &state);
State parse(const std::string &text);

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// -1 when the name is not a device, or "DEV/AIN<n>" not an input of one.
int deviceIndex(const std::string &name);
// Its device and input number; nullopt when it is not an input on the bench.
std::optional<std::pair<int, int>> parseInput(const std::string &channel);

// dev2's coming and going: online for 2 s of every 5 s of the wall clock, the
// same moments in every process.
constexpr int64_t kCycleMs = 5000;
constexpr int64_t kCycleOnlineMs = 2000;
int64_t wallMs();
bool cycleOnline(int64_t wallMs);
// The first millisecond after wallMs at which a cycling device comes or goes.
int64_t nextCycleChange(int64_t wallMs);
bool online(Plug plug, int64_t wallMs);
bool online(const State &state, const std::string &device, int64_t wallMs);

// HALVO_SIM_BENCH when set, else the per-user default; absolute, so that a
// folder named relative to where the process started is still the one
// followed once it is made.  Throws Error when there is no place for a default.
struct Folder {
    std::filesystem::path path;
    bool isDefault = false;
};
Folder folder();

// Why the folder may not be used, or "" when it is fine or not there yet:
// another user owns it or may write it; the default one, in a folder others
// share, must also be no symbolic link and the user's alone (mode 0700).  It
// says what to do.  Windows: the user's profile holds it; always "".
std::string unsafeFolder(const Folder &folder);
// Creates the folder, owner-only, when it is missing; throws Error.
void makeFolder(const std::filesystem::path &folder);

struct Reading {
    enum class Kind { Absent, Good, Corrupt, Unsafe };
    Kind kind = Kind::Absent;
    State state;             // Good: the file's; otherwise the default bench
    std::string fault;       // Corrupt, Unsafe: what is wrong, for a person
    bool resettable = true;  // Corrupt: halvo-sim reset can put the default in its place
};
// Opens nothing that could block: an entry in the file's place that is no
// regular file (a FIFO, a folder) is Corrupt, as unreadable text is.
Reading read(const Folder &folder);

// Where a folder stands in the bench file's place, removes it if it is empty,
// so that replace() can put the file there; throws Error when it is not.
void makeRoom(const std::filesystem::path &folder);

// The bench's lock, held for a read-modify-replace, across processes.  The
// lock file is made (0600) when missing; the caller has checked the folder.
class Lock {
public:
    explicit Lock(const std::filesystem::path &folder);  // throws Error
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    // The lock file's descriptor, or on Windows its HANDLE; -1 for none.
    std::intptr_t handle_ = -1;
};

// Under the lock: writes a temporary file beside the bench file and renames
// it over it, so that a reader sees the old state or the new one, never a
// part.  Temporary files that killed writers left are removed first.  Throws Error.
void replace(const std::filesystem::path &folder, const State &state);

constexpr const char *kStateFile = "bench.json";
constexpr const char *kLockFile = "bench.lock";

}  // namespace halvo_sim::bench

#endif
