// A commit, its backup and a restore leave the archive no more open than it
// was: its owner, group, mode and access ACL stay. Seen from outside as real
// users and groups (support/OtherUsers.h: a child with their ids asks the
// kernel whether they may read), on real folders: a group member's commit,
// a committer outside the archive's group, a setgid folder, a folder's
// default ACL, an archive's own ACL, and a restore of an archive whose file
// is gone. Every file made on the way is private from its creation, and
// what could not be kept is told with the commit, the backup and the restore.

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/BackupManager.h"
#include "app/DocumentTestFiles.h"
#include "fs/FileOutput.h"
#include "support/OtherUsers.h"

namespace zedireve::app {
namespace {

using namespace doctest;
using test::UserIds;

// The users of the cases: Debian's games and users groups, and ids no
// account needs.
struct Cast {
    gid_t games = 0;
    gid_t users = 0;
    UserIds member;      // nobody, whose own group is users, also in games: the committer
    UserIds outsider;    // nobody, in users only: a committer outside games
    UserIds users_only;  // 4242, in users only
    UserIds games_only;  // 4243, in games only
    UserIds nobody;      // nobody, in nogroup only
};

// The cast, or nothing with `why` set when this machine cannot stage it.
std::optional<Cast> cast(std::string& why) {
    why = test::cannot_act_as_users();
    if (!why.empty()) return std::nullopt;
    const std::optional<gid_t> games = test::group_named("games");
    const std::optional<gid_t> users = test::group_named("users");
    if (!games || !users) {
        why = "no games or no users group in the group database";
        return std::nullopt;
    }
    Cast c;
    c.games = *games;
    c.users = *users;
    c.member = {65534, *users, {*games}};
    c.outsider = {65534, *users, {}};
    c.users_only = {4242, *users, {}};
    c.games_only = {4243, *games, {}};
    c.nobody = {65534, 65534, {}};
    return c;
}

// A scratch folder others may enter, whatever the umask.
struct OpenScratch {
    test::ScratchDir dir;
    OpenScratch() { ::chmod(dir.path.c_str(), 0755); }
    stdfs::path operator/(std::string_view name) const { return dir / name; }
};

// `path` made a folder with this owner, group and mode (set after the owner,
// which would clear a set-group-id bit).
void make_folder(const stdfs::path& path, uid_t owner, gid_t group, mode_t mode) {
    stdfs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// An archive of two entries at `path` with this owner, group and mode, and
// no ACL whatever its folder's default one says.
void make_archive(const stdfs::path& path, uid_t owner, gid_t group, mode_t mode) {
    write_archive(path, {"a.dff", "b.txd"});
    ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
    acl_t plain = acl_from_mode(mode);
    ASSERT_EQ(acl_set_file(path.c_str(), ACL_TYPE_ACCESS, plain), 0);
    acl_free(plain);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Commits the deletion of the archive's second entry, backed up into
// `backups` when given: 0 when it did, else 1 with the failure printed.
// 2: it succeeded, and said that the group was lost where it was not, or the other way.
int commit_a_deletion(const stdfs::path& archive, const std::optional<stdfs::path>& backups, bool group_lost = false) {
    ArchiveDocument doc = open_doc(archive);
    if (!doc.stage_delete({doc.entries.at(1).id}).is_ok()) return 1;
    std::optional<BackupManager> manager;
    if (backups) manager.emplace(*backups);
    const fs::Result<CommitResult> r = doc.commit_rebuild(manager ? &*manager : nullptr, backups.has_value(), {});
    if (r.is_ok()) return r.value->rights_note.starts_with(fs::kGroupNotKeptNote) == group_lost ? 0 : 2;
    std::fprintf(stderr, "commit failed: %s (%s)\n", r.error->message.c_str(), r.error->detail.c_str());
    return 1;
}

// commit_a_deletion as another program: args are the archive, the backup
// folder (empty for none) and "group lost" or "group kept".
const test::Helper kCommitADeletion("commit-a-deletion", [](const test::HelperArgs& args) {
    std::optional<stdfs::path> backups;
    if (!args.at(1).empty()) backups = args.at(1);
    return commit_a_deletion(args.at(0), backups, args.at(2) == "group lost");
});

// The one backup copy in `folder`, or an empty path.
stdfs::path only_backup(const stdfs::path& folder) {
    stdfs::path found;
    int count = 0;
    for (const auto& entry : stdfs::directory_iterator(folder)) {
        if (entry.path().extension() == ".img") {
            found = entry.path();
            ++count;
        }
    }
    return count == 1 ? found : stdfs::path();
}

struct stat stat_of(const stdfs::path& file) {
    struct stat info{};
    ::stat(file.c_str(), &info);
    return info;
}

// root:games 660 in a games folder, committed by a member of games whose own
// group is users: the archive stays games' (to read and write) and closed to
// users; its backup, in the committer's folder, is closed to users too.
TEST(KeptOwnership, AGroupMembersCommitKeepsTheGroup) {
    std::string why;
    const std::optional<Cast> c = cast(why);
    if (!c) GTEST_SKIP() << why;
    const OpenScratch dir;
    make_folder(dir / "games", 0, c->games, 0770);
    make_folder(dir / "backups", c->member.uid, c->users, 0755);
    const stdfs::path archive = dir / "games" / "gta3.img";
    make_archive(archive, 0, c->games, 0660);
    ASSERT_FALSE(test::user_may(c->users_only, archive));

    ASSERT_EQ(test::run_as_user(c->member, "commit-a-deletion", {archive.string(), (dir / "backups").string(), "group kept"}), 0);
    EXPECT_EQ(stat_of(archive).st_gid, c->games);
    EXPECT_EQ(stat_of(archive).st_mode & 07777, 0660u);
    EXPECT_FALSE(test::user_may(c->users_only, archive));
    EXPECT_TRUE(test::user_may(c->games_only, archive, R_OK | W_OK));
    const stdfs::path backup = only_backup(dir / "backups");
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(stat_of(backup).st_gid, c->games);
    EXPECT_FALSE(test::user_may(c->users_only, backup));
    EXPECT_TRUE(test::user_may(c->member, backup));
}

// A committer outside the archive's group cannot give the new archive that
// group: its own group then gets no rights, rather than the archive's.
TEST(KeptOwnership, ACommitterOutsideTheGroupLeavesItsOwnGroupNoRights) {
    std::string why;
    const std::optional<Cast> c = cast(why);
    if (!c) GTEST_SKIP() << why;
    const OpenScratch dir;
    make_folder(dir / "open", 0, 0, 0777);
    const stdfs::path archive = dir / "open" / "gta3.img";
    make_archive(archive, 0, c->games, 0666);

    ASSERT_EQ(test::run_as_user(c->outsider, "commit-a-deletion", {archive.string(), "", "group lost"}), 0);
    EXPECT_EQ(stat_of(archive).st_gid, c->users);
    EXPECT_FALSE(test::user_may(c->users_only, archive));
    EXPECT_TRUE(test::user_may(c->nobody, archive));  // others keep what they had
}

// A setgid folder of users gives a new file the group users: root's commit
// of a root:root 640 archive there keeps it root's and closed to users.
TEST(KeptOwnership, ASetgidFolderDoesNotHandTheArchiveToItsGroup) {
    std::string why;
    const std::optional<Cast> c = cast(why);
    if (!c) GTEST_SKIP() << why;
    const OpenScratch dir;
    make_folder(dir / "shared", 0, c->users, 02775);
    const stdfs::path archive = dir / "shared" / "gta3.img";
    make_archive(archive, 0, 0, 0640);
    if ((stat_of(dir / "shared").st_mode & S_ISGID) == 0) GTEST_SKIP() << "the folder keeps no set-group-id bit";
    ASSERT_EQ(commit_a_deletion(archive, dir / "backups"), 0);
    EXPECT_EQ(stat_of(archive).st_gid, 0u);
    EXPECT_FALSE(test::user_may(c->users_only, archive));
}

// The new archive's ACL is the archive's own: a folder's default ACL that
// opens new files to nobody adds nothing to an archive without an ACL, nor
// to its backup in a folder under the same default; and an archive's own
// entry for a user goes with it, to its backup too.
TEST(KeptOwnership, TheArchiveKeepsItsOwnAccessList) {
    std::string why;
    const std::optional<Cast> c = cast(why);
    if (!c) GTEST_SKIP() << why;
    struct Case {
        const char* what;
        const char* folder_default;  // the folder's default ACL, or none
        const char* archive_acl;     // the archive's ACL, or none (mode 640)
        UserIds reader;              // whom the ACLs name
        bool readable;               // whether that user reads the archive and its backup after the commit
    };
    const Case cases[] = {
        {"a default ACL for nobody", "u::rwx,g::r-x,o::r-x,u:nobody:rwx,m::rwx", nullptr, c->nobody, false},
        {"the archive's entry for 4242", nullptr, "u::rw-,g::r--,o::---,u:4242:r--,m::r--", c->users_only, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const OpenScratch dir;
        const stdfs::path folder = dir / "data";
        make_folder(folder, 0, 0, 0755);
        const stdfs::path archive = folder / "gta3.img";
        make_archive(archive, 0, 0, 0640);
        const char* text = k.folder_default ? k.folder_default : k.archive_acl;
        acl_t acl = acl_from_text(text);
        ASSERT_NE(acl, nullptr);
        const int set = k.folder_default ? acl_set_file(folder.c_str(), ACL_TYPE_DEFAULT, acl)
                                         : acl_set_file(archive.c_str(), ACL_TYPE_ACCESS, acl);
        acl_free(acl);
        if (set != 0) GTEST_SKIP() << "the disk under " << dir.dir.path << " keeps no ACLs";
        ASSERT_EQ(test::user_may(k.reader, archive), k.readable);
        make_folder(folder / "backups", 0, 0, 0755);

        ASSERT_EQ(commit_a_deletion(archive, folder / "backups"), 0);
        EXPECT_EQ(test::user_may(k.reader, archive), k.readable);
        EXPECT_EQ(acl_extended_file(archive.c_str()), k.archive_acl ? 1 : 0);
        const stdfs::path backup = only_backup(folder / "backups");
        ASSERT_FALSE(backup.empty());
        EXPECT_EQ(test::user_may(k.reader, backup), k.readable);
    }
}

// A restore of an archive whose file is gone takes the backup's mode, group
// and ACL: a 600 archive stays 600, a games 640 one stays games' and closed
// to users.
TEST(KeptOwnership, ARestoreOfAMissingArchiveTakesTheBackupsRights) {
    std::string why;
    const std::optional<Cast> c = cast(why);
    if (!c) GTEST_SKIP() << why;
    struct Case {
        gid_t group;
        mode_t mode;
    };
    for (const Case& k : {Case{0, 0600}, Case{c->games, 0640}}) {
        SCOPED_TRACE(k.mode);
        const OpenScratch dir;
        const stdfs::path archive = dir / "gta3.img";
        make_archive(archive, 0, k.group, k.mode);
        BackupManager manager(dir / "backups");
        const fs::Result<BackupRecord> record = manager.create_backup(archive, BackupKind::Manual, "");
        ASSERT_TRUE(record.is_ok()) << record.error->message;
        ASSERT_TRUE(stdfs::remove(archive));

        const fs::Result<void> restored = manager.restore_backup(*record.value, {});
        ASSERT_TRUE(restored.is_ok()) << restored.error->message << " / " << restored.error->detail;
        EXPECT_EQ(stat_of(archive).st_mode & 07777, k.mode);
        EXPECT_EQ(stat_of(archive).st_gid, k.group);
        EXPECT_FALSE(test::user_may(c->users_only, archive));
        EXPECT_FALSE(test::user_may(c->nobody, archive));
    }
}

// With no umask, each temporary of a commit with a backup into a folder the
// program makes, and of a restore, is 0600 when it is created: the rebuild,
// the backup copies. The backup folder is made 0700; the 600 archive and its
// copies stay 600. The index, a new file, is made as any program's (0666).
TEST(KeptOwnership, EveryTemporaryIsPrivateFromItsCreation) {
    const OpenScratch dir;
    const mode_t old_umask = ::umask(0);
    const stdfs::path archive = dir / "gta3.img";
    make_archive(archive, 0, 0, 0600);
    const stdfs::path backups = dir / "made" / "backups";
    std::map<stdfs::path, mode_t> at_creation;  // each temporary, as first seen
    {
        // The lock step follows each creation at once.
        fs::FileOutputFault look(fs::FileOutputStep::Lock, [&] {
            for (const stdfs::path& folder : {dir.dir.path, backups}) {
                std::error_code ec;
                for (const auto& e : stdfs::directory_iterator(folder, ec)) {
                    if (e.path().native().ends_with("tmp") && !at_creation.contains(e.path()))
                        at_creation[e.path()] = stat_of(e.path()).st_mode & 07777;
                }
            }
        });
        EXPECT_EQ(commit_a_deletion(archive, backups), 0);
        BackupManager manager(backups);
        const std::vector<BackupRecord> records = manager.list_backups(archive);
        ASSERT_EQ(records.size(), 1u);
        const fs::Result<void> restored = manager.restore_backup(records.front(), {});
        EXPECT_TRUE(restored.is_ok()) << restored.error->message;
    }
    ::umask(old_umask);
    std::set<std::string> kinds;
    for (const auto& [path, mode] : at_creation) {
        if (!path.native().ends_with(".json.tmp")) {
            EXPECT_EQ(mode, 0600u) << path;
        }
        kinds.insert(path.extension().string());
    }
    EXPECT_EQ(kinds, (std::set<std::string>{".copytmp", ".restoretmp", ".tmp"}));  // .rebuild.tmp and .json.tmp too
    EXPECT_EQ(stat_of(archive).st_mode & 07777, 0600u);
    EXPECT_EQ(stat_of(backups).st_mode & 07777, 0700u);
    EXPECT_EQ(stat_of(backups.parent_path()).st_mode & 07777, 0700u);
    EXPECT_EQ(stat_of(backups / "backups_index.json").st_mode & 07777, 0666u);
    for (const auto& e : stdfs::directory_iterator(backups))
        if (e.path().extension() == ".img") {
            EXPECT_EQ(stat_of(e.path()).st_mode & 07777, 0600u) << e.path();
        }
}

// On a disk that refuses chmod, a 644 archive's commit, its backup and its
// restore leave the files 600, and each says so to its caller with who lost what.
TEST(KeptOwnership, ACommitBackupAndRestoreTellWhatTheirFilesCouldNotKeep) {
    const OpenScratch dir;
    const mode_t old_umask = ::umask(022);
    const stdfs::path archive = dir / "gta3.img";
    make_archive(archive, 0, 0, 0644);
    const std::string not_set = std::string(fs::kModeNotKeptNote) + " (System error 1: Operation not permitted)";
    const std::string lost = std::string(fs::kRightsLostNote) + ": group root lost read; others lost read";
    const fs::FileOutputFault refuse(fs::FileOutputStep::Chmod, EPERM);

    ArchiveDocument doc = open_doc(archive);
    ASSERT_TRUE(doc.stage_delete({doc.entries.at(1).id}).is_ok());
    BackupManager manager(dir / "backups");
    const fs::Result<CommitResult> committed = doc.commit_rebuild(&manager, true, {});
    ASSERT_TRUE(committed.is_ok()) << committed.error->message;
    EXPECT_EQ(committed.value->rights_note, not_set + "; " + lost + "; Backup copy: " + not_set);
    EXPECT_EQ(stat_of(archive).st_mode & 07777, 0600u);

    ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);
    std::string restore_note;
    ASSERT_TRUE(manager.restore_backup(*committed.value->backup, {}, nullptr, &restore_note).is_ok());
    EXPECT_EQ(restore_note, not_set + "; " + lost + "; Backup copy: " + not_set);
    EXPECT_EQ(stat_of(archive).st_mode & 07777, 0600u);
    const fs::Result<BackupRecord> made = manager.create_backup(archive, BackupKind::Manual, "");
    ASSERT_TRUE(made.is_ok());
    EXPECT_EQ(made.value->rights_note, "");  // 600 already: nothing to set
    ::umask(old_umask);
}

}  // namespace
}  // namespace zedireve::app
