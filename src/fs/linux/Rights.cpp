#include "fs/linux/Rights.h"

// Sections: ACL entries, the rights calls, who may do what (and the words
// for what was lost), giving the rights.
//
// The order, through the descriptor, before the copy has its final name:
//   owner and group   (a change of owner clears the set-id bits)
//   the ACL           (replaces what the folder's default ACL gave, while the
//                      copy is still 0600 and any inherited entry held shut
//                      by an empty mask; its owner, mask and other entries
//                      are the mode's digits)
//   the mode          (only what the ACL did not set: the set-id bits, or
//                      the whole mode where there is no ACL to set)
// No step opens an entry wider than the file copied gives it.

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "fs/FileOutput.h"
#include "fs/SystemErrorText.h"

namespace zedireve::fs::rights {
namespace stdfs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// ACL entries

// An ACL freed where it goes out of scope.
struct OwnedAcl {
    acl_t acl = nullptr;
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

// ---------------------------------------------------------------------------
// The rights calls, each of which a test can refuse

// errno of a disk that keeps no ACLs (exFAT, many FUSE disks, some shares).
bool lacks_acls(int error) { return error == ENOTSUP || error == ENOSYS; }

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

// Where a disk keeps no extended attributes (listing them is not supported,
// as through bindfs -o xattr-none), libacl answers the read of an ACL with
// one made from the mode: whether the file has one cannot be seen. The
// reason, or 0 where the disk lists them.
int hidden_acl_error(const stdfs::path& file) {
    if (::listxattr(file.c_str(), nullptr, 0) >= 0) return 0;
    const int error = errno;
    return lacks_acls(error) ? error : 0;
}

// ---------------------------------------------------------------------------
// Who may do what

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

// ---------------------------------------------------------------------------
// Giving the rights

// The sentences gathered as the steps go, each with the system's reason.
struct Notes {
    std::string text;
    void add(const std::string& what, int error) {
        if (!text.empty()) text += "; ";
        text += what;
        if (error != 0) text += " (" + system_error_text(error) + ")";
    }
};

// The owner of `file` where this process may give the copy away (root may),
// and its group where the writer is a member; false when the group is not kept.
bool keep_owner_and_group(int fd, const struct stat& info, const struct stat& own, Notes& notes, int& owner_error) {
    bool group_kept = own.st_gid == info.st_gid;
    if (own.st_uid != info.st_uid) {
        if (change_owner(fd, info.st_uid, info.st_gid)) {
            group_kept = true;
        } else {
            owner_error = errno;
        }
    }
    if (!group_kept) {
        group_kept = change_owner(fd, static_cast<uid_t>(-1), info.st_gid);
        if (!group_kept) notes.add(kGroupNotKeptNote, errno);
    }
    return group_kept;
}

// What the copy is to be given.
struct Plan {
    mode_t special = 0;
    mode_t owner = 0;
    mode_t group = 0;  // the mask, where the copy gets an extended ACL
    mode_t other = 0;
    acl_t acl = nullptr;     // the source's extended ACL carrying those digits, or none
    mode_t group_entry = 0;  // that ACL's entry of the group itself
    int unread_error = -1;   // why the ACL could not be seen, where the group digits gave write
    mode_t mode() const { return special | owner << 6 | group << 3 | other; }
};

// The mode's digits of `info` (a private copy's owner may read and write it,
// and it keeps no set-id bits), and `source` as the ACL that carries them:
// its owner, mask and other entries set to the digits, the group's own entry
// emptied where the group is not kept. Unseen, the group digits may be a mask
// over a group entry that gives less: the group gets no write.
Plan plan_rights(const stdfs::path& file, const struct stat& info, acl_t source, int read_error, bool privacy,
                 bool group_kept) {
    Plan plan;
    plan.special = privacy ? 0 : info.st_mode & 07000;
    plan.owner = privacy ? 6 : (info.st_mode >> 6) & 7;
    plan.group = (info.st_mode >> 3) & 7;
    plan.other = info.st_mode & 7;
    const bool extended = source != nullptr && acl_equiv_mode(source, nullptr) == 1;
    const int hidden = source != nullptr && !extended ? hidden_acl_error(file) : 0;
    if ((source == nullptr || hidden != 0) && (plan.group & 2) != 0) {
        plan.unread_error = source == nullptr ? read_error : hidden;
        plan.group &= 5;
    }
    if (extended) {
        const acl_entry_t owner_entry = entry_tagged(source, ACL_USER_OBJ);
        const acl_entry_t mask_entry = entry_tagged(source, ACL_MASK);
        const acl_entry_t other_entry = entry_tagged(source, ACL_OTHER);
        const acl_entry_t group_entry = entry_tagged(source, ACL_GROUP_OBJ);
        if (owner_entry && mask_entry && other_entry && group_entry) {
            set_entry_bits(owner_entry, plan.owner);
            set_entry_bits(mask_entry, plan.group);
            set_entry_bits(other_entry, plan.other);
            // The named entries keep theirs: they name their user or group.
            if (!group_kept) set_entry_bits(group_entry, 0);
            plan.group_entry = entry_bits(group_entry);
            plan.acl = source;
        }
    }
    if (!group_kept && plan.acl == nullptr) plan.group = 0;
    return plan;
}

// How the mode calls went.
struct ModeCalls {
    bool failed = false;
    int error = 0;
};

bool set_mode(int fd, mode_t mode, ModeCalls& calls) {
    if (change_mode(fd, mode)) return true;
    calls.failed = true;
    calls.error = errno;
    return false;
}

// The ACL before any mode. The mode a copy without its ACL falls back to
// gives the group no more than the ACL's own entry of it; where the ACL was
// refused by a disk that takes ACLs, an inherited entry may remain, which
// an empty mask (no group digits) keeps shut.
void apply_plan(int fd, const Plan& plan, Notes& notes, ModeCalls& calls) {
    const mode_t mode = plan.mode();
    if (plan.acl != nullptr) {
        if (!set_acl(fd, plan.acl)) {
            const int error = errno;
            const mode_t fallback = plan.special | plan.owner << 6 | (plan.group_entry & plan.group) << 3 | plan.other;
            set_mode(fd, lacks_acls(error) ? fallback : fallback & ~mode_t{070}, calls);
            notes.add(kAccessListNotKeptNote, error);
            return;
        }
    } else if (acl_extended_fd(fd) == 1) {
        // The folder's default ACL gave the new file entries: the mode alone replaces them.
        const OwnedAcl mode_only(acl_from_mode(mode));
        if (mode_only.acl == nullptr || !set_acl(fd, mode_only.acl)) {
            notes.add(kAccessListNotKeptNote, errno);
            set_mode(fd, mode & ~mode_t{070}, calls);
            return;
        }
    }
    struct stat now{};
    if (::fstat(fd, &now) != 0 || (now.st_mode & 07777) != mode) set_mode(fd, mode, calls);
}

}  // namespace

std::optional<std::string> give_rights_of(int fd, const stdfs::path& file, bool privacy) {
    struct stat info{};
    struct stat own{};
    if (fd < 0 || ::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::fstat(fd, &own) != 0)
        return std::nullopt;
    Notes notes;
    int owner_error = 0;
    const bool group_kept = keep_owner_and_group(fd, info, own, notes, owner_error);

    errno = 0;
    const OwnedAcl source(read_acl(file));
    const int read_error = errno;
    // As the file was, before its ACL is made to carry the copy's digits.
    const Rights before = rights_from(info, source.acl);
    const Plan plan = plan_rights(file, info, source.acl, read_error, privacy, group_kept);
    ModeCalls calls;
    apply_plan(fd, plan, notes, calls);

    struct stat result{};
    if (::fstat(fd, &result) != 0) return notes.text;
    if (plan.unread_error >= 0 && (result.st_mode & 020) == 0) notes.add(kAccessListUnreadNote, plan.unread_error);
    // Told where the stricter rights held; a disk that shows rights of its
    // own whatever is asked (exFAT, FAT) shows them on the source too.
    const mode_t got = result.st_mode & 07777;
    if (calls.failed && got != plan.mode() && (got & ~plan.mode()) == 0) notes.add(kModeNotKeptNote, calls.error);
    // A copy is its maker's and narrower by design: only a file that takes
    // the place of another tells who lost what.
    if (privacy) return notes.text;
    if (result.st_uid != info.st_uid) {
        notes.add(std::string(kOwnerNotKeptNote) + ": it was " + user_name(info.st_uid) + "'s, the new file is " +
                      user_name(result.st_uid) + "'s",
                  owner_error);
    }
    const OwnedAcl now(acl_get_fd(fd));
    const std::string lost = losses(before, rights_from(result, now.acl));
    if (!lost.empty()) notes.add(std::string(kRightsLostNote) + ": " + lost, 0);
    return notes.text;
}

}  // namespace zedireve::fs::rights
