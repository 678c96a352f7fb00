#include <gtest/gtest.h>

#include "app/BackupListCache.h"
#include "app/BackupTestFiles.h"
#include "support/RawImgWriter.h"

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;

// The list is read once while nothing changes, and again whenever the index
// or the folder changes, another archive or folder is asked for, or a task
// says a backup may have been made.
TEST(BackupListCache, ReadsTheStoreOnlyWhenTheListMayHaveChanged) {
    test::ScratchDir dir;
    const stdfs::path archive = dir / "gta3.img";
    test::write_text_file(archive, "archive bytes");
    BackupManager store(dir / "backups");
    ASSERT_TRUE(store.create_backup(archive, BackupKind::Manual, "first").is_ok());
    BackupListCache cache;

    const auto list = [&](const stdfs::path& which) { return cache.records(store, which); };
    EXPECT_EQ(list(archive).size(), 1u);
    for (int frame = 0; frame < 5; ++frame) EXPECT_EQ(list(archive).size(), 1u);
    EXPECT_EQ(cache.reads(), 1u);

    // A backup made outside (another program, a batch job): the index changed.
    const fs::Result<BackupRecord> second = store.create_backup(archive, BackupKind::Manual, "second");
    ASSERT_TRUE(second.is_ok());
    ASSERT_EQ(list(archive).size(), 2u);
    EXPECT_EQ(list(archive)[0].reason, "second");
    EXPECT_EQ(cache.reads(), 2u);

    // A copy removed outside: the folder changed, and the record says so.
    stdfs::remove(second.value->backup_file_path);
    ASSERT_EQ(list(archive).size(), 2u);
    EXPECT_FALSE(list(archive)[0].file_exists);
    EXPECT_EQ(cache.reads(), 3u);

    // Every record when no archive is open; another folder; a finished task.
    EXPECT_EQ(list({}).size(), 2u);
    EXPECT_EQ(cache.reads(), 4u);
    store.set_backup_directory(dir / "elsewhere");
    EXPECT_TRUE(list({}).empty());
    EXPECT_EQ(cache.reads(), 5u);
    cache.invalidate();
    EXPECT_TRUE(list({}).empty());
    EXPECT_EQ(cache.reads(), 6u);
    EXPECT_TRUE(list({}).empty());
    EXPECT_EQ(cache.reads(), 6u);
}

// An index that cannot be read lists as empty, and looking at it changes
// nothing in the folder, so frame after frame it is read once.
TEST(BackupListCache, AnUnreadableIndexIsReadOnce) {
    test::ScratchDir dir;
    BackupManager store(dir / "backups");
    stdfs::create_directories(store.backup_dir);
    test::write_text_file(store.index_path(), "not json");
    BackupListCache cache;
    for (int frame = 0; frame < 5; ++frame) EXPECT_TRUE(cache.records(store, {}).empty());
    EXPECT_EQ(cache.reads(), 1u);
    EXPECT_EQ(test::folder_names(store.backup_dir), std::set<std::string>{"backups_index.json"});
}

}  // namespace
}  // namespace zedireve::app
