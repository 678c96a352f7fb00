#include "fs/FileOutput.h"

// The POSIX form; windows/FileOutput.cpp holds the Windows one.

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "fs/Wait.h"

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

// The rights calls, each of which a test can refuse.
bool change_owner(int fd, uid_t uid, gid_t gid) {
    return !FileOutputFault::strikes(FileOutputStep::Chown) && ::fchown(fd, uid, gid) == 0;
}
bool change_mode(int fd, mode_t mode) {
    return !FileOutputFault::strikes(FileOutputStep::Chmod) && ::fchmod(fd, mode) == 0;
}
bool set_acl(int fd, acl_t acl) {
    return !FileOutputFault::strikes(FileOutputStep::SetAcl) && acl_set_fd(fd, acl) == 0;
}
acl_t read_acl(const stdfs::path& file) {
    if (FileOutputFault::strikes(FileOutputStep::ReadAcl)) return nullptr;
    return acl_get_file(file.c_str(), ACL_TYPE_ACCESS);
}

// A file's rights, read from its stat and its access ACL (none: its mode).
struct Rights {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t owner_bits = 0;
    mode_t group_bits = 0;  // the group's own entry
    mode_t mask = 7;        // an extended ACL's mask, else all
    mode_t other_bits = 0;
    std::vector<std::pair<uid_t, mode_t>> users;   // named users' entries
    std::vector<std::pair<gid_t, mode_t>> groups;  // named groups' entries
};

Rights rights_from(const struct stat& st, acl_t acl) {
    Rights r;
    r.owner = st.st_uid;
    r.group = st.st_gid;
    r.owner_bits = (st.st_mode >> 6) & 7;
    r.group_bits = (st.st_mode >> 3) & 7;
    r.other_bits = st.st_mode & 7;
    if (acl == nullptr) return r;
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        if (acl_get_tag_type(entry, &tag) != 0) continue;
        const mode_t bits = entry_bits(entry);
        if (tag == ACL_GROUP_OBJ) r.group_bits = bits;
        if (tag == ACL_MASK) r.mask = bits;
        if (tag == ACL_USER || tag == ACL_GROUP) {
            void* qualifier = acl_get_qualifier(entry);
            if (qualifier == nullptr) continue;
            if (tag == ACL_USER) r.users.emplace_back(*static_cast<uid_t*>(qualifier), bits);
            if (tag == ACL_GROUP) r.groups.emplace_back(*static_cast<gid_t*>(qualifier), bits);
            acl_free(qualifier);
        }
    }
    return r;
}

// What the members of `group` get (one who is also the owner aside).
mode_t group_access(const Rights& r, gid_t group) {
    if (group == r.group) return r.group_bits & r.mask;
    for (const auto& [id, bits] : r.groups)
        if (id == group) return bits & r.mask;
    return r.other_bits;
}

// The groups of the user `uid` in the user database; none for an id without an account.
std::vector<gid_t> groups_of(uid_t uid) {
    std::vector<char> buffer(16384);
    struct passwd entry{};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return {found->pw_gid};
    }
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

// What the user `uid` gets, as the kernel decides it.
mode_t user_access(const Rights& r, uid_t uid) {
    if (uid == r.owner) return r.owner_bits;
    for (const auto& [id, bits] : r.users)
        if (id == uid) return bits & r.mask;
    bool matched = false;
    mode_t bits = 0;
    for (const gid_t g : groups_of(uid)) {
        if (g == r.group) {
            matched = true;
            bits |= r.group_bits & r.mask;
        }
        for (const auto& [id, entry] : r.groups) {
            if (id == g) {
                matched = true;
                bits |= entry & r.mask;
            }
        }
    }
    return matched ? bits : r.other_bits;
}

std::string user_name(uid_t uid) {
    std::vector<char> buffer(16384);
    struct passwd entry{};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
    return std::to_string(uid);
}

std::string group_name(gid_t gid) {
    std::vector<char> buffer(16384);
    struct group entry{};
    struct group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->gr_name;
    return std::to_string(gid);
}

// "read", "read and write", "read, write and execute" ...
std::string bits_text(mode_t bits) {
    std::vector<const char*> words;
    if (bits & 4) words.push_back("read");
    if (bits & 2) words.push_back("write");
    if (bits & 1) words.push_back("execute");
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) text += i + 1 == words.size() ? " and " : ", ";
        text += words[i];
    }
    return text;
}

// Who of those `before` names lost what in `after`: the owner, the group,
// each named user and group, others. Empty when none did.
std::string losses(const Rights& before, const Rights& after) {
    std::string text;
    const auto lost = [&text](const std::string& who, mode_t had, mode_t has) {
        const mode_t gone = had & ~has & 7;
        if (gone == 0) return;
        if (!text.empty()) text += "; ";
        text += who + " lost " + bits_text(gone);
    };
    lost("user " + user_name(before.owner), before.owner_bits, user_access(after, before.owner));
    lost("group " + group_name(before.group), before.group_bits & before.mask, group_access(after, before.group));
    for (const auto& [id, bits] : before.users)
        if (id != before.owner) lost("user " + user_name(id), bits & before.mask, user_access(after, id));
    for (const auto& [id, bits] : before.groups)
        if (id != before.group) lost("group " + group_name(id), bits & before.mask, group_access(after, id));
    lost("others", before.other_bits, after.other_bits);
    return text;
}

}  // namespace

