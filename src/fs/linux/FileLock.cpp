// Lock files through flock. The holder unlinks its file before it closes it,
// so a waiter that then gets the lock finds the name gone (or another file
// there) and starts over on what the name holds now. A lock file is always
// empty: a file with bytes in it is somebody's own, never locked or removed.
//
// In a shared folder (sticky, every user writes it) a lock file is readable
// by everyone, so another user takes it through a descriptor of its own, and
// only its owner removes it: a holder that may not unlink it leaves it for
// the next taker, who locks the same file.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/FileLockDetail.h"
#include "fs/FileOutput.h"

namespace zedireve::fs::detail {
namespace {

// How often a name that comes and goes between a create and an open is
// tried again before the try counts as failed.
constexpr int kOpenRounds = 64;

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The lock file at `path`, made when missing; -1 with `error` set when it
// can be neither made nor opened. Never O_CREAT on a file that is there: a
// shared folder may refuse that for another user's file (protected_regular).
// O_NONBLOCK: a pipe at the name is refused by the caller, never waited on.
int open_lock_file(const std::filesystem::path& path, int& error) {
    constexpr int kCommon = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (int round = 0; round < kOpenRounds; ++round) {
        int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kCommon, 0644);
        if (fd >= 0) {
            ::fchmod(fd, 0644);  // whatever the umask: other users open it to lock it
            return fd;
        }
        const int create_error = errno;
        fd = open_retrying(path.c_str(), O_RDWR | kCommon);
        if (fd < 0 && (errno == EACCES || errno == EPERM)) fd = open_retrying(path.c_str(), O_RDONLY | kCommon);
        if (fd >= 0) return fd;
        error = errno;
        if (error != ENOENT) return -1;
        // Gone between the two opens, or a driver that fails a create while
        // another program removes the name (lowntfs-3g): again, while the
        // folder is there.
        if (create_error == ENOENT) {
            struct stat folder {};
            if (::stat(path.parent_path().c_str(), &folder) != 0) return -1;
        } else if (create_error != EEXIST) {
            error = create_error;
            return -1;
        }
    }
    return -1;
}

}  // namespace

LockTry try_lock_file(const std::filesystem::path& lock_file, std::intptr_t& handle, LockNode& node, int& error) {
    const int fd = open_lock_file(lock_file, error);
    if (fd < 0) return LockTry::Failed;
    const auto give_up = [&](LockTry outcome, int code) {
        ::close(fd);
        error = code;
        return outcome;
    };
    struct stat held{};
    if (::fstat(fd, &held) != 0) return give_up(LockTry::Failed, errno);
    if (!S_ISREG(held.st_mode)) return give_up(LockTry::Failed, EINVAL);
    if (held.st_size != 0) return give_up(LockTry::Failed, EEXIST);
    node = {true, static_cast<std::uint64_t>(held.st_dev), static_cast<std::uint64_t>(held.st_ino), 0};
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno == EWOULDBLOCK ? give_up(LockTry::Busy, 0) : give_up(LockTry::Failed, errno);
    if (!names_open_file(lock_file, fd)) return give_up(LockTry::Moved, 0);
    handle = fd;
    return LockTry::Taken;
}

// Another user's file in a shared folder is not ours to remove; it stays.
void unlock_file(const std::filesystem::path& lock_file, std::intptr_t handle) {
    ::unlink(lock_file.c_str());
    ::close(static_cast<int>(handle));
}

}  // namespace zedireve::fs::detail
