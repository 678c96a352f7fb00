// Lock files through flock. The holder unlinks its file before it closes it,
// so a waiter that then gets the lock finds the name gone (or another file
// there) and starts over on what the name holds now. A lock file is always
// empty: a file with bytes in it is somebody's own, never locked or removed.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/FileOutput.h"
#include "platform/PlatformCommon.h"

namespace zedireve::platform::detail {

LockTry try_lock_file(const std::filesystem::path& lock_file, std::intptr_t& handle, LockNode& node, int& error) {
    int fd;
    do {
        // O_NONBLOCK: a pipe at the name is refused below, never waited on.
        fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = errno;
        return LockTry::Failed;
    }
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
    if (!core::names_open_file(lock_file, fd)) return give_up(LockTry::Moved, 0);
    handle = fd;
    return LockTry::Taken;
}

void unlock_file(const std::filesystem::path& lock_file, std::intptr_t handle) {
    ::unlink(lock_file.c_str());
    ::close(static_cast<int>(handle));
}

}  // namespace zedireve::platform::detail
