// The simulated device in default mode (no scenario), called in-process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvo.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures on the steady clock, so an adjustment of the system time during a test cannot distort a
// measured wait.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each test its own task names: tasks outlive a test in this process.
std::string uniqueName(const std::string &base)
{
    // One counter serves all base names, and next++ yields the old value: the first name of the
    // process ends in -0, the next in -1, whatever its base. A name therefore cannot repeat even
    // when two tests pass the same base.
    static std::atomic<int> next{0};
    return base + "-" + std::to_string(next++);
}

// A task on the given inputs, timed at `rate`, not started.
void configure(const std::string &name, const std::vector<const char *> &inputs, double rate,
               int32_t bufferSamples = 0)
{
    // A failed ASSERT only returns from the function it stands in, which must return void. A
    // caller that should stop as well has to wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(HalvoCreateTask(name.c_str()), 0) << HalvoGetLastErrorInfo();
    for (const char *input : inputs) {
        ASSERT_EQ(HalvoCreateAICurrentChan(name.c_str(), input, "", 0, 0.0, 0.02, 0, ""), 0)
            << HalvoGetLastErrorInfo();
    }
    // The null source selects the onboard clock, 1 is the rising edge and 0 the continuous mode. A
    // bufferSamples of 0 leaves the buffer size to the driver.
    ASSERT_EQ(HalvoCfgSampClkTiming(name.c_str(), nullptr, rate, 1, 0, bufferSamples), 0)
        << HalvoGetLastErrorInfo();
}

// Creates, configures and starts in one go, so the name must not belong to an existing task.
void start(const std::string &name, const std::vector<const char *> &inputs, double rate,
           int32_t bufferSamples = 0)
{
    ASSERT_NO_FATAL_FAILURE(configure(name, inputs, rate, bufferSamples));
    ASSERT_EQ(HalvoStartTask(name.c_str()), 0) << HalvoGetLastErrorInfo();
}

// --- The checks a real driver makes ------------------------------------------

struct Check {
    const char *what;
    // Only the status of the last call is returned. The setup calls before it go unchecked, so a
    // setup that goes wrong shows up as a mismatch in the status or text expected here.
    std::function<int32_t(const std::string &task)> call;  // any setup, then the call under test
    int32_t status;
    std::string error;  // the name of the case's task is substituted for @
};

// The defaults form an acceptable channel, so a case overrides just the argument it wants refused
// and the error can be traced to that argument.
int32_t channel(const std::string &task, const char *physical, double min = 0.0, double max = 0.02,
                int32_t terminalConfig = 0, int32_t units = 0, const char *scale = "")
{
    // The result is ignored on purpose: a case may call this helper twice for one task. The second
    // create is refused, but the channel call after it runs all the same and sets the status and
    // text the case checks.
    HalvoCreateTask(task.c_str());
    return HalvoCreateAICurrentChan(task.c_str(), physical, "", terminalConfig, min, max, units,
                                    scale);
}

// Works like channel() for the sample clock: the defaults are acceptable values, and the create
// may fail when the task already exists.
int32_t timing(const std::string &task, const char *source, double rate, int32_t edge = 1,
               int32_t mode = 0, int32_t samples = 0)
{
    HalvoCreateTask(task.c_str());
    return HalvoCfgSampClkTiming(task.c_str(), source, rate, edge, mode, samples);
}

// Brings a task to the running state first, because a read on a task that is not running is
// refused with -90111 and would hide the refusal of the argument under test.
int32_t readStarted(const std::string &task, double *buffer, uint32_t size, int32_t fillMode,
                    double timeout)
{
    configure(task, {"dev1/AIN1"}, 1000.0);
    HalvoStartTask(task.c_str());
    return HalvoGetTaskData(task.c_str(), buffer, size, fillMode, timeout);
}

// Takes the text by value because replace() edits it in place. Only the first @ is substituted, so
// an expected text may name its task once; a text without @ comes back unchanged.
std::string withTask(std::string text, const std::string &task)
{
    const auto at = text.find('@');
    return at == std::string::npos ? text : text.replace(at, 1, task);
}

