// Disks whose fold is not exFAT's, and a disk that will not be listed: NTFS
// through lowntfs-3g -o ignore_case (its own up-case table), alone and under
// bindfs; exFAT through FUSE with folders only their owner may list
// (dmask=0444), used by another user. Where the disk joins two names, they
// are one file, one lock and one restore; where it cannot say, they still
// take one lock, and a restore across them refuses and says why. Each suite
// mounts its disk once; the cases skip, saying why, where it cannot be made.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/ArchiveController.h"
#include "app/ArchiveWriteLease.h"
#include "app/BackupManager.h"
#include "app/DocumentTestFiles.h"
#include "app/linux/NamePairs.h"
#include "fs/FileLock.h"
#include "fs/LockFile.h"
#include "fs/SameFile.h"
#include "support/BackgroundTasks.h"
#include "support/ExfatMount.h"
#include "support/NtfsMount.h"
#include "support/Processes.h"

namespace zedireve::app {
namespace {

using namespace doctest;

// Pairs NTFS's up-case table joins that exFAT's keeps apart, the other way
// round, and pairs both keep apart.
constexpr test::NamePair kNtfsPairs[] = {
    {"turned a", "\xC9\x90.img", "\xE2\xB1\xAF.img", true},                   // ɐ / Ɐ
    {"alpha", "\xC9\x91.img", "\xE2\xB1\xAD.img", true},                      // ɑ / Ɑ
    {"m with hook", "\xC9\xB1.img", "\xE2\xB1\xAE.img", true},                // ɱ / Ɱ
    {"cyrillic", "\xD4\x95.img", "\xD4\x94.img", true},                       // ԕ / Ԕ
    {"greek heta", "\xCD\xB1.img", "\xCD\xB0.img", true},                     // ͱ / Ͱ
    {"e acute", "\xC3\xA9t\xC3\xA9.img", "\xC3\x89T\xC3\x89.img", true},       // été / ÉTÉ
    {"final sigma", "\xCF\x82.img", "\xCE\xA3.img", false},                  // ς / Σ: exFAT joins them
    {"dotless i", "kap\xC4\xB1.img", "KAPI.img", false},
    {"sharp s", "stra\xC3\x9F" "e.img", "STRA\xE1\xBA\x9E" "E.img", false},
};

class NtfsDisk : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        direct_ = std::make_unique<test::NtfsMount>(false);
        layered_ = std::make_unique<test::NtfsMount>(true);
    }
    static void TearDownTestSuite() {
        layered_.reset();
        direct_.reset();
    }
    void SetUp() override {
        const test::NtfsMount& disk = GetParam() ? *layered_ : *direct_;
        if (!disk.mounted()) GTEST_SKIP() << "no NTFS disk: " << disk.skip_reason();
        folder_ = disk.root() / "case";
        stdfs::create_directory(folder_);
    }
    static inline std::unique_ptr<test::NtfsMount> direct_;
    static inline std::unique_ptr<test::NtfsMount> layered_;
    stdfs::path folder_;
};

TEST_P(NtfsDisk, NamesAreOneFileExactlyWhereItsTableJoinsThem) {
    EXPECT_EQ(test::name_pair_mismatches(folder_, kNtfsPairs), std::vector<std::string>{});
}

// Commits through the two spellings of one archive: one meets the other's
// lock (held here by this very thread, which the refusal says), and the
// later one, read before the earlier one wrote, is refused instead of
// writing over its edits.
TEST_P(NtfsDisk, CommitsThroughTwoSpellingsNeverLoseAnEdit) {
    const stdfs::path first = write_archive(folder_ / "\xC9\x90.img", {"a.dff", "b.txd"});  // ɐ.img
    const stdfs::path second = folder_ / "\xE2\xB1\xAF.img";                                // Ɐ.img
    ASSERT_TRUE(stdfs::exists(second));
    ArchiveDocument through_first = open_doc(first);
    ArchiveDocument through_second = open_doc(second);
    ASSERT_TRUE(through_first.stage_delete({1}).is_ok());
    ASSERT_TRUE(through_second.stage_delete({2}).is_ok());
    expect_commits_to_meet(through_first, through_second, archive_lock_path(second));
    EXPECT_EQ(names_of(open_doc(second)), std::vector<std::string>{"b.txd"});
}

