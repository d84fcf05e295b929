// halvo-soak: both programs for as long as people leave them running, on a
// live bench that halvo-sim keeps changing at random moments: sample-stream
// for 30 minutes, hotplug-watch for its full 600 s, side by side.  Prints
// what each holds (resident memory, descriptors, threads) at the start and
// at the end, and what each saw against what the bench made.
//
//     halvo-soak [--minutes N]     (30 by default; hotplug-watch's 600 s are its own)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "run.hpp"
#include "expected.hpp"
#include "task_stats.hpp"

namespace halvo_soak {
namespace {

using halvo_expected::withoutLineEnd;
using halvo_test::Child;
using halvo_test::Clock;
using halvo_test::pump;
using halvo_test::startsWith;
using Seconds = std::chrono::duration<double>;

std::string binary(const std::string &name)
{
    return std::string(HALVO_PERF_PROGRAM_DIR) + "/" + name;
}

// Used only as a prefix of a line; the three texts after it are compared with whole lines, so
// their line ends are taken off.
const std::string kReadingLabel = halvo_expected::sample_stream::kReadingLabel;
const std::string kStartLine = withoutLineEnd(halvo_expected::hotplug_watch::kStartLine);
const std::string kOnline = withoutLineEnd(halvo_expected::hotplug_watch::onlineLine("dev2"));
const std::string kOffline = withoutLineEnd(halvo_expected::hotplug_watch::offlineLine("dev2"));

// What a process holds at one moment, from /proc.
struct Held {
    long rssKb = 0;
    long fds = 0;
    int threads = 0;
};

// Reads a live process, so call it before the process is told to end: a figure that cannot be read
// stays 0 instead of raising an error.
Held held(pid_t pid)
{
    Held h;
    const std::string root = "/proc/" + std::to_string(pid);
    std::ifstream status(root + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The 6 skips "VmRSS:"; strtol then passes the blanks and stops at the unit, so "VmRSS:
        // 5120 kB" gives 5120.
        if (startsWith(line, "VmRSS:")) h.rssKb = std::strtol(line.c_str() + 6, nullptr, 10);
    }
    std::error_code error;
    // The error-code forms end the count, without an exception, when the directory cannot be
    // opened or a step fails.
    for (auto it = std::filesystem::directory_iterator(root + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++h.fds;
    }
    h.threads = halvo_perf::taskStats(pid).threads;
    return h;
}

std::string describe(const Held &h)
{
    return std::to_string(h.rssKb) + " kB resident, " + std::to_string(h.fds) + " descriptors, " +
           std::to_string(h.threads) + " threads";
}

// The range of what a process held over the samples taken while it ran.
struct Range {
    // Starts above anything a process can hold, so the first sample replaces it. Each field keeps
    // its own extreme: samples of 5120 kB with 9 descriptors and 5200 kB with 8 give a low of 5120
    // kB and 8.
    Held low{1L << 40, 1L << 40, 1 << 30};
    Held high{};
    void add(const Held &h)
    {
        low = {std::min(low.rssKb, h.rssKb), std::min(low.fds, h.fds),
               std::min(low.threads, h.threads)};
        high = {std::max(high.rssKb, h.rssKb), std::max(high.fds, h.fds),
                std::max(high.threads, h.threads)};
    }
};

// Only the soak decides what the driver and the loader see: its own bench.
halvo_test::Launch launched(const std::string &path, const std::string &bench)
{
    halvo_test::Launch launch = halvo_test::command({path});
    launch.bench = halvo_test::Bench::shared;
    launch.benchPath = bench;
    // LD_PRELOAD makes the dynamic linker load other libraries first, which could put another
    // driver in front of the program's own.
    launch.drop = {"LD_PRELOAD="};
    return launch;
}

// `start` and `end` stay empty until sampled; for hotplug-watch an empty `end` also tells run()
// that the closing sample is still to be taken.
struct Program {
    std::string name;
    Child child;
    std::optional<Held> start;
    std::optional<Held> end;
    Range range;
};

// Starts both programs, changes the bench at random until the time is up, ends them, then compares
// the counts. Returns 0 or 1 for a soak that ran through, and throws when it cannot go on.
int run(int minutes)
{
    // Declared before the children, so it is destroyed after them: the bench they use lies inside
    // it.
    const halvo_test::TempDir dir;
    const std::string bench = dir.file("bench");

    // Empty during the first plug, then holds both programs; `sim` refers to it, so later commands
    // pump them too.
    std::vector<Child *> all;
    // Runs one halvo-sim command, pumping the programs meanwhile.
    const auto sim = [&](const std::vector<std::string> &args) {
        halvo_test::Launch launch = launched(binary("halvo-sim"), bench);
        launch.args = args;
        Child tool(halvo_test::commandFor(launch, dir.path()));
        // A copy, because `tool` lives only for this call and its pointer must not stay in `all`.
        // The programs' line callbacks can run in this pump, so the counters may move during any
        // `sim` call.
        std::vector<Child *> pumped = all;
        pumped.push_back(&tool);
        if (!pump(
                pumped, [&] { return !tool.running() && !tool.outputOpen(); },
                std::chrono::seconds(10)) ||
            !tool.exitedWith(0))
            throw std::runtime_error("halvo-sim " + args[0] + " failed (" + tool.describeEnd() +
                                     ")");
    };
    // dev2 held plugged: from here on, every event is one the soak made.
    sim({"plug", "dev2"});

    std::random_device seedSource;
    const unsigned seed = seedSource();
    // The seed is printed here and in the report. Timing also has a say in the draws: a toggle
    // refused near hotplug-watch's end draws a current instead.
    std::mt19937 random(seed);
    std::cerr << "halvo-soak: bench " << bench << ", seed " << seed << "; sample-stream for "
              << minutes << " min, hotplug-watch for its 600 s\n";

    halvo_test::Launch streamRun = launched(binary("sample-stream"), bench);
    // Waits in the input for sample-stream's closing "press Enter key to quit", which would
    // otherwise hold it open.
    streamRun.input = "\n";
    Program stream{
        "sample-stream", Child(halvo_test::commandFor(streamRun, dir.path())), {}, {}, {}};
    Program watch{
        "hotplug-watch",
        Child(halvo_test::commandFor(launched(binary("hotplug-watch"), bench), dir.path())),
        {},
        {},
        {}};
    all = {&stream.child, &watch.child};

    long readings = 0;
    long errorLines = 0;
    std::string lastSet;
    // True until the first signal change, so no reading is matched before there is a value to look
    // for.
    bool setSeen = true;
    long setsSeen = 0;
    stream.child.onLine = [&](std::string_view line, Clock::time_point) {
        if (startsWith(line, kReadingLabel)) {
            ++readings;
            // sample-stream prints six decimals, as the value was set: after 0.012345, a reading
            // with that text counts the change, once.
            if (!setSeen && line.find(lastSet) != std::string_view::npos) {
                setSeen = true;
                ++setsSeen;
            }
        } else if (startsWith(line, "Halvo Error:")) {
            ++errorLines;
        }
    };
    std::optional<Clock::time_point> watchStarted;
    long onlineLines = 0;
    long offlineLines = 0;
    std::optional<std::pair<long, long>> summary;
    watch.child.onLine = [&](std::string_view line, Clock::time_point when) {
        // hotplug-watch's deadlines below are counted from this moment, not from its launch.
        if (line == kStartLine) watchStarted = when;
        onlineLines += line == kOnline;
        offlineLines += line == kOffline;
        // Keeps the first line that parses as a summary; later lines cannot replace it.
        if (!summary) summary = halvo_expected::hotplug_watch::summaryCounts(std::string(line));
    };
    // The wait also stops when a program ends, so an early exit is reported without sitting out
    // the 10 s; that is why the start line and the readings are checked again after it.
    if (!pump(
            all,
            [&] {
                return (readings > 0 && watchStarted) || !stream.child.running() ||
                       !watch.child.running();
            },
            std::chrono::seconds(10)) ||
        !watchStarted || readings == 0)
        throw std::runtime_error("the programs did not start (" + stream.child.describeEnd() +
                                 "; " + watch.child.describeEnd() + ")");
    const Clock::time_point begun = Clock::now();
    // Past the set-up, as the programs settle into their loops.
    pump(
        all, [] { return false; }, std::chrono::seconds(5));
    // The later comparison of descriptors and threads rests on this sample.
    stream.start = held(stream.child.pid());
    watch.start = held(watch.child.pid());
    std::cerr << "halvo-soak: at the start, sample-stream " << describe(*stream.start)
              << "; hotplug-watch " << describe(*watch.start) << "\n";

    const Clock::time_point streamEnd = begun + std::chrono::minutes(minutes);
    // hotplug-watch ends itself 600 s after its start line; the last sample
    // and the last counted event are well before that.
    const Clock::time_point watchLastSample = *watchStarted + std::chrono::seconds(590);
    // A toggle made just before 585 s still fits into the 600 s: up to 10 s for halvo-sim and 5 s
    // for the line to show.
    const Clock::time_point lastCountedToggle = *watchStarted + std::chrono::seconds(585);

    // Matches the plug made before the programs started; it flips just before each toggle.
    bool dev2Online = true;
    long madeOnline = 0;
    long madeOffline = 0;
    long toggles = 0;
    long sets = 0;
    std::uniform_real_distribution<double> pause(0.2, 10.0);
    // 4 to 20 mA, inside the 0 to 20 mA range sample-stream measures.
    std::uniform_real_distribution<double> amperes(0.004, 0.020);
    std::bernoulli_distribution toggle(0.5);
    Clock::time_point nextChange =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(pause(random)));
    Clock::time_point nextSample = Clock::now() + std::chrono::seconds(10);
    Clock::time_point nextNote = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < streamEnd) {
        if (!stream.child.running()) throw std::runtime_error("sample-stream ended early");
        // Sleeps to the nearest event: with a change due in 7 s and a sample in 4 s, it pumps for
        // 4 s, samples, and goes round again. Progress notes are not in the list, so they wait for
        // the next wake-up.
        const Clock::time_point until = std::min({nextChange, nextSample, streamEnd});
        pump(
            all, [&] { return !stream.child.running(); }, until - Clock::now());
        const Clock::time_point now = Clock::now();
        if (now >= nextSample) {
            stream.range.add(held(stream.child.pid()));
            if (watch.child.running() && now < watchLastSample) {
                watch.range.add(held(watch.child.pid()));
            } else if (watch.child.running() && !watch.end) {
                // The first sample from 590 s on becomes the end figure: one at 586 s only widens
                // the range, the one at 596 s is kept here.
                watch.end = held(watch.child.pid());
                watch.range.add(*watch.end);
            }
            // Counted from now, so a late sample is not followed by a burst of others.
            nextSample = now + std::chrono::seconds(10);
        }
        if (now >= nextNote) {
            std::cerr << "halvo-soak: " << static_cast<long>(Seconds(now - begun).count()) << " s, "
                      << readings << " readings, " << toggles << " plugs and unplugs, " << sets
                      << " signal changes\n";
            nextNote = now + std::chrono::seconds(60);
        }
        if (now < nextChange) continue;
        // No plug or unplug in hotplug-watch's last seconds: each it sees is counted.
        const bool quiet = watch.child.running() && now >= lastCountedToggle;
        // In the quiet time a drawn toggle becomes a signal change. Once hotplug-watch has ended,
        // toggles resume but are not counted against it.
        if (toggle(random) && !quiet) {
            dev2Online = !dev2Online;
            const bool counted = watch.child.running();
            // Taken before the command, since the line may already arrive while `sim` pumps.
            const long before = dev2Online ? onlineLines : offlineLines;
            sim({dev2Online ? "plug" : "unplug", "dev2"});
            ++toggles;
            if (counted) {
                ++(dev2Online ? madeOnline : madeOffline);
                // Each change shows before the next is made, or it is lost.
                const long &lines = dev2Online ? onlineLines : offlineLines;
                // The pump's line callback moves `lines` and the child's end.
                // cppcheck-suppress knownConditionTrueFalse
                const auto shown = [&] { return lines > before || !watch.child.running(); };
                // If hotplug-watch ends during the wait this does not throw; a line it never
                // showed then fails the final comparison.
                if (!pump(all, shown, std::chrono::seconds(5)))
                    throw std::runtime_error("hotplug-watch did not show " +
                                             std::string(dev2Online ? kOnline : kOffline));
            }
        } else {
            char text[32];
            std::snprintf(text, sizeof text, "%.6f", amperes(random));
            sim({"set", "dev1/AIN1", text});
            // Set only after the command succeeded; until then readings are still matched against
            // the previous value.
            lastSet = text;
            setSeen = false;
            ++sets;
        }
        nextChange =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(pause(random)));
    }
    // Must come before the interrupt, while /proc still shows the running process.
    stream.end = held(stream.child.pid());
    stream.range.add(*stream.end);
    stream.child.interrupt();
    // A short soak ends hotplug-watch with Ctrl+C before its 600 s.
    if (watch.child.running() && !watch.end) {
        watch.end = held(watch.child.pid());
        watch.range.add(*watch.end);
        watch.child.interrupt();
    }
    // 700 s outlasts hotplug-watch's own 600 s, for a soak that ends after its closing sample but
    // before its exit.
    if (!pump(all, nullptr, std::chrono::seconds(700)))
        throw std::runtime_error("the programs did not end");

