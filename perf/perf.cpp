// halvo-perf: runs the built programs against the simulated driver, from
// outside, and prints figures that do not drift with the machine: counts,
// and timings only beside a floor program run in the same session.
//
//     halvo-perf [allocations] [cpu] [idle] [throughput] [ctrl-c] [live] [recorded] [session]
//                [replay-times] [session]
//     halvo-perf check-allocations     (exit status 0 when the loop allocates nothing)
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "run.hpp"
#include "scenario.hpp"
#include "expected.hpp"
#include "session_cost.hpp"
#include "task_stats.hpp"

namespace halvo_perf {
namespace {

using namespace std::chrono_literals;
using halvo_expected::withoutLineEnd;
using halvo_test::Child;
using halvo_test::Clock;
using halvo_test::Launch;
using halvo_test::pump;
using halvo_test::startsWith;
using halvo_test::TempDir;
using halvo_test::writeFile;
using Ms = std::chrono::duration<double, std::milli>;
using Seconds = std::chrono::duration<double>;

// The programs, from the deliverables' folder; the floors and the preload
// belong to the benchmarks and are named by their own paths.
std::string binary(const std::string &name)
{
    return std::string(HALVO_PERF_PROGRAM_DIR) + "/" + name;
}

// The lines the programs print, as a line-by-line reader gets them.
const std::string kReadingLabel = halvo_expected::sample_stream::kReadingLabel;
// These two are compared as whole lines, so their line ends have to go. kReadingLabel above is
// used as a prefix through startsWith, because the current follows it on the same line.
const std::string kPrompt = withoutLineEnd(halvo_expected::sample_stream::kPrompt);
const std::string kStartLine = withoutLineEnd(halvo_expected::hotplug_watch::kStartLine);

// Matches a summary whatever its counts. measureCtrlC needs that because it runs the default
// simulation without fixing the number of events; eventRate, which knows the number, compares with
// the exact line instead.
bool isSummary(std::string_view line)
{
    return halvo_expected::hotplug_watch::summaryCounts(std::string(line)).has_value();
}

// How the benchmarks start a program: only they decide what the driver and
// the loader see.  A bench never changed, unless the benchmark names one: a
// person's halvo-sim changes must not reach the figures.
Launch launched(const std::string &path, const std::vector<std::string> &args = {})
{
    // The base that the helpers below build on: each takes a Launch by value, changes one aspect
    // and returns it, so they nest freely. The LD_PRELOAD dropped here is an inherited one;
    // countHeapCalls adds its own through `environment`.
    Launch run = halvo_test::command({path});
    run.args = args;
    run.bench = halvo_test::Bench::none;
    run.drop = {"LD_PRELOAD="};
    return run;
}

// Replaces the Bench::none that launched set, so that the program and the halvo-sim runs given the
// same path share one bench.
Launch onBench(Launch run, const std::string &bench)
{
    run.bench = halvo_test::Bench::shared;
    run.benchPath = bench;
    return run;
}

// Leaves the bench as it was: after launched that is none, so the scenario file is what the run is
// scripted by.
Launch withScenario(Launch run, const std::string &file)
{
    run.scenarioPath = file;
    return run;
}

// With the Enter that sample-stream's closing prompt waits for.
Launch withEnter(Launch run)
{
    run.input = "\n";
    return run;
}

// Each of these names its files itself: no scratch folder.
halvo_test::Command launch(const Launch &run)
{
    return halvo_test::commandFor(run, "");
}

// Ends every running child with Ctrl+C and waits up to `timeout`.
bool interruptAll(const std::vector<Child *> &children, Clock::duration timeout)
{
    // All are signalled before any is waited for, so they wind down side by side within one
    // timeout. With no condition, pump returns true once the children have ended and false at the
    // timeout; the exit statuses are left for the caller to check.
    for (Child *c : children) c->interrupt();
    return pump(children, nullptr, timeout);
}

// Callers rely on this not returning: controlToEffect and measureCtrlC dereference optionals right
// after a check that ends here. The exception reaches main, which still prints the rows gathered
// so far.
[[noreturn]] void failRun(const std::string &what, const Child &child)
{
    throw std::runtime_error(what + " (" + child.describeEnd() + ")");
}

// ---- the table ------------------------------------------------------------

struct Row {
    // Ready-made text, so one table can hold counts, rates and pairs such as "a / b". "-" stands
    // where there is no floor or no ratio, and the last column also takes shares such as "0.52 of
    // the 100 ms read".
    std::string measure;
    std::string program;
    std::string floor;
    std::string ratio;
};

// Filled by the measure functions in the order they run and printed once, by main, at the end or
// after an exception. Rows of benchmarks that finished before a failure are therefore still shown.
std::vector<Row> table;

std::string fixed(double value, int decimals)
{
    std::ostringstream s;
    s << std::fixed << std::setprecision(decimals) << value;
    return s.str();
}

std::string times(double ratio)
{
    return fixed(ratio, 2) + "x";
}

void printTable()
{
    // Goes over the rows twice: first to find each column's widest cell, the header included, then
    // to print padded cells. The output is a Markdown table that also lines up as plain text.
    const Row header{"measure", "program", "floor", "ratio"};
    size_t w[4] = {0, 0, 0, 0};
    auto widen = [&](const Row &r) {
        w[0] = std::max(w[0], r.measure.size());
        w[1] = std::max(w[1], r.program.size());
        w[2] = std::max(w[2], r.floor.size());
        w[3] = std::max(w[3], r.ratio.size());
    };
    widen(header);
    for (const Row &r : table) widen(r);
    auto print = [&](const Row &r) {
        // std::left and std::right stay in force on the stream, so each row has to set left again
        // for its first cell after the row before it ended on right.
        std::cout << "| " << std::left << std::setw(static_cast<int>(w[0])) << r.measure << " | "
                  << std::right << std::setw(static_cast<int>(w[1])) << r.program << " | "
                  << std::setw(static_cast<int>(w[2])) << r.floor << " | "
                  << std::setw(static_cast<int>(w[3])) << r.ratio << " |\n";
    };
    print(header);
    // A cell is its width plus a space on each side. The first column gets w + 2 dashes; the
    // others get w + 1 dashes and the colon that aligns them right. For a column 5 wide that is 6
    // dashes and ":", 7 characters, the same as a padded cell.
    std::cout << "|" << std::string(w[0] + 2, '-') << "|" << std::string(w[1] + 1, '-') << ":|"
              << std::string(w[2] + 1, '-') << ":|" << std::string(w[3] + 1, '-') << ":|\n";
    for (const Row &r : table) print(r);
    std::cout.flush();
}

void note(const std::string &text)
{
    // Progress goes to stderr so that stdout carries nothing but the table and can be redirected
    // on its own.
    std::cerr << text << "\n";
}

// Sorts its own copy, so the caller's values keep their run order, which the pairing of program
// and floor runs depends on. It needs at least one value. With an even number it averages the
// middle two: for 20 values, those at indexes 9 and 10.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Nearest rank: the smallest value with at least p of all at or below it.
double percentile(std::vector<double> values, double p)
{
    // For 20 values and p = 0.9 the rank is 18, index 17. For 50 values and p = 0.99, 49.5 rounds
    // up to rank 50, so that p99 is simply the largest value. The lower bound of 1 keeps p = 0 on
    // the first element; an empty vector is not allowed.
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::max<size_t>(rank, 1) - 1];
}

// User and system time together. Taken from a child's rusage this covers its whole life, loading
// and exit included, unlike the TaskStats differences, which cover a chosen window.
double cpuSeconds(const rusage &usage)
{
    auto seconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// ---- 1. allocations in sample-stream's loop -------------------------------

// Heap calls by who made them: "program-allocations", "driver-frees", ...
using HeapCalls = std::map<std::string, unsigned long long>;

// `reads` scripted reads of one value each, the last raising Ctrl+C.
std::string readsScenario(unsigned long reads)
{
    // Raising the signal from the last read ends the run at an exact count, which a Ctrl+C sent
    // from outside could not do. 100000 reads become one entry repeated 99999 times and this one.
    // A single read is written without the repeated entry, whose repeat would be 0. `reads` must
    // be at least 1, or reads - 1 wraps round.
    std::string last = R"({"count": 1, "values": [0.0123], "raise": "SIGINT"})";
    if (reads == 1) return R"({"reads": [)" + last + "]}";
    return R"({"reads": [{"count": 1, "values": [0.0123], "repeat": )" + std::to_string(reads - 1) +
           "}, " + last + "]}";
}

// The program run by halvo-record, the recording driver in front of the
// simulated one, its session written to `session`.
Launch recorded(Launch run, const std::string &session)
{
    // Put in front of the program already in `command`, with "--" dividing halvo-record's own
    // options from the program it starts. The Child made from this is halvo-record, not the
    // program, which is why withChild exists.
    run.command.insert(run.command.begin(), {binary("halvo-record"), "--driver",
                                             HALVO_PERF_SIMULATED_DRIVER, "--out", session, "--"});
    return run;
}

// One run of sample-stream with the heap counter preloaded. The run is accepted only if it exited
// with 0 and showed as many readings as were scripted; after that the counter's report is read.
HeapCalls countHeapCalls(unsigned long reads, bool recording = false)
{
    // Declared before the child, so it is destroyed after it: the scenario, the report and the
    // session stay in place for as long as the program may use them.
    TempDir dir;
    writeFile(dir.file("scenario.json"), readsScenario(reads));
    Launch counted =
        withEnter(withScenario(launched(binary("sample-stream")), dir.file("scenario.json")));
    // The first entry loads the counter into the program, the second tells it where to write the
    // report that is read back below.
    counted.environment = {"LD_PRELOAD=" + std::string(HALVO_PERF_ALLOC_COUNT),
                           "HALVO_PERF_ALLOC_REPORT=" + dir.file("heap.txt")};
    Child child(launch(recording ? recorded(counted, dir.file("session.json")) : counted));
    unsigned long readings = 0;
    child.onLine = [&](std::string_view line, Clock::time_point) {
        if (startsWith(line, kReadingLabel)) ++readings;
    };
    if (!pump({&child}, nullptr, 120s)) failRun("sample-stream did not end", child);
    if (!child.exitedWith(0)) failRun("sample-stream failed", child);
    // The per-read figures divide by the difference in scripted reads. A run that did more or
    // fewer would give a wrong quotient without any other sign, so the count has to match exactly.
    if (readings != reads) {
        failRun("sample-stream showed " + std::to_string(readings) + " readings of " +
                    std::to_string(reads),
                child);
    }
    // Opened only now that the child has ended and its report is complete. No file at all means
    // that the preload did not take effect.
    std::ifstream report(dir.file("heap.txt"));
    if (!report) failRun("the heap counter was not loaded", child);
    // A kind that the report does not name gets no entry. The check below looks up
    // "program-allocations" with [], which inserts 0 for an absent name, so absent and zero fail
    // alike. LoopAllocations uses at(), which throws for a kind that was not reported.
    HeapCalls calls;
    std::string name;
    unsigned long long count = 0;
    while (report >> name >> count) calls[name] = count;
    // stdout's buffer at least: a count of none means the counter missed them.
    if (calls["program-allocations"] == 0)
        failRun("the heap counter saw no call by the program", child);
    return calls;
}

// Two runs that differ in the number of reads. What set-up and exit cost is in both and cancels
// out in the difference, which leaves the loop. With 500 calls at 100000 reads and 200500 at
// 200000, extra is 200000 and perRead is 2. `more` must be larger than `fewer`.
struct LoopAllocations {
    unsigned long fewer, more;
    HeapCalls atFewer, atMore;
    // Heap calls of one kind per read more.
    double perRead(const std::string &kind) const
    {
        return static_cast<double>(extra(kind)) / static_cast<double>(more - fewer);
    }
    long long extra(const std::string &kind) const
    {
        // Converted to signed before subtracting: a longer run with fewer calls of a kind must
        // come out negative, not as a huge unsigned number.
        return static_cast<long long>(atMore.at(kind)) - static_cast<long long>(atFewer.at(kind));
    }
};

LoopAllocations measureLoopAllocations(unsigned long fewer, unsigned long more,
                                       bool recording = false)
{
    // The elements of a braced list are evaluated from left to right, so the shorter run is over
    // before the longer one starts and the two never compete.
    return LoopAllocations{fewer, more, countHeapCalls(fewer, recording),
                           countHeapCalls(more, recording)};
}

void measureAllocations()
{
    note("allocations: sample-stream over 100000 and 200000 scripted reads");
    LoopAllocations m = measureLoopAllocations(100000, 200000);
    table.push_back(
        {"sample-stream: heap allocations, whole run, by the program (100000 / 200000 reads)",
         std::to_string(m.atFewer.at("program-allocations")) + " / " +
             std::to_string(m.atMore.at("program-allocations")),
         "-", "-"});
    // The first of each pair is the stem of the names in the report: "-allocations" or "-frees" is
    // appended to it for the lookup, so the spelling must match the counter's.
    const std::pair<std::string, std::string> callers[] = {
        {"program", "by the program itself"},
        {"driver", "inside driver calls (simulated libhalvo)"},
        {"other-thread", "on other threads"},
    };
    for (const auto &[who, label] : callers) {
        // The two runs lie 100000 reads apart, so one extra call in the whole loop is 0.00001 per
        // read. Five decimals are just enough for it to show.
        table.push_back({"sample-stream loop: allocations per read, " + label,
                         fixed(m.perRead(who + "-allocations"), 5), "-", "-"});
        table.push_back({"sample-stream loop: frees per read, " + label,
                         fixed(m.perRead(who + "-frees"), 5), "-", "-"});
    }
}

// The pass-or-fail form, for use as a test: it compares counts instead of timings, and main
// returns its result as the exit status. A run that goes wrong throws and also ends with status 1.
int checkAllocations()
{
    // The smaller run already goes through the loop once, so what the first read costs once is in
    // both runs. The larger one adds exactly 100000 reads.
    LoopAllocations m = measureLoopAllocations(1, 100001);
    std::cout << "sample-stream over 1 and 100001 reads: the program made "
              << m.atFewer.at("program-allocations") << " and "
              << m.atMore.at("program-allocations") << " heap allocations, "
              << m.atFewer.at("program-frees") << " and " << m.atMore.at("program-frees")
              << " frees (the driver, inside its calls, " << m.perRead("driver-allocations")
              << " allocations per read)\n";
    // A difference in either direction fails, even by one call. The driver's allocations are
    // printed above but not judged, since they are not made by the loop's own code.
    if (m.extra("program-allocations") != 0 || m.extra("program-frees") != 0 ||
        m.extra("other-thread-allocations") != 0) {
        std::cout << "FAIL: the reading loop makes heap calls\n";
        return 1;
    }
    std::cout << "ok: the reading loop makes no heap call\n";
    return 0;
}

// ---- 2. sample-stream's CPU time against the same reads and reading line ---

// Two programs side by side: their CPU ms per s over a steady 3 s, past
// set-up and the first reads, then Ctrl+C to both.
struct SideBySide {
    // CPU milliseconds per second of wall time, so 1000 means one core fully used. The two stop
    // times are when Ctrl+C was sent, not when the programs ended; measureCpu and
    // measureRecordedCpu use them as the end of acquisition.
    double aMsPerS = 0;
    double bMsPerS = 0;
    Clock::time_point aStop;
    Clock::time_point bStop;
};

// A process's CPU with its child's: halvo-record runs the program it records
// as its child.
TaskStats withChild(pid_t pid)
{
    // Only runNs includes the child; the other fields remain those of `pid` alone. The kernel
    // lists a task's children as pids on one line, and the first is the one taken. A process
    // without children leaves nothing to read, so the same function serves the floor and
    // unrecorded programs.
    TaskStats stats = taskStats(pid);
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    pid_t child = 0;
    if (children >> child && child > 0) {
        stats.runNs += taskStats(child).runNs;
    }
    return stats;
}

// Takes two programs that run until Ctrl+C. It lets them settle, samples both, waits, samples both
// again, and only then stops them. Running them at the same time exposes both to the same load and
// clock speed.
SideBySide steadyCpu(Child &a, const std::string &aName, Child &b, const std::string &bName)
{
    auto eitherEnded = [&] { return !a.running() || !b.running(); };
    // Half a second for set-up and the first reads, kept out of the window. If either program
    // ends, this and the next pump return early; the result is not looked at here because
    // running() is checked after the second sample.
    pump({&a, &b}, eitherEnded, std::chrono::milliseconds(500));
    TaskStats a0 = withChild(a.pid());
    TaskStats b0 = withChild(b.pid());
    Clock::time_point from = Clock::now();
    pump({&a, &b}, eitherEnded, std::chrono::seconds(3));
    TaskStats a1 = withChild(a.pid());
    TaskStats b1 = withChild(b.pid());
    // Measured, not assumed to be 3 s: pump may return late, and the rates are divided by the time
    // that really passed.
    double windowSeconds = Seconds(Clock::now() - from).count();
    // Has to come before the interrupts: a program that stopped by itself during the window would
    // otherwise be reported with too little CPU time, as if it were cheap.
    if (!a.running()) failRun(aName + " ended early", a);
    if (!b.running()) failRun(bName + " ended early", b);
    SideBySide m;
    m.aStop = a.interrupt();
    m.bStop = b.interrupt();
    if (!pump({&a, &b}, nullptr, std::chrono::seconds(10)))
        throw std::runtime_error("Ctrl+C did not end them");
    if (!a.exitedWith(0)) failRun(aName + " failed", a);
    if (!b.exitedWith(0)) failRun(bName + " failed", b);
    // Nanoseconds to milliseconds, then per second: 30000000 ns over 3 s is 30 ms / 3 = 10 ms per
    // s.
    m.aMsPerS = static_cast<double>(a1.runNs - a0.runNs) / 1e6 / windowSeconds;
    m.bMsPerS = static_cast<double>(b1.runNs - b0.runNs) / 1e6 / windowSeconds;
    return m;
}

void measureCpu()
{
    note("cpu: sample-stream and its floor side by side, default simulation, 3 s");
    // sample-stream gets an Enter for its closing prompt; the floor has no prompt and ends
    // straight after Ctrl+C.
    Child a(launch(withEnter(launched(binary("sample-stream")))));
    Child b(launch(launched(HALVO_PERF_FLOOR_STREAM)));
    unsigned long readings = 0;
    a.onLine = [&](std::string_view line, Clock::time_point) {
        if (startsWith(line, kReadingLabel)) ++readings;
    };
    const SideBySide m = steadyCpu(a, "sample-stream", b, "the floor");
    const Clock::time_point aStop = m.aStop;
    const Clock::time_point bStop = m.bStop;
    // The floor writes "reads N" to stderr as its last act, so this is read after steadyCpu has
    // seen it end. The 6 skips "reads "; if the line does not start that way the count stays 0.
    unsigned long floorReads = 0;
    const std::string floorSays = b.err();
    if (startsWith(floorSays, "reads "))
        floorReads = std::strtoul(floorSays.c_str() + 6, nullptr, 10);

    const double aWindow = m.aMsPerS;
    const double bWindow = m.bMsPerS;
    table.push_back({"sample-stream: CPU ms per s of acquisition, steady 3 s", fixed(aWindow, 3),
                     fixed(bWindow, 3), times(aWindow / bWindow)});
    // The second view of the same run: all CPU time from loading to exit, set against the wall
    // time from start to Ctrl+C. 0.07 s of CPU over 3.5 s gives 20 ms per s.
    double aWall = Seconds(aStop - a.startTime()).count();
    double bWall = Seconds(bStop - b.startTime()).count();
    double aCpu = cpuSeconds(a.usage()) / aWall * 1000;
    double bCpu = cpuSeconds(b.usage()) / bWall * 1000;
    table.push_back({"sample-stream: CPU ms per s, whole run with set-up and exit", fixed(aCpu, 3),
                     fixed(bCpu, 3), times(aCpu / bCpu)});
    // The CPU figures are comparable only if both sides did the same work. The program's reads are
    // counted from its reading lines, the floor's from its own report, and a ratio near 1.00 says
    // that they kept the same pace.
    const double aReads = static_cast<double>(readings) / aWall;
    const double bReads = static_cast<double>(floorReads) / bWall;
    table.push_back({"sample-stream: reads per s (count check)", fixed(aReads, 1), fixed(bReads, 1),
                     times(aReads / bReads)});
}

// ---- 3. hotplug-watch waiting with no events --------------------------------

// One process's figures over ten of its 1000 ms sleeps.
struct IdleWindow {
    // `from` is valid once `opened` is set and `to` once `closed` is. The counters in both are
    // running totals, so the figures are differences of the two.
    TaskStats from;
    TaskStats to;
    std::optional<Clock::time_point> opened;
    bool closed = false;
};

void measureIdle()
{
    // From just after a wake-up to half a sleep past the tenth after it: a
    // window of exactly ten sleeps, however the two processes are phased.
    const auto span = 10500ms;
    TempDir dir;
    // An empty list leaves the simulated driver with no event to deliver, so what wakes the
    // program is its own doing.
    writeFile(dir.file("scenario.json"), R"({"notifications": []})");
    note("idle: hotplug-watch with no events and its floor side by side, over ten 1000 ms sleeps");
    Child a(launch(withScenario(launched(binary("hotplug-watch")), dir.file("scenario.json"))));
    Child b(launch(launched(HALVO_PERF_FLOOR_IDLE)));
    bool aReady = false;
    bool bReady = false;
    a.onLine = [&](std::string_view line, Clock::time_point) {
        if (line == kStartLine) aReady = true;
    };
    b.onLine = [&](std::string_view line, Clock::time_point) {
        if (line == "ready") bReady = true;
    };
    auto eitherEnded = [&] { return !a.running() || !b.running(); };
    // The wait also finishes when either program ends, so pump returning true does not yet mean
    // that both are ready. The second eitherEnded call tells the two cases apart.
    if (!pump(
            {&a, &b}, [&] { return (aReady && bReady) || eitherEnded(); }, 10s) ||
        eitherEnded()) {
        failRun("hotplug-watch or its floor did not start (" + b.describeEnd() + ")", a);
    }

    IdleWindow windows[2];
    Child *children[2] = {&a, &b};
    // The previous sample of each process, to be compared with the next one: a change in the main
    // thread's voluntary switches shows that it woke and went back to sleep in between.
    TaskStats last[2] = {taskStats(a.pid()), taskStats(b.pid())};
    // Not "3s": cppcheck 2.10 stops on that literal here with an internal error.
    Clock::time_point giveUp = Clock::now() + span + std::chrono::seconds(3);
    while (!(windows[0].closed && windows[1].closed)) {
        if (eitherEnded())
            failRun("hotplug-watch or its floor ended early (" + b.describeEnd() + ")", a);
        // Set at 13.5 s from the start of the polling: up to one sleep until the first wake-up,
        // 10.5 s of window, and about 2 s to spare. Without the limit a program whose main thread
        // never wakes would keep this loop going for ever.
        if (Clock::now() > giveUp)
            throw std::runtime_error("no wake-up to start the idle window on");
        // Serves as the pause between samples while still draining both outputs. It bounds how
        // late a wake-up is noticed to about 2 ms, little against the half sleep of margin at the
        // window's end.
        pump({&a, &b}, eitherEnded, 2ms);
        for (int i = 0; i < 2; ++i) {
            IdleWindow &w = windows[i];
            if (w.closed) continue;
            TaskStats now = taskStats(children[i]->pid());
            // Looks at the main thread only, because that is the one doing the 1000 ms sleeps;
            // another thread's wake-up would open the window at a random phase. Each process opens
            // its own window. Later wake-ups fall at about 1000, 2000, up to 10000 ms into it, and
            // the next, at 11000 ms, comes after it has closed.
            if (!w.opened && now.mainVoluntarySwitches != last[i].mainVoluntarySwitches) {
                w.from = now;
                w.opened = Clock::now();
            } else if (w.opened && Clock::now() - *w.opened >= span) {
                w.to = now;
                w.closed = true;
            }
            last[i] = now;
        }
    }
    if (!interruptAll({&a, &b}, 10s)) throw std::runtime_error("Ctrl+C did not end them");
    if (!a.exitedWith(0)) failRun("hotplug-watch failed", a);

    const TaskStats &a0 = windows[0].from;
    const TaskStats &a1 = windows[0].to;
    const TaskStats &b0 = windows[1].from;
    const TaskStats &b1 = windows[1].to;
    auto count = [](unsigned long long from, unsigned long long to) {
        return std::to_string(to - from);
    };
    // A thread that does nothing but wake from 1000 ms sleeps counts 10 here, so what exceeds that
    // is extra activity, of the main thread or of others. The row for the main thread alone tells
    // which.
    double aw = static_cast<double>(a1.voluntarySwitches - a0.voluntarySwitches);
    double bw = static_cast<double>(b1.voluntarySwitches - b0.voluntarySwitches);
    table.push_back({"hotplug-watch idle: threads", std::to_string(a1.threads),
                     std::to_string(b1.threads), "-"});
    table.push_back({"hotplug-watch idle: wake-ups in 10 s, all threads", fixed(aw, 0),
                     fixed(bw, 0), times(aw / bw)});
    table.push_back({"hotplug-watch idle: wake-ups in 10 s, main thread",
                     count(a0.mainVoluntarySwitches, a1.mainVoluntarySwitches),
                     count(b0.mainVoluntarySwitches, b1.mainVoluntarySwitches), "-"});
    table.push_back({"hotplug-watch idle: preemptions in 10 s",
                     count(a0.involuntarySwitches, a1.involuntarySwitches),
                     count(b0.involuntarySwitches, b1.involuntarySwitches), "-"});
    // Nanoseconds to microseconds. An idle process uses so little CPU that milliseconds would
    // round most of it away.
    double ac = static_cast<double>(a1.runNs - a0.runNs) / 1000.0;
    double bc = static_cast<double>(b1.runNs - b0.runNs) / 1000.0;
    table.push_back(
        {"hotplug-watch idle: CPU us in 10 s", fixed(ac, 0), fixed(bc, 0), times(ac / bc)});
}

// ---- 4. callback throughput ---------------------------------------------------

// Events per second from the first event line read to the last; `summary`,
// when given, is the line that must follow them once Ctrl+C is sent.
double eventRate(Child &child, long events, const std::string &line, const std::string &summary)
{
    // Drives one child from start to end and throws unless exactly `events` matching lines came.
    // An empty `summary` means that the child ends by itself, as the notify floor and a replayed
    // session do, and no Ctrl+C is sent.
    long seen = 0;
    bool summarised = false;
    Clock::time_point first;
    Clock::time_point last;
    child.onLine = [&](std::string_view text, Clock::time_point when) {
        if (text == summary) summarised = true;
        if (text != line) return;
        // The times come from the first and last matching lines, so the program's start and the
        // wait before the burst do not count.
        if (seen++ == 0) first = when;
        last = when;
    };
    // Tests for at least `events`, because one round of reading can bring in several lines at
    // once. It also stops when the child ends, which the second test turns into a failure if lines
    // are short.
    if (!pump(
            {&child}, [&] { return seen >= events || !child.running(); }, 120s) ||
        seen < events) {
        failRun(std::to_string(seen) + " of " + std::to_string(events) + " event lines came",
                child);
    }
    // Sent only after all event lines have been read; an earlier Ctrl+C could cut the burst short,
    // and the summary's count would then not match.
    if (!summary.empty()) child.interrupt();
    if (!pump({&child}, nullptr, 10s)) failRun("it did not end", child);
    if (!child.exitedWith(0)) failRun("it failed", child);
    // Counted again after the output has been read to its end, since surplus lines may arrive
    // after the wait above was satisfied.
    if (seen != events)
        failRun(std::to_string(seen) + " event lines for " + std::to_string(events), child);
    if (!summary.empty() && !summarised) failRun("no \"" + summary + "\"", child);
    // N lines have N - 1 gaps between the first and the last: 192000 lines within 0.5 s are 191999
    // / 0.5 = 383998 per s. `events` must be at least 2 for the span to mean anything.
    return static_cast<double>(events - 1) / Seconds(last - first).count();
}

void measureThroughput()
{
    // Has to be divisible by each thread count below, as the repeats are whole numbers: 192000,
    // 48000 and 12000 per thread for 1, 4 and 16. The floor rejects other combinations, and
    // eventRate insists on the exact total.
    const long events = 192000;
    const int repeats = 7;
    // Used both for the scenario's "at" and for the floor's AT_MS, so that both bursts start after
    // the same delay from threads that were asleep.
    const int atMs = 100;
    const std::string line = withoutLineEnd(halvo_expected::hotplug_watch::onlineLine("dev2"));
    const std::string summary =
        withoutLineEnd(halvo_expected::hotplug_watch::summaryLine(events, 0));
    note("throughput: " + std::to_string(events) + " events, 1, 4 and 16 threads, median of " +
         std::to_string(repeats) + " runs each");
    for (int threads : {1, 4, 16}) {
        TempDir dir;
        writeFile(dir.file("scenario.json"),
                  R"({"notifications": [{"at": )" + std::to_string(atMs) +
                      R"(, "device": "dev2", "event": 0, "threads": )" + std::to_string(threads) +
                      R"(, "repeat": )" + std::to_string(events / threads) + "}]}");
        std::vector<double> program;
        std::vector<double> floor;
        for (int r = 0; r < repeats; ++r) {
            // eventRate returns only once its child has ended, so the program and the floor take
            // turns instead of competing for cores.
            Child a(
                launch(withScenario(launched(binary("hotplug-watch")), dir.file("scenario.json"))));
            program.push_back(eventRate(a, events, line, summary));
            Child b(launch(
                launched(HALVO_PERF_FLOOR_NOTIFY,
                         {std::to_string(threads), std::to_string(events), std::to_string(atMs)})));
            floor.push_back(eventRate(b, events, line, ""));
        }
        auto runs = [](const std::vector<double> &rates) {
            std::string text;
            for (double r : rates) text += " " + fixed(r, 0);
            return text;
        };
        note("  " + std::to_string(threads) + " threads, hotplug-watch:" + runs(program) +
             "; floor:" + runs(floor));
        // Each run beside the floor run right after it, so that the machine's
        // slower and faster spells fall on both.
        std::vector<double> ratios;
        for (size_t r = 0; r < program.size(); ++r) ratios.push_back(program[r] / floor[r]);
        // The ratio is the median of the paired ratios, so it need not equal the quotient of the
        // two medians beside it. Rates of 100, 200, 300 against 100, 400, 300 have medians 200 and
        // 300, but ratios 1, 0.5, 1 with a median of 1.
        table.push_back({"hotplug-watch: events per s through onDeviceNotify, " +
                             std::to_string(threads) + (threads == 1 ? " thread" : " threads"),
                         fixed(median(program), 0), fixed(median(floor), 0),
                         times(median(ratios))});
    }
}

// ---- 5. Ctrl+C to exit ----------------------------------------------------------

void addDistribution(const std::string &what, const std::vector<double> &ms, double intervalMs,
                     const std::string &interval)
{
    // Gives each figure in ms and as a share of the wait that Ctrl+C lands in: 52 ms with an
    // interval of 100 is "0.52 of the 100 ms read". With the moments spread evenly over that wait,
    // a program that reacts at its end has a median near one half. `ms` must not be empty.
    auto row = [&](const std::string &stat, double value) {
        table.push_back({what + ", " + stat + " ms", fixed(value, 1), "-",
                         fixed(value / intervalMs, 2) + " of " + interval});
    };
    row("min", *std::min_element(ms.begin(), ms.end()));
    row("median", median(ms));
    row("p90", percentile(ms, 0.9));
    row("max", *std::max_element(ms.begin(), ms.end()));
}

// Ctrl+C `phase` after `ready` first holds, and the moment it was sent; the
// run fails unless it got ready, then printed its `last` line and exited with 0.
Clock::time_point ctrlCWhenReady(Child &child, const std::string &name,
                                 const std::function<bool()> &ready, const std::string &notReady,
                                 Ms phase, const std::optional<Clock::time_point> &last)
{
    // `ready` and `last` are filled in by the onLine callback that the caller has already
    // installed; both refer to the caller's variables, so they change while pump runs.
    if (!pump(
            {&child}, [&] { return ready() || !child.running(); }, 10s) ||
        !child.running()) {
        failRun(notReady, child);
    }
    // A timed wait that goes on reading the child's output, cut short if the child ends. A plain
    // sleep would leave lines unread and their arrival times wrong.
    pump(
        {&child}, [&] { return !child.running(); },
        std::chrono::duration_cast<Clock::duration>(phase));
    const Clock::time_point sent = child.interrupt();
    // `last` is tested only after the child has ended, when its closing line has had every chance
    // to arrive. Since an empty one does not get past here, callers may dereference theirs without
    // a check.
    if (!pump({&child}, nullptr, 10s) || !last) failRun("Ctrl+C did not end " + name, child);
    if (!child.exitedWith(0)) failRun(name + " failed", child);
    return sent;
}

void measureCtrlC()
{
    // Run i sends Ctrl+C (i + 0.5) / 20 of the way through the wait: 2.5, 7.5, up to 97.5 ms for
    // the 100 ms read, and 25, 75, up to 975 ms for the 1000 ms sleep. The half step keeps the
    // moments off the edges.
    const int runs = 20;
    note("ctrl-c: 20 runs of each program, default simulation, Ctrl+C at evenly spread moments");

    // One read waits for 1000 values at 10000 per second.
    const double readMs = 100.0;
    std::vector<double> toPrompt;
    std::vector<double> pastRead;
    for (int i = 0; i < runs; ++i) {
        Child child(launch(withEnter(launched(binary("sample-stream")))));
        bool reading = false;
        std::optional<Clock::time_point> lastReading;
        std::optional<Clock::time_point> prompt;
        child.onLine = [&](std::string_view line, Clock::time_point when) {
            if (startsWith(line, kReadingLabel)) {
                // `reading` is set by the first line and stays set, while lastReading moves on
                // with each one, so after the run it holds the final reading.
                reading = true;
                lastReading = when;
            }
            if (line == kPrompt) prompt = when;
        };
        const Clock::time_point sent = ctrlCWhenReady(
            child, "sample-stream", [&] { return reading; }, "sample-stream showed no reading",
            Ms(readMs * (i + 0.5) / runs), prompt);
        toPrompt.push_back(Ms(*prompt - sent).count());
        // The last reading is the end of the read that Ctrl+C came in: it
        // shows before the loop sees the stop request.
        pastRead.push_back(Ms(*prompt - *lastReading).count());
    }
    addDistribution("sample-stream: Ctrl+C to the Enter prompt", toPrompt, readMs,
                    "the 100 ms read");
    table.push_back({"sample-stream: prompt after the last reading, median / max ms",
                     fixed(median(pastRead), 1) + " / " +
                         fixed(*std::max_element(pastRead.begin(), pastRead.end()), 1),
                     "-", "-"});

    // The latest Ctrl+C comes 975 ms after the start line, still within the first sleep. That is
    // why its expected end can be taken as the start line plus 1000 ms in each run.
    const double sleepMs = 1000.0;
    std::vector<double> toExit;
    std::vector<double> pastSleep;
    for (int i = 0; i < runs; ++i) {
        Child child(launch(launched(binary("hotplug-watch"))));
        bool monitoring = false;
        Clock::time_point started;
        std::optional<Clock::time_point> summary;
        child.onLine = [&](std::string_view line, Clock::time_point when) {
            if (line == kStartLine) {
                monitoring = true;
                started = when;
            }
            if (isSummary(line)) summary = when;
        };
        const Clock::time_point sent = ctrlCWhenReady(
            child, "hotplug-watch", [&] { return monitoring; },
            "hotplug-watch did not start monitoring", Ms(sleepMs * (i + 0.5) / runs), summary);
        // Measured to the end of the process, not to the summary line, so the time taken to shut
        // down is included.
        toExit.push_back(Ms(child.endTime() - sent).count());
        // The first sleep begins as the start line shows; its end is only
        // estimated from outside, so the exit can fall either side of it.
        pastSleep.push_back(Ms(child.endTime() - (started + Ms(sleepMs))).count());
    }
    addDistribution("hotplug-watch: Ctrl+C to exit", toExit, sleepMs, "the 1000 ms sleep");
    // Puts the sign into words: -3.2 becomes "3.2 before", 3.2 becomes "3.2 after". The maximum in
    // the row is taken over the signed values, so it is the latest exit and not the one farthest
    // from the sleep's end.
    auto side = [](double ms) { return fixed(std::abs(ms), 1) + (ms < 0 ? " before" : " after"); };
    table.push_back(
        {"hotplug-watch: exit relative to the sleep's end (start line + 1000 ms), median / max ms",
         side(median(pastSleep)) + " / " +
             side(*std::max_element(pastSleep.begin(), pastSleep.end())),
         "-", "-"});
}

// ---- 6. the live bench: halvo-sim's changes reaching running programs ---------

// Runs halvo-sim with `args` on `bench` while pumping `program` too, until it
// has ended and `program` has printed `line`; the times of both.
struct Effect {
    // Both end at the same moment, the arrival of the line. fromExitMs can be negative: the
    // program may show the change before halvo-sim has finished exiting.
    double fromStartMs;  // halvo-sim started to the line read
    double fromExitMs;   // halvo-sim ended (the change made) to the line read
};

// `line` must be one that the program is not already printing, or an old line would count as the
// effect. measureLive sees to that by alternating unplug and plug and by setting a new current
// each time.
Effect controlToEffect(Child &program, const std::string &line,
                       const std::vector<std::string> &args, const std::string &bench)
{
    std::optional<Clock::time_point> seen;
    // Installed before halvo-sim starts, so that the line cannot slip by unseen. Only the first
    // match is kept, as sample-stream repeats a reading line with each read.
    program.onLine = [&](std::string_view text, Clock::time_point when) {
        if (!seen && text == line) seen = when;
    };
    Child sim(launch(onBench(launched(binary("halvo-sim"), args), bench)));
    // Waits for both, because the line and the end of halvo-sim may come in either order and both
    // times are needed. It gives up early if the watched program ends.
    if (!pump(
            {&sim, &program}, [&] { return (!sim.running() && seen) || !program.running(); },
            10s) ||
        !seen)
        failRun("\"" + line + "\" did not follow halvo-sim " + args[0], program);
    if (!sim.exitedWith(0)) failRun("halvo-sim " + args[0] + " failed", sim);
    // The callback refers to `seen` and `line`, which are gone after the return, while `program`
    // lives on and is pumped again by the caller.
    program.onLine = nullptr;
    return {Ms(*seen - sim.startTime()).count(), Ms(*seen - sim.endTime()).count()};
}

void addLatency(const std::string &what, const std::vector<Effect> &effects, double floorMs,
                double budgetMs)
{
    std::vector<double> fromStart;
    std::vector<double> fromExit;
    for (const Effect &e : effects) {
        fromStart.push_back(e.fromStartMs);
        fromExit.push_back(e.fromExitMs);
    }
    // With 50 effects the ranks are 25 and 50, so the p99 row is the slowest of them. Start and
    // exit figures are ranked separately and need not come from the same run.
    for (const auto &[stat, p] : {std::pair<const char *, double>{"p50", 0.5}, {"p99", 0.99}}) {
        const double start = percentile(fromStart, p);
        table.push_back({what + ", halvo-sim started to the line, " + stat + " ms", fixed(start, 1),
                         fixed(floorMs, 1),
                         times(start / floorMs) + ", " + fixed(start / budgetMs, 2) + " of " +
                             fixed(budgetMs, 0) + " ms"});
        // No floor here: the floor is the tool's own start-to-end time, and this figure begins
        // when the tool has ended.
        const double exit = percentile(fromExit, p);
        table.push_back({what + ", halvo-sim ended to the line, " + stat + " ms", fixed(exit, 1),
                         "-", fixed(exit / budgetMs, 2) + " of " + fixed(budgetMs, 0) + " ms"});
    }
}

// halvo-sim status, start to end: a run of the tool that changes nothing.
double toolFloorMs(const std::string &bench)
{
    // What starting and ending the tool costs by itself. It is the floor for the figures counted
    // from halvo-sim's start, which contain that cost as well.
    std::vector<double> runs;
    for (int i = 0; i < 20; ++i) {
        Child sim(launch(onBench(launched(binary("halvo-sim"), {"status"}), bench)));
        if (!pump({&sim}, nullptr, 10s) || !sim.exitedWith(0))
            failRun("halvo-sim status failed", sim);
        runs.push_back(Ms(sim.endTime() - sim.startTime()).count());
    }
    return median(runs);
}

void measureLive()
{
    const int runs = 50;
    note(
        "live: 50 unplugs and plugs of dev1 under hotplug-watch, 50 sets of dev1/AIN1 under "
        "sample-stream, on a bench of their own; then both idle, on the live bench and on none");
    TempDir dir;
    const std::string bench = dir.file("bench");
    const double floorMs = toolFloorMs(bench);
    {
        // No events but the measured ones.
        Child sim(launch(onBench(launched(binary("halvo-sim"), {"plug", "dev2"}), bench)));
        if (!pump({&sim}, nullptr, 10s) || !sim.exitedWith(0))
            failRun("halvo-sim plug failed", sim);
    }

    Child watch(launch(onBench(launched(binary("hotplug-watch")), bench)));
    bool started = false;
    watch.onLine = [&](std::string_view line, Clock::time_point) { started |= line == kStartLine; };
    if (!pump(
            {&watch}, [&] { return started || !watch.running(); }, 10s) ||
        !started)
        failRun("hotplug-watch did not start", watch);
    std::vector<Effect> unplugs;
    std::vector<Effect> plugs;
    for (int i = 0; i < runs; ++i) {
        // Each round unplugs and then plugs, so dev1 is back in place for the next round and for
        // the sample-stream part that reads dev1/AIN1.
        unplugs.push_back(
            controlToEffect(watch, "[Device offline] dev1", {"unplug", "dev1"}, bench));
        plugs.push_back(controlToEffect(watch, "[Device online] dev1", {"plug", "dev1"}, bench));
    }
    if (!interruptAll({&watch}, 10s) || !watch.exitedWith(0))
        failRun("hotplug-watch failed", watch);
    addLatency("unplug dev1 to [Device offline] dev1", unplugs, floorMs, 100.0);
    addLatency("plug dev1 to [Device online] dev1", plugs, floorMs, 100.0);

    Child stream(launch(withEnter(onBench(launched(binary("sample-stream")), bench))));
    bool reading = false;
    stream.onLine = [&](std::string_view line, Clock::time_point) {
        reading |= startsWith(line, kReadingLabel);
    };
    if (!pump(
            {&stream}, [&] { return reading || !stream.running(); }, 10s) ||
        !reading)
        failRun("sample-stream shows no reading", stream);
    std::vector<Effect> sets;
    for (int i = 0; i < runs; ++i) {
        // At moments spread evenly over the read under way.
        const auto phase = std::chrono::milliseconds(i * 100 / runs);
        // A pause of 0, 2, up to 98 ms that keeps the output read. The previous round usually
        // ended on the reading that showed its value, that is at the end of a read, so the pause
        // shifts the next set through the read that follows.
        pump({&stream}, nullptr, phase);
        char amperes[32];
        // Runs from 0.0101 to 0.0150 in steps of 0.0001, a different value each round, so a
        // matching line can only come from the set just made.
        std::snprintf(amperes, sizeof amperes, "%.4f", 0.0101 + 0.0001 * i);
        char shown[64];
        // Built from the text handed to halvo-sim, parsed back, so both sides start from the same
        // decimal number: "0.0101" is expected as "0.010100". The line must match exactly, so the
        // format has to stay that of sample-stream's reading line.
        std::snprintf(shown, sizeof shown, "%s %f A", kReadingLabel.c_str(),
                      std::strtod(amperes, nullptr));
        sets.push_back(controlToEffect(stream, shown, {"set", "dev1/AIN1", amperes}, bench));
    }
    if (!interruptAll({&stream}, 10s) || !stream.exitedWith(0))
        failRun("sample-stream failed", stream);
    // The first value of a read is its oldest sample: a reading shows a new
    // current only in the read after the one under way, 100 to 200 ms on.
    addLatency("set dev1/AIN1 to the first reading showing it", sets, floorMs, 100.0);

    // Idle: hotplug-watch on the live bench (its follower waits on the folder)
    // beside one whose driver follows no bench, as before the bench existed.
    writeFile(dir.file("scenario.json"), R"({"notifications": []})");
    Child live(launch(onBench(launched(binary("hotplug-watch")), bench)));
    Child none(launch(withScenario(launched(binary("hotplug-watch")), dir.file("scenario.json"))));
    int ready = 0;
    // Both children share this callback and the counter, so a count of 2 means that each has
    // printed its start line.
    live.onLine = [&](std::string_view line, Clock::time_point) { ready += line == kStartLine; };
    none.onLine = live.onLine;
    if (!pump(
            {&live, &none}, [&] { return ready == 2; }, 10s))
        failRun("hotplug-watch did not start twice", live);
    // Each over exactly ten of its sleeps: from just after a wake-up of its
    // main thread to half a sleep past the tenth after it.
    IdleWindow windows[2];
    Child *idle[2] = {&live, &none};
    TaskStats last[2] = {taskStats(live.pid()), taskStats(none.pid())};
    const auto giveUp = Clock::now() + std::chrono::seconds(14);
    // The same polling as in measureIdle, here with two copies of hotplug-watch that differ in
    // whether a bench is followed. A change to how a window opens or closes belongs in both
    // places, or their figures stop being comparable.
    while (!(windows[0].closed && windows[1].closed)) {
        if (!live.running() || !none.running()) failRun("an idle hotplug-watch ended", live);
        if (Clock::now() > giveUp)
            throw std::runtime_error("no wake-up to start the idle window on");
        pump(
            {&live, &none}, [&] { return !live.running() || !none.running(); }, 2ms);
        for (int i = 0; i < 2; ++i) {
            IdleWindow &w = windows[i];
            if (w.closed) continue;
            const TaskStats now = taskStats(idle[i]->pid());
            if (!w.opened && now.mainVoluntarySwitches != last[i].mainVoluntarySwitches) {
                w.from = now;
                w.opened = Clock::now();
            } else if (w.opened && Clock::now() - *w.opened >= std::chrono::milliseconds(10500)) {
                w.to = now;
                w.closed = true;
            }
            last[i] = now;
        }
    }
    const TaskStats &liveFrom = windows[0].from;
    const TaskStats &liveTo = windows[0].to;
    const TaskStats &noneFrom = windows[1].from;
    const TaskStats &noneTo = windows[1].to;
    if (!interruptAll({&live, &none}, 10s) || !live.exitedWith(0) || !none.exitedWith(0))
        failRun("an idle hotplug-watch failed", live);
    table.push_back({"idle hotplug-watch on the live bench / on none: threads",
                     std::to_string(liveTo.threads), std::to_string(noneTo.threads), "-"});
    // Counts all threads, so the cost of following the bench shows even if it falls on a thread
    // other than the main one.
    const double lw = static_cast<double>(liveTo.voluntarySwitches - liveFrom.voluntarySwitches);
    const double nw = static_cast<double>(noneTo.voluntarySwitches - noneFrom.voluntarySwitches);
    table.push_back(
        {"idle hotplug-watch on the live bench / on none: wake-ups in 10 s, all threads",
         fixed(lw, 0), fixed(nw, 0), times(lw / nw)});
}

// ---- 7. the recording driver in front ----------------------------------------

// sample-stream recorded beside sample-stream unrecorded, default simulation
// (10000 samples/s), over a steady 3 s; the session's size per minute.
void measureRecordedCpu()
{
    const int repeats = 5;
    std::vector<double> ratios;
    std::vector<double> mbPerMinute;
    SideBySide m;
    for (int r = 0; r < repeats; ++r) {
        // A new folder for each repeat, so the file size taken below belongs to this run's session
        // alone.
        TempDir dir;
        Child a(launch(
            recorded(withEnter(launched(binary("sample-stream"))), dir.file("session.json"))));
        Child b(launch(withEnter(launched(binary("sample-stream")))));
        // Overwritten in each repeat: the row shows the last run's CPU figures, but the median of
        // all the ratios.
        m = steadyCpu(a, "recorded sample-stream", b, "sample-stream");
        ratios.push_back(m.aMsPerS / m.bMsPerS);
        // steadyCpu has waited for halvo-record to end, so the session file has its final size.
        const double bytes =
            static_cast<double>(std::filesystem::file_size(dir.file("session.json")));
        // Bytes to MB, per second, then per minute: 350000 bytes over 3.5 s are 0.1 MB per s, or 6
        // MB per minute. The time runs from the start to Ctrl+C.
        mbPerMinute.push_back(bytes / 1e6 / Seconds(m.aStop - a.startTime()).count() * 60);
    }
    std::string all;
    for (double r : ratios) all += " " + fixed(r, 2);
    note("  recorded / unrecorded CPU:" + all);
    table.push_back(
        {"sample-stream recorded: CPU ms per s, steady 3 s (last run; ratio the median of " +
             std::to_string(repeats) + ")",
         fixed(m.aMsPerS, 3), fixed(m.bMsPerS, 3), times(median(ratios))});
    table.push_back({"sample-stream recorded: session MB per minute of acquisition (median)",
                     fixed(median(mbPerMinute), 2), "-", "-"});
}

void measureRecordedAllocations()
{
    // The same subtraction of two runs as without the recorder, so what halvo-record does once at
    // its start and end cancels out.
    LoopAllocations m = measureLoopAllocations(100000, 200000, true);
    for (const auto &[who, label] : std::vector<std::pair<std::string, std::string>>{
             {"program", "by the program itself"},
             {"driver", "inside driver calls (recording and simulated libhalvo)"},
             {"other-thread", "on other threads (the session's writer among them)"}}) {
        table.push_back({"sample-stream recorded loop: allocations per read, " + label,
                         fixed(m.perRead(who + "-allocations"), 5), "-", "-"});
        table.push_back({"sample-stream recorded loop: frees per read, " + label,
                         fixed(m.perRead(who + "-frees"), 5), "-", "-"});
    }
}

// `events` online events of dev2 from `threads` threads at once, 100 ms
// after the registration.
std::string burstScenario(long events, int threads)
{
    // The repeat is per thread and the division drops a remainder, so `events` must be a multiple
    // of `threads`: 192000 over 16 gives 12000 each. Otherwise eventRate would wait for lines that
    // never come.
    return R"({"notifications": [{"at": 100, "device": "dev2", "event": 0, "threads": )" +
           std::to_string(threads) + R"(, "repeat": )" + std::to_string(events / threads) + "}]}";
}

// hotplug-watch recorded and unrecorded under the 16-thread burst, each
// recorded run beside the unrecorded one right after it.
void measureRecordedThroughput()
{
    const long events = 192000;
    const int threads = 16;
    const int repeats = 7;
    const std::string line = withoutLineEnd(halvo_expected::hotplug_watch::onlineLine("dev2"));
    const std::string summary =
        withoutLineEnd(halvo_expected::hotplug_watch::summaryLine(events, 0));
    TempDir dir;
    writeFile(dir.file("scenario.json"), burstScenario(events, threads));
    // One Launch for both sides, so the recorder put in front is the only difference between the
    // two runs.
    const Launch watch = withScenario(launched(binary("hotplug-watch")), dir.file("scenario.json"));
    std::vector<double> withRecorder;
    std::vector<double> without;
    std::vector<double> ratios;
    for (int r = 0; r < repeats; ++r) {
        Child a(launch(recorded(watch, dir.file("session.json"))));
        withRecorder.push_back(eventRate(a, events, line, summary));
        Child b(launch(watch));
        without.push_back(eventRate(b, events, line, summary));
        ratios.push_back(withRecorder.back() / without.back());
    }
    std::string all;
    for (double r : ratios) all += " " + fixed(r, 2);
    note("  recorded / unrecorded events per s:" + all);
    table.push_back({"hotplug-watch recorded: events per s, 16 threads (medians)",
                     fixed(median(withRecorder), 0), fixed(median(without), 0),
                     times(median(ratios))});
}

void measureRecorded()
{
    note(
        "recorded: sample-stream and hotplug-watch with halvo-record in front of the simulated "
        "driver, beside the same program unrecorded (the floor column)");
    measureRecordedCpu();
    measureRecordedAllocations();
    measureRecordedThroughput();
}

void measureSession()
{
    note(
        "session: halvo-session show, values and plot on a long session made here, each beside "
        "the loader reading it once in a process of its own (the floor column)");
    // Does the measuring itself and returns finished text for each figure, which is copied into
    // the table unchanged.
    const std::vector<SessionFigure> figures = measureSessionTool(HALVO_PERF_PROGRAM_DIR);
    std::transform(figures.begin(), figures.end(), std::back_inserter(table),
                   [](const SessionFigure &f) {
                       return Row{f.measure, f.program, f.floor, f.ratio};
                   });
}

// ---- 9. the replay's times ----------------------------------------------------

// A session made here, `seconds` long: sample-stream's reads of 100 ms each,
// back to back, and a Ctrl+C during the last; or hotplug-watch's events, one
// every 500 ms on two driver threads in turn, and a Ctrl+C after them.
std::string madeSession(bool reads, long seconds)
{
    std::string s = "{\"session\": [\n";
    uint64_t seq = 0;
    // Appends one call entry. seq goes up by one per call and is not used up by notifications or
    // the interrupt, so it doubles as the index of a call, which the interrupt entry below relies
    // on.
    const auto call = [&](const std::string &name, const std::string &args, const std::string &rest,
                          long atUs) {
        s += "  {\"call\": \"" + name + "\", \"args\": [" + args + "], " + rest +
             ", \"thread\": 1, \"seq\": " + std::to_string(seq++) +
             ", \"atUs\": " + std::to_string(atUs) + "},\n";
    };
    const std::string task = "\"HalvoTaskHandle\"";
    if (reads) {
        call("HalvoCreateTask", task, "\"status\": 0", 0);
        call("HalvoCreateAICurrentChan", task + R"(, "dev1/AIN1", "", 0, 0, 0.02, 0, "")",
             "\"status\": 0", 1);
        call("HalvoCfgSampClkTiming", task + ", null, 10000, 1, 0, 0", "\"status\": 0", 2);
        call("HalvoStartTask", task, "\"status\": 0", 3);
        // Ten reads per second of session. Read i starts at 10 + i * 100000 us and takes 99990 us,
        // so it ends 10 us before the next one starts.
        const long count = seconds * 10;
        for (long i = 0; i < count; ++i) {
            call("HalvoGetTaskData", task + R"(, "0x1", 1000, 0, 1)",
                 R"("status": 1000, "values": [0.0123], "tookUs": 99990)", 10 + i * 100000);
        }
        const long end = 10 + count * 100000;
        call("HalvoStopTask", task, "\"status\": 0", end);
        call("HalvoClearTask", task, "\"status\": 0", end + 1);
        // The last read starts at end - 100000, so this falls in its middle. After the stop and
        // clear calls seq is one past the last call, which makes seq - 3 the last read. For a 1 s
        // session the set-up is 0 to 3, the reads 4 to 13, stop 14 and clear 15; seq is 16 and the
        // result 13.
        s += "  {\"interrupt\": \"SIGINT\", \"atUs\": " + std::to_string(end - 50000) +
             ", \"during\": " + std::to_string(seq - 3) + "},\n";
        s += "  {\"end\": \"exit\", \"status\": 0, \"atUs\": " + std::to_string(end + 10) +
             "}\n]}\n";
    } else {
        call("HalvoSetDeviceNotifyCallback", "\"0x1\"", "\"status\": 0", 0);
        // Two notifications per second, the first at 500 ms. Odd ones are event 1 on thread 2,
        // even ones event 0 on thread 1, so thread and event change together each time.
        const long count = seconds * 2;
        for (long i = 1; i <= count; ++i) {
            s += "  {\"atUs\": " + std::to_string(i * 500000) +
                 ", \"thread\": " + std::to_string(1 + i % 2) +
                 ", \"device\": \"dev2\", \"event\": " + std::to_string(i % 2) + "},\n";
        }
        // A quarter of a second after the last notification, so the two cannot coincide. The 0 in
        // "after" is the seq of the registration, the one call in this session.
        const long end = count * 500000 + 250000;
        s +=
            "  {\"interrupt\": \"SIGINT\", \"atUs\": " + std::to_string(end) + ", \"after\": 0},\n";
        s += "  {\"end\": \"exit\", \"status\": 0, \"atUs\": " + std::to_string(end + 1000000) +
             "}\n]}\n";
    }
    return s;
}

// The largest error, in ms, of a time in `again` against the same in `first`:
// a read's start from the first call, a notification's from the registration.
struct TimeErrors {
    // `reads` and `notifications` are the largest absolute errors. lastRead keeps its sign,
    // positive when the replay ran late, and shows whether the error has grown by the end of the
    // session.
    double reads = 0;
    double lastRead = 0;
    double notifications = 0;
};

TimeErrors timeErrors(const halvo_sim::Scenario &first, const halvo_sim::Scenario &again)
{
    TimeErrors e;
    // Both scenarios must come from session files that carry calls and notifications, since the
    // optionals are dereferenced without a check.
    const auto &a = *first.session;
    const auto &b = *again.session;
    // Entries are compared by index, which makes sense only if both lists have the same length.
    // The empty case is refused because element 0 is the origin of all read times.
    if (a.size() != b.size() || a.empty()) {
        throw std::runtime_error("the replay's session has " + std::to_string(b.size()) +
                                 " calls, the made one " + std::to_string(a.size()));
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].function != halvo_sim::Function::HalvoGetTaskData) continue;
        // Each side is counted from its own first call, so that a different start-up delay does
        // not look like an error. A read made at 400010 us with the first call at 0, and replayed
        // at 400250 us with the first call at 120, is off by 400130 - 400010 = 120 us, or 0.12 ms.
        const double error =
            static_cast<double>((*b[i].atUs - *b[0].atUs) - (*a[i].atUs - *a[0].atUs)) / 1000;
        e.reads = std::max(e.reads, std::abs(error));
        e.lastRead = error;
    }
    const auto &na = *first.notifications;
    const auto &nb = *again.notifications;
    if (na.size() != nb.size()) {
        throw std::runtime_error("the replay's session has " + std::to_string(nb.size()) +
                                 " notifications, the made one " + std::to_string(na.size()));
    }
    for (std::size_t i = 0; i < na.size(); ++i) {
        e.notifications = std::max(e.notifications,
                                   std::abs(static_cast<double>(nb[i].atUs - na[i].atUs) / 1000));
    }
    return e;
}

