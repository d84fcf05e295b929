// What halvo-session costs on a long session: show, values and plot on ten
// minutes of sample-stream at 10000 samples a second, each beside the
// loader reading the same file once, in a process of its own (the floor),
// and the memory each holds at its peak, at one and ten minutes.
#include "session_cost.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files.hpp"
#include "scenario.hpp"
#include "session_writer.hpp"

namespace halvo_perf {
namespace {

using Clock = std::chrono::steady_clock;

struct Cost {
    double seconds = 0;
    double peakMb = 0;
};

std::string fixed(double value, int decimals)
{
    std::ostringstream s;
    s << std::fixed << std::setprecision(decimals) << value;
    return s.str();
}

// A child that does `work` and exits, timed from its fork to its end, with
// its peak resident memory.
template <typename Work>
Cost inChild(Work work)
{
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        _exit(work());
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("a measured run failed");
    }
    return {std::chrono::duration<double>(Clock::now() - start).count(),
            static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// The loader alone: the floor every command stands on.
Cost load(const std::string &session)
{
    return inChild([&session] {
        try {
            const halvo_sim::Scenario s = halvo_sim::loadScenario(session);
            return s.session && !s.session->empty() ? 0 : 1;
        } catch (const std::exception &) {
            return 1;
        }
    });
}

Cost tool(const std::string &programDir, const std::vector<std::string> &args)
{
    const std::string program = programDir + "/halvo-session";
    return inChild([&] {
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        std::transform(args.begin(), args.end(), std::back_inserter(argv),
                       [](const std::string &a) { return const_cast<char *>(a.c_str()); });
        argv.push_back(nullptr);
        if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
        execv(program.c_str(), argv.data());
        return 1;
    });
}

// `minutes` of sample-stream at 10000 samples a second, 1000 a read every
// 100 ms, as the recording driver's own encoder writes them: a slow wave and
// a little noise, so that each read goes as bytes, as a device's do.
void writeSession(const std::string &path, int minutes)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    std::string text = R"({"session": [
  {"call": "HalvoCreateTask", "args": ["HalvoTaskHandle"], "status": 0, "atUs": 0},
  {"call": "HalvoCreateAICurrentChan", "args": ["HalvoTaskHandle", "dev1/AIN1", "", 0, 0, 0.02, 0, ""], "status": 0, "atUs": 0},
  {"call": "HalvoCfgSampClkTiming", "args": ["HalvoTaskHandle", null, 10000, 1, 0, 0], "status": 0, "atUs": 0},
  {"call": "HalvoStartTask", "args": ["HalvoTaskHandle"], "status": 0, "atUs": 0})";
    std::vector<double> values(1000);
    uint32_t noise = 12345;
    const int reads = minutes * 600;
    for (int r = 0; r < reads; ++r) {
        for (int i = 0; i < 1000; ++i) {
            noise = noise * 1664525u + 1013904223u;
            const double t = (r * 1000 + i) / 10000.0;
            values[i] = 0.012 + 0.004 * std::sin(t / 10) + (noise >> 8) * 1e-12;
        }
        text += ",\n  {";
        halvo_record::Entry e(text);
        e.key("call");
        e.text("HalvoGetTaskData");
        e.key("args");
        e.raw(R"(["HalvoTaskHandle", "0x7ffd90e0dab0", 1000, 0, 1])");
        e.key("status");
        e.integer(1000);
        e.values(values.data(), values.size());
        e.key("tookUs");
        e.integer(100000);
        e.key("atUs");
        e.integer(int64_t{r} * 100000);
        text += '}';
        if (text.size() > (1u << 20)) {
            std::fwrite(text.data(), 1, text.size(), f);
            text.clear();
        }
    }
    const std::string end = std::to_string(int64_t{reads} * 100000);
    text +=
        ",\n  {\"call\": \"HalvoStopTask\", \"args\": [\"HalvoTaskHandle\"], \"status\": 0, "
        "\"atUs\": " +
        end + "},\n  {\"call\": \"HalvoClearTask\", \"args\": [\"HalvoTaskHandle\"], " +
        "\"status\": 0, \"atUs\": " + end + "}\n]}\n";
    std::fwrite(text.data(), 1, text.size(), f);
    if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

std::vector<SessionFigure> measureSessionTool(const std::string &programDir)
{
    constexpr int kRuns = 3;
    halvo_test::TempDir dir;
    std::vector<SessionFigure> figures;
    struct Command {
        const char *name;
        std::vector<std::string> args;
    };
    struct Peak {
        double load = 0;
        std::vector<double> commands;
    };
    std::vector<Peak> peaks;
    for (const int minutes : {1, 10}) {
        const std::string session = dir.file(std::to_string(minutes) + "-minutes.json");
        writeSession(session, minutes);
        const std::vector<Command> commands = {
            {"show", {"show", session}},
            {"values", {"values", session, "--out", dir.file("values.csv")}},
            {"plot", {"plot", session, "--out", dir.file("plot.svg")}},
        };
        std::cerr << "  session: " << minutes << " minutes, "
                  << fixed(static_cast<double>(halvo_test::readFile(session).size()) / 1e6, 1)
                  << " MB; each command and the load " << kRuns << " times, in turn\n";
        std::vector<double> loadSeconds;
        std::vector<double> loadPeak;
        std::vector<std::vector<double>> seconds(commands.size());
        std::vector<std::vector<double>> peak(commands.size());
        std::vector<std::vector<double>> ratios(commands.size());
        for (int run = 0; run < kRuns; ++run) {
            // Each command right after a load of its own, so that both see
            // the machine as it is then.
            for (std::size_t c = 0; c < commands.size(); ++c) {
                const Cost floor = load(session);
                const Cost cost = tool(programDir, commands[c].args);
                loadSeconds.push_back(floor.seconds);
                loadPeak.push_back(floor.peakMb);
                seconds[c].push_back(cost.seconds);
                peak[c].push_back(cost.peakMb);
                ratios[c].push_back(cost.seconds / floor.seconds);
            }
        }
        Peak p;
        p.load = median(loadPeak);
        for (std::size_t c = 0; c < commands.size(); ++c) {
            p.commands.push_back(median(peak[c]));
            if (minutes != 10) continue;
            figures.push_back({std::string("halvo-session ") + commands[c].name +
                                   ", 10 min at 10 kS/s: s (floor: the loader reading it)",
                               fixed(median(seconds[c]), 2), fixed(median(loadSeconds), 2),
                               fixed(median(ratios[c]), 2) + "x"});
        }
        peaks.push_back(p);
    }
    // Memory bounded by what a command writes, not by the session: the same
    // at both lengths, where the loader's grows tenfold.
    const char *names[] = {"show", "values", "plot"};
    for (std::size_t c = 0; c < 3; ++c) {
        figures.push_back({std::string("halvo-session ") + names[c] +
                               ": peak MB, 1 min / 10 min (floor: the loader's, 1 min / 10 min)",
                           fixed(peaks[0].commands[c], 1) + " / " + fixed(peaks[1].commands[c], 1),
                           fixed(peaks[0].load, 1) + " / " + fixed(peaks[1].load, 1),
                           fixed(peaks[1].commands[c] / peaks[1].load, 2) + "x"});
    }
    return figures;
}

}  // namespace halvo_perf
