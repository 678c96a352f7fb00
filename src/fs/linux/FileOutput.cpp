#include "fs/FileOutput.h"

// The POSIX form; windows/FileOutput.cpp holds the Windows one.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "fs/Wait.h"
#include "fs/linux/Rights.h"

namespace zedireve::fs {
namespace stdfs = std::filesystem;

namespace {

// How long the lock on a new file is tried.
constexpr std::chrono::milliseconds kLockWait{200};

}  // namespace

bool names_open_file(const stdfs::path& path, int fd) {
    struct stat open_file {};
    struct stat named {};
    return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
}

// Locked while open, so that a clean-up in another pid namespace, to which
// the process id in the name means nothing, still sees a writer at work.
// That clean-up takes the lock for a moment to look (file_held_by_writer);
// one that lands between the create and the lock is waited out, for a
// bounded while. One that found the file unheld may have removed it: once
// locked, the name must still lead to the file. A name whose lock cannot be
// had, or that no longer leads to the file, is given up (the file removed
// while the name still leads to it) and the call fails with EEXIST, as for a
// name taken, so that the caller takes a new one. Best effort where the disk
// has no locks: the file is then written unlocked.
int FileOutput::open_new(const stdfs::path& path, Creation how) {
    // A private copy is its maker's alone until it is given its rights: a
    // descriptor another user opened meanwhile would outlast them. A new
    // file is made as any program makes one: the kernel gives it the umask
    // and the folder's default ACL.
    const mode_t mode = how == Creation::PrivateCopy ? 0600 : 0666;
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fd;
    const int saved = errno;
    bool locked = false;
    bool held_by_another = false;
    poll_until(kLockWait, nullptr, [&] {
        locked = !FileOutputFault::strikes(FileOutputStep::Lock) && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        held_by_another = !locked && (errno == EWOULDBLOCK || errno == EINTR);
        return locked || !held_by_another;
    });
    if ((locked || held_by_another) && !names_open_file(path, fd)) {
        ::close(fd);
        errno = EEXIST;
        return -1;
    }
    if (held_by_another) {
        ::unlink(path.c_str());
        ::close(fd);
        errno = EEXIST;
        return -1;
    }
    errno = saved;
    return fd;
}

bool remove_unheld_file(const stdfs::path& file) {
    int fd;
    do {
        // O_NONBLOCK: a pipe planted at the name is never waited on (and never removed).
        fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat held {};
    bool removed = false;
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        names_open_file(file, fd))
        removed = ::unlink(file.c_str()) == 0;
    ::close(fd);  // lets go of the lock, after the name is gone
    return removed;
}

// O_NONBLOCK: a pipe planted at the name opens at once (and fails the sync).
int FileOutput::open_existing(const stdfs::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

long long FileOutput::write_some(int fd, const char* data, std::size_t size) {
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool FileOutput::sync_descriptor(int fd) { return ::fsync(fd) == 0; }

// Linux releases the descriptor even when close reports EINTR.
bool FileOutput::close_descriptor(int fd) { return ::close(fd) == 0 || errno == EINTR; }

// A duplicate shares the open file and so its flock, which lasts until the last of them is closed.
std::intptr_t FileOutput::duplicate_hold(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

void FileOutput::close_hold(std::intptr_t hold) { ::close(static_cast<int>(hold)); }

void FileOutput::start_writeback(std::uint64_t offset, std::uint64_t size) {
#ifdef __linux__
    if (fd_ >= 0 && size > 0)
        ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)size;
#endif
}

// The rights engine is rights::give_rights_of (linux/Rights.cpp).
void FileOutput::keep_rights_of(const stdfs::path& file, bool privacy) {
    rights_note_.clear();
    const std::optional<std::string> note = rights::give_rights_of(fd_, file, privacy);
    if (!note) return;
    rights_given_ = true;
    rights_note_ = *note;
}

// Through the open descriptor, the held one, or the file opened again at
// its temporary name, which must still lead to it.
bool FileOutput::renew_rights() {
    if (rights_source_.empty()) return true;
    int fd = fd_ >= 0 ? fd_ : static_cast<int>(hold_);
    int opened = -1;
    if (fd < 0) {
        opened = temp_.empty() ? -1 : open_existing(temp_);
        if (opened >= 0 && !names_open_file(temp_, opened)) {
            ::close(opened);
            opened = -1;
            errno = ENOENT;
        }
        if (opened < 0) {
            if (temp_.empty()) errno = ENOENT;
            return fail();
        }
        fd = opened;
    }
    // Shut first: what the file gave, its source may give no longer.
    if (!FileOutputFault::strikes(FileOutputStep::Chmod)) ::fchmod(fd, 0600);
    rights_note_.clear();
    const std::optional<std::string> note = rights::give_rights_of(fd, rights_source_, rights_private_);
    if (note) rights_note_ = *note;
    if (opened >= 0) ::close(opened);
    return true;
}

bool FileOutput::link_file(const stdfs::path& from, const stdfs::path& to) { return ::link(from.c_str(), to.c_str()) == 0; }

bool FileOutput::rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool FileOutput::rename_replacing(const stdfs::path& from, const stdfs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

void FileOutput::remove_file(const stdfs::path& path) { ::unlink(path.c_str()); }

void sync_parent_folder(const stdfs::path& file) {
    stdfs::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

stdfs::path FileOutput::descriptor_path() const {
    stdfs::path p = "/proc/self/fd/" + std::to_string(fd_);
    std::error_code ec;
    if (fd_ >= 0 && stdfs::exists(p, ec)) return p;
    return temp_;
}

}  // namespace zedireve::fs
