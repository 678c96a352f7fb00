#include <gtest/gtest.h>

#include "core/ImgArchive.h"
#include "support/RawImgWriter.h"

namespace zedireve::core {
namespace {

using test::RawImg;
using test::ScratchDir;

constexpr std::uint64_t S = 2048;

TEST(ImgArchive, OpenPassesReaderFailuresOnAndKeepsDamagedArchives) {
    ScratchDir dir;
    Result<ImgArchive> missing = ImgArchive::open(dir / "missing.img", {});
    ASSERT_FALSE(missing.is_ok());
    EXPECT_FALSE(missing.value);
    EXPECT_EQ(missing.error->message, "Archive file does not exist.");
    EXPECT_EQ(missing.error->detail, (dir / "missing.img").string());

    RawImg overlapping;
    overlapping.entry("a.dff", 1, test::pattern_bytes(2 * S, 1)).entry("b.dff", 2, test::pattern_bytes(S, 2));
    test::write_raw_img(dir / "o.img", overlapping);
    Result<ImgArchive> opened = ImgArchive::open(dir / "o.img", {});
    ASSERT_TRUE(opened.is_ok());
    EXPECT_EQ(opened.value->data.entries.size(), 2u);
    EXPECT_EQ(opened.value->report.error_count, 1u);
    EXPECT_EQ(opened.value->report.diagnostics.at(0).code, DiagnosticCode::PayloadOverlap);

    RawImg tiny;
    tiny.file_size = 5;
    test::write_raw_img(dir / "t.img", tiny);
    opened = ImgArchive::open(dir / "t.img", {});
    ASSERT_TRUE(opened.is_ok());
    EXPECT_FALSE(opened.value->data.header_complete);
    EXPECT_EQ(opened.value->report.diagnostics.at(0).code, DiagnosticCode::HeaderTooSmall);
}

TEST(ImgArchive, RevalidateReadsTheCurrentFile) {
    ScratchDir dir;
    RawImg img;
    img.entry("a.dff", 1, test::pattern_bytes(S, 1))
        .entry("b.dff", 2, test::pattern_bytes(S, 2))
        .entry("c.dff", 3, test::pattern_bytes(S, 3));
    test::write_raw_img(dir / "r.img", img);
    ValidationOptions full;
    full.verify_payloads = true;
    Result<ImgArchive> opened = ImgArchive::open(dir / "r.img", full);
    ASSERT_TRUE(opened.is_ok());
    ImgArchive archive = std::move(*opened.value);
    EXPECT_TRUE(archive.report.diagnostics.empty());

    std::filesystem::resize_file(dir / "r.img", 2 * S + 100);
    const ValidationReport returned = archive.revalidate(full);
    ASSERT_EQ(returned.diagnostics.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(returned.diagnostics[i].code, DiagnosticCode::PayloadReadError);
        EXPECT_EQ(returned.diagnostics[i].entry_index, i + 1);
    }
    EXPECT_EQ(archive.report.error_count, 2u);
    EXPECT_EQ(archive.data.entries.size(), 3u);  // the directory is not read again

    EXPECT_TRUE(archive.revalidate({}).diagnostics.empty());
    EXPECT_EQ(archive.report.error_count, 0u);
}

TEST(ImgArchive, CaseInsensitiveLookup) {
    ScratchDir dir;
    RawImg img;
    img.record("player.dff", 10, 0)
        .record("A.txd", 10, 0)
        .record("", 10, 0)
        .record("a.TXD", 10, 0)
        .record("\xC3\x84.dff", 10, 0)
        .record("", 10, 0);
    test::write_raw_img(dir / "n.img", img);
    Result<ImgArchive> opened = ImgArchive::open(dir / "n.img", {});
    ASSERT_TRUE(opened.is_ok());
    const ImgArchive& a = *opened.value;
    EXPECT_EQ(a.find_index_case_insensitive("PLAYER.DFF"), 0u);
    EXPECT_EQ(a.find_index_case_insensitive("a.txd"), 1u);
    EXPECT_EQ(a.find_index_case_insensitive(""), 2u);
    EXPECT_EQ(a.find_index_case_insensitive("\xC3\x84.DFF"), 4u);
    EXPECT_EQ(a.find_index_case_insensitive("\xC3\xA4.dff"), std::nullopt);  // only A-Z fold
    EXPECT_EQ(a.find_index_case_insensitive("player.dff "), std::nullopt);
    EXPECT_EQ(a.find_index_case_insensitive("missing.dff"), std::nullopt);
}

}  // namespace
}  // namespace zedireve::core
