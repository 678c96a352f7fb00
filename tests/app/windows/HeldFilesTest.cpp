// Files another Windows program holds open without sharing, as an image
// viewer or another archive tool may: the failure gives Windows' own reason
// (a sharing violation), so that it points at that program.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/ArchiveController.h"
#include "app/TextureExport.h"
#include "fs/SystemErrorText.h"
#include "platform/Platform.h"
#include "support/BackgroundTasks.h"
#include "support/RawImgWriter.h"
#include "support/TxdRecords.h"

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;

// Exporting a texture onto a PNG that is held: the export counts the
// failure, its text names the step that failed (the image was written; the
// old file could not be replaced) with the path and the system's reason in
// brackets, and the held file keeps its bytes.
TEST(HeldFiles, TextureExportOntoAHeldImageGivesTheSystemsReason) {
    test::ScratchDir dir;
    const stdfs::path png = dir / "wall.png";
    test::write_file_bytes(png, {'o', 'l', 'd'});
    const HANDLE held =
        CreateFileW(png.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    TextureExportService service;
    TextureExportItem item;
    item.texture_index = 0;
    item.file_name = "wall.png";
    item.writable = true;
    ASSERT_TRUE(service.start_export(test::shared_dictionary({test::decoded_texture("wall", 4, 4)}), {item},
                                     dir.path, core::rw::ImageExportFormat::Png));
    ASSERT_TRUE(test::wait_idle(service));
    CloseHandle(held);
    const std::optional<TextureExportCompletion> done = service.poll_completion();
    ASSERT_TRUE(done.has_value());
    ASSERT_TRUE(done->success);
    EXPECT_EQ(done->outcome.exported, 0u);
    EXPECT_EQ(done->outcome.failed, 1u);
    // The rename over the held file is refused with one of the two codes of a
    // held file (FileOutput's rename retries on both); Wine 8 gives access denied.
    const std::string start = "Failed to replace existing image file. (" + platform::to_utf8(png) + ": ";
    const std::string& text = done->outcome.last_failure;
    bool named = false;
    for (const DWORD code : {DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_SHARING_VIOLATION}}) {
        const std::error_code held_code(static_cast<int>(code), std::system_category());
        named = named || text == start + fs::system_error_text(held_code) + ")";
    }
    EXPECT_TRUE(named) << text;
    EXPECT_EQ(test::read_file_bytes(png), (test::Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path), stdfs::directory_iterator()), 1);  // no temporary left
}

// Restoring a backup over an archive that a running game holds (open for
// reading, shared for reading only): the archive is backed up first, the
// replacement is refused, and the failure names the archive beside the
// system's reason, and says the archive, looked at again, is as it was; the
// archive keeps its bytes and no temporary remains.
TEST(HeldFiles, RestoreOverAnArchiveAGameHoldsNamesTheArchive) {
    test::ScratchDir dir;
    const stdfs::path archive = dir / "gta3.img";
    test::write_raw_img(archive, test::RawImg().entry("a.dff", 1, test::pattern_bytes(3000, 1)));
    ArchiveController ctl(dir / "settings.json");
    ctl.backup_manager.set_backup_directory(dir / "backups");
    ctl.start_open_archive(archive);
    ASSERT_TRUE(test::wait_idle(ctl));
    ASSERT_EQ(ctl.poll_completions().size(), 1u);
    ctl.start_manual_backup_active("before the mod");
    ASSERT_TRUE(test::wait_idle(ctl));
    std::vector<AsyncCompletion> done = ctl.poll_completions();
    ASSERT_EQ(done.size(), 1u);
    ASSERT_TRUE(done[0].backup_record.has_value()) << done[0].message << " " << done[0].detail;
    const BackupRecord record = *done[0].backup_record;
    test::write_raw_img(archive, test::RawImg().entry("b.dff", 1, test::pattern_bytes(3000, 2)));
    const test::Bytes before = test::read_file_bytes(archive);

    const HANDLE game = CreateFileW(archive.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(game, INVALID_HANDLE_VALUE);
    ctl.start_restore_backup(record, 0);
    ASSERT_TRUE(test::wait_idle(ctl));
    CloseHandle(game);
    done = ctl.poll_completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].success);
    EXPECT_EQ(done[0].message, "Failed to replace the archive with the restored copy; the archive is as it was.");
    // ReplaceFileW refuses with one of the two codes of a held file; Wine 8 gives access denied.
    const std::string start = platform::to_utf8(ctl.documents[0]->real_path()) + ": ";
    bool named = false;
    for (const DWORD code : {DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_SHARING_VIOLATION}}) {
        const std::error_code held_code(static_cast<int>(code), std::system_category());
        named = named || done[0].detail == start + fs::system_error_text(held_code);
    }
    EXPECT_TRUE(named) << done[0].detail;
    EXPECT_EQ(test::read_file_bytes(archive), before);
    for (const auto& entry : stdfs::directory_iterator(dir.path))
        EXPECT_NE(entry.path().extension(), ".restoretmp") << entry.path().filename().string();
}

// A commit over an archive that a running game holds (open for reading,
// shared for reading only): the rebuild is verified, the replacement is
// refused, and the failure names the archive beside the system's reason;
// the archive keeps its bytes and the tab its staged change.
TEST(HeldFiles, CommitOverAnArchiveAGameHoldsNamesTheArchive) {
    test::ScratchDir dir;
    const stdfs::path archive = dir / "gta3.img";
    test::write_raw_img(archive, test::RawImg()
                                     .entry("a.dff", 1, test::pattern_bytes(3000, 1))
                                     .entry("b.txd", 3, test::pattern_bytes(2048, 2)));
    const test::Bytes before = test::read_file_bytes(archive);
    ArchiveController ctl(dir / "settings.json");
    ctl.backup_manager.set_backup_directory(dir / "backups");
    ctl.start_open_archive(archive);
    ASSERT_TRUE(test::wait_idle(ctl));
    ASSERT_EQ(ctl.poll_completions().size(), 1u);
    ASSERT_TRUE(ctl.documents[0]->stage_delete({ctl.documents[0]->entries.at(1).id}).is_ok());

    const HANDLE game = CreateFileW(archive.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(game, INVALID_HANDLE_VALUE);
    ctl.start_commit_active(false);
    ASSERT_TRUE(test::wait_idle(ctl));
    CloseHandle(game);
    std::vector<AsyncCompletion> done = ctl.poll_completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].success);
    EXPECT_EQ(done[0].message, "Failed to replace target archive (original preserved).");
    // MoveFileExW refuses with one of the two codes of a held file; Wine 8 gives access denied.
    const std::string start = platform::to_utf8(ctl.documents[0]->real_path()) + ": ";
    bool named = false;
    for (const DWORD code : {DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_SHARING_VIOLATION}}) {
        const std::error_code held_code(static_cast<int>(code), std::system_category());
        named = named || done[0].detail == start + fs::system_error_text(held_code);
    }
    EXPECT_TRUE(named) << done[0].detail;
    EXPECT_EQ(test::read_file_bytes(archive), before);
    EXPECT_TRUE(ctl.documents[0]->has_pending_changes());
    for (const auto& entry : stdfs::directory_iterator(dir.path))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path().filename().string();
}

}  // namespace
}  // namespace zedireve::app