// A race recorded: 16 driver threads delivering at once, as throughput's,
// with halvo-record in front; then its session replayed, which delivers the
// events one at a time in the recorded order.  What the order costs.
void measureReplayedRace()
{
    const long events = 16000;
    const int threads = 16;
    const std::string line = withoutLineEnd(halvo_expected::hotplug_watch::onlineLine("dev2"));
    const std::string summary =
        withoutLineEnd(halvo_expected::hotplug_watch::summaryLine(events, 0));
    TempDir dir;
    writeFile(dir.file("race.json"), burstScenario(events, threads));
    const Launch watch = launched(binary("hotplug-watch"));
    Child recording(
        launch(recorded(withScenario(watch, dir.file("race.json")), dir.file("session.json"))));
    // Sends Ctrl+C after the last event, and the recording takes it in. When this returns
    // halvo-record has ended, so session.json is complete and can serve as the next run's
    // scenario.
    const double raced = eventRate(recording, events, line, summary);
    // Unattended: the session's own Ctrl+C ends it.
    Child replay(launch(withScenario(watch, dir.file("session.json"))));
    // The empty summary keeps eventRate from sending a Ctrl+C of its own. The summary line is
    // therefore looked for in the whole output afterwards.
    const double replayed = eventRate(replay, events, line, "");
    if (replay.out().find(summary) == std::string::npos)
        failRun("the replay printed no \"" + summary + "\"", replay);
    table.push_back({"a recorded race of " + std::to_string(threads) + " threads, " +
                         std::to_string(events) + " events: events per s replayed / recorded",
                     fixed(replayed, 0), fixed(raced, 0), times(replayed / raced)});
}

