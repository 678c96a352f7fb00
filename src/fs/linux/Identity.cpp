// File stamps as the file system has them now (device, inode, times), holds on
// replaced files as descriptors (none through FUSE, found by statfs); process
// liveness through kill with no signal.

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "fs/Identity.h"
#include "fs/RangeReader.h"

namespace zedireve::fs {

// As the file system has it now, not as the kernel remembers it
// (detail::status_now).
std::optional<FileStamp> read_file_stamp(const std::filesystem::path& path) {
    FileStamp stamp;
    if (!detail::path_stamp(path, stamp)) return std::nullopt;
    return stamp;
}

std::string file_owner_name(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    struct passwd entry {};
    struct passwd* found = nullptr;
    char names[4096];
    if (::getpwuid_r(st.st_uid, &entry, names, sizeof names, &found) == 0 && found != nullptr) return found->pw_name;
    return "uid " + std::to_string(st.st_uid);
}

namespace {

constexpr long kFuseMagic = 0x65735546;  // FUSE_SUPER_MAGIC

bool on_fuse(const struct statfs& info) { return static_cast<long>(info.f_type) == kFuseMagic; }

}  // namespace

FileHold FileHold::of(const std::filesystem::path& file) {
    FileHold hold;
    // O_NONBLOCK: a pipe at the name is never waited on, and never held.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return hold;
    struct stat st {};
    struct statfs info {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fstatfs(fd, &info) != 0 || on_fuse(info)) {
        ::close(fd);
        return hold;
    }
    hold.handle_ = fd;
    return hold;
}

void FileHold::release() {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

bool file_held_by_writer(const std::filesystem::path& file) {
    // O_NONBLOCK: a pipe at the name is never waited on.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // lets go of a lock it took
    return held;
}

bool process_running(long pid) {
    if (pid <= 0) return true;
    if (pid == static_cast<long>(::getpid())) return true;
    // EPERM: it exists, owned by someone else.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace zedireve::fs
