#include "core/FileOutput.h"

// The POSIX form; FileOutputWindows.cpp holds the Windows one.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace zedireve::core {
namespace fs = std::filesystem;

namespace {

// Tries of the lock on a new file, a millisecond apart.
constexpr int kLockAttempts = 200;

}  // namespace

bool names_open_file(const fs::path& path, int fd) {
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
int FileOutput::open_new(const fs::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fd;
    const int saved = errno;
    bool locked = false;
    bool held_by_another = false;
    for (int attempt = 1;; ++attempt) {
        locked = !FileOutputFault::strikes(FileOutputStep::Lock) && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        held_by_another = !locked && (errno == EWOULDBLOCK || errno == EINTR);
        if (locked || !held_by_another || attempt == kLockAttempts) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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

bool remove_unheld_file(const fs::path& file) {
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
int FileOutput::open_existing(const fs::path& path) {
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

void FileOutput::keep_permissions_of(const fs::path& file) {
    struct stat info{};
    if (fd_ < 0 || ::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    ::fchmod(fd_, info.st_mode & 07777);
}

void FileOutput::keep_privacy_of(const fs::path& file) {
    struct stat info{};
    struct stat own{};
    if (fd_ < 0 || ::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::fstat(fd_, &own) != 0) return;
    const mode_t denied = ~info.st_mode & 0077;
    if ((own.st_mode & denied) != 0) ::fchmod(fd_, own.st_mode & 07777 & ~denied);
}

bool FileOutput::link_file(const fs::path& from, const fs::path& to) { return ::link(from.c_str(), to.c_str()) == 0; }

bool FileOutput::rename_no_replace(const fs::path& from, const fs::path& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool FileOutput::rename_replacing(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

void FileOutput::remove_file(const fs::path& path) { ::unlink(path.c_str()); }

void sync_parent_folder(const fs::path& file) {
    fs::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

fs::path FileOutput::descriptor_path() const {
    fs::path p = "/proc/self/fd/" + std::to_string(fd_);
    std::error_code ec;
    if (fd_ >= 0 && fs::exists(p, ec)) return p;
    return temp_;
}

}  // namespace zedireve::core

#endif  // _WIN32
