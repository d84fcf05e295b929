#include "trace.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "fd.hpp"

namespace halvo_sim {

Trace::~Trace()
{
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

void Trace::open(const std::string &path)
{
#ifdef _WIN32
    // Binary, so that lines end in LF on Windows as well.
    file_ = std::fopen(path.c_str(), "wb");
#else
    file_ = ownedFile(openWithoutWaiting(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), "w");
#endif
    if (file_ == nullptr) {
        throw std::runtime_error(unwritable(path, errno));
    }
    path_ = path;
}

std::string Trace::unwritable(const std::string &path, int error)
{
    return "libhalvo (simulated): trace " + path +
           ": cannot be written: " + std::generic_category().message(error);
}

void Trace::write(const std::string &line)
{
    if (file_ == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    errno = 0;
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fputc('\n', file_);
    if (std::fflush(file_) != 0 || std::ferror(file_) != 0) {
        // A trace with lines missing would pass for a run that made fewer
        // calls: end the program as an unwritable trace does at its start.
        // Other threads may be running: no exit handlers.
        std::fprintf(stderr, "%s\n", unwritable(path_, errno != 0 ? errno : EIO).c_str());
        std::fflush(stderr);
        std::_Exit(2);
    }
}

}  // namespace halvo_sim
