// The bench's files on POSIX systems: no open that can block, no link
// followed where another user could plant one, descriptors kept above 2
// and closed on exec.
#include "bench.hpp"
#include "bench_platform.hpp"
#include "fd.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo_sim::bench {

namespace fs = std::filesystem;

namespace {

std::string errnoText()
{
    return std::generic_category().message(errno);
}

// What an entry that is no regular file is, for a person.
const char *kindOf(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "a device";
}

}  // namespace

Folder folder()
{
    std::error_code ignored;
    // Read once per process, before any thread of the driver's exists.
    if (const char *named = std::getenv("HALVO_SIM_BENCH");  // NOLINT(concurrency-mt-unsafe)
        named != nullptr && *named != '\0') {
        const fs::path absolute = fs::absolute(fs::path(named), ignored);
        return {absolute.empty() ? fs::path(named) : absolute, false};
    }
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
        runtime != nullptr && *runtime == '/') {
        return {fs::path(runtime) / "halvo-sim", true};
    }
    // TMPDIR's, else /tmp.
    const fs::path temp = fs::absolute(fs::temp_directory_path(ignored), ignored);
    return {(temp.empty() ? fs::path("/tmp") : temp) / ("halvo-sim-" + std::to_string(geteuid())),
            true};
}

std::string unsafeFolder(const Folder &folder)
{
    const std::string path = folder.path.string();
    struct stat st {};
    // The default one is looked at itself: a link planted there leads elsewhere.
    if ((folder.isDefault ? lstat(path.c_str(), &st) : stat(path.c_str(), &st)) != 0) {
        return "";  // absent: nothing to trust yet
    }
    const std::string elsewhere =
        folder.isDefault ? "; set HALVO_SIM_BENCH to a folder of yours, or have it removed" : "";
    if (S_ISLNK(st.st_mode)) {
        return "the default bench folder " + path +
               " is a symbolic link, which another user may have planted" + elsewhere;
    }
    if (!S_ISDIR(st.st_mode)) {
        return "the bench folder " + path + " is not a folder" + elsewhere;
    }
    if (st.st_uid != geteuid()) {
        return "the bench folder " + path + " belongs to another user (uid " +
               std::to_string(st.st_uid) + ")" + elsewhere;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (folder.isDefault && (st.st_mode & 077) != 0) {
        return "other users may use the default bench folder " + path + " (mode " + mode +
               ", not 0700); chmod 700 it, or set HALVO_SIM_BENCH to a folder of yours";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "other users may write the bench folder " + path + " (mode " + mode + ")";
    }
    return "";
}

Lock::Lock(const fs::path &folder)
{
    const fs::path file = folder / kLockFile;
    for (;;) {
        const int fd = ownedFd(
            open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (fd < 0) {
            throw Error("cannot open the bench lock " + file.string() + ": " + errnoText());
        }
        struct stat held {};
        if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            close(fd);
            throw Error("the bench lock " + file.string() + " is " + kindOf(held.st_mode) +
                        ", not a regular file; remove it");
        }
        // A lock on the first byte, held by this open file description: it
        // excludes other descriptors of this process as well, and it is the
        // lock Wine takes for LockFileEx, so that a Windows build run under
        // Wine on the same bench is excluded too.
        struct flock first {};
        first.l_type = F_WRLCK;
        first.l_whence = SEEK_SET;
        first.l_start = 0;
        first.l_len = 1;
        while (fcntl(fd, F_OFD_SETLKW, &first) != 0) {
            if (errno != EINTR) {
                const std::string why = errnoText();
                close(fd);
                throw Error("cannot lock the bench " + file.string() + ": " + why);
            }
        }
        // Removed (and maybe made again) while this waited: the others lock that one now.
        struct stat named {};
        if (lstat(file.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            handle_ = fd;
            return;
        }
        close(fd);
    }
}

Lock::~Lock()
{
    if (handle_ >= 0) {
        close(static_cast<int>(handle_));  // releases the lock
    }
}

namespace platform {

Loaded load(const fs::path &file)
{
    Loaded loaded;
    const auto unreadable = [&loaded] {
        loaded.kind = Loaded::Kind::Unreadable;
        loaded.detail = errnoText();
        return loaded;
    };
    const auto notAFile = [&loaded](mode_t mode) {
        loaded.kind = Loaded::Kind::NotAFile;
        loaded.detail = kindOf(mode);
        return loaded;
    };
    struct stat st {};
    // Looked at before it is opened: opening a FIFO or a device can wait or act.
    if (lstat(file.c_str(), &st) != 0) {
        return errno == ENOENT ? loaded : unreadable();
    }
    if (!S_ISREG(st.st_mode)) {
        return notAFile(st.st_mode);
    }
    // Without blocking all the same: it may have been replaced since.
    const int fd = ownedFd(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd < 0) {
        return errno == ENOENT ? loaded : unreadable();
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return notAFile(st.st_mode);
    }
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        loaded.kind = Loaded::Kind::NotYours;
        return loaded;
    }
    char chunk[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            loaded.text.append(chunk, static_cast<std::size_t>(got));
        }
    }
    const bool failed = got < 0;
    const int error = errno;
    close(fd);
    if (failed) {
        errno = error;
        loaded.text.clear();
        return unreadable();
    }
    loaded.kind = Loaded::Kind::Text;
    return loaded;
}

std::string makeDirectory(const fs::path &folder, bool ownerOnly)
{
    if (mkdir(folder.c_str(), ownerOnly ? 0700 : 0777) == 0 || errno == EEXIST) {
        return "";
    }
    return errnoText();
}

Removal removeEmptyFolder(const fs::path &path, std::string &why)
{
    // Any other entry rename() replaces, as it replaces a file: itself, never what it leads to.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Removal::NoFolder;
    }
    if (rmdir(path.c_str()) == 0) {
        return Removal::Removed;
    }
    if (errno == ENOTEMPTY || errno == EEXIST) {
        return Removal::NotEmpty;
    }
    why = errnoText();
    return Removal::Failed;
}

void writeReplacing(const fs::path &folder, const fs::path &target, const std::string &text)
{
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temp = temporaryName(folder);
        fd =
            ownedFd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd < 0 && (errno != EEXIST || attempt == kNameTries)) {
            throw Error("cannot write the bench file " + temp.string() + ": " + errnoText());
        }
    }
    std::size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    const std::string why = ok ? "" : errnoText();
    close(fd);
    if (!ok || std::rename(temp.c_str(), target.c_str()) != 0) {
        const std::string reason = ok ? errnoText() : why;
        unlink(temp.c_str());
        throw Error("cannot replace the bench file " + target.string() + ": " + reason);
    }
}

}  // namespace platform

}  // namespace halvo_sim::bench
