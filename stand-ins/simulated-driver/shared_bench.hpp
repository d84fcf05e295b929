// The driver's side of the shared bench: reads it at the first call, follows
// its changes on a thread of its own that sleeps until the folder changes,
// and takes pending faults under the bench's lock.
#ifndef HALVO_SIM_SHARED_BENCH_HPP
#define HALVO_SIM_SHARED_BENCH_HPP

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "bench.hpp"
#include "shared_bench_platform.hpp"
#include "status.hpp"

namespace halvo_sim {

class SharedBench {
public:
    using Listener = std::function<void(const bench::State &)>;

    SharedBench() = default;
    SharedBench(const SharedBench &) = delete;
    SharedBench &operator=(const SharedBench &) = delete;
    ~SharedBench();

    // Hands the bench as it is now to onChange, then each change as it comes.
    // A bench that cannot be used (no folder for it, another user's) is the
    // default bench; a corrupt file leaves the last good state in force.
    void start(Listener onChange);
    // At library unload; on Windows the thread has already been ended.
    void stop();

    // One pending fault of that function, taken from the bench so that no
    // other process takes it too; nullopt when none is pending.
    std::optional<Status> takeFault(const char *function);

private:
    void reload();
    // The caller holds publishMutex_.
    void publish(const bench::State &state);

    bench::Folder folder_;
    bool usable_ = false;
    Listener onChange_;
    // Serialises publish(), each with the read it publishes: the follower's
    // and takeFault's, so that no state read earlier follows one read later.
    std::mutex publishMutex_;
    std::mutex mutex_;
    bench::State current_;
    bool anyFault_ = false;
    std::thread follower_;
    std::unique_ptr<Waker> waker_;
};

}  // namespace halvo_sim

#endif