// Shared endings of the rate and range messages; the cases put the refused numbers in front. Both
// strings have to stay above kChecks, since globals of one source file are initialized in the
// order they are defined and the table copies them while it is built.
const std::string kRate =
    "samples/s is beyond the device: it runs above 0 and up to 250000 samples/s.";
const std::string kRange =
    "A cannot be measured on \"dev1/AIN1\": it measures from -0.025 to 0.025 A, and the "
    "minimum must be below the maximum.";
// NaN gets cases of its own for range, rate and timeout because comparisons such as v < min and v
// > max are both false for it, so a check written that way would let it through.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinity is refused as a rate but accepted as a read timeout, where it means waiting without
// limit.
const double kInf = std::numeric_limits<double>::infinity();
// Scratch space for reads whose values are not examined. No read may ask for more than its 16
// values, and it is for the main test thread only; reads on other threads bring their own vectors.
double buffer[16];

// Each row holds a label, the calls to make, the status expected from the last one and the full
// error text. Rows do not depend on each other, because every row runs under a fresh task name, so
// they can be added or reordered freely.
const std::vector<Check> kChecks = {
    {"null task name", [](auto &) { return HalvoCreateTask(nullptr); }, -90100,
     "The task name is null or empty."},
    {"empty task name", [](auto &) { return HalvoCreateTask(""); }, -90100,
     "The task name is null or empty."},
    {"empty name elsewhere", [](auto &) { return HalvoStartTask(""); }, -90100,
     "The task name is null or empty."},
    {"unknown task", [](auto &t) { return HalvoStartTask(t.c_str()); }, -90101,
     "There is no task named \"@\"."},
    {"unknown task read", [](auto &t) { return HalvoGetTaskData(t.c_str(), buffer, 16, 0, 0.0); },
     -90101, "There is no task named \"@\"."},
    {"unknown task stop", [](auto &t) { return HalvoStopTask(t.c_str()); }, -90101,
     "There is no task named \"@\"."},
    {"name in use",
     [](auto &t) {
         HalvoCreateTask(t.c_str());
         return HalvoCreateTask(t.c_str());
     },
     -90102, "A task named \"@\" already exists."},
    {"unknown device", [](auto &t) { return channel(t, "dev9/AIN1"); }, -90103,
     "The device \"dev9\" of the physical channel \"dev9/AIN1\" does not exist; the devices are "
     "\"dev1\" and \"dev2\"."},
    {"unknown input", [](auto &t) { return channel(t, "dev1/AIN8"); }, -90103,
     "The device \"dev1\" has no input \"AIN8\"; its analog inputs are dev1/AIN0 to dev1/AIN7."},
    {"unknown input of dev2", [](auto &t) { return channel(t, "dev2/AI0"); }, -90103,
     "The device \"dev2\" has no input \"AI0\"; its analog inputs are dev2/AIN0 to dev2/AIN7."},
    {"no input", [](auto &t) { return channel(t, "dev1"); }, -90103,
     "The device \"dev1\" has no input \"\"; its analog inputs are dev1/AIN0 to dev1/AIN7."},
    {"null channel", [](auto &t) { return channel(t, nullptr); }, -90103,
     "The physical channel is null or empty."},
    {"channel twice",
     [](auto &t) {
         // The second channel() call also fails to create the task, with -90102. The duplicate
         // channel is reported after that, so its status and text are the ones the case sees.
         channel(t, "dev1/AIN3");
         return channel(t, "dev1/AIN3");
     },
     -90104, "The physical channel \"dev1/AIN3\" is already in the task \"@\"."},
    {"range above the input", [](auto &t) { return channel(t, "dev1/AIN1", 0.0, 0.05); }, -90105,
     "The range 0 to 0.05 " + kRange},
    {"range below the input", [](auto &t) { return channel(t, "dev1/AIN1", -0.03, 0.0); }, -90105,
     "The range -0.03 to 0 " + kRange},
    {"range min = max", [](auto &t) { return channel(t, "dev1/AIN1", 0.01, 0.01); }, -90105,
     "The range 0.01 to 0.01 " + kRange},
    {"range min > max", [](auto &t) { return channel(t, "dev1/AIN1", 0.02, 0.0); }, -90105,
     "The range 0.02 to 0 " + kRange},
    {"range NaN", [](auto &t) { return channel(t, "dev1/AIN1", kNaN, 0.02); }, -90105,
     "The range nan to 0.02 " + kRange},
    {"terminal configuration", [](auto &t) { return channel(t, "dev1/AIN1", 0.0, 0.02, 3); },
     -90106, "The terminal configuration 3 is not supported; use 0, the input's default wiring."},
    {"units", [](auto &t) { return channel(t, "dev1/AIN1", 0.0, 0.02, 0, 5); }, -90107,
     "The units 5 are not supported; use 0, amperes."},
    {"custom scale", [](auto &t) { return channel(t, "dev1/AIN1", 0.0, 0.02, 0, 0, "mA"); }, -90108,
     "There is no custom scale named \"mA\"."},
    {"rate 0", [](auto &t) { return timing(t, nullptr, 0.0); }, -90109, "The rate 0 " + kRate},
    {"rate negative", [](auto &t) { return timing(t, nullptr, -10.0); }, -90109,
     "The rate -10 " + kRate},
    {"rate above the device", [](auto &t) { return timing(t, nullptr, 250001.0); }, -90109,
     "The rate 250001 " + kRate},
    {"rate NaN", [](auto &t) { return timing(t, nullptr, kNaN); }, -90109, "The rate nan " + kRate},
    {"rate infinite", [](auto &t) { return timing(t, nullptr, kInf); }, -90109,
     "The rate inf " + kRate},
    {"clock source", [](auto &t) { return timing(t, "PFI0", 1000.0); }, -90110,
     "There is no clock source \"PFI0\"; use null, \"\" or \"OnboardClock\" for the device's "
     "onboard clock."},
    {"active edge", [](auto &t) { return timing(t, nullptr, 1000.0, 2); }, -90110,
     "The active edge 2 is not supported; use 1 (rising) or 0 (falling)."},
    {"sample mode", [](auto &t) { return timing(t, nullptr, 1000.0, 1, 1); }, -90110,
     "The sample mode 1 is not supported; use 0 (continuous)."},
    {"buffer size", [](auto &t) { return timing(t, nullptr, 1000.0, 1, 0, -1); }, -90110,
     "The buffer size -1 samples per channel is not supported; use 0 (the driver's choice) to "
     "16777216."},
    {"start without channel",
     [](auto &t) {
         // Timing alone is not enough to start. The next case leaves out the timing instead, so
         // the two requirements are tested separately.
         timing(t, nullptr, 1000.0);
         return HalvoStartTask(t.c_str());
     },
     -90111, "The task \"@\" has no channel; add one before starting it."},
    {"start without timing",
     [](auto &t) {
         channel(t, "dev1/AIN1");
         return HalvoStartTask(t.c_str());
     },
     -90111, "The task \"@\" has no sample clock; configure its timing before starting it."},
    {"start twice",
     [](auto &t) {
         configure(t, {"dev1/AIN1"}, 1000.0);
         HalvoStartTask(t.c_str());
         return HalvoStartTask(t.c_str());
     },
     -90111, "The task \"@\" is already running."},
    {"read before start",
     [](auto &t) {
         configure(t, {"dev1/AIN1"}, 1000.0);
         return HalvoGetTaskData(t.c_str(), buffer, 16, 0, 0.0);
     },
     -90111, "The task \"@\" is not running; start it before reading."},
    {"read after stop",
     [](auto &t) {
         // A task that ran and was stopped must answer a read exactly like one that was never
         // started, so the status and text equal those of the case above.
         configure(t, {"dev1/AIN1"}, 1000.0);
         HalvoStartTask(t.c_str());
         HalvoStopTask(t.c_str());
         return HalvoGetTaskData(t.c_str(), buffer, 16, 0, 0.0);
     },
     -90111, "The task \"@\" is not running; start it before reading."},
    {"channel on a running task",
     [](auto &t) {
         configure(t, {"dev1/AIN1"}, 1000.0);
         HalvoStartTask(t.c_str());
         return HalvoCreateAICurrentChan(t.c_str(), "dev1/AIN2", "", 0, 0.0, 0.02, 0, "");
     },
     -90111, "The task \"@\" is running; stop it before adding a channel."},
    {"timing on a running task",
     [](auto &t) {
         // The new rate of 2000 would be acceptable on a stopped task, so the running state is the
         // only ground for refusal.
         configure(t, {"dev1/AIN1"}, 1000.0);
         HalvoStartTask(t.c_str());
         return HalvoCfgSampClkTiming(t.c_str(), nullptr, 2000.0, 1, 0, 0);
     },
     -90111, "The task \"@\" is running; stop it before changing its timing."},
    {"read into null", [](auto &t) { return readStarted(t, nullptr, 16, 0, 0.0); }, -90113,
     "The read buffer is null."},
    {"fill mode", [](auto &t) { return readStarted(t, buffer, 16, 2, 0.0); }, -90113,
     "The fill mode 2 is not supported; use 0 (grouped by channel) or 1 (interleaved)."},
    {"negative timeout", [](auto &t) { return readStarted(t, buffer, 16, 0, -1.0); }, -90113,
     "The timeout -1 s is not 0 or more seconds."},
    {"NaN timeout", [](auto &t) { return readStarted(t, buffer, 16, 0, kNaN); }, -90113,
     "The timeout nan s is not 0 or more seconds."},
    {"null callback", [](auto &) { return HalvoSetDeviceNotifyCallback(nullptr); }, -90114,
     "The notification callback is null."},
};

