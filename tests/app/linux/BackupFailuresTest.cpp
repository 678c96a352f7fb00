// A backup whose archive cannot be reached for a reason other than its
// absence: the failure names the step and gives the system's own reason,
// word for word as the user reads it. Each cause is staged for real: a folder
// closed to the user (a run as another user through setpriv) and a FUSE disk
// whose driver has gone, before the backup or during it
// (support/FailingReadsMount.h).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/ArchiveController.h"
#include "app/BackupManager.h"
#include "core/BinaryIO.h"
#include "fs/Sha256.h"
#include "fs/SystemErrorText.h"
#include "platform/Platform.h"
#include "support/BackgroundTasks.h"
#include "support/FailingReadsMount.h"
#include "support/Processes.h"
#include "support/RawImgWriter.h"

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kArchiveVariable = "ZEDIREVE_TEST_CLOSED_ARCHIVE";
constexpr const char* kBackupsVariable = "ZEDIREVE_TEST_CLOSED_BACKUPS";

test::RawImg small_archive() {
    test::RawImg img;
    img.entry("a.dff", 1, test::pattern_bytes(3000, 1)).entry("b.txd", 3, test::pattern_bytes(100, 2));
    return img;
}

// An archive in a folder that only its owner, root, may enter (0700).
TEST(BackupFailures, AnArchiveInAFolderClosedToTheUser) {
    const test::ScratchDir dir;
    const stdfs::path closed = test::make_closed_folder(dir.path, "closed");
    ASSERT_FALSE(closed.empty());
    test::write_raw_img(closed / "gta3.img", small_archive());

    std::string why;
    const std::optional<int> code = test::run_case_as_other_user(
        "BackupFailures.ClosedFolderAsTheUser",
        {{kArchiveVariable, (closed / "gta3.img").string()}, {kBackupsVariable, (dir / "backups").string()}}, why);
    if (!code) GTEST_SKIP() << why;
    EXPECT_EQ(*code, 0) << "see the run's output above";
    EXPECT_FALSE(stdfs::exists(dir / "backups"));
}

TEST(BackupFailures, ClosedFolderAsTheUser) {
    const char* archive = std::getenv(kArchiveVariable);
    const char* backups = std::getenv(kBackupsVariable);
    if (std::getenv(test::kOtherUserMark) == nullptr || archive == nullptr || backups == nullptr)
        GTEST_SKIP() << "run by AnArchiveInAFolderClosedToTheUser, as another user";
    ASSERT_EQ(::geteuid(), test::kOtherUserId);
    const fs::Result<BackupRecord> made = BackupManager(backups).create_backup(archive, BackupKind::Manual, "");
    ASSERT_FALSE(made.is_ok());
    EXPECT_EQ(made.error->message, "Failed to access source archive for backup.");
    EXPECT_EQ(made.error->detail, std::string(archive) + ": System error 13: Permission denied");
}

// An archive open in a tab on a disk whose driver has gone since (its server
// stopped, as when its process is killed): the manual backup's toast.
TEST(BackupFailures, AnArchiveOnADiskWhoseDriverHasGone) {
    test::FailingReadsMount disk("gta3.img", test::raw_img_bytes(small_archive()), 0, 0);
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    const test::ScratchDir dir;
    ArchiveController ctl(dir / "settings.json");
    ctl.backup_manager.set_backup_directory(dir / "backups");
    ctl.start_open_archive(disk.file());
    ASSERT_TRUE(test::wait_idle(ctl));
    ASSERT_EQ(ctl.poll_completions().size(), 1u);
    ASSERT_EQ(ctl.documents.size(), 1u);

    disk.stop_serving();
    ctl.start_manual_backup_active("before the mod");
    ASSERT_TRUE(test::wait_idle(ctl));
    const std::vector<AsyncCompletion> done = ctl.poll_completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].success);
    EXPECT_EQ(done[0].message, "Failed to access source archive for backup.");
    EXPECT_EQ(done[0].detail,
              platform::to_utf8(ctl.documents[0]->real_path()) + ": System error 107: Transport endpoint is not connected");
    EXPECT_FALSE(stdfs::exists(dir / "backups"));
}

// The disk's driver gone once the archive is copied, before it is read
// again to prove the copy: the proof names the read that failed and why, and
// nothing is kept or recorded.
TEST(BackupFailures, AnArchiveWhoseDiskGoesBeforeItIsReadAgain) {
    test::FailingReadsMount disk("gta3.img", test::raw_img_bytes(small_archive()), 0, 0);
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    const test::ScratchDir dir;
    const BackupManager manager(dir / "backups");
    detail::BackupStepHooks hooks;
    hooks.after_copy = [&] { disk.stop_serving(); };
    const fs::Result<BackupRecord> made =
        detail::create_backup_with(manager, disk.file(), BackupKind::Manual, "", hooks);
    ASSERT_FALSE(made.is_ok());
    EXPECT_EQ(made.error->message, "Backup SHA-256 verification failed after copy.");
    EXPECT_EQ(made.error->detail, "Reading the source again failed: " + platform::to_utf8(disk.file()) +
                                      ": System error 107: Transport endpoint is not connected");
    EXPECT_TRUE(stdfs::is_empty(manager.backup_dir));
}

// A backup whose disk fails a read: the restore names the read error, not a
// checksum that does not match, and the archive keeps its bytes.
TEST(BackupFailures, ABackupThatCannotBeReadNamesTheReadError) {
    const test::Bytes backup_bytes = test::raw_img_bytes(small_archive());
    test::FailingReadsMount disk("gta3_backup.img", backup_bytes, 2048, 4096);
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    const test::ScratchDir dir;
    const stdfs::path archive = dir / "gta3.img";
    test::write_raw_img(archive, test::RawImg().entry("old.dff", 1, test::pattern_bytes(100, 9)));
    const test::Bytes archive_before = test::read_file_bytes(archive);
    BackupManager manager(dir / "backups");
    BackupRecord record;
    record.id = "gta3_backup.img";
    record.backup_file_path = disk.file();
    record.original_archive_path = archive;
    record.sha256_hex = fs::Sha256::hash_bytes_hex(backup_bytes);
    const fs::Result<void> r = manager.restore_backup(record, {});
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, "Failed to read the backup to restore; restore aborted.");
    EXPECT_EQ(r.error->detail, platform::to_utf8(disk.file()) + ": " + fs::system_error_text(EIO));
    EXPECT_EQ(test::read_file_bytes(archive), archive_before);
}

}  // namespace
}  // namespace zedireve::app