// Through the descriptor, before the file has its final name: it never shows
// there with more rights than it ends with. Owner and group first (a change
// of owner clears the set-id bits), then the mode and the ACL, whose owner,
// mask and other entries are the mode's digits: an ACL the file inherited
// is replaced before a mode would open its entries, and the mode an ACL
// that may yet fail to be set comes with gives the group no more than the
// ACL's own entry of it. Every call's result is checked; the file's rights
// are read back at the end and compared with the source's. A few calls, no data.
void FileOutput::keep_rights_of(const stdfs::path& file, bool privacy) {
    rights_note_.clear();
    struct stat info{};
    struct stat own{};
    if (fd_ < 0 || ::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::fstat(fd_, &own) != 0) return;
    rights_given_ = true;
    const auto note = [this](const std::string& what, int error) {
        if (!rights_note_.empty()) rights_note_ += "; ";
        rights_note_ += what;
        if (error != 0) rights_note_ += " (" + system_error_text(error) + ")";
    };

    // Root may give the file away; a member of the group may give it the group.
    bool group_kept = own.st_gid == info.st_gid;
    int owner_error = 0;
    if (own.st_uid != info.st_uid) {
        if (change_owner(fd_, info.st_uid, info.st_gid)) {
            group_kept = true;
        } else {
            owner_error = errno;
        }
    }
    if (!group_kept) {
        group_kept = change_owner(fd_, static_cast<uid_t>(-1), info.st_gid);
        if (!group_kept) note(kGroupNotKeptNote, errno);
    }

    // The mode's digits; a private copy's owner reads and writes it, and it keeps no set-id bits.
    const mode_t special = privacy ? 0 : info.st_mode & 07000;
    const mode_t owner = privacy ? 6 : (info.st_mode >> 6) & 7;
    mode_t group = (info.st_mode >> 3) & 7;  // the mask, where the file has an extended ACL
    const mode_t other = info.st_mode & 7;

    errno = 0;
    OwnedAcl acl(read_acl(file));
    // Unread, the group digits may be a mask over a group entry that gives less.
    const int unread_error = acl.acl == nullptr && (group & 2) != 0 ? errno : -1;
    if (unread_error >= 0) group &= 5;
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

    bool mode_failed = false;
    int mode_error = 0;
    const auto set_mode = [&](mode_t wanted) {
        if (change_mode(fd_, wanted)) return true;
        mode_failed = true;
        mode_error = errno;
        return false;
    };
    if (extended) {
        // The group's own entry until the list is set, in case it cannot be.
        const mode_t fallback = special | owner << 6 | (entry_bits(group_entry) & group) << 3 | other;
        if (set_mode(fallback) && !set_acl(fd_, acl.acl)) {
            const int error = errno;
            // A list the new file may have inherited is closed by an empty mask.
            if (!lacks_acls(error)) set_mode(fallback & ~mode_t{070});
            note(kAccessListNotKeptNote, error);
        }
    } else {
        bool plain = true;
        if (acl_extended_fd(fd_) == 1) {
            // The folder's default ACL gave the new file entries: the mode alone replaces them.
            const OwnedAcl mode_only(acl_from_mode(mode));
            if (mode_only.acl == nullptr || !set_acl(fd_, mode_only.acl)) {
                note(kAccessListNotKeptNote, errno);
                plain = false;
                set_mode(mode & ~mode_t{070});
            }
        }
        struct stat now{};
        if (plain && (::fstat(fd_, &now) != 0 || (now.st_mode & 07777) != mode)) set_mode(mode);
    }

    struct stat result{};
    if (::fstat(fd_, &result) != 0) return;
    if (unread_error >= 0 && (result.st_mode & 020) == 0) note(kAccessListUnreadNote, unread_error);
    // Told where the stricter rights held; a disk that shows rights of its
    // own whatever is asked (exFAT, FAT) shows them on the source too.
    const mode_t got = result.st_mode & 07777;
    if (mode_failed && got != mode && (got & ~mode) == 0) note(kModeNotKeptNote, mode_error);
    // A copy is its maker's and narrower by design: only a file that takes
    // the place of another tells who lost what.
    if (privacy) return;
    if (result.st_uid != info.st_uid) {
        note(std::string(kOwnerNotKeptNote) + ": it was " + user_name(info.st_uid) + "'s, the new file is " +
                 user_name(result.st_uid) + "'s",
             owner_error);
    }
    const OwnedAcl now(acl_get_fd(fd_));
    const std::string lost = losses(rights_from(info, acl.acl), rights_from(result, now.acl));
    if (!lost.empty()) note(std::string(kRightsLostNote) + ": " + lost, 0);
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
