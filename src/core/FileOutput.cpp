#include "core/FileOutput.h"

// The POSIX form; FileOutputWindows.cpp holds the Windows one.
#ifndef _WIN32

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/Progress.h"

namespace zedireve::core {
namespace fs = std::filesystem;

namespace {

// How long the lock on a new file is tried.
constexpr std::chrono::milliseconds kLockWait{200};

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

namespace {

// An ACL freed where it goes out of scope.
struct OwnedAcl {
    acl_t acl;
    explicit OwnedAcl(acl_t a) : acl(a) {}
    OwnedAcl(const OwnedAcl&) = delete;
    OwnedAcl& operator=(const OwnedAcl&) = delete;
    ~OwnedAcl() {
        if (acl != nullptr) acl_free(acl);
    }
};

// The entry of `acl` tagged `tag`, one of those every ACL has once: the
// owner's, the group's, the mask's (of an extended ACL) and the others'.
acl_entry_t entry_tagged(acl_t acl, acl_tag_t tag) {
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t entry_tag = ACL_UNDEFINED_TAG;
        if (acl_get_tag_type(entry, &entry_tag) == 0 && entry_tag == tag) return entry;
    }
    return nullptr;
}

// An entry's read, write and execute as the three bits of a mode's digit.
mode_t entry_bits(acl_entry_t entry) {
    acl_permset_t set = nullptr;
    if (acl_get_permset(entry, &set) != 0) return 0;
    return (acl_get_perm(set, ACL_READ) == 1 ? 4 : 0) | (acl_get_perm(set, ACL_WRITE) == 1 ? 2 : 0) |
           (acl_get_perm(set, ACL_EXECUTE) == 1 ? 1 : 0);
}

void set_entry_bits(acl_entry_t entry, mode_t bits) {
    acl_permset_t set = nullptr;
    if (acl_get_permset(entry, &set) != 0) return;
    acl_clear_perms(set);
    if (bits & 4) acl_add_perm(set, ACL_READ);
    if (bits & 2) acl_add_perm(set, ACL_WRITE);
    if (bits & 1) acl_add_perm(set, ACL_EXECUTE);
    acl_set_permset(entry, set);
}

// errno of a disk that keeps no ACLs (exFAT, many FUSE disks, some shares).
bool lacks_acls(int error) { return error == ENOTSUP || error == ENOSYS; }

}  // namespace

// Through the descriptor, before the file has its final name: it never shows
// there with more rights than it ends with. Owner and group first (a change
// of owner clears the set-id bits), then the mode, then the ACL, whose owner,
// mask and other entries are the mode's digits. A few calls, no data.
void FileOutput::keep_rights_of(const fs::path& file, bool privacy) {
    rights_note_.clear();
    struct stat info{};
    struct stat own{};
    if (fd_ < 0 || ::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::fstat(fd_, &own) != 0) return;
    const auto note = [this](const char* what, int error) {
        if (!rights_note_.empty()) rights_note_ += "; ";
        rights_note_ += std::string(what) + " (" + system_error_text(error) + ")";
    };

    // Root may give the file away; a member of the group may give it the group.
    bool group_kept = own.st_gid == info.st_gid;
    if (own.st_uid != info.st_uid && ::fchown(fd_, info.st_uid, info.st_gid) == 0) {
        group_kept = true;
    } else if (!group_kept) {
        group_kept = ::fchown(fd_, static_cast<uid_t>(-1), info.st_gid) == 0;
        if (!group_kept) note(kGroupNotKeptNote, errno);
    }

    // The mode's digits; a private copy's owner keeps its own, and its group
    // and others get no more than both files give them.
    const mode_t from = privacy ? own.st_mode : info.st_mode;
    const mode_t special = from & 07000;
    const mode_t owner = (from >> 6) & 7;
    mode_t group = (info.st_mode >> 3) & 7;  // the mask, where the file has an extended ACL
    mode_t other = info.st_mode & 7;
    if (privacy) {
        group &= (own.st_mode >> 3) & 7;
        other &= own.st_mode & 7;
    }

    OwnedAcl acl(acl_get_file(file.c_str(), ACL_TYPE_ACCESS));
    acl_entry_t group_entry = nullptr;
    if (acl.acl != nullptr && acl_equiv_mode(acl.acl, nullptr) == 1) {
        const acl_entry_t owner_entry = entry_tagged(acl.acl, ACL_USER_OBJ);
        const acl_entry_t mask_entry = entry_tagged(acl.acl, ACL_MASK);
        const acl_entry_t other_entry = entry_tagged(acl.acl, ACL_OTHER);
        group_entry = entry_tagged(acl.acl, ACL_GROUP_OBJ);
        if (owner_entry && mask_entry && other_entry && group_entry) {
            set_entry_bits(owner_entry, owner);
            set_entry_bits(mask_entry, group);
            set_entry_bits(other_entry, other);
            // The named entries keep theirs: they name their user or group.
            if (!group_kept) set_entry_bits(group_entry, 0);
        } else {
            group_entry = nullptr;
        }
    }
    const bool extended = group_entry != nullptr;
    if (!group_kept && !extended) group = 0;
    const mode_t mode = special | owner << 6 | group << 3 | other;
    if ((own.st_mode & 07777) != mode) ::fchmod(fd_, mode);

    if (extended) {
        if (acl_set_fd(fd_, acl.acl) != 0) {
            const int error = errno;
            // Without the list, the group gets what it gave the group itself;
            // a list the new file may have inherited is closed by an empty mask.
            const mode_t group_bits = lacks_acls(error) ? entry_bits(group_entry) & group : 0;
            ::fchmod(fd_, special | owner << 6 | group_bits << 3 | other);
            note(kAccessListNotKeptNote, error);
        }
    } else if (acl_extended_fd(fd_) == 1) {
        // The folder's default ACL gave the new file entries: the mode alone replaces them.
        const OwnedAcl plain(acl_from_mode(mode));
        if (plain.acl == nullptr || acl_set_fd(fd_, plain.acl) != 0) {
            const int error = errno;
            ::fchmod(fd_, mode & ~mode_t{070});
            note(kAccessListNotKeptNote, error);
        }
    }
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