// The archive read through NTFS, extracted into its own folder as bindfs
// shows it (another device), overwriting: an entry whose name folds like the
// archive's may be the archive, and is refused; the archive stays whole.
TEST(NtfsDiskUnderBindfs, AnExtractionThroughAnotherMountLeavesTheArchiveAlone) {
    const test::NtfsMount disk(true);
    if (!disk.mounted()) GTEST_SKIP() << "no NTFS disk under bindfs: " << disk.skip_reason();
    const stdfs::path folder = disk.underneath() / "case";
    const stdfs::path shown = disk.root() / "case";  // the folder as bindfs shows it
    stdfs::create_directory(folder);
    const stdfs::path archive = write_archive(folder / "self.img", {"SELF.IMG", "other.dff"});
    const stdfs::path through_bindfs = shown / "SELF.IMG";
    ASSERT_TRUE(stdfs::exists(through_bindfs)) << "the disk joins the two";
    EXPECT_EQ(fs::same_file(archive, through_bindfs), fs::Sameness::Unknown);
    expect_extraction_onto_the_archive_refused(archive, shown);
    EXPECT_TRUE(stdfs::exists(folder / "other.dff"));
}

INSTANTIATE_TEST_SUITE_P(AloneAndUnderBindfs, NtfsDisk, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "UnderBindfs" : "Alone";
                         });

// exFAT through FUSE with dmask=0444: every folder may be entered by anyone
// and listed by its owner (root) alone. Another user opens a.img and A.IMG,
// one file, with nothing to confirm either name.
class UnlistableExfatDisk : public ::testing::Test {
protected:
    static void SetUpTestSuite() { disk_ = std::make_unique<test::ExfatMount>("dmask=0444,fmask=0111"); }
    static void TearDownTestSuite() { disk_.reset(); }
    void SetUp() override {
        if (!disk_->mounted()) GTEST_SKIP() << "no exFAT disk: " << disk_->skip_reason();
        folder_ = disk_->root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        stdfs::create_directory(folder_);
    }
    static inline std::unique_ptr<test::ExfatMount> disk_;
    stdfs::path folder_;
};

// The folder and the other user's own folder, as the run as that user finds them.
constexpr const char* kFolderVariable = "ZEDIREVE_TEST_UNLISTABLE_FOLDER";
constexpr const char* kOwnFolderVariable = "ZEDIREVE_TEST_OWN_FOLDER";

TEST_F(UnlistableExfatDisk, TwoSpellingsTakeOneLockAndARestoreAcrossThemRefusesWithItsReason) {
    write_archive(folder_ / "a.img", {"a.dff"});
    const test::ScratchDir own;  // the other user's settings and backups
    ASSERT_EQ(::chmod(own.path.c_str(), 0777), 0);
    std::string why;
    const std::optional<int> code = test::run_case_as_other_user(
        "UnlistableFolderAsAnotherUser.TwoSpellings",
        {{kFolderVariable, folder_.string()}, {kOwnFolderVariable, own.path.string()}}, why);
    if (!code) GTEST_SKIP() << why;
    EXPECT_EQ(*code, 0) << "see the run's output above";
}