TEST(DefaultDevice, RefusesWhatARealDeviceRefusesWithItsOwnStatusAndText)
{
    for (const Check &check : kChecks) {
        // Adds the row's label to any failure message; without it all rows would report the same
        // line of the loop.
        SCOPED_TRACE(check.what);
        const std::string task = uniqueName("check");
        EXPECT_EQ(check.call(task), check.status);
        // One side is a std::string, so this compares characters and not addresses. The text has
        // to be read before another call fails and replaces it.
        EXPECT_EQ(HalvoGetLastErrorInfo(), withTask(check.error, task));
    }
}

TEST(DefaultDevice, AcceptsTheEdgesOfWhatItCanDo)
{
    // Counterpart of the refusals: values exactly on a limit must pass. The range limits of -0.025
    // and 0.025 A, inputs 0 and 7, the rate 250000 and the buffer 16777216 are all inclusive,
    // while 250001 is refused above.
    const std::string task = uniqueName("edges");
    ASSERT_EQ(HalvoCreateTask(task.c_str()), 0);
    EXPECT_EQ(
        HalvoCreateAICurrentChan(task.c_str(), "dev1/AIN0", nullptr, 0, -0.025, 0.025, 0, nullptr),
        0)
        << HalvoGetLastErrorInfo();
    EXPECT_EQ(HalvoCreateAICurrentChan(task.c_str(), "dev1/AIN7", "mine", 0, -0.001, 0.001, 0, ""),
              0)
        << HalvoGetLastErrorInfo();
    EXPECT_EQ(HalvoCfgSampClkTiming(task.c_str(), "OnboardClock", 250000.0, 0, 0, 16777216), 0)
        << HalvoGetLastErrorInfo();
    // Timing may be configured again as long as the task is not running. This call also covers the
    // empty source name and a rate below one sample per second.
    EXPECT_EQ(HalvoCfgSampClkTiming(task.c_str(), "", 0.5, 1, 0, 0), 0) << HalvoGetLastErrorInfo();
    // Stopping a task never started succeeds, as with real drivers.
    EXPECT_EQ(HalvoStopTask(task.c_str()), 0) << HalvoGetLastErrorInfo();
    EXPECT_EQ(HalvoStartTask(task.c_str()), 0) << HalvoGetLastErrorInfo();
    // Clearing a running task stops it, and the name is free again.
    EXPECT_EQ(HalvoClearTask(task.c_str()), 0) << HalvoGetLastErrorInfo();
    // The unknown-task status shows that clearing removed the task, where stopping would have left
    // it in place.
    EXPECT_EQ(HalvoStopTask(task.c_str()), -90101);
    EXPECT_EQ(HalvoCreateTask(task.c_str()), 0) << HalvoGetLastErrorInfo();
}

