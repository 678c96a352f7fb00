/*
 * Tests for ImageExporter::export_mip_to_file, which encodes one RGBA8 mip level as PNG, TGA or
 * BMP and writes it to a path. Each test gets a fresh temporary folder from the fixture, so the
 * only entries left in it are the ones a test expects. Exported files are read back with stb_image
 * to compare pixels, or scanned raw for signatures and leftovers. Write and commit failures are
 * forced either with fs::FileOutputFault, which is held only around the export call, or with
 * test::FileSizeLimit. Each failure case checks the error message, the "path: reason" detail, and
 * that no temporary file remains.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include <unistd.h>

#include "core/rw/ImageExporter.h"
#include "fs/FileOutput.h"
#include "fs/SystemErrorText.h"
#include "stb_image.h"
#include "support/FileSizeLimit.h"

namespace zedireve::core::rw {
namespace {

namespace stdfs = std::filesystem;

// Fixture that gives each test its own folder under the system temp directory, so tests can count
// directory entries to find stray temporaries.
struct ImageExporterTest : ::testing::Test {
    stdfs::path dir;
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and test name keep concurrent runs and different tests from sharing a
        // folder.
        dir = stdfs::temp_directory_path() / ("zedireve_export_" + std::to_string(::getpid()) + "_" + info->name());
        stdfs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a cleanup failure from throwing inside TearDown.
        stdfs::remove_all(dir, ec);
    }
};

// 3 x 2 with distinct colours and alphas, so flips and channel swaps show.
TxdMipLevel sample_level() {
    // Pixel i is (40i, 7+i, 250-i, 100+30i), so the last pixel is (200, 12, 245, 250) and every
    // byte fits in uint8 without wrapping.
    TxdMipLevel mip{3, 2, {}};
    for (int i = 0; i < 6; ++i) {
        mip.rgba.insert(mip.rgba.end(), {static_cast<std::uint8_t>(40 * i), static_cast<std::uint8_t>(7 + i),
                                         static_cast<std::uint8_t>(250 - i), static_cast<std::uint8_t>(100 + 30 * i)});
    }
    return mip;
}

TEST_F(ImageExporterTest, EachFormatRoundTripsTopRowFirst) {
    const TxdMipLevel mip = sample_level();
    for (auto format : {ImageExportFormat::Png, ImageExportFormat::Tga, ImageExportFormat::Bmp}) {
        const stdfs::path path = dir / (std::string("img") + image_export_extension(format));
        auto r = ImageExporter::export_mip_to_file(mip, path, format);
        ASSERT_TRUE(r.is_ok()) << r.error->message;
        int w = 0, h = 0, comp = 0;
        // Asking stbi_load for 4 channels yields RGBA rows from the top, so any row flip or
        // channel swap in the exporter breaks the byte comparison below.
        unsigned char* data = stbi_load(path.string().c_str(), &w, &h, &comp, 4);
        ASSERT_NE(data, nullptr) << path;
        EXPECT_EQ(w, 3);
        EXPECT_EQ(h, 2);
        // 24 bytes is 3 x 2 pixels at 4 bytes each, the whole sample.
        EXPECT_EQ(std::vector<std::uint8_t>(data, data + 24), mip.rgba) << path;
        stbi_image_free(data);
    }
    EXPECT_STREQ(image_export_extension(ImageExportFormat::Png), ".png");
    EXPECT_STREQ(image_export_extension(ImageExportFormat::Tga), ".tga");
    EXPECT_STREQ(image_export_extension(ImageExportFormat::Bmp), ".bmp");
}

TEST_F(ImageExporterTest, RejectsBadLevelsAndFormatsWithoutCreatingFiles) {
    const stdfs::path path = dir / "out.png";
    // Three bytes are fewer than the four one 1 x 1 RGBA8 pixel needs; the zero-width level is
    // rejected even with a matching empty buffer.
    const TxdMipLevel short_buffer{1, 1, {1, 2, 3}};
    const TxdMipLevel no_width{0, 16, {}};
    for (const TxdMipLevel* mip : {&short_buffer, &no_width}) {
        auto r = ImageExporter::export_mip_to_file(*mip, path, ImageExportFormat::Png);
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, "Invalid mipmap dimensions or RGBA8 buffer size.");
    }
    const TxdMipLevel pixel{1, 1, {1, 2, 3, 4}};
    // This enumerator value is not one of the three formats tried above; the export fails at
    // encoding, and the extension lookup below falls back to ".png".
    auto r = ImageExporter::export_mip_to_file(pixel, path, static_cast<ImageExportFormat>(3));
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, "Failed to encode image bytes for export.");
    EXPECT_STREQ(image_export_extension(static_cast<ImageExportFormat>(3)), ".png");
    // None of the rejected calls may leave a file at the target path.
    EXPECT_FALSE(stdfs::exists(path));
}

TEST_F(ImageExporterTest, OverwritesLargerFileAndReportsMissingFolder) {
    const stdfs::path path = dir / "out.bmp";
    // A 100000-byte file at the target checks that the export replaces the old contents rather
    // than writing over their start.
    std::ofstream(path, std::ios::binary) << std::string(100000, 'x');
    ASSERT_TRUE(ImageExporter::export_mip_to_file(sample_level(), path, ImageExportFormat::Bmp).is_ok());
    std::ifstream in(path, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A 3 x 2 BMP is far below 1000 bytes, so a larger size would mean old bytes were left at the
    // end.
    EXPECT_LT(written.size(), 1000u);
    EXPECT_EQ(stdfs::file_size(path), written.size());
    // "BM" is the BMP file signature.
    EXPECT_EQ(written.substr(0, 2), "BM");

    const stdfs::path missing = dir / "no_such_folder" / "out.png";
    auto r = ImageExporter::export_mip_to_file(sample_level(), missing, ImageExportFormat::Png);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, "Failed to open output image file for writing.");
    // The detail joins the path and the system text for ENOENT, because the parent folder does not
    // exist.
    EXPECT_EQ(r.error->detail, missing.string() + ": " + fs::system_error_text(ENOENT));
}

std::string read_all(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The image is written whole and then put in the target's place: a failure
// of that last step says so, the replacement of a file that was there or the
// move onto a new name, with the path and the system's reason. What stood
// there keeps its bytes and no temporary file remains.
TEST_F(ImageExporterTest, AFailedReplacementNamesThatStep) {
    // Each case sets up the target, optionally injects a commit failure, and gives the expected
    // message and reason.
    struct Case {
        const char* what;
        bool old_file;       // a file stands at the path before
        bool folder;         // a folder stands there instead (Linux: the rename fails with EISDIR)
        const char* message;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"over an old file", true, false, "Failed to replace existing image file.", fs::system_error_text(EIO)},
        {"onto a new name", false, false, "Failed to move exported image into place.", fs::system_error_text(EIO)},
    };
#ifndef _WIN32
    // With a folder at the target, no fault is injected; the real rename fails, and the message
    // matches the old-file case.
    cases.push_back({"over a folder", false, true, "Failed to replace existing image file.",
                     "System error 21: Is a directory"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const stdfs::path path = dir / "wall.png";
        if (c.old_file) std::ofstream(path, std::ios::binary) << "old";
        if (c.folder) stdfs::create_directories(path / "inside");
        fs::Result<void> r;
        {
            // The fault lives only inside this block, so it covers just the export call and is
            // gone before the file checks below.
            std::optional<fs::FileOutputFault> refused;
            if (!c.folder) refused.emplace(fs::FileOutputStep::Commit, EIO);
            r = ImageExporter::export_mip_to_file(sample_level(), path, ImageExportFormat::Png);
        }
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, c.message);
        EXPECT_EQ(r.error->detail, path.string() + ": " + c.reason);
        if (c.old_file) {
            EXPECT_EQ(read_all(path), "old");
        }
        // One entry remains in the folder only when something stood at the path beforehand; any
        // extra entry would be a leftover temporary.
        EXPECT_EQ(stdfs::exists(path), c.old_file || c.folder);
        EXPECT_EQ(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()), c.old_file || c.folder ? 1 : 0);
        // Clearing the target resets the folder for the next case.
        stdfs::remove_all(path);
    }
}

// A file size limit makes the write fail part way: the file that stood at the
// path keeps every byte, and no partial image or temporary file remains.
TEST_F(ImageExporterTest, WriteFailureLeavesTheOldFileAndNoTemporary) {
    if (!test::FileSizeLimit::kAvailable) GTEST_SKIP() << test::FileSizeLimit::kSkipReason;
    // 64 x 64 RGBA is 16384 pixel bytes, so the BMP cannot fit under the 1000-byte limit.
    TxdMipLevel mip{64, 64, std::vector<std::uint8_t>(64 * 64 * 4)};
    // The fill formula gives varied bytes rather than a constant buffer.
    for (std::size_t i = 0; i < mip.rgba.size(); ++i) mip.rgba[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
    const stdfs::path path = dir / "limited.bmp";
    const std::string old_bytes(600, 'o');

    // The run with no old file comes first; because it must leave nothing behind, the second run
    // starts from a clean folder.
    for (bool existed : {false, true}) {
        // The 600 old bytes are written before the limit is applied.
        if (existed) std::ofstream(path, std::ios::binary) << old_bytes;
        fs::Result<void> r;
        {
            // The limit is scoped to the export call so the reads and checks after the block are
            // not limited.
            test::FileSizeLimit limit(1000);
            ASSERT_TRUE(limit.ok());
            r = ImageExporter::export_mip_to_file(mip, path, ImageExportFormat::Bmp);
        }

        ASSERT_FALSE(r.is_ok()) << existed;
        EXPECT_EQ(r.error->message, "Write error while saving exported image.");
        // For a write error the detail is the bare path, with no system reason appended.
        EXPECT_EQ(r.error->detail, path.string());
        EXPECT_EQ(stdfs::exists(path), existed);
        if (existed) {
            EXPECT_EQ(read_all(path), old_bytes);
        }
        EXPECT_EQ(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()), existed ? 1 : 0);
    }
}

// A link planted at the target is replaced by the image; the file it points to stays.
TEST_F(ImageExporterTest, LinkAtTargetIsReplacedNotFollowed) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows build's std::filesystem cannot make links";
#endif
    const stdfs::path victim = dir / "victim.txt";
    std::ofstream(victim, std::ios::binary) << "keep me";
    const stdfs::path path = dir / "out.png";
    // The target path is a symbolic link to another file in the same folder.
    stdfs::create_symlink(victim, path);
    ASSERT_TRUE(ImageExporter::export_mip_to_file(sample_level(), path, ImageExportFormat::Png).is_ok());
    EXPECT_FALSE(stdfs::is_symlink(path));
    // Bytes 1 to 3 of a PNG signature spell "PNG"; this shows the image now sits at the path
    // itself.
    EXPECT_EQ(read_all(path).substr(1, 3), "PNG");
    EXPECT_EQ(read_all(victim), "keep me");
    // The two entries are the untouched victim and the new regular file, with no temporary left.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()), 2);
}

}  // namespace
}  // namespace zedireve::core::rw
