// Names that differ only in letter case on a FUSE disk that keeps them
// apart (bindfs over a folder of this machine's disk, as sshfs, rclone or
// ntfs-3g by default): two tabs, two lists of backups, and no restore from
// one onto the other. The folder lists both names as written, yet a listing
// shows names, not files (a union over exFAT lists both and joins them): a
// doubt, never two files, and their names fold alike, so they share a lock:
// two writers of them only wait for each other. One mount for the suite; the
// cases skip, saying why, where it cannot be made.

#include <gtest/gtest.h>

#include <memory>

#include "app/ArchiveController.h"
#include "app/BackupManager.h"
#include "app/BackupTestFiles.h"
#include "app/DocumentTestFiles.h"
#include "fs/FileLock.h"
#include "fs/NameCase.h"
#include "fs/SameFile.h"
#include "support/BackgroundTasks.h"
#include "support/BindfsMount.h"
#include "support/RawImgWriter.h"

namespace zedireve::app {
namespace {

using namespace doctest;
using test::folder_names;

class CaseSensitiveFuseDisk : public ::testing::Test {
protected:
    static void SetUpTestSuite() { disk_ = std::make_unique<test::BindfsMount>(); }
    static void TearDownTestSuite() { disk_.reset(); }
    void SetUp() override {
        if (!disk_->mounted()) GTEST_SKIP() << "no case-sensitive FUSE disk: " << disk_->skip_reason();
        folder_ = disk_->root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        stdfs::create_directory(folder_);
        lower_ = write_archive(folder_ / "a.img", {"lower.dff"});
        upper_ = write_archive(folder_ / "A.img", {"upper.dff", "second.txd"});
    }

    // The one completion of the controller's task that runs now.
    static AsyncCompletion finish(ArchiveController& ctl) {
        EXPECT_TRUE(test::wait_idle(ctl, test::kWaitLimit));
        std::vector<AsyncCompletion> done = ctl.poll_completions();
        EXPECT_EQ(done.size(), 1u);
        return done.empty() ? AsyncCompletion{} : std::move(done.front());
    }