TEST(DefaultDevice, ErrorTextStaysTheSameTextUntilTheNextFailure)
{
    const std::string task = uniqueName("text");
    ASSERT_EQ(HalvoStartTask(task.c_str()), -90101);
    const char *text = HalvoGetLastErrorInfo();
    const std::string expected = "There is no task named \"" + task + "\".";
    // Compares the characters, since one side is a std::string. The raw pointer is kept for the
    // address check further down.
    ASSERT_EQ(text, expected);

    // The failed start above created nothing, so the same name is still free here.
    ASSERT_NO_FATAL_FAILURE(start(task, {"dev1/AIN1"}, 1000.0));
    // With a timeout of 0 the read may find no samples yet, so a count of 0 is as good as a
    // positive one.
    ASSERT_GE(HalvoGetTaskData(task.c_str(), buffer, 16, 0, 0.0), 0);
    ASSERT_EQ(HalvoStopTask(task.c_str()), 0);
    // Both sides are char pointers, so this compares addresses. The next check compares the
    // characters, which catches a text rewritten in place.
    EXPECT_EQ(HalvoGetLastErrorInfo(), text) << "successes must not move the text";
    EXPECT_EQ(text, expected);

    // A new failure ends the promise about the old text, so the saved pointer is not used from
    // here on.
    ASSERT_EQ(HalvoCreateTask(""), -90100);
    EXPECT_STREQ(HalvoGetLastErrorInfo(), "The task name is null or empty.");
}