    // Needs both `start` and `end` filled, hence the check before hotplug-watch's turn;
    // sample-stream's figures are out by then.
    const auto show = [](const Program &p) {
        std::cout << p.name << ": start " << describe(*p.start) << "\n"
                  << p.name << ": end   " << describe(*p.end) << "\n"
                  << p.name << ": over the run, " << p.range.low.rssKb << " to "
                  << p.range.high.rssKb << " kB resident, " << p.range.low.fds << " to "
                  << p.range.high.fds << " descriptors, " << p.range.low.threads << " to "
                  << p.range.high.threads << " threads\n";
    };
    std::cout << "soak of " << minutes << " min, seed " << seed << "\n";
    show(stream);
    std::cout << "sample-stream: " << readings << " readings, " << errorLines
              << " error lines (a buffer overflow is one), " << stream.child.describeEnd() << "; "
              << sets << " signal changes, " << setsSeen << " shown in a reading before the next\n";
    if (!watch.end) throw std::runtime_error("hotplug-watch ended before its last sample");
    show(watch);
    std::cout << "hotplug-watch: " << watch.child.describeEnd() << "; summary "
              << (summary ? std::to_string(summary->first) + " online, " +
                                std::to_string(summary->second) + " offline"
                          : std::string("missing"))
              << "; lines " << onlineLines << " online, " << offlineLines << " offline"
              << "; the bench made " << madeOnline << " online, " << madeOffline << " offline ("
              << toggles << " plugs and unplugs of dev2 in all)\n";

