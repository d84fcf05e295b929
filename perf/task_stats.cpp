/*
 * Walks a process's task directory in /proc, one entry per thread, and adds up their context
 * switches and CPU time. Threads are read one after another while they run, so the totals are not
 * a single instant's.
 */
#include "task_stats.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace halvo_perf {

TaskStats taskStats(pid_t pid)
{
    TaskStats stats;
    std::string root = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator(root, error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        bool counted = false;
        unsigned long long voluntary = 0;
        // The number after "name:" on a line that starts with it.
        auto field = [&line](std::string_view name, unsigned long long &value) {
            // Matching from the line's start keeps "voluntary_ctxt_switches:" from matching inside
            // "nonvoluntary_ctxt_switches:".
            if (line.compare(0, name.size(), name) != 0) return false;
            value = std::strtoull(line.c_str() + name.size(), nullptr, 10);
            return true;
        };
        while (std::getline(status, line)) {
            unsigned long long value = 0;
            if (field("voluntary_ctxt_switches:", value)) {
                voluntary = value;
                stats.voluntarySwitches += value;
                counted = true;
            } else if (field("nonvoluntary_ctxt_switches:", value)) {
                stats.involuntarySwitches += value;
            }
        }
        if (!counted) continue;  // the thread ended meanwhile
        // On Linux the main thread's id equals the process id.
        if (task.path().filename() == std::to_string(pid)) stats.mainVoluntarySwitches = voluntary;
        std::ifstream schedstat(task.path() / "schedstat");
        unsigned long long runNs = 0;
        // The first number is the time on the CPU in nanoseconds; if it cannot be read, the thread
        // still counts but adds no time.
        if (schedstat >> runNs) stats.runNs += runNs;
        ++stats.threads;
    }
    return stats;
}

}  // namespace halvo_perf
