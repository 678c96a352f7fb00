// Files another Windows program holds open without sharing, as an image
// viewer or another archive tool may: the failure gives Windows' own reason
// (a sharing violation), so that it points at that program.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/TextureExport.h"
#include "core/SystemErrorText.h"
#include "platform/Platform.h"
#include "support/BackgroundTasks.h"
#include "support/RawImgWriter.h"
#include "support/TxdRecords.h"

namespace zedireve::app {
namespace {

namespace fs = std::filesystem;

// Exporting a texture onto a PNG that is held: the export counts the
// failure, its text names the step that failed (the image was written; the
// old file could not be replaced) with the path and the system's reason in
// brackets, and the held file keeps its bytes.
TEST(HeldFiles, TextureExportOntoAHeldImageGivesTheSystemsReason) {
    test::ScratchDir dir;
    const fs::path png = dir / "wall.png";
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
        named = named || text == start + core::system_error_text(held_code) + ")";
    }
    EXPECT_TRUE(named) << text;
    EXPECT_EQ(test::read_file_bytes(png), (test::Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);  // no temporary left
}

}  // namespace
}  // namespace zedireve::app
