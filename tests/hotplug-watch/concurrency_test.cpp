// hotplug-watch with 16 driver threads delivering 100000 events at once: every
// line comes out whole, the summary counts exactly the event lines before it
// and nothing follows it, whether Ctrl+C comes after the flood or during it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <set>

#include "hooked_copy.hpp"
#include "shared.hpp"

namespace {

using namespace hotplug_watch_test;
using halvo_test::Result;

constexpr int kRepeat = 6250;  // per thread: 16 threads, 100000 events

struct Flow {
    json device;
    int32_t code;
    int threads;
};

// Online, offline, null names and codes that print nothing, each from its own
// entry and threads.  Only the first four print.
const Flow kFlows[] = {
    {"hot-a", 0, 4}, {"hot-b", 1, 4}, {nullptr, 0, 2},
    {nullptr, 1, 2}, {"hot-c", 2, 2}, {"hot-d", -1, 2},
};

// The line a flow prints for each event, if any.
std::optional<std::string> lineOf(const Flow &f)
{
    std::string name = f.device.is_null() ? halvo_expected::hotplug_watch::kUnknownDevice
                                          : f.device.get<std::string>();
    if (f.code == 0) return onlineLine(name);
    if (f.code == 1) return offlineLine(name);
    return std::nullopt;
}

// What kFlows print once all is delivered, by line.
std::map<std::string, size_t> allEventLines()
{
    std::map<std::string, size_t> lines;
    for (const Flow &f : kFlows) {
        if (auto line = lineOf(f)) lines[*line] += static_cast<size_t>(f.threads) * kRepeat;
    }
    return lines;
}

// Of those, the lines of online events.
std::set<std::string> onlineEventLines()
{
    std::set<std::string> lines;
    for (const Flow &f : kFlows) {
        if (f.code == 0) lines.insert(*lineOf(f));
    }
    return lines;
}

struct Tally {
    std::map<std::string, size_t> eventLines;  // before the summary, by line
    size_t online = 0;
    size_t offline = 0;
    size_t startLines = 0;
    size_t summaries = 0;
    size_t linesAfterSummary = 0;
    std::optional<std::pair<long, long>> summary;
    std::vector<std::string> strays;  // lines of no expected form, the first few

    explicit Tally(const std::string &out)
    {
        const auto expected = allEventLines();
        const auto onlines = onlineEventLines();
        for (const std::string &line : splitLines(out)) {
            if (summaries > 0) ++linesAfterSummary;
            if (expected.count(line) != 0) {
                ++eventLines[line];
                ++(onlines.count(line) != 0 ? online : offline);
            } else if (line == startLine()) {
                ++startLines;
            } else if (const auto counts = halvo_expected::hotplug_watch::summaryCounts(
                           halvo_expected::withoutLineEnd(line));
                       counts && line == summaryLine(counts->first, counts->second)) {
                ++summaries;
                summary = counts;
            } else if (strays.size() < 5) {
                strays.push_back(line);
            }
        }
    }
};

// The checks that hold however the flood and Ctrl+C fall.
void expectConsistent(const Result &r, const Tally &t)
{
    EXPECT_TRUE(t.strays.empty()) << "first line of no expected form: "
                                  << testing::PrintToString(t.strays);
    EXPECT_EQ(t.startLines, 1u);
    ASSERT_EQ(t.summaries, 1u) << r.err;
    EXPECT_EQ(t.linesAfterSummary, 0u);
    EXPECT_EQ(t.summary->first, static_cast<long>(t.online));
    EXPECT_EQ(t.summary->second, static_cast<long>(t.offline));
    // TSan reports land here too.
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
}

json flood(int at, int repeat = kRepeat)
{
    json notifications = json::array();
    std::transform(std::begin(kFlows), std::end(kFlows), std::back_inserter(notifications),
                   [at, repeat](const Flow &f) {
                       return json{{"at", at},
                                   {"device", f.device},
                                   {"event", f.code},
                                   {"threads", f.threads},
                                   {"repeat", repeat}};
                   });
    return notifications;
}

halvo_test::Launch floodOptions(const json &scenario)
{
    halvo_test::Launch options = watch(scenario);
    options.timeout = std::chrono::seconds(120);  // a ThreadSanitizer build is slow
    return options;
}

TEST(HotplugWatchConcurrency, FloodWhileWaitingThenCtrlC)
{
    halvo_test::Process process(floodOptions({{"notifications", flood(20)}}));

    // Only the events that print can be seen to be done; the others print
    // nothing even if Ctrl+C overtakes some of them.
    const auto expected = allEventLines();
    const size_t printing =
        std::accumulate(expected.begin(), expected.end(), size_t{0},
                        [](size_t sum, const auto &entry) { return sum + entry.second; });
    const auto printed = [&](const std::string &out) {
        return std::accumulate(expected.begin(), expected.end(), size_t{0},
                               [&](size_t sum, const auto &entry) {
                                   return sum + halvo_test::countOf(out, entry.first);
                               });
    };
    ASSERT_TRUE(process.waitUntil([&](const std::string &out) { return printed(out) >= printing; },
                                  std::chrono::seconds(100)))
        << "event lines so far: " << printed(process.outputSoFar());
    process.interrupt();
    Result r = process.wait();

    Tally t(r.out);
    expectConsistent(r, t);
    EXPECT_EQ(t.eventLines, allEventLines());
}

// The flood is spread over 16 entries that start 25 ms apart, from well before
// the end of the first one-second sleep to past it, and Ctrl+C comes in the
// middle: the summary then falls while threads still deliver.
TEST(HotplugWatchConcurrency, CtrlCWhileTheFloodGoesOn)
{
    json notifications = json::array();
    std::map<std::string, size_t> delivering;
    for (int i = 0; i < 16; ++i) {
        const Flow &f = kFlows[i % std::size(kFlows)];
        if (auto line = lineOf(f)) delivering[*line] += kRepeat;
        notifications.push_back(
            {{"at", 650 + 25 * i}, {"device", f.device}, {"event", f.code}, {"repeat", kRepeat}});
    }
    notifications.push_back({{"at", 800}, {"raise", "SIGINT"}});

    Result r = halvo_test::run(floodOptions({{"notifications", notifications}}));

    Tally t(r.out);
    expectConsistent(r, t);
    for (const auto &[line, count] : t.eventLines) {
        EXPECT_LE(count, delivering[line]) << line;
    }
}

// Event lines and those of them outside the lock, in an output the hook DLL
// marked with each take and release of the lock; the output without the marks.
struct Marked {
    long events = 0;
    long unlocked = 0;
    std::string out;