// Run by the case above as another user, who may enter the folder but not
// list it: nothing confirms either spelling.
TEST(UnlistableFolderAsAnotherUser, TwoSpellings) {
    const char* folder_text = std::getenv(kFolderVariable);
    const char* own_text = std::getenv(kOwnFolderVariable);
    if (std::getenv(test::kOtherUserMark) == nullptr || folder_text == nullptr || own_text == nullptr)
        GTEST_SKIP() << "run by UnlistableExfatDisk as another user";
    const stdfs::path folder = folder_text;
    const stdfs::path own = own_text;
    const stdfs::path archive = folder / "a.img";
    const stdfs::path upper = folder / "A.IMG";
    std::error_code ec;
    stdfs::directory_iterator listing(folder, ec);
    if (!ec) GTEST_SKIP() << "this user may list the folder here";
    ASSERT_TRUE(stdfs::exists(upper)) << "the disk keeps the two apart";
    EXPECT_EQ(fs::same_file(archive, upper), fs::Sameness::Unknown);
    // Through FUSE a lock belongs to the node of one exact spelling: the
    // folder too is spelled the same for every spelling of it.
    std::string shouted = folder.filename().string();
    for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const stdfs::path other_folder = folder.parent_path() / shouted / "A.IMG";
    ASSERT_TRUE(stdfs::exists(other_folder));
    EXPECT_EQ(archive_lock_path(other_folder), archive_lock_path(archive));
    {
        const fs::FileLock one = fs::FileLock::acquire(archive_lock_path(archive), std::chrono::milliseconds(0));
        const fs::FileLock other = fs::FileLock::acquire(archive_lock_path(upper), std::chrono::milliseconds(0));
        EXPECT_TRUE(one.held());
        EXPECT_TRUE(other.busy());
    }

    ArchiveController ctl(own / "settings.json");
    ctl.backup_manager.set_backup_directory(own / "backups");
    const fs::Result<BackupRecord> made = ctl.backup_manager.create_backup(archive, BackupKind::Manual, "");
    ASSERT_TRUE(made.is_ok()) << made.error->message << " " << made.error->detail;
    write_archive(archive, {"changed.col"});
    const test::Bytes changed = read_bytes(archive);
    ctl.start_open_archive(upper);
    ASSERT_TRUE(test::wait_idle(ctl, test::kWaitLimit));
    ctl.poll_completions();
    ASSERT_EQ(ctl.documents.size(), 1u);
    EXPECT_TRUE(ctl.backup_manager.list_backups(upper).empty());
    ctl.start_restore_backup(*made.value, 0);
    ASSERT_TRUE(test::wait_idle(ctl, test::kWaitLimit));
    const std::vector<AsyncCompletion> done = ctl.poll_completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].success);
    EXPECT_EQ(done[0].message, BackupManager::kRecordedPathUnconfirmedMessage);
    EXPECT_EQ(read_bytes(archive), changed);
}

// The other user's side below: opens args[0] and stages the deletion of its
// first entry, says so on descriptor 3, and commits once descriptor 4 says
// go. 0: refused as changed; 1: committed; 2: refused for another reason;
// 4: not opened or staged; 5: no go.
const test::Helper kCommitAfterGo("commit-after-go", [](const test::HelperArgs& args) {
    fs::Result<ArchiveDocument> doc = ArchiveDocument::open(args.at(0), core::ValidationOptions{});
    if (!doc.is_ok() || !doc.value->stage_delete({1}).is_ok()) return 4;
    char c = 'r';
    if (::write(3, &c, 1) != 1 || ::read(4, &c, 1) != 1) return 5;
    const fs::Result<CommitResult> committed = doc.value->commit_rebuild(nullptr, false, {});
    return committed.is_ok() ? 1 : committed.error->message == kArchiveChangedMessage ? 0 : 2;
});

