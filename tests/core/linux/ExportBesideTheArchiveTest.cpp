// Exports onto a name that differs from the archive's, or from a staged
// file's, only in letter case, through FUSE. On exFAT, which joins the two,
// the other spelling opens the archive though no listing shows it: refused as
// the archive. On a FUSE disk that keeps case apart (bindfs over this
// machine's disk) the folder lists both names as written, but a listing shows
// names, not files (a union over exFAT lists both and joins them): refused as
// a doubt. Either way the archive, the staged file and the other files stay.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/ImgExtractor.h"
#include "core/linux/OtherSpellingRefusals.h"
#include "support/BindfsMount.h"
#include "support/ExfatMount.h"
#include "support/RawImgWriter.h"

namespace zedireve::core {
namespace {

namespace stdfs = std::filesystem;
using test::Bytes;
using test::pattern_bytes;

constexpr std::uint64_t S = 2048;
using namespace refusals;

// Why an export onto the other spelling of the archive's name, and of the
// staged file's, is refused.
struct Refusals {
    const char* over_archive;
    const char* over_staged;
};

class ExportBesideTheArchive : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bindfs_ = std::make_unique<test::BindfsMount>();
        exfat_ = std::make_unique<test::ExfatMount>();
    }
    static void TearDownTestSuite() {
        exfat_.reset();
        bindfs_.reset();
    }

    // In `folder`: the archive a.img (one entry of one sector), the staged
    // file s.dff, and where the disk keeps case apart, other files at A.img
    // and S.DFF. Every export over those two is refused as `refused` says.
    static void expect_exports_refused(const stdfs::path& folder, bool disk_joins, const Refusals& refused) {
        const stdfs::path archive = folder / "a.img";
        test::RawImg img;
        img.entry("x.dff", 1, pattern_bytes(S, 1));
        test::write_raw_img(archive, img);
        test::write_file_bytes(folder / "s.dff", pattern_bytes(100, 2));
        if (!disk_joins) {
            test::write_file_bytes(folder / "A.img", pattern_bytes(300, 3));
            test::write_file_bytes(folder / "S.DFF", pattern_bytes(400, 4));
        }
        ASSERT_TRUE(stdfs::exists(folder / "A.img"));
        const Bytes archive_bytes = test::read_file_bytes(archive);
        const Bytes staged_bytes = test::read_file_bytes(folder / "s.dff");

        ExtractionOptions options;
        options.overwrite = true;
        options.staged_sources = {folder / "s.dff"};
        for (const char* name : {"A.img", "S.DFF"}) {
            SCOPED_TRACE(name);
            const ExtractionItem item{name, false, {}, S, S};
            const fs::Result<ExtractionResult> r = ImgExtractor::extract_items(archive, {item}, folder, options);
            ASSERT_TRUE(r.is_ok()) << r.error->message << " " << r.error->detail;
            EXPECT_EQ(r.value->extracted, 0u);
            ASSERT_EQ(r.value->failures.size(), 1u);
            EXPECT_EQ(r.value->failures[0].message, item.name == "A.img" ? refused.over_archive : refused.over_staged);
        }

        ImgEntry entry;
        entry.name = "x.dff";
        entry.offset_sectors = 1;
        entry.streaming_size = 1;
        const fs::Result<void> one = ImgExtractor::extract_entry_to_file(archive, entry, folder / "A.img", true);
        ASSERT_FALSE(one.is_ok());
        EXPECT_EQ(one.error->message, refused.over_archive);
        EXPECT_EQ(test::read_file_bytes(archive), archive_bytes);
        EXPECT_EQ(test::read_file_bytes(folder / "s.dff"), staged_bytes);
        if (!disk_joins) {
            EXPECT_EQ(test::read_file_bytes(folder / "A.img"), pattern_bytes(300, 3));
            EXPECT_EQ(test::read_file_bytes(folder / "S.DFF"), pattern_bytes(400, 4));
        }
    }

    static stdfs::path case_folder(const stdfs::path& root) {
        const stdfs::path folder = root / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        stdfs::create_directory(folder);
        return folder;
    }

    static inline std::unique_ptr<test::BindfsMount> bindfs_;
    static inline std::unique_ptr<test::ExfatMount> exfat_;
};

TEST_F(ExportBesideTheArchive, IsRefusedAsADoubtWhereTheFolderListsBothNames) {
    if (!bindfs_->mounted()) GTEST_SKIP() << "no case-sensitive FUSE disk: " << bindfs_->skip_reason();
    expect_exports_refused(case_folder(bindfs_->root()), false, {kMayBeArchive, kMayBeStaged});
}

TEST_F(ExportBesideTheArchive, IsRefusedWhereTheOtherSpellingOpensTheArchive) {
    if (!exfat_->mounted()) GTEST_SKIP() << "no exFAT disk: " << exfat_->skip_reason();
    expect_exports_refused(case_folder(exfat_->root()), true, {kIsArchive, kIsStaged});
}

}  // namespace
}  // namespace zedireve::core
