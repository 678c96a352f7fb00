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

}  // namespace
}  // namespace zedireve::app