// Each session made here replayed by the simulated driver, with the
// recording driver in front of it recording the replay.
void measureReplayTimes()
{
    // The variable shortens or lengthens the run. Text that is not a number reads as 0 and, like a
    // negative value, is raised to 1, so each made session has at least ten reads and two
    // notifications.
    const char *given = std::getenv("HALVO_PERF_REPLAY_SECONDS");
    const long seconds = given != nullptr ? std::max(1L, std::strtol(given, nullptr, 10)) : 590;
    note("replay-times: a " + std::to_string(seconds) +
         " s session of each program made here, replayed with halvo-record recording the replay "
         "(about that long)");
    TempDir dir;
    writeFile(dir.file("reads.json"), madeSession(true, seconds));
    writeFile(dir.file("events.json"), madeSession(false, seconds));
    // Both replays run at the same time, so the benchmark takes about the length of one session
    // and not two. The timeout allows a minute beyond that.
    Child stream(launch(
        recorded(withEnter(withScenario(launched(binary("sample-stream")), dir.file("reads.json"))),
                 dir.file("reads-again.json"))));
    Child watch(
        launch(recorded(withScenario(launched(binary("hotplug-watch")), dir.file("events.json")),
                        dir.file("events-again.json"))));
    if (!pump({&stream, &watch}, nullptr, std::chrono::seconds(seconds + 60)))
        failRun("the replays did not end", stream);
    if (!stream.exitedWith(0)) failRun("the replayed sample-stream failed", stream);
    if (!watch.exitedWith(0)) failRun("the replayed hotplug-watch failed", watch);
    const auto load = [&](const std::string &name) {
        return halvo_sim::loadScenario(dir.file(name));
    };
    // Compares the session made here with the recording of its replay. The files are read only now
    // that both recorders have ended with status 0.
    const TimeErrors reads = timeErrors(load("reads.json"), load("reads-again.json"));
    const TimeErrors events = timeErrors(load("events.json"), load("events-again.json"));
    const std::string length = std::to_string(seconds) + " s session";
    table.push_back({"replay of a " + length + ": largest error of a read's start, ms (aim 2)",
                     fixed(reads.reads, 3), "-", "-"});
    table.push_back({"replay of a " + length + ": error of the last read's start, ms",
                     fixed(reads.lastRead, 3), "-", "-"});
    table.push_back({"replay of a " + length + ": largest error of a notification, ms (aim 2)",
                     fixed(events.notifications, 3), "-", "-"});
    measureReplayedRace();
}

}  // namespace
}  // namespace halvo_perf

