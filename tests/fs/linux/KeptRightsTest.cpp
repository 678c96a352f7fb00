// What a FileOutput keeps of the file it replaces or copies where the writer
// or the disk cannot keep all, and what rights_note() then says: a writer
// outside the file's group, a disk without ACLs (bindfs -o xattr-none), and
// each rights call refused (FileOutputFault). A copy is never wider than its
// source at any step; a new file with nothing to take rights from is made as
// any program makes one. Who may read is asked as that user
// (support/OtherUsers.h).

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "fs/FileOutput.h"
#include "support/BindfsMount.h"
#include "support/FileRights.h"
#include "support/OtherUsers.h"
#include "support/RawImgWriter.h"

namespace zedireve::fs {
namespace {

namespace stdfs = std::filesystem;

struct stat stat_of(const stdfs::path& file) {
    struct stat info{};
    ::stat(file.c_str(), &info);
    return info;
}

// A new file for `target` that takes the rights of `source`, committed over
// it: 0 when every step went, else the step that failed; `note` is what
// rights_note() said.
int write_keeping(const stdfs::path& target, const stdfs::path& source, bool privacy, std::string& note) {
    fs::FileOutput out;
    if (!out.create(target, ".tmp", fs::Creation::PrivateCopy) || !out.write("new", 3)) return 1;
    if (privacy) {
        out.keep_privacy_of(source);
    } else {
        out.keep_permissions_of(source);
    }
    note = out.rights_note();
    return out.commit(true) ? 0 : 2;
}

// Replaces args[0], keeping its rights: 0 when the note says the group, the
// owner and what each lost, else the step that failed or 3 for another note.
const test::Helper kWriteKeepingTheGroup("write-keeping-the-group", [](const test::HelperArgs& args) {
    std::string note;
    if (const int step = write_keeping(args.at(0), args.at(0), false, note); step != 0) return step;
    const std::string refused = " (System error 1: Operation not permitted)";
    return note == std::string(fs::kGroupNotKeptNote) + refused + "; " + fs::kOwnerNotKeptNote +
                           ": it was root's, the new file is nobody's" + refused + "; " + fs::kRightsLostNote +
                           ": user root lost write; group games lost write"
               ? 0
               : 3;
});

// Replaces args[0], keeping its rights: 0 when the note reads args[1], else
// the step that failed or 3 (the note on the error stream).
const test::Helper kWriteKeepingRights("write-keeping-rights", [](const test::HelperArgs& args) {
    std::string note;
    if (const int step = write_keeping(args.at(0), args.at(0), false, note); step != 0) return step;
    if (note == args.at(1)) return 0;
    std::cerr << "the note read: " << note << "\n";
    return 3;
});

// root:games 664, replaced by a writer in users only: the file cannot be
// given games, so it gives users nothing; nor root, so it is the writer's;
// and the note says so, with who lost what.
TEST(KeptRights, AGroupTheWriterIsNotInGetsNothingAndIsNoted) {
    std::string why = test::cannot_act_as_users();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::optional<gid_t> games = test::group_named("games");
    const std::optional<gid_t> users = test::group_named("users");
    if (!games || !users) GTEST_SKIP() << "no games or no users group in the group database";
    test::ScratchDir dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
    const stdfs::path file = dir / "settings.json";
    std::ofstream(file) << "old";
    ASSERT_EQ(::chown(file.c_str(), 0, *games), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);

    const test::UserIds writer{65534, *users, {}};
    const int code = test::run_as_user(writer, "write-keeping-the-group", {file.string()});
    ASSERT_EQ(code, 0) << "1: not written, 2: not committed, 3: another note";
    EXPECT_EQ(stat_of(file).st_gid, *users);
    EXPECT_EQ(stat_of(file).st_mode & 07777, 0604u);
    EXPECT_FALSE(test::user_may({4242, *users, {}}, file));
}

// A writer who reaches root:games 660 through an ACL entry of its own, in
// a group of its own: the copy can be given neither owner nor group, and
// the note says that games lost read and write with them.
TEST(KeptRights, AWriterNamedByTheAccessListTellsWhatTheGroupLost) {
    std::string why = test::cannot_act_as_users();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::optional<gid_t> games = test::group_named("games");
    const std::optional<gid_t> users = test::group_named("users");
    if (!games || !users) GTEST_SKIP() << "no games or no users group in the group database";
    test::ScratchDir dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
    const stdfs::path file = dir / "gta3.img";
    std::ofstream(file) << "old";
    ASSERT_EQ(::chown(file.c_str(), 0, *games), 0);
    acl_t acl = acl_from_text("u::rw-,g::rw-,u:4242:rw-,m::rw-,o::---");
    ASSERT_NE(acl, nullptr);
    const int set = acl_set_file(file.c_str(), ACL_TYPE_ACCESS, acl);
    acl_free(acl);
    if (set != 0) GTEST_SKIP() << "the disk under " << dir.path << " keeps no ACLs";

    const std::string refused = " (System error 1: Operation not permitted)";
    const std::string note = std::string(fs::kGroupNotKeptNote) + refused + "; " + fs::kOwnerNotKeptNote +
                             ": it was root's, the new file is 4242's" + refused + "; " + fs::kRightsLostNote +
                             ": user root lost read and write; group games lost read and write";
    const int code = test::run_as_user({4242, *users, {}}, "write-keeping-rights", {file.string(), note});
    ASSERT_EQ(code, 0) << "1: not written, 2: not committed, 3: another note";
    EXPECT_FALSE(test::user_may({4243, *games, {}}, file));
}

// An archive whose ACL names a user and gives its own group nothing (the
// mask, its mode's group digit, reads r), written again on a disk that
// keeps no ACLs: its group gets what the ACL gave the group itself, not the
// mask, whether replaced or copied, and the note says the list was lost.
TEST(KeptRights, ADiskWithoutAccessListsGetsTheStricterMode) {
    std::string why = test::cannot_act_as_users();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::optional<gid_t> games = test::group_named("games");
    if (!games) GTEST_SKIP() << "no games group in the group database";
    test::ScratchDir dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const stdfs::path source = dir / "gta3.img";
    std::ofstream(source) << "archive";
    ASSERT_EQ(::chown(source.c_str(), 0, *games), 0);
    acl_t acl = acl_from_text("u::rw-,g::---,u:4242:r--,m::r--,o::---");
    ASSERT_NE(acl, nullptr);
    const int set = acl_set_file(source.c_str(), ACL_TYPE_ACCESS, acl);
    acl_free(acl);
    if (set != 0) GTEST_SKIP() << "the disk under " << dir.path << " keeps no ACLs";
    const test::UserIds games_only{4243, *games, {}};
    ASSERT_TRUE(test::user_may({4242, 4242, {}}, source));
    ASSERT_FALSE(test::user_may(games_only, source));

    test::BindfsMount disk("xattr-none");
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    ASSERT_EQ(::chmod(disk.underneath().c_str(), 0755), 0);
    for (const bool privacy : {false, true}) {
        SCOPED_TRACE(privacy ? "copied" : "replaced");
        const stdfs::path name = privacy ? "copy.img" : "gta3.img";
        std::string note;
        ASSERT_EQ(write_keeping(disk.root() / name, source, privacy, note), 0);
        // Only a file that takes another's place tells who lost what.
        EXPECT_EQ(note, std::string(fs::kAccessListNotKeptNote) + " (System error 95: Operation not supported)" +
                            (privacy ? "" : std::string("; ") + fs::kRightsLostNote + ": user 4242 lost read"));
        const stdfs::path written = disk.underneath() / name;
        EXPECT_EQ(stat_of(written).st_gid, *games);
        EXPECT_EQ(stat_of(written).st_mode & 07777, 0600u);
        EXPECT_FALSE(test::user_may(games_only, written));
    }
}

// An archive with an ACL (group r, mask rw) on a disk that keeps no
// extended attributes, through which the ACL reads as one made from the
// mode (group rw): whether it has one cannot be seen, so the group gets no
// write, and the note says so, whether replaced or copied.
TEST(KeptRights, AnAccessListTheDiskHidesLeavesTheGroupNoWrite) {
    const std::optional<gid_t> games = test::group_named("games");
    if (!games || ::geteuid() != 0) GTEST_SKIP() << "needs root and a games group";
    test::BindfsMount disk("xattr-none");
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    const stdfs::path under = disk.underneath() / "gta3.img";
    std::ofstream(under) << "archive";
    ASSERT_EQ(::chown(under.c_str(), 0, *games), 0);
    acl_t acl = acl_from_text("u::rw-,g::r--,u:4242:rw-,m::rw-,o::---");
    ASSERT_NE(acl, nullptr);
    const int set = acl_set_file(under.c_str(), ACL_TYPE_ACCESS, acl);
    acl_free(acl);
    if (set != 0) GTEST_SKIP() << "the disk under " << disk.underneath() << " keeps no ACLs";
    ASSERT_EQ(stat_of(disk.root() / "gta3.img").st_mode & 07777, 0660u) << "the mask shows as the group's";

    const std::string unseen = std::string(fs::kAccessListUnreadNote) + " (System error 95: Operation not supported)";
    // Copied first: the replacement changes the archive.
    for (const bool privacy : {true, false}) {
        SCOPED_TRACE(privacy ? "copied" : "replaced");
        const stdfs::path name = privacy ? "copy.img" : "gta3.img";
        std::string note;
        ASSERT_EQ(write_keeping(disk.root() / name, disk.root() / "gta3.img", privacy, note), 0);
        EXPECT_EQ(note, privacy ? unseen : unseen + "; " + fs::kRightsLostNote + ": group games lost write");
        EXPECT_EQ(stat_of(disk.underneath() / name).st_mode & 020, 0u);
        EXPECT_EQ(stat_of(disk.underneath() / name).st_gid, *games);
    }
}

// A file with nothing to take rights from gets what any program's new file
// gets in its folder (a plain open with 0666, as `touch` makes it): the
// umask, and the folder's default ACL, on the disk itself and through FUSE,
// which a disk that refuses or ignores chmod does not change.
TEST(KeptRights, ANewFileGetsWhatTouchGetsThere) {
    const char* const folder_default = "u::rwx,g::rwx,o::r-x,u:4242:rw-,m::rwx";
    const mode_t masks[] = {022, 002, 077};
    struct Disk {
        const char* what;
        const char* bindfs;  // the options of a bindfs mount over a scratch folder, or none
        stdfs::path base;    // else the folder the scratch folder is made in
    };
    const Disk disks[] = {
        {"the scratch disk", nullptr, {}},
        {"tmpfs", nullptr, "/dev/shm"},
        {"bindfs", "", {}},
        {"bindfs refusing chmod", "chmod-deny", {}},
        {"bindfs ignoring chmod", "chmod-ignore", {}},
    };
    for (const Disk& d : disks) {
        SCOPED_TRACE(d.what);
        std::optional<test::BindfsMount> disk;
        std::optional<test::ScratchDir> scratch;
        stdfs::path folder;
        if (d.bindfs) {
            disk.emplace(d.bindfs);
            if (!disk->mounted()) {
                std::cout << "[  SKIPPED ] " << d.what << ": " << disk->skip_reason() << "\n";
                continue;
            }
            folder = disk->root();
        } else if (d.base.empty()) {
            scratch.emplace();
            folder = scratch->path;
        } else {
            std::error_code ec;
            if (!stdfs::is_directory(d.base, ec)) continue;
            folder = d.base / ("zedireve-new-file." + std::to_string(::getpid()));
            stdfs::create_directories(folder, ec);
        }
        for (const bool with_default : {false, true}) {
            for (const mode_t mask : masks) {
                SCOPED_TRACE((with_default ? "a default ACL, umask " : "umask ") + std::to_string(mask));
                const stdfs::path inner = folder / (std::to_string(mask) + (with_default ? "acl" : "plain"));
                ASSERT_EQ(::mkdir(inner.c_str(), 0777), 0);
                if (with_default && !test::set_default_acl(inner, folder_default)) break;
                const test::UmaskFor umask(mask);
                ASSERT_TRUE(fs::write_file_atomically(inner / "report.txt", "text", ".txt.tmp", {"c", "w"}).is_ok());
                ASSERT_TRUE(test::touch(inner / "touched"));
                EXPECT_EQ(stat_of(inner / "report.txt").st_mode & 07777, stat_of(inner / "touched").st_mode & 07777);
                EXPECT_EQ(test::acl_text(inner / "report.txt"), test::acl_text(inner / "touched"));
            }
        }
        if (!d.base.empty()) {
            std::error_code ec;
            stdfs::remove_all(folder, ec);
        }
    }
}

// What the rights seen on a file give the users and groups a test names:
// the owner aside, each by the kernel's rule (a user of that id with no
// groups; a member of that group alone).
struct Reach {
    std::vector<std::pair<std::string, mode_t>> who;  // "user 4242", "group 50", "others"
};

Reach reach_of(acl_t acl, gid_t owning_group, const std::vector<uid_t>& users, const std::vector<gid_t>& groups) {
    mode_t mask = 7;
    mode_t group_obj = 0;
    mode_t other = 0;
    std::vector<std::pair<uid_t, mode_t>> named_users;
    std::vector<std::pair<gid_t, mode_t>> named_groups;
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        acl_permset_t set = nullptr;
        acl_get_tag_type(entry, &tag);
        acl_get_permset(entry, &set);
        const mode_t bits = (acl_get_perm(set, ACL_READ) == 1 ? 4 : 0) | (acl_get_perm(set, ACL_WRITE) == 1 ? 2 : 0) |
                            (acl_get_perm(set, ACL_EXECUTE) == 1 ? 1 : 0);
        if (tag == ACL_MASK) mask = bits;
        if (tag == ACL_GROUP_OBJ) group_obj = bits;
        if (tag == ACL_OTHER) other = bits;
        if (tag == ACL_USER || tag == ACL_GROUP) {
            void* id = acl_get_qualifier(entry);
            if (tag == ACL_USER) named_users.emplace_back(*static_cast<uid_t*>(id), bits);
            if (tag == ACL_GROUP) named_groups.emplace_back(*static_cast<gid_t*>(id), bits);
            acl_free(id);
        }
    }
    Reach reach;
    for (const uid_t u : users) {
        mode_t bits = other;
        for (const auto& [id, b] : named_users)
            if (id == u) bits = b & mask;
        reach.who.emplace_back("user " + std::to_string(u), bits);
    }
    for (const gid_t g : groups) {
        mode_t bits = g == owning_group ? group_obj & mask : other;
        for (const auto& [id, b] : named_groups)
            if (id == g) bits = b & mask;
        reach.who.emplace_back("group " + std::to_string(g), bits);
    }
    reach.who.emplace_back("others", other);
    return reach;
}

// Who `seen` lets do more than `archive` does, or empty.
std::string wider(const Reach& seen, const Reach& archive) {
    std::string text;
    for (std::size_t i = 0; i < seen.who.size(); ++i)
        if ((seen.who[i].second & ~archive.who[i].second) != 0)
            text += seen.who[i].first + " gets " + std::to_string(seen.who[i].second) + " ";
    return text;
}

// A copy of an archive made in a folder whose default ACL names a user and
// a group the archive shuts out, watched before each rights call (owner and
// group, ACL, mode) and once it has its name: at no step does anyone reach
// it further than the archive lets them, whether it has an ACL, whether the
// ACL can be set, replaced or copied.
TEST(KeptRights, ACopyIsNeverWiderThanTheArchiveAtAnyStep) {
    const std::optional<gid_t> games = test::group_named("games");
    if (!games || ::geteuid() != 0) GTEST_SKIP() << "needs root and a games group";
    const std::vector<uid_t> users{4242, 4244};
    const std::vector<gid_t> groups{0, *games, 4243};
    struct Case {
        const char* what;
        const char* archive_acl;  // or none: 0640
        bool acl_refused;
        bool privacy;
    };
    const Case cases[] = {
        {"ACL, replaced", "u::rw-,g::r--,u:4244:rw-,m::rw-,o::---", false, false},
        {"ACL, copied", "u::rw-,g::r--,u:4244:rw-,m::rw-,o::---", false, true},
        {"ACL refused, replaced", "u::rw-,g::r--,u:4244:rw-,m::rw-,o::---", true, false},
        {"ACL refused, copied", "u::rw-,g::r--,u:4244:rw-,m::rw-,o::---", true, true},
        {"plain, replaced", nullptr, false, false},
        {"plain, copied", nullptr, false, true},
        {"plain, ACL refused", nullptr, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        test::ScratchDir dir;
        if (!test::set_default_acl(dir.path, "u::rwx,g::rwx,o::---,u:4242:rwx,g:4243:rwx,m::rwx"))
            GTEST_SKIP() << "the disk under " << dir.path << " keeps no ACLs";
        const stdfs::path archive = dir / "gta3.img";
        std::ofstream(archive) << "archive";
        ASSERT_EQ(::chown(archive.c_str(), 0, *games), 0);
        acl_t set = acl_from_text(k.archive_acl ? k.archive_acl : "u::rw-,g::r--,o::---");
        ASSERT_NE(set, nullptr);
        ASSERT_EQ(acl_set_file(archive.c_str(), ACL_TYPE_ACCESS, set), 0);
        acl_free(set);
        acl_t archive_acl = acl_get_file(archive.c_str(), ACL_TYPE_ACCESS);
        const Reach allowed = reach_of(archive_acl, *games, users, groups);
        acl_free(archive_acl);

        fs::FileOutput out;
        std::vector<std::string> seen;  // what each look found wider, by step
        const auto look = [&](const char* step) {
            struct stat info{};
            ::fstat(out.fd(), &info);
            acl_t now = acl_get_fd(out.fd());
            ASSERT_NE(now, nullptr);
            const std::string found = wider(reach_of(now, info.st_gid, users, groups), allowed);
            acl_free(now);
            seen.push_back(std::string(step) + ": " + found);
        };
        ASSERT_TRUE(out.create(archive, ".tmp", fs::Creation::PrivateCopy));
        {
            fs::FileOutputFault at_chown(fs::FileOutputStep::Chown, [&] { look("chown"); });
            fs::FileOutputFault at_acl(fs::FileOutputStep::SetAcl, [&] { look("acl"); }, k.acl_refused ? EPERM : 0);
            fs::FileOutputFault at_chmod(fs::FileOutputStep::Chmod, [&] { look("chmod"); });
            look("created");
            if (k.privacy) {
                out.keep_privacy_of(archive);
            } else {
                out.keep_permissions_of(archive);
            }
            look("given");
        }
        ASSERT_TRUE(out.write("new", 3));
        ASSERT_TRUE(out.commit(true)) << out.error_text();
        EXPECT_GE(seen.size(), 4u) << "created, chown, a rights call, given";
        for (const std::string& step : seen) EXPECT_EQ(step.substr(step.find(':')), ": ") << step;
    }
}

// Each rights call refused in turn, as a disk or a system may refuse it: the
// new file falls back to the stricter rights, and the note says what could
// not be set and who lost what, read from what the file then has.
TEST(KeptRights, ARefusedRightsCallFallsBackToTheStricterAndTellsWhoLostWhat) {
    const std::optional<gid_t> games = test::group_named("games");
    if (!games || ::geteuid() != 0) GTEST_SKIP() << "needs root and a games group";
    const std::string refused = " (System error 1: Operation not permitted)";
    const std::string unsupported = " (System error 95: Operation not supported)";
    const std::string mode_not_kept = fs::kModeNotKeptNote + refused;
    const std::string lost = std::string("; ") + fs::kRightsLostNote + ": ";
    const char* const named_acl = "u::rw-,g::r--,u:4242:rw-,m::rw-,o::---";
    struct Case {
        const char* what;
        fs::FileOutputStep step;
        int error;
        uid_t owner;
        mode_t mode;
        const char* acl;  // the source's, or none
        mode_t final_mode;
        std::string note;
    };
    const Case cases[] = {
        {"chmod refused, 644", fs::FileOutputStep::Chmod, EPERM, 0, 0644, nullptr, 0600,
         mode_not_kept + lost + "group games lost read; others lost read"},
        {"chmod refused, 600", fs::FileOutputStep::Chmod, EPERM, 0, 0600, nullptr, 0600, ""},
        // The ACL, set first, carries the mode's digits: no chmod is needed.
        {"chmod refused, ACL kept", fs::FileOutputStep::Chmod, EPERM, 0, 0660, named_acl, 0660, ""},
        {"chown refused", fs::FileOutputStep::Chown, EPERM, 4242, 0640, nullptr, 0600,
         std::string(fs::kGroupNotKeptNote) + refused + "; " + fs::kOwnerNotKeptNote +
             ": it was 4242's, the new file is root's" + refused + lost +
             "user 4242 lost read and write; group games lost read"},
        {"ACL unread, 664", fs::FileOutputStep::ReadAcl, ENOTSUP, 0, 0664, nullptr, 0644,
         std::string(fs::kAccessListUnreadNote) + unsupported + lost + "group games lost write"},
        {"ACL unread, 644", fs::FileOutputStep::ReadAcl, ENOTSUP, 0, 0644, nullptr, 0644, ""},
        {"ACL not kept, disk without", fs::FileOutputStep::SetAcl, ENOTSUP, 0, 0660, named_acl, 0640,
         std::string(fs::kAccessListNotKeptNote) + unsupported + lost + "user 4242 lost read and write"},
        {"ACL refused", fs::FileOutputStep::SetAcl, EPERM, 0, 0660, named_acl, 0600,
         std::string(fs::kAccessListNotKeptNote) + refused + lost + "group games lost read; user 4242 lost read and write"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        test::ScratchDir dir;
        const stdfs::path source = dir / "gta3.img";
        std::ofstream(source) << "archive";
        ASSERT_EQ(::chown(source.c_str(), k.owner, *games), 0);
        ASSERT_EQ(::chmod(source.c_str(), k.mode), 0);
        if (k.acl) {
            acl_t acl = acl_from_text(k.acl);
            ASSERT_NE(acl, nullptr);
            const int set = acl_set_file(source.c_str(), ACL_TYPE_ACCESS, acl);
            acl_free(acl);
            if (set != 0) GTEST_SKIP() << "the disk under " << dir.path << " keeps no ACLs";
        }
        std::string note;
        {
            fs::FileOutputFault refuse(k.step, k.error);
            ASSERT_EQ(write_keeping(dir / "new.img", source, false, note), 0);
        }
        EXPECT_EQ(note, k.note);
        EXPECT_EQ(stat_of(dir / "new.img").st_mode & 07777, k.final_mode);
    }
}

}  // namespace
}  // namespace zedireve::fs