// --- Acquisition on the real clock -------------------------------------------

double threadCpuSeconds()
{
    // Counts the processor time of the calling thread alone, so work done on other threads is left
    // out. Time spent asleep does not add to it, which is what separates sleeping from spinning.
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST(DefaultDevice, ReadsArePacedByTheClockAtTheConfiguredRateWithoutSpinning)
{
    const std::string task = uniqueName("paced");
    // From before the start: the clock runs from inside it.
    const auto began = Clock::now();
    ASSERT_NO_FATAL_FAILURE(start(task, {"dev1/AIN1"}, 10000.0));
    std::vector<double> values(1000);
    // Taken after the start, so the cost of setting up the task is not charged to the reads.
    const double cpuBefore = threadCpuSeconds();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(HalvoGetTaskData(task.c_str(), values.data(), 1000, 0, 1.0), 1000)
            << HalvoGetLastErrorInfo();
    }
    const double wall = secondsSince(began);
    const double cpu = threadCpuSeconds() - cpuBefore;
    // 3000 samples at 10000/s cannot exist sooner than 0.3 s after the start.
    EXPECT_GE(wall, 0.299);
    // Each read has a timeout of 1 s, so a read that sat out its whole timeout instead of
    // returning once its 1000 values exist would break this limit.
    EXPECT_LT(wall, 1.0);
    // At the expected 0.3 s of wall time this allows 0.075 s of processor time, while a spinning
    // read would use close to the full 0.3 s.
    EXPECT_LT(cpu, 0.25 * wall) << "a waiting read should sleep, not spin";
    HalvoClearTask(task.c_str());
}

TEST(DefaultDevice, ReadReturnsWhatThereIsWhenItsTimeoutPasses)
{
    const std::string task = uniqueName("timeout");
    ASSERT_NO_FATAL_FAILURE(start(task, {"dev1/AIN1"}, 1000.0));
    std::vector<double> values(1000);
    // A timeout of 0 takes what is there without waiting. At 1000 samples/s a full 1000 would need
    // a whole second, so the count must fall short.
    EXPECT_LT(HalvoGetTaskData(task.c_str(), values.data(), 1000, 0, 0.0), 1000);

    const auto began = Clock::now();
    const int32_t got = HalvoGetTaskData(task.c_str(), values.data(), 1000, 0, 0.05);
    const double waited = secondsSince(began);
    // A timeout is not an error: the read returns the count it has. In 0.05 s at 1000 samples/s
    // that is around 50 values, well between the two limits.
    EXPECT_GT(got, 0);
    EXPECT_LT(got, 1000);
    EXPECT_GE(waited, 0.0499);
    EXPECT_LT(waited, 0.5);

    // An endless timeout waits for all the values, and no longer.
    const auto endless = Clock::now();
    // 100 values take about 0.1 s to arrive, so the limit of 0.5 s below fails if the endless
    // timeout does more than wait for them.
    EXPECT_EQ(HalvoGetTaskData(task.c_str(), values.data(), 100, 0, kInf), 100)
        << HalvoGetLastErrorInfo();
    EXPECT_LT(secondsSince(endless), 0.5);
    HalvoClearTask(task.c_str());
}