int main(int argc, char **argv)
{
    using namespace halvo_perf;
    // With the signal ignored, a write to a pipe whose reader has gone returns an error instead of
    // ending halvo-perf before it can report.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        std::vector<std::string> names(argv + 1, argv + argc);
        // Recognised only as the sole argument; beside other names it is treated as an unknown
        // benchmark.
        if (names.size() == 1 && names[0] == "check-allocations") return checkAllocations();

        // The order here is the order of running and of the rows, whatever the order of the
        // arguments. A name given twice still runs once.
        const std::vector<std::pair<std::string, void (*)()>> all = {
            {"allocations", measureAllocations},
            {"cpu", measureCpu},
            {"idle", measureIdle},
            {"throughput", measureThroughput},
            {"ctrl-c", measureCtrlC},
            {"live", measureLive},
            {"recorded", measureRecorded},
            {"session", measureSession},
            {"replay-times", measureReplayTimes},
        };
        if (!names.empty() && (names[0] == "--help" || names[0] == "-h")) {
            std::cout << "Usage: halvo-perf [BENCHMARK...]\n\n"
                         "Runs the benchmarks against the simulated driver beside their floor "
                         "programs: all, or those named (";
            for (const auto &b : all) std::cout << (&b == &all.front() ? "" : " ") << b.first;
            std::cout << "). What it does goes to stderr as it goes, the figures to stdout at "
                         "the end. perf/run builds it in a Release tree and runs it; "
                         "perf/README.md says what each benchmark measures. It installs "
                         "nothing.\n\n  -h, --help  this help\n";
            return 0;
        }
        const auto known = [&](const std::string &name) {
            return std::any_of(all.begin(), all.end(),
                               [&](const auto &b) { return b.first == name; });
        };
        // All names are checked before anything runs, so a misspelt one is reported at once and
        // not after minutes of measuring.
        const auto unknown = std::find_if_not(names.begin(), names.end(), known);
        if (unknown != names.end()) {
            std::cerr << "halvo-perf: there is no benchmark \"" << *unknown << "\"; there are:";
            for (const auto &b : all) std::cerr << " " << b.first;
            std::cerr << " (halvo-perf --help tells more)\n";
            return 2;
        }
        for (const auto &b : all) {
            if (names.empty() || std::find(names.begin(), names.end(), b.first) != names.end())
                b.second();
        }
        printTable();
        return 0;
    } catch (const std::exception &e) {
        // Shows the rows of the benchmarks that were completed before the failure; status 1 tells
        // a script that the table is not whole.
        printTable();
        std::cerr << "halvo-perf: " << e.what() << "\n";
        return 1;
    }
}
