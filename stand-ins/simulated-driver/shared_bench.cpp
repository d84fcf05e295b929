#include "shared_bench.hpp"
#include "shared_bench_platform.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

namespace halvo_sim {
namespace fs = std::filesystem;

fs::path watched(const fs::path &folder)
{
    std::error_code ignored;
    fs::path at = folder;
    while (!at.empty() && !fs::is_directory(at, ignored)) {
        const fs::path up = at.parent_path();
        if (up == at) {
            return {};
        }
        at = up;
    }
    return at;
}

SharedBench::~SharedBench() = default;

void SharedBench::start(Listener onChange)
{
    onChange_ = std::move(onChange);
    current_ = bench::defaultState();
    try {
        folder_ = bench::folder();
        usable_ = true;
    } catch (const bench::Error &) {
        // No place for a bench: the default one, unchanging.  The driver
        // writes nothing to the program's console.
    }
    onChange_(current_);
    if (!usable_) {
        return;
    }
    reload();
    waker_ = std::make_unique<Waker>();
    try {
        follower_ = std::thread([this] { follow(folder_.path, *waker_, [this] { reload(); }); });
    } catch (const std::system_error &e) {
        // The program goes on, on the bench as it was at its first call.
        std::fprintf(stderr,
                     "libhalvo (simulated): cannot follow the bench %s: no thread can be started "
                     "(%s); this program keeps the bench as it is now\n",
                     folder_.path.string().c_str(), e.code().message().c_str());
        std::fflush(stderr);
    }
}

void SharedBench::stop()
{
    if (!follower_.joinable()) {
        return;
    }
    switch (waker_->wake()) {
    case Waker::Woken::Joinable: follower_.join(); break;
    case Waker::Woken::Not: follower_.detach(); break;
    case Waker::Woken::Ended: break;
    }
}

void SharedBench::publish(const bench::State &state)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state == current_) {
            return;
        }
        current_ = state;
        anyFault_ = !state.faults.empty();
    }
    onChange_(state);
}

void SharedBench::reload()
{
    std::lock_guard<std::mutex> publishing(publishMutex_);
    const bench::Reading reading = bench::read(folder_);
    // A corrupt or unreadable file: the last good state stays.
    if (reading.kind != bench::Reading::Kind::Corrupt) {
        publish(reading.state);
    }
}

std::optional<Status> SharedBench::takeFault(const char *function)
{
    {
        // The common case, on every call: nothing pending, nothing to do.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!anyFault_ ||
            std::none_of(current_.faults.begin(), current_.faults.end(),
                         [function](const bench::Fault &f) { return f.function == function; })) {
            return std::nullopt;
        }
    }
    // The lock is made only in a folder that passes; a folder that does not
    // lists no fault either (halvo-sim refuses it).
    if (!bench::unsafeFolder(folder_).empty()) {
        return std::nullopt;
    }
    try {
        const bench::Lock lock(folder_.path);
        bench::Reading reading = bench::read(folder_);
        if (reading.kind != bench::Reading::Kind::Good) {
            return std::nullopt;
        }
        auto &faults = reading.state.faults;
        const auto it =
            std::find_if(faults.begin(), faults.end(),
                         [function](const bench::Fault &f) { return f.function == function; });
        std::optional<Status> taken;
        if (it != faults.end()) {
            taken = Status{it->status, it->text};
            if (--it->times == 0) {
                faults.erase(it);
            }
            bench::replace(folder_.path, reading.state);
        }
        std::lock_guard<std::mutex> publishing(publishMutex_);
        publish(reading.state);
        return taken;
    } catch (const bench::Error &) {
        // A bench that cannot be written keeps its fault for another taker.
        return std::nullopt;
    }
}

}  // namespace halvo_sim