TEST(DefaultDevice, TransmitterInputReadsAVaryingCurrentWithinFourToTwentyMilliamps)
{
    const std::string task = uniqueName("values");
    ASSERT_NO_FATAL_FAILURE(start(task, {"dev1/AIN1"}, 10000.0));
    std::vector<double> first(1000);
    std::vector<double> second(1000);
    ASSERT_EQ(HalvoGetTaskData(task.c_str(), first.data(), 1000, 0, 1.0), 1000);
    ASSERT_EQ(HalvoGetTaskData(task.c_str(), second.data(), 1000, 0, 1.0), 1000);
    // Both blocks are checked in full, so a value outside 0.004 to 0.020 A cannot hide at the seam
    // between two reads.
    for (const auto *values : {&first, &second}) {
        for (double v : *values) {
            ASSERT_GE(v, 0.004);
            ASSERT_LE(v, 0.020);
        }
    }
    const auto [low, high] = std::minmax_element(first.begin(), first.end());
    EXPECT_GT(*high - *low, 0.0) << "a live reading is never perfectly flat";
    // Guards against every read handing out the same block of samples again.
    EXPECT_NE(first[0], second[0]);
    // The second read continues the waveform rather than starting it over.
    EXPECT_NEAR(second[0], first[999], 0.0005);
    HalvoClearTask(task.c_str());
}

TEST(DefaultDevice, FillModeGroupsValuesByChannelOrInterleavesThem)
{
    for (int32_t fillMode : {0, 1}) {
        SCOPED_TRACE("fillMode " + std::to_string(fillMode));
        const std::string task = uniqueName("fill");
        ASSERT_NO_FATAL_FAILURE(start(task, {"dev1/AIN0", "dev1/AIN1"}, 10000.0));
        std::vector<double> values(200);
        // The size and the returned count are in values over all channels: 200 values are 100
        // samples from each of the two inputs.
        ASSERT_EQ(HalvoGetTaskData(task.c_str(), values.data(), 200, fillMode, 1.0), 200);
        for (std::size_t i = 0; i < 100; ++i) {
            // For sample 3, mode 0 finds AIN0 at index 3 and AIN1 at 103, while mode 1 finds them
            // at 6 and 7. In both modes the channels come in the order they were added to the
            // task.
            const double ain0 = fillMode == 0 ? values[i] : values[2 * i];
            const double ain1 = fillMode == 0 ? values[100 + i] : values[2 * i + 1];
            // The two limits, below 0.0001 A and at least 0.004 A, leave a wide gap, so values put
            // in the wrong place cannot pass for the other channel.
            ASSERT_LT(std::fabs(ain0), 0.0001) << "AIN0 carries nothing, sample " << i;
            ASSERT_GE(ain1, 0.004) << "AIN1 carries the transmitter, sample " << i;
        }
        HalvoClearTask(task.c_str());
    }
}

