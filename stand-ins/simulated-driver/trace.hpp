// The call trace named by HALVO_SIM_TRACE; its values are written as text.hpp has it.
#ifndef HALVO_SIM_TRACE_HPP
#define HALVO_SIM_TRACE_HPP

#include <cstdio>
#include <mutex>
#include <string>

namespace halvo_sim {

class Trace {
public:
    Trace() = default;
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;
    ~Trace();

    // Truncates the file; throws std::runtime_error with the user's message.
    void open(const std::string &path);
    bool enabled() const { return file_ != nullptr; }
    // One line, flushed at once so that a test still sees it if the call
    // kills the process; a line that cannot be written ends the process
    // with status 2, as a trace that cannot be opened does.
    void write(const std::string &line);

private:
    static std::string unwritable(const std::string &path, int error);
    std::string path_;
    std::mutex mutex_;
    std::FILE *file_ = nullptr;
};

}  // namespace halvo_sim

#endif