    // Resident memory is reported but not judged.
    const auto same = [](const Program &p) {
        return p.start->fds == p.end->fds && p.start->threads == p.end->threads;
    };
    // What the bench made, the lines shown and the summary must agree. dev2 starts plugged, so 81
    // counted toggles mean 41 offline and 40 online in all three. Signal changes that no reading
    // showed do not fail the soak.
    const bool ok = errorLines == 0 && stream.child.exitedWith(0) && watch.child.exitedWith(0) &&
                    summary && summary->first == onlineLines && summary->second == offlineLines &&
                    onlineLines == madeOnline && offlineLines == madeOffline && same(stream) &&
                    same(watch);
    std::cout << (ok ? "soak: passed" : "soak: FAILED") << "\n";
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace halvo_soak

// Exits with 0 for a passed soak, 1 for a failed or broken-off one, 2 for bad arguments.
int main(int argc, char **argv)
{
    int minutes = 30;
    if (argc == 3 && std::string(argv[1]) == "--minutes") {
        char *end = nullptr;
        const long given = std::strtol(argv[2], &end, 10);
        // Text after the number, as in "30m", or more than 1440 minutes (a day) gives 0, which the
        // check below refuses. The limit is tested before the cast, so the value fits an int.
        minutes = *end == '\0' && given <= 1440 ? static_cast<int>(given) : 0;
    } else if (argc != 1) {
        std::cerr << "usage: halvo-soak [--minutes N]\n";
        return 2;
    }
    if (minutes < 1) {
        std::cerr << "halvo-soak: --minutes must be 1 or more\n";
        return 2;
    }
    // Catching here unwinds run(), so its children and temporary directory are destroyed after a
    // failure too.
    try {
        return halvo_soak::run(minutes);
    } catch (const std::exception &e) {
        std::cerr << "halvo-soak: " << e.what() << "\n";
        return 1;
    }
}