TEST(DefaultDevice, FallingBehindByMoreThanTheBufferOverflowsUntilStopped)
{
    const std::string task = uniqueName("overflow");
    ASSERT_NO_FATAL_FAILURE(start(task, {"dev1/AIN1"}, 100000.0, 1000));
    // In 30 ms at 100000 samples/s about 3000 samples arrive, three times what the buffer of 1000
    // holds, so the overflow does not hinge on exact timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const std::string text =
        "The acquisition of the task \"" + task +
        "\" overflowed: the program fell behind by more than the device buffer of 1000 "
        "samples per channel holds; stop the task to recover.";
    EXPECT_EQ(HalvoGetTaskData(task.c_str(), buffer, 10, 0, 1.0), -90112);
    EXPECT_EQ(HalvoGetLastErrorInfo(), text);
    // The failed read must not clear the condition, or a program that ignored one error would
    // carry on across a hole in its data.
    EXPECT_EQ(HalvoGetTaskData(task.c_str(), buffer, 10, 0, 1.0), -90112)
        << "an overflow lasts until the stop";

    // Stop and start are enough to recover; the channel and timing stay configured, so nothing is
    // set up again.
    ASSERT_EQ(HalvoStopTask(task.c_str()), 0);
    ASSERT_EQ(HalvoStartTask(task.c_str()), 0);
    EXPECT_EQ(HalvoGetTaskData(task.c_str(), buffer, 10, 0, 1.0), 10) << HalvoGetLastErrorInfo();
    HalvoClearTask(task.c_str());
}

TEST(DefaultDevice, KeepingUpNeverOverflowsTheDefaultBuffer)
{
    const std::string task = uniqueName("keeping-up");
    // This is the device's top rate with the buffer size left to the driver. Each read of 10000
    // values covers 40 ms, so the 20 reads run for about 0.8 s.
    ASSERT_NO_FATAL_FAILURE(start(task, {"dev1/AIN1"}, 250000.0));
    std::vector<double> values(10000);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(HalvoGetTaskData(task.c_str(), values.data(), 10000, 0, 1.0), 10000)
            << HalvoGetLastErrorInfo();
    }
    HalvoClearTask(task.c_str());
}

// --- Thread safety -------------------------------------------------------------

TEST(DefaultDevice, AWaitingReadHoldsUpNoOtherCallAndEndsWhenItsTaskStops)
{
    for (bool clear : {false, true}) {
        SCOPED_TRACE(clear ? "cleared" : "stopped");
        const std::string task = uniqueName("waiting");
        // At 10 samples/s the 1000 values would take 100 s, so the read is certain to be still
        // waiting when the task is stopped or cleared.
        ASSERT_NO_FATAL_FAILURE(start(task, {"dev1/AIN1"}, 10.0));
        // Starts at 1, which is not the expected status, so a result that was never stored fails
        // the check.
        std::atomic<int32_t> result{1};
        std::thread reader([&] {
            std::vector<double> values(1000);
            result = HalvoGetTaskData(task.c_str(), values.data(), 1000, 0, 10.0);
        });
        // Gives the reader time to get into its wait; if it came later it would meet a stopped or
        // missing task and get a different error text.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

        const auto began = Clock::now();
        const std::string other = uniqueName("meanwhile");
        // From the thread's creation to its join only EXPECT is used. An ASSERT would return early
        // and destroy a joinable std::thread, which ends the process.
        EXPECT_EQ(HalvoCreateTask(other.c_str()), 0);
        EXPECT_EQ(clear ? HalvoClearTask(task.c_str()) : HalvoStopTask(task.c_str()), 0);
        reader.join();
        // Far below the read's timeout of 10 s, so the read must have been woken by the stop and
        // not by its timeout, and neither call may have queued behind it.
        EXPECT_LT(secondsSince(began), 0.5);
        EXPECT_EQ(result.load(), -90111);
        // The read failed on the other thread, yet its text is fetched here, so the last error is
        // shared by the process and not kept per thread. The join above makes sure the failure has
        // already happened.
        EXPECT_EQ(HalvoGetLastErrorInfo(),
                  "The task \"" + task + "\" was stopped while a read waited on it.");
        // Needed for the stopped round only. In the cleared round the task is gone already and the
        // refusal is ignored.
        HalvoClearTask(task.c_str());
    }
}

