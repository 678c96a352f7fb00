// The locks of archives and backup indexes on FUSE disks live off the disk,
// in the system's lock folder: a top folder that takes no new file refuses
// no commit, a kernel bind mount of a folder meets the disk's lock, a
// program through another FUSE layer neither shares nor breaks it, and
// programs taking one lock at once never fail. Each case mounts what it
// needs and skips, saying why, where it cannot.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ArchiveDocument.h"
#include "app/BackupManager.h"
#include "app/DocumentTestFiles.h"
#include "core/LockFile.h"
#include "support/BindfsMount.h"
#include "support/ExfatMount.h"
#include "support/KernelBindMount.h"
#include "support/NtfsMount.h"
#include "support/Processes.h"

namespace zedireve::app {
namespace {

using namespace doctest;

// What another program finds when it tries the lock at `lock_file` once,
// letting go of it when it got it.
enum class Found { Held, Free, Failed };

Found found_by_another_program(const fs::path& lock_file) {
    const pid_t child = ::fork();
    if (child == 0) {
        platform::FileLock lock = platform::FileLock::acquire(lock_file, std::chrono::milliseconds(0));
        const int code = lock.busy() ? 0 : lock.held() ? 1 : 2;
        lock.release();
        ::_exit(code);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return Found::Failed;
    return WEXITSTATUS(status) == 0 ? Found::Held : WEXITSTATUS(status) == 1 ? Found::Free : Found::Failed;
}

class LocksOffTheDisk : public ::testing::Test {
protected:
    static void SetUpTestSuite() { disk_ = std::make_unique<test::ExfatMount>(); }
    static void TearDownTestSuite() { disk_.reset(); }
    void SetUp() override {
        if (!disk_->mounted()) GTEST_SKIP() << "no exFAT disk: " << disk_->skip_reason();
        if (core::system_lock_folder().empty()) GTEST_SKIP() << "no shared lock folder on this machine";
        folder_ = disk_->root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(folder_ / "S");
    }
    static inline std::unique_ptr<test::ExfatMount> disk_;
    fs::path folder_;
};

// The disk and a bind mount of its folder S: one lock, whatever the
// spelling, and the later of two commits read before either wrote is
// refused instead of writing over the other's edits.
TEST_F(LocksOffTheDisk, AKernelBindMountOfAFolderMeetsTheDisksLock) {
    const fs::path archive = write_archive(folder_ / "S" / "a.img", {"a.dff", "b.txd", "c.col"});
    const test::KernelBindMount bind(folder_ / "S");
    if (!bind.mounted()) GTEST_SKIP() << bind.skip_reason();
    const fs::path through_bind = bind.root() / "A.IMG";
    ASSERT_TRUE(fs::exists(through_bind));
    EXPECT_EQ(archive_lock_path(through_bind), archive_lock_path(archive));
    EXPECT_EQ(archive_lock_path(archive).parent_path(), core::system_lock_folder());

    ArchiveDocument on_disk = open_doc(archive);
    ArchiveDocument through = open_doc(through_bind);
    ASSERT_TRUE(on_disk.stage_delete({1}).is_ok());
    ASSERT_TRUE(through.stage_delete({2}).is_ok());
    {
        const platform::FileLock held = platform::FileLock::acquire(archive_lock_path(archive), std::chrono::milliseconds(0));
        ASSERT_TRUE(held.held());
        EXPECT_EQ(found_by_another_program(archive_lock_path(through_bind)), Found::Held);
    }
    expect_commits_to_meet(through, on_disk, archive_lock_path(archive));
    EXPECT_EQ(names_of(open_doc(archive)), (std::vector<std::string>{"a.dff", "c.col"}));
}

// One node shown through two mounts is no other file: an entry named like
// the archive, extracted with overwrite through the bind mount, is refused.
TEST_F(LocksOffTheDisk, AnExtractionThroughAKernelBindMountLeavesTheArchiveAlone) {
    const fs::path archive = write_archive(folder_ / "S" / "self.img", {"self.img", "other.dff"});
    const test::KernelBindMount bind(folder_ / "S");
    if (!bind.mounted()) GTEST_SKIP() << bind.skip_reason();
    EXPECT_EQ(platform::same_file(archive, bind.root() / "self.img"), platform::Sameness::Unknown);
    expect_extraction_onto_the_archive_refused(archive, bind.root());
    EXPECT_TRUE(fs::exists(folder_ / "S" / "other.dff"));
}

// Program 1 holds an archive's lock on a disk; program 2 takes and lets go
// of its own lock through bindfs over that disk's top folder (another
// device, another lock); program 3, on the disk by another spelling, still
// finds the lock held. On exFAT, and on this machine's disk where bindfs's
// top folder is the archive's own folder.
TEST_F(LocksOffTheDisk, AProgramThroughBindfsBreaksNoLockOfTheDisk) {
    const test::ScratchDir plain;
    const struct {
        const char* what;
        fs::path top;            // the folder bindfs shows again
        fs::path archive;        // below it
        fs::path other_archive;  // another spelling of the archive on the disk
    } disks[] = {
        {"exFAT", disk_->root(), folder_ / "S" / "a.img", folder_ / "s" / "A.IMG"},
        {"this machine's disk", plain.path, plain.path / "a.img", plain.path / "." / "a.img"},
    };
    for (const auto& d : disks) {
        SCOPED_TRACE(d.what);
        write_archive(d.archive, {"a.dff"});
        const test::BindfsMount layer("", d.top);
        if (!layer.mounted()) GTEST_SKIP() << layer.skip_reason();
        const fs::path lock = archive_lock_path(d.archive);
        const platform::FileLock first = platform::FileLock::acquire(lock, std::chrono::milliseconds(0));
        ASSERT_TRUE(first.held());
        const fs::path layered_lock = archive_lock_path(layer.root() / d.archive.lexically_relative(d.top));
        EXPECT_EQ(found_by_another_program(layered_lock), Found::Free);
        EXPECT_TRUE(fs::exists(lock));
        EXPECT_EQ(archive_lock_path(d.other_archive), lock);
        EXPECT_EQ(found_by_another_program(archive_lock_path(d.other_archive)), Found::Held);
    }
}

// Four programs take and let go of one archive's lock on NTFS, whose driver
// now and then fails a create while another program removes the name.
TEST(NtfsLockTakers, FourProgramsTakingOneLockNeverFail) {
    const test::NtfsMount disk(false);
    if (!disk.mounted()) GTEST_SKIP() << "no NTFS disk: " << disk.skip_reason();
    const fs::path lock = archive_lock_path(write_archive(disk.root() / "a.img", {"a.dff"}));
    constexpr int kPrograms = 4;
    constexpr int kTakes = 2000;
    std::vector<pid_t> children;
    for (int p = 0; p < kPrograms; ++p) {
        const pid_t child = ::fork();
        if (child == 0) {
            int failed = 0;
            for (int i = 0; i < kTakes; ++i)
                if (!platform::FileLock::acquire(lock, std::chrono::seconds(30)).held()) ++failed;
            ::_exit(std::min(failed, 255));
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "takes that failed in one program";
    }
    EXPECT_FALSE(fs::exists(lock));
}

// The share as the run as another user finds it.
constexpr const char* kShareVariable = "ZEDIREVE_TEST_CLOSED_TOP_SHARE";

// bindfs, open to other users, over a folder of root's that others may not
// write (a desktop's network shares, a mount of /), with a folder inside
// open to all: another user commits there with a backup, recorded.
TEST(ClosedTopFolder, AnotherUserCommitsWithItsBackupRecorded) {
    const test::BindfsMount disk("allow_other");
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    if (core::system_lock_folder().empty()) GTEST_SKIP() << "no shared lock folder on this machine";
    ASSERT_EQ(::chmod(disk.underneath().c_str(), 0755), 0);
    const fs::path share = disk.underneath() / "share";
    fs::create_directory(share);
    ASSERT_EQ(::chmod(share.c_str(), 0777), 0);
    write_archive(share / "a.img", {"a.dff", "b.txd"});
    ASSERT_EQ(::chmod((share / "a.img").c_str(), 0666), 0);
    std::string why;
    const std::optional<int> code = test::run_case_as_other_user(
        "ClosedTopFolderAsAnotherUser.CommitsWithItsBackupRecorded", {{kShareVariable, (disk.root() / "share").string()}},
        why);
    if (!code) GTEST_SKIP() << why;
    EXPECT_EQ(*code, 0) << "see the run's output above";
    EXPECT_EQ(names_of(open_doc(share / "a.img")), std::vector<std::string>{"b.txd"});
}

TEST(ClosedTopFolderAsAnotherUser, CommitsWithItsBackupRecorded) {
    const char* share_text = std::getenv(kShareVariable);
    if (std::getenv(test::kOtherUserMark) == nullptr || share_text == nullptr)
        GTEST_SKIP() << "run by ClosedTopFolder as another user";
    const fs::path share = share_text;
    const fs::path probe = share.parent_path() / "probe";
    std::error_code ec;
    if (fs::create_directory(probe, ec) || ec != std::errc::permission_denied)
        GTEST_SKIP() << "the top folder takes a new file here";
    const fs::path archive = share / "a.img";
    BackupManager backups(share / "backups");
    ArchiveDocument doc = open_doc(archive);
    ASSERT_TRUE(doc.stage_delete({1}).is_ok());
    const core::Result<CommitResult> committed = doc.commit_rebuild(&backups, true, {});
    ASSERT_TRUE(committed.is_ok()) << committed.error->message << " " << committed.error->detail;
    ASSERT_TRUE(committed.value->backup.has_value());
    const core::Result<BackupRecord> manual = backups.create_backup(archive, BackupKind::Manual, "");
    ASSERT_TRUE(manual.is_ok()) << manual.error->message << " " << manual.error->detail;
    EXPECT_EQ(backups.list_backups(archive).size(), 2u);
}

}  // namespace
}  // namespace zedireve::app