// Root commits X/Y/c.img while another user, who may not list the folders,
// has x/y/C.IMG open with an edit staged: exfat-fuse gives that spelling a
// node of its own, which still shows the file as it was. The other user's
// commit, after root's, sees the change and is refused.
TEST_F(UnlistableExfatDisk, AnotherUsersCommitThroughAnotherSpellingSeesTheLastWrite) {
    stdfs::create_directories(folder_ / "X" / "Y");
    const stdfs::path archive = write_archive(folder_ / "X" / "Y" / "c.img", {"a.dff", "b.txd", "c.col"});
    int ready[2], go[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    test::ChildOptions options;
    const gid_t none = test::kOtherUserId;
    options.user = test::UserIds{test::kOtherUserId, none, {none}};
    options.descriptors = {ready[1], go[0]};
    test::ChildProgram child("commit-after-go", {(folder_ / "x" / "y" / "C.IMG").string()}, std::move(options));
    ::close(ready[1]);
    ::close(go[0]);
    char c = 0;
    const bool child_ready = ::read(ready[0], &c, 1) == 1;
    ArchiveDocument doc = open_doc(archive);
    const bool staged = doc.stage_delete({2}).is_ok();
    std::optional<fs::Result<CommitResult>> committed;
    if (staged) committed = doc.commit_rebuild(nullptr, false, {});
    // The go before any assertion: the child waits for it.
    [[maybe_unused]] const ssize_t sent = ::write(go[1], "g", 1);
    ::close(go[1]);
    ::close(ready[0]);
    const std::optional<int> code = child.wait();
    ASSERT_TRUE(code.has_value()) << child.why();
    ASSERT_TRUE(child_ready) << "the other user could not open the archive (exit " << *code << ")";
    ASSERT_TRUE(staged);
    ASSERT_TRUE(committed->is_ok()) << committed->error->message << " " << committed->error->detail;
    EXPECT_EQ(*code, 0) << "1: both commits landed; 2: refused for another reason; above 128: ended by a signal";
    EXPECT_EQ(names_of(open_doc(archive)), (std::vector<std::string>{"a.dff", "c.col"}));
}

// The lock of a file, and of a backup index, as root sees them, for the run
// as another user to compare with.
constexpr const char* kRootLockVariable = "ZEDIREVE_TEST_ROOT_LOCK";
constexpr const char* kRootIndexLockVariable = "ZEDIREVE_TEST_ROOT_INDEX_LOCK";

// Root, who may list every folder, and another user, who may list none,
// name one lock for one archive and for one backup index, and meet there;
// names the wide fold keeps apart are two files to that user too.
TEST_F(UnlistableExfatDisk, RootAndAnotherUserTakeOneLock) {
    write_archive(folder_ / "a.img", {"a.dff"});
    write_archive(folder_ / "b.img", {"b.dff"});
    stdfs::create_directory(folder_ / "backups");
    const stdfs::path lock = archive_lock_path(folder_ / "a.img");
    const stdfs::path index_lock = fs::lock_file_path(folder_ / "backups" / "backups_index.json");
    EXPECT_EQ(lock.parent_path(), fs::system_lock_folder());
    const fs::FileLock held = fs::FileLock::acquire(lock, std::chrono::milliseconds(0));
    const fs::FileLock index_held = fs::FileLock::acquire(index_lock, std::chrono::milliseconds(0));
    ASSERT_TRUE(held.held() && index_held.held());
    std::string why;
    const std::optional<int> code = test::run_case_as_other_user(
        "UnlistableFolderAsAnotherUser.OneLockAndNoDoubtWhereNamesDiffer",
        {{kFolderVariable, folder_.string()}, {kRootLockVariable, lock.string()},
         {kRootIndexLockVariable, index_lock.string()}},
        why);
    if (!code) GTEST_SKIP() << why;
    EXPECT_EQ(*code, 0) << "see the run's output above";
}

TEST(UnlistableFolderAsAnotherUser, OneLockAndNoDoubtWhereNamesDiffer) {
    const char* folder_text = std::getenv(kFolderVariable);
    const char* lock_text = std::getenv(kRootLockVariable);
    const char* index_lock_text = std::getenv(kRootIndexLockVariable);
    if (std::getenv(test::kOtherUserMark) == nullptr || folder_text == nullptr || lock_text == nullptr ||
        index_lock_text == nullptr)
        GTEST_SKIP() << "run by UnlistableExfatDisk as another user";
    const stdfs::path folder = folder_text;
    std::error_code ec;
    stdfs::directory_iterator listing(folder, ec);
    if (!ec) GTEST_SKIP() << "this user may list the folder here";
    std::string shouted = folder.filename().string();
    for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const stdfs::path& spelling : {folder / "a.img", folder / "A.IMG", folder.parent_path() / shouted / "a.Img"})
        EXPECT_EQ(archive_lock_path(spelling), stdfs::path(lock_text)) << spelling;
    EXPECT_TRUE(fs::FileLock::acquire(lock_text, std::chrono::milliseconds(0)).busy());
    const stdfs::path index = folder / "backups" / "backups_index.json";
    EXPECT_EQ(fs::lock_file_path(index), stdfs::path(index_lock_text));
    EXPECT_TRUE(fs::FileLock::acquire(index_lock_text, std::chrono::milliseconds(0)).busy());

    // Unconfirmed, yet no disk joins a.img and b.img: two files, leased at once.
    EXPECT_EQ(fs::same_file(folder / "a.img", folder / "b.img"), fs::Sameness::Different);
    EXPECT_EQ(fs::same_file(folder / "a.img", folder / "A.IMG"), fs::Sameness::Unknown);
    const std::optional<ArchiveWriteLease> a = ArchiveWriteLease::try_acquire(folder / "a.img");
    const std::optional<ArchiveWriteLease> b = ArchiveWriteLease::try_acquire(folder / "b.img");
    EXPECT_TRUE(a.has_value());
    EXPECT_TRUE(b.has_value());
}

}  // namespace
}  // namespace zedireve::app