    static inline std::unique_ptr<test::BindfsMount> disk_;
    stdfs::path folder_;  // this case's folder on the disk
    stdfs::path lower_;   // a.img
    stdfs::path upper_;   // A.img, another archive
};

TEST_F(CaseSensitiveFuseDisk, TwoLetterCasesAreTwoFiles) {
    ASSERT_NE(read_bytes(lower_), read_bytes(upper_));
    // Listed apart, yet their keys fold alike and share a lock: a doubt, so
    // that no write over one passes as a write beside the other.
    EXPECT_EQ(fs::same_file(lower_, upper_), fs::Sameness::Unknown);
    EXPECT_EQ(fs::same_entry(lower_, upper_), fs::Sameness::Unknown);
    EXPECT_EQ(fs::final_path(upper_), upper_);
    // Two names not there yet are a doubt: a folder may join them.
    EXPECT_EQ(fs::same_file(folder_ / "b.img", folder_ / "B.img"), fs::Sameness::Unknown);

    EXPECT_EQ(archive_lock_path(lower_), archive_lock_path(upper_));
    const fs::FileLock one = fs::FileLock::acquire(archive_lock_path(lower_), std::chrono::milliseconds(0));
    const fs::FileLock other = fs::FileLock::acquire(archive_lock_path(upper_), std::chrono::milliseconds(0));
    EXPECT_TRUE(one.held());
    EXPECT_TRUE(other.busy());
}

// Each opens in a tab of its own; each lists its own backups; a restore of
// one's record from the other's tab is refused and changes neither.
TEST_F(CaseSensitiveFuseDisk, TabsBackupsAndRestoresKeepTheTwoApart) {
    const test::Bytes lower_bytes = read_bytes(lower_);
    const test::Bytes upper_bytes = read_bytes(upper_);
    const test::ScratchDir elsewhere;
    ArchiveController ctl(elsewhere / "settings.json");
    ctl.backup_manager.set_backup_directory(folder_ / "backups");
    ctl.start_open_archive(lower_);
    ASSERT_TRUE(finish(ctl).success);
    ctl.start_open_archive(upper_);
    ASSERT_TRUE(finish(ctl).success);
    ASSERT_EQ(ctl.documents.size(), 2u);
    EXPECT_EQ(names_of(*ctl.documents[0]), std::vector<std::string>{"lower.dff"});
    EXPECT_EQ(names_of(*ctl.documents[1]), (std::vector<std::string>{"upper.dff", "second.txd"}));

    const fs::Result<BackupRecord> of_lower = ctl.backup_manager.create_backup(lower_, BackupKind::Manual, "");
    ASSERT_TRUE(of_lower.is_ok()) << of_lower.error->message << " " << of_lower.error->detail;
    const fs::Result<BackupRecord> of_upper = ctl.backup_manager.create_backup(upper_, BackupKind::Manual, "");
    ASSERT_TRUE(of_upper.is_ok()) << of_upper.error->message << " " << of_upper.error->detail;
    EXPECT_EQ(of_lower.value->original_archive_path, lower_);
    EXPECT_EQ(of_upper.value->original_archive_path, upper_);
    const std::vector<BackupRecord> listed_lower = ctl.backup_manager.list_backups(lower_);
    const std::vector<BackupRecord> listed_upper = ctl.backup_manager.list_backups(upper_);
    ASSERT_EQ(listed_lower.size(), 1u);
    ASSERT_EQ(listed_upper.size(), 1u);
    EXPECT_EQ(listed_lower[0].id, of_lower.value->id);
    EXPECT_EQ(listed_upper[0].id, of_upper.value->id);

    ctl.start_restore_backup(*of_lower.value, 1);  // from A.img's tab
    const AsyncCompletion refused = finish(ctl);
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.message, BackupManager::kRecordedPathUnconfirmedMessage);  // names whose keys fold alike
    EXPECT_EQ(read_bytes(lower_), lower_bytes);
    EXPECT_EQ(read_bytes(upper_), upper_bytes);
    EXPECT_EQ(names_of(*ctl.documents[1]), (std::vector<std::string>{"upper.dff", "second.txd"}));

    // From its own tab it restores its own file only.
    write_archive(lower_, {"changed.col"});
    ctl.start_restore_backup(*of_lower.value, 0);
    const AsyncCompletion restored = finish(ctl);
    ASSERT_TRUE(restored.success) << restored.message << " " << restored.detail;
    EXPECT_EQ(read_bytes(lower_), lower_bytes);
    EXPECT_EQ(read_bytes(upper_), upper_bytes);
}

// Entries A.DFF and a.dff are two files in such a folder: both are written,
// with overwrite on or off.
TEST_F(CaseSensitiveFuseDisk, EntriesDifferingInCaseAreBothExtracted) {
    const stdfs::path archive = write_archive(folder_ / "gta3.img", {"A.DFF", "b.txd", "a.dff"});
    const ArchiveDocument doc = open_doc(archive);
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite);
        const stdfs::path out = folder_ / (overwrite ? "replacing" : "keeping");
        stdfs::create_directory(out);
        core::ExtractionOptions options;
        options.overwrite = overwrite;
        options.workers = 2;
        const fs::Result<core::ExtractionResult> r = doc.export_entries(ids_of(doc), out, options);
        ASSERT_TRUE(r.is_ok()) << r.error->message << " " << r.error->detail;
        EXPECT_EQ(r.value->extracted, 3u);
        EXPECT_EQ(r.value->skipped, 0u);
        EXPECT_TRUE(r.value->failures.empty());
        EXPECT_EQ(folder_names(out), (std::set<std::string>{"A.DFF", "a.dff", "b.txd"}));
        EXPECT_EQ(read_bytes(out / "A.DFF"), test::pattern_bytes(test::kRawSector, 0));
        EXPECT_EQ(read_bytes(out / "a.dff"), test::pattern_bytes(test::kRawSector, 2));
    }
}

}  // namespace
}  // namespace zedireve::app
