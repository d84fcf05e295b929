// Work for when a driver library unloads, after main has returned: a static
// AtUnload runs it then.
#ifndef HALVO_SIM_AT_UNLOAD_HPP
#define HALVO_SIM_AT_UNLOAD_HPP

#include <utility>

namespace halvo_sim {

template <typename Work>
class AtUnload {
public:
    explicit AtUnload(Work work) : work_(std::move(work)) {}
    AtUnload(const AtUnload &) = delete;
    AtUnload &operator=(const AtUnload &) = delete;
    ~AtUnload() { work_(); }

private:
    Work work_;
};

}  // namespace halvo_sim

#endif