TEST(DefaultDevice, TasksOnSeveralThreadsReadSideBySide)
{
    const int kThreads = 4;
    std::vector<std::string> tasks;
    for (int i = 0; i < kThreads; ++i) {
        tasks.push_back(uniqueName("parallel"));
        // All tasks run before the reading threads exist, so setup time is not part of the
        // measurement.
        ASSERT_NO_FATAL_FAILURE(start(tasks.back(), {"dev1/AIN1"}, 10000.0));
    }
    std::atomic<int> complete{0};
    const auto began = Clock::now();
    std::vector<std::thread> threads;
    threads.reserve(tasks.size());
    std::transform(
        tasks.begin(), tasks.end(), std::back_inserter(threads),
        [&complete](const std::string &task) {
            // The name is copied into the thread while the counter is shared by reference; the
            // joins below keep the counter alive for as long as a thread uses it.
            return std::thread([&complete, task] {
                std::vector<double> values(1000);
                for (int i = 0; i < 3; ++i) {
                    // Counts full reads only. A short read or an error status leaves the total
                    // below the expected 12, which is 4 threads with 3 reads each.
                    if (HalvoGetTaskData(task.c_str(), values.data(), 1000, 0, 2.0) == 1000) {
                        ++complete;
                    }
                }
            });
        });
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(complete.load(), 3 * kThreads);
    // 0.3 s each; reads that took turns would need 1.2 s.
    EXPECT_LT(secondsSince(began), 0.9);
    for (const auto &task : tasks) {
        HalvoClearTask(task.c_str());
    }
}

// --- Plug events ----------------------------------------------------------------

struct Events {
    // Guards seen and when, which the notification callback fills while the test waits. The object
    // is global because the callback is a plain function with no argument to carry a context.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<std::string, int32_t>> seen;
    // Entry i is the arrival time of seen[i]. Both vectors grow together under the lock, so their
    // indexes match.
    std::vector<Clock::time_point> when;
} events;

void record(const char *device, int32_t event)
{
    std::lock_guard<std::mutex> lock(events.mutex);
    // Building a std::string from a null pointer is undefined behaviour, so a null device is
    // recorded as a visible marker that then fails the name check.
    events.seen.emplace_back(device != nullptr ? device : "(null)", event);
    // Stamped on arrival, since the waiting test may wake some time later.
    events.when.push_back(Clock::now());
    events.arrived.notify_all();
}

int64_t wallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(DefaultDevice, Dev2ComesAndGoesAtTheSameWallClockMomentsInEveryProcess)
{
    ASSERT_EQ(HalvoSetDeviceNotifyCallback(record), 0) << HalvoGetLastErrorInfo();
    // Held to the end of the test. wait_for releases it while waiting, so record() can add events;
    // afterwards a further event has to wait until the checks are done.
    std::unique_lock<std::mutex> lock(events.mutex);
    // Online for 2 s of every 5 s: two changes within 5 s and a little.
    ASSERT_TRUE(events.arrived.wait_for(lock, std::chrono::milliseconds(5500),
                                        [] { return events.seen.size() >= 2; }));
    const int64_t now = wallMs();
    // The arrival was stamped on the steady clock, which has no relation to wall time. Its age is
    // measured on that clock and then subtracted from the present wall time.
    const double ago = std::chrono::duration<double>(Clock::now() - events.when[1]).count();
    using Event = std::pair<std::string, int32_t>;
    EXPECT_EQ(events.seen[0].first, "dev2");
    // The first event may be either kind, depending on when the test begins, so the second is
    // expected to be its opposite: 1 - x swaps 0 and 1.
    EXPECT_EQ(events.seen[1], Event("dev2", 1 - events.seen[0].second)) << "they alternate";
    // The wall-clock moment of the second event: a multiple of 5 s (online), or 2 s past one.
    const int64_t at = now - static_cast<int64_t>(ago * 1000.0);
    // For example, a second event at 1000002040 ms gives a phase of 2040. If it is the offline
    // one, 2000 is expected, so it came 40 ms after its moment, within the 150 allowed.
    const int64_t phase = at % 5000;
    const int64_t expected = events.seen[1].second == HALVO_DEVICE_ONLINE ? 0 : 2000;
    EXPECT_GE(phase, expected);
    EXPECT_LT(phase, expected + 150) << "told " << phase - expected << " ms after the moment";
    const double between = std::chrono::duration<double>(events.when[1] - events.when[0]).count();
    // The gap is the length of the state that the second event ended: 3 s offline if it is the
    // online event, 2 s online otherwise.
    EXPECT_NEAR(between, events.seen[1].second == HALVO_DEVICE_ONLINE ? 3.0 : 2.0, 0.15);
}

}  // namespace
