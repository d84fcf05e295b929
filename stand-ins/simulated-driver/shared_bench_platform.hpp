// What following the bench asks of the system: one file per platform
// (shared_bench_posix.cpp, shared_bench_windows.cpp), the build picks one.
#ifndef HALVO_SIM_SHARED_BENCH_PLATFORM_HPP
#define HALVO_SIM_SHARED_BENCH_PLATFORM_HPP

#include <filesystem>
#include <functional>
#include <memory>

namespace halvo_sim {

// The folder itself, or while it does not exist the nearest folder above it
// that does: its creation is the first change to see.
std::filesystem::path watched(const std::filesystem::path &folder);

// What wakes the follower to end it.
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker &) = delete;
    Waker &operator=(const Waker &) = delete;

    enum class Woken {
        Joinable,  // it ends now: join it
        Not,       // it cannot be told: leave it to the process's end
        Ended,     // the system ended it already
    };
    Woken wake() const;

    struct Native;
    std::unique_ptr<Native> native;
};

// Calls reload() after each change of the folder's bench file (and once a
// watch is set, so that no change falls before it), until woken.
void follow(const std::filesystem::path &folder, Waker &waker, const std::function<void()> &reload);

}  // namespace halvo_sim

#endif