    explicit Marked(const std::string &marked)
    {
        const std::string lock = "{lock}";
        const std::string unlock = "{unlock}";
        bool held = false;
        for (std::size_t at = 0; at < marked.size();) {
            if (marked.compare(at, lock.size(), lock) == 0) {
                held = true;
                at += lock.size();
            } else if (marked.compare(at, unlock.size(), unlock) == 0) {
                held = false;
                at += unlock.size();
            } else {
                if (marked.compare(at, 8, "[Device ") == 0) {
                    ++events;
                    unlocked += held ? 0 : 1;
                }
                out += marked[at++];
            }
        }
    }
};

// A line written just after the lock is released comes out right on most
// runs, and can follow the summary on the others; knowing which thread holds
// the lock at the write tells on every run: on Linux a preload, on Windows a
// copy of the program whose lock calls go through the suite's hook DLL.
// The registration's event comes before any driver thread may deliver: the
// line of a callback that wrote it after its release lands outside every
// lock, on every run.
TEST(HotplugWatchConcurrency, EveryEventLineIsWrittenWhileItsThreadHoldsTheLock)
{
    json notifications = flood(20, 50);
    notifications.push_back({{"at", "registration"}, {"device", "hot-a"}, {"event", 0}});
    notifications.push_back({{"at", 300}, {"raise", "SIGINT"}});
    halvo_test::TempDir dir;
    halvo_test::Launch options = floodOptions({{"notifications", notifications}});
    const halvo_test::Platform &platform = halvo_test::Platform::current();
    long writes = -1;
    long unlocked = -1;
    Result r;
    if (platform.windows) {
        options.executable = hookedCopy(platform.programPath("hotplug-watch"), dir.path());
        ASSERT_FALSE(options.executable.empty());
        options.environment = {"HALVO_TEST_KERNEL32_HOOK=lock"};
        r = halvo_test::run(options);
        const Marked marked(r.out);
        writes = marked.events;
        unlocked = marked.unlocked;
        r.out = marked.out;
    } else {
#ifdef EVENT_LINES_UNDER_LOCK_PRELOAD
        options.environment = {"LD_PRELOAD=" EVENT_LINES_UNDER_LOCK_PRELOAD,
                               "HOTPLUG_WATCH_WRITES_REPORT=" + dir.file("writes")};
        r = halvo_test::run(options);
        std::ifstream(dir.file("writes")) >> writes >> unlocked;
#endif
    }

    const Tally t(r.out);
    expectConsistent(r, t);
    EXPECT_GT(writes, 0) << "no event line was seen written";
    EXPECT_EQ(unlocked, 0) << "event lines written by a thread that did not hold the lock";
}

}  // namespace
