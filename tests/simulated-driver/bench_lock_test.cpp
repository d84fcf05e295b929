// The bench's lock and files where a fault would go unseen by a person until
// it bit: two takers inside the lock at once, a lock file made anew under a
// waiting taker, a link in the bench file's place, a writer killed half-way,
// the first plug change of a fresh bench.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bench.hpp"
#include "expected.hpp"
#include "halvo.h"
#include "run.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = halvo_sim::bench;
using halvo_test::Launch;
using halvo_test::Process;
using halvo_test::Result;
using namespace std::chrono_literals;

Result sim(const std::vector<std::string> &args, const std::string &folder)
{
    return halvo_test::sim(args, folder, halvo_test::Leg::linuxBuild);
}

// A program of the Linux build on that bench.
Launch onBench(const std::string &program, const std::string &folder)
{
    Launch run = halvo_test::program(program);
    run.leg = halvo_test::Leg::linuxBuild;
    run.bench = halvo_test::Bench::shared;
    run.benchPath = folder;
    return run;
}

ino_t inodeOf(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Lock requests that wait, as the kernel lists them, on the file with that inode.
int waitersOn(ino_t inode)
{
    std::ifstream locks("/proc/locks");
    const std::string file = ":" + std::to_string(inode) + " ";
    int waiting = 0;
    for (std::string line; std::getline(locks, line);) {
        waiting += line.find(" -> ") != std::string::npos && line.find(file) != std::string::npos;
    }
    return waiting;
}

// For what no process tells by its output: looked at again every few milliseconds.
bool eventually(const std::function<bool()> &met, std::chrono::milliseconds timeout = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!met()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class BenchLock : public ::testing::Test {
protected:
    const halvo_test::TempDir scratch_;
    const std::string folder_ = scratch_.file("bench");
    const std::string lockFile_ = folder_ + "/" + bench::kLockFile;
};

// The lock belongs to each open file, not to the process: the threads of
// one program exclude each other as two programs do.  They are lined up
// behind a lock this test holds, so that all are let go at once.
TEST_F(BenchLock, ThreadsOfOneProcessTakeAFaultPendingOnceExactlyOnce)
{
    constexpr int kThreads = 8;
    ASSERT_EQ(sim({"fail", "HalvoCreateTask", "--times", "1"}, folder_).exitCode, 0);
    auto held = std::make_unique<bench::Lock>(folder_);
    const ino_t lock = inodeOf(lockFile_);

    Launch run;
    run.bench = halvo_test::Bench::shared;
    run.benchPath = folder_;
    run.trace = false;
    run.function = [] {
        std::vector<int32_t> status(kThreads);
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back(
                [t, &status] { status[t] = HalvoCreateTask(("t" + std::to_string(t)).c_str()); });
        }
        for (auto &thread : threads) thread.join();
        std::string failed;
        for (const int32_t s : status) failed += s < 0 ? "failed\n" : "";
        std::fputs(("ended\n" + failed).c_str(), stdout);
        return 0;
    };
    Process process(run);
    const bool lined =
        process.waitUntil([&](const std::string &) { return waitersOn(lock) == kThreads; }, 20s);
    held.reset();
    const Result r = process.wait();

    ASSERT_TRUE(lined) << waitersOn(lock) << " of " << kThreads << " calls wait on the lock\n"
                       << r.describe();
    ASSERT_TRUE(r.exited && r.exitCode == 0) << r.describe();
    EXPECT_EQ(r.out, "ended\nfailed\n") << "a fault pending once, taken by more than one thread";
}

// A taker that waited on a lock file since removed and made again holds the
// old file's lock, which no one else wants: it must take the new one's.
TEST_F(BenchLock, ATakerOfARemovedLockFileWaitsForTheTakerOfTheNewOne)
{
    bench::makeFolder(folder_);
    auto first = std::make_unique<bench::Lock>(folder_);
    const ino_t removed = inodeOf(lockFile_);
    std::atomic<bool> waiterHolds{false};
    std::promise<void> release;
    std::thread waiter([&, until = release.get_future()] {
        const bench::Lock lock(folder_);
        waiterHolds = true;
        until.wait();
    });
    const bool waits = eventually([&] { return waitersOn(removed) == 1; });

    ASSERT_EQ(unlink(lockFile_.c_str()), 0);
    auto second = std::make_unique<bench::Lock>(folder_);
    const ino_t made = inodeOf(lockFile_);
    first.reset();
    // Either the waiter holds a lock beside the second taker, or it waits on the new file.
    const bool settled = eventually([&] { return waiterHolds || waitersOn(made) == 1; });
    const bool together = waiterHolds;
    second.reset();
    release.set_value();
    waiter.join();

    EXPECT_TRUE(waits) << "the waiter never waited on the first lock file";
    EXPECT_TRUE(settled);
    EXPECT_FALSE(together) << "two takers held the bench's lock at once";
    EXPECT_NE(made, removed);
}

class BenchFiles : public BenchLock {};

// The values sample-stream showed, from its reading `from` (0: the first) on.
std::vector<std::string> readingsOf(const std::string &out, std::size_t from)
{
    namespace sample_stream = halvo_expected::sample_stream;
    std::vector<std::string> values;
    for (std::size_t at = out.find(sample_stream::kReadingLabel); at != std::string::npos;
         at = out.find(sample_stream::kReadingLabel, at + 1)) {
        const std::size_t end = out.find('\r', at);
        if (end == std::string::npos) break;
        if (const auto value = sample_stream::readingValue(out.substr(at, end - at))) {
            values.push_back(*value);
        }
    }
    values.erase(values.begin(),
                 values.begin() + static_cast<std::ptrdiff_t>(std::min(from, values.size())));
    return values;
}

// A link in the bench file's place is refused as such, dangling or not, and
// a running program goes on with the bench it had.
TEST_F(BenchFiles, ABenchFileThatIsASymbolicLinkIsNamedSoAndChangesNoRunningProgram)
{
    namespace sample_stream = halvo_expected::sample_stream;
    const std::string file = folder_ + "/" + bench::kStateFile;
    const std::string elsewhere = scratch_.file("elsewhere.json");
    ASSERT_EQ(sim({"set", "dev1/AIN1", "0.0125"}, scratch_.file("other")).exitCode, 0);
    fs::copy_file(scratch_.file("other") + "/" + bench::kStateFile, elsewhere);
    ASSERT_EQ(sim({"set", "dev1/AIN1", "0.0123"}, folder_).exitCode, 0);

    Launch run = onBench("sample-stream", folder_);
    run.input = "\n";
    run.timeout = 60s;
    Process stream(run);
    const auto readings = [&stream] {
        return halvo_test::countOf(stream.outputSoFar(), sample_stream::kReadingLabel);
    };
    ASSERT_TRUE(stream.waitForOutput(sample_stream::reading("0.012300"))) << stream.outputSoFar();
    // How many readings a change takes to show, in this run: the baseline.
    ASSERT_EQ(sim({"set", "dev1/AIN1", "0.0124"}, folder_).exitCode, 0);
    const std::size_t changed = readings();
    ASSERT_TRUE(stream.waitForOutput(sample_stream::reading("0.012400"))) << stream.outputSoFar();
    const std::size_t shown = readings() - changed;

    const struct {
        const char *what;
        std::string target;
    } links[] = {{"dangling", scratch_.file("nowhere.json")}, {"to a file", elsewhere}};
    for (const auto &link : links) {
        SCOPED_TRACE(link.what);
        const std::string made = folder_ + "/link";
        ASSERT_EQ(symlink(link.target.c_str(), made.c_str()), 0);
        ASSERT_EQ(std::rename(made.c_str(), file.c_str()), 0);

        const Result status = sim({"status"}, folder_);
        EXPECT_EQ(status.exitCode, 1) << status.describe();
        EXPECT_EQ(status.err.rfind("halvo-sim: the bench file " + file +
                                       " is a symbolic link, not a regular file;",
                                   0),
                  0u)
            << status.describe();
        EXPECT_EQ(halvo_test::countOf(status.err, "\n"), 1u) << status.err;

        // Many times the baseline: a program that followed the link would show it by then.
        const std::size_t from = readings();
        ASSERT_TRUE(stream.waitForCount(sample_stream::kReadingLabel, from + 5 * shown + 5, 30s));
        const std::vector<std::string> since = readingsOf(stream.outputSoFar(), from);
        EXPECT_EQ(std::count(since.begin(), since.end(), "0.012400"),
                  static_cast<std::ptrdiff_t>(since.size()))
            << "the program took up another bench: " << (since.empty() ? "" : since.back());
    }
    stream.interrupt();
    const Result ended = stream.wait();
    EXPECT_TRUE(ended.exited && ended.exitCode == 0) << ended.describe();
}

// The temporary files beside the bench file, as inotify sees them made.
std::vector<std::string> temporariesMadeBy(const std::string &folder,
                                           const std::function<void()> &changes)
{
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_CREATE) < 0) {
        ADD_FAILURE() << "inotify";
        return {};
    }
    changes();
    std::vector<std::string> made;
    alignas(inotify_event) char events[4096];
    for (ssize_t got = 0; (got = read(watch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto *e = reinterpret_cast<const inotify_event *>(events + at);
            const std::string name = e->len > 0 ? e->name : "";
            if (name != bench::kStateFile && name != bench::kLockFile) made.push_back(name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    close(watch);
    return made;
}

TEST_F(BenchFiles, EachChangeWritesATemporaryOfItsOwnAndOneLeftByAKilledWriterStopsNoChange)
{
    ASSERT_EQ(sim({"reset"}, folder_).exitCode, 0);
    // inotify merges an event that repeats the one before it: a name made twice is seen once.
    const std::vector<std::string> made = temporariesMadeBy(folder_, [&] {
        EXPECT_EQ(sim({"unplug", "dev1"}, folder_).exitCode, 0);
        EXPECT_EQ(sim({"plug", "dev1"}, folder_).exitCode, 0);
    });
    EXPECT_EQ(std::set<std::string>(made.begin(), made.end()).size(), 2u)
        << "two changes wrote one temporary name: " << (made.empty() ? "" : made.front());

    // Killed by the file size limit in the middle of its write.
    Launch killed = halvo_test::tool({"unplug", "dev2"}, folder_, halvo_test::Leg::linuxBuild);
    killed.runUnder = {"prlimit", "--fsize=16", "--core=0"};
    const Result cut = halvo_test::run(killed);
    ASSERT_FALSE(cut.exited) << cut.describe();
    EXPECT_EQ(cut.termSignal, SIGXFSZ) << cut.describe();
    const std::set<std::string> left = halvo_test::fileNamesIn(folder_);
    ASSERT_EQ(left.size(), 3u) << "the killed writer left no temporary file";

    const Result next = sim({"unplug", "dev2"}, folder_);
    EXPECT_EQ(next.exitCode, 0) << next.describe();
    EXPECT_EQ(next.out, "dev2: offline\n");
    EXPECT_EQ(halvo_test::fileNamesIn(folder_),
              (std::set<std::string>{bench::kLockFile, bench::kStateFile}));
}

// The first plug change of a bench is the first its log keeps: a program
// that has seen none has missed none.
TEST_F(BenchFiles, TheFirstChangeOnAFreshBenchIsToldAsMadeNotAsMissed)
{
    namespace hotplug_watch = halvo_expected::hotplug_watch;
    Launch run = onBench("hotplug-watch", folder_);
    Process watch(run);
    ASSERT_TRUE(watch.waitForOutput(hotplug_watch::kStartLine)) << watch.outputSoFar();
    ASSERT_EQ(sim({"unplug", "dev1"}, folder_).exitCode, 0);
    ASSERT_TRUE(watch.waitForOutput(hotplug_watch::offlineLine("dev1"))) << watch.outputSoFar();
    watch.interrupt();
    const Result r = watch.wait();
    ASSERT_TRUE(r.exited && r.exitCode == 0) << r.describe();
    for (const std::string &line : r.trace) {
        EXPECT_EQ(line.find("plug changes missed"), std::string::npos) << line;
    }
    EXPECT_NE(std::find_if(r.trace.begin(), r.trace.end(),
                           [](const std::string &line) {
                               return line.rfind("notification(\"dev1\", 1)", 0) == 0;
                           }),
              r.trace.end())
        << r.describe();
}

}  // namespace
