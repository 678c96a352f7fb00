// What a commit and a restore keep of the archive they replace on Windows:
// its DACL and its attributes. Wine keeps no DACL of a file (one set reads
// back as the one its Unix mode gives), so what shows here is the
// attributes: a hidden archive stays hidden, and a read-only one is
// refused before any work, naming the attribute, as Windows would refuse
// its replacement at the end (Wine's MoveFileExW would replace it and drop
// the flag).

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/BackupManager.h"
#include "app/BatchProcessor.h"
#include "app/DocumentTestFiles.h"
#include "fs/FileReplace.h"
#include "fs/LockFile.h"
#include "platform/Platform.h"

namespace zedireve::app {
namespace {

using namespace doctest;

bool has_attribute(const stdfs::path& file, DWORD attribute) {
    const DWORD attributes = GetFileAttributesW(file.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & attribute) != 0;
}

TEST(KeptAttributes, AHiddenArchiveStaysHiddenThroughACommitAndARestore) {
    test::ScratchDir dir;
    const stdfs::path archive = write_archive(dir / "gta3.img", {"a.dff", "b.txd"});
    ASSERT_TRUE(SetFileAttributesW(archive.c_str(), FILE_ATTRIBUTE_HIDDEN));
    ArchiveDocument doc = open_doc(archive);
    ASSERT_TRUE(doc.stage_delete({doc.entries.at(1).id}).is_ok());
    BackupManager backups(dir / "backups");
    const fs::Result<CommitResult> committed = doc.commit_rebuild(&backups, true, {});
    ASSERT_TRUE(committed.is_ok()) << committed.error->message << " / " << committed.error->detail;
    EXPECT_EQ(names_of(open_doc(archive)), std::vector<std::string>{"a.dff"});
    EXPECT_TRUE(has_attribute(archive, FILE_ATTRIBUTE_HIDDEN));

    ASSERT_TRUE(committed.value->backup.has_value());
    const fs::Result<void> restored = backups.restore_backup(*committed.value->backup, {});
    ASSERT_TRUE(restored.is_ok()) << restored.error->message << " / " << restored.error->detail;
    EXPECT_EQ(names_of(open_doc(archive)), (std::vector<std::string>{"a.dff", "b.txd"}));
    EXPECT_TRUE(has_attribute(archive, FILE_ATTRIBUTE_HIDDEN));
}

TEST(KeptAttributes, AReadOnlyArchiveIsRefusedAndStaysReadOnly) {
    test::ScratchDir dir;
    const stdfs::path archive = write_archive(dir / "gta3.img", {"a.dff", "b.txd"});
    const test::Bytes before = read_bytes(archive);
    ASSERT_TRUE(SetFileAttributesW(archive.c_str(), FILE_ATTRIBUTE_READONLY));
    ArchiveDocument doc = open_doc(archive);
    ASSERT_TRUE(doc.stage_delete({doc.entries.at(1).id}).is_ok());
    BackupManager backups(dir / "backups");
    const fs::Result<CommitResult> committed = doc.commit_rebuild(&backups, true, {});
    ASSERT_FALSE(committed.is_ok());
    EXPECT_EQ(committed.error->message, fs::kArchiveReadOnlyMessage);
    EXPECT_EQ(committed.error->detail, "FILE_ATTRIBUTE_READONLY: " + platform::to_utf8(archive));
    // Refused before the backup and the rebuild: nothing was made.
    EXPECT_FALSE(stdfs::exists(dir / "backups"));
    std::vector<stdfs::path> left;
    for (const auto& e : stdfs::directory_iterator(dir.path))
        if (!fs::is_lock_file_name(e.path().filename())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<stdfs::path>{"gta3.img"});
    EXPECT_TRUE(has_attribute(archive, FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(read_bytes(archive), before);
    SetFileAttributesW(archive.c_str(), FILE_ATTRIBUTE_NORMAL);  // for the scratch folder's removal
}

// The names in `folder` less lock files.
std::vector<std::string> names_without_locks(const stdfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(folder))
        if (!fs::is_lock_file_name(e.path().filename())) names.push_back(platform::to_utf8(e.path().filename()));
    return names;
}

// A restore over a read-only archive, and a batch rebuild of it with its
// backup, are refused as the commit is: before any backup or copy, naming
// the attribute.
TEST(KeptAttributes, ARestoreAndABatchRebuildOfAReadOnlyArchiveAreRefusedBeforeAnyBackup) {
    test::ScratchDir dir;
    const stdfs::path games = dir / "games";
    stdfs::create_directory(games);
    const stdfs::path archive = write_archive(games / "gta3.img", {"a.dff", "b.txd"});
    BackupManager backups(dir / "backups");
    const fs::Result<BackupRecord> record = backups.create_backup(archive, BackupKind::Manual, "");
    ASSERT_TRUE(record.is_ok()) << record.error->message;
    write_archive(archive, {"a.dff", "b.txd", "c.dff"});
    const test::Bytes before = read_bytes(archive);
    ASSERT_TRUE(SetFileAttributesW(archive.c_str(), FILE_ATTRIBUTE_READONLY));
    const std::string attribute = "FILE_ATTRIBUTE_READONLY: " + platform::to_utf8(archive);

    const fs::Result<void> restored = backups.restore_backup(*record.value, {});
    ASSERT_FALSE(restored.is_ok());
    EXPECT_EQ(restored.error->message, BackupManager::kRestoreReadOnlyMessage);
    EXPECT_EQ(restored.error->detail, attribute);
    EXPECT_EQ(backups.list_backups({}).size(), 1u) << "no backup before the restore";

    write_bytes(dir / "b.txd", test::Bytes(100, 7));
    BatchJobSpec job;
    job.operation = BatchOperationKind::ReplaceMatching;
    job.archives = {archive};
    job.input_files = {dir / "b.txd"};
    job.backup_dir = dir / "batch backups";
    job.auto_backup = true;
    const BatchSummary batch = BatchProcessor::run_sync(job, nullptr);
    ASSERT_EQ(batch.items.size(), 1u);
    EXPECT_EQ(batch.items[0].status, BatchItemStatus::Failed);
    EXPECT_EQ(batch.items[0].summary, fs::kArchiveReadOnlyMessage);
    EXPECT_EQ(batch.items[0].error_detail, attribute);
    EXPECT_FALSE(stdfs::exists(job.backup_dir));

    EXPECT_EQ(names_without_locks(games), std::vector<std::string>{"gta3.img"});
    EXPECT_TRUE(has_attribute(archive, FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(read_bytes(archive), before);
    SetFileAttributesW(archive.c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
}  // namespace zedireve::app
