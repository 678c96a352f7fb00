// The texture bench's plain functions: the grid's visible list, the preview's
// pixels, placement and labels, the thumbnail batches, and the export.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/Localization.h"
#include "fs/SystemErrorText.h"
#include "support/RawImgWriter.h"
#include "support/SourceDir.h"
#include "support/TxdRecords.h"
#include "ui/TxdBenchPlan.h"

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;
using core::rw::ImageExportFormat;
using core::rw::TxdDictionary;
using core::rw::TxdMipLevel;
using core::rw::TxdTexture;
using test::rgba_level;
using test::decoded_texture;
using test::undecodable_texture;
using app::ExportPathClaims;
using app::run_texture_export;
using app::TextureExportItem;
using app::TextureExportOutcome;

// Tests the texture bench's planning functions on small dictionaries that dictionary_of builds
// from a list of textures under one fixed source name. The grid's list comes from
// build_visible_textures as indices into the dictionary's textures, and the preview comes from
// make_preview_pixels, place_preview_image and mip_label. Thumbnail uploads come from
// plan_thumbnail_batch, where each batch resumes at the index the previous one ended on. Export
// takes two steps: plan_texture_export turns a selection into items, then run_texture_export
// writes them under a folder, resolving name clashes, and texture_export_toast turns its outcome
// into the user's message.
TxdDictionary dictionary_of(std::vector<TxdTexture> textures) {
    TxdDictionary d;
    d.source_name = "test.txd";
    d.textures = std::move(textures);
    return d;
}

// --- visible list ---

TEST(TxdVisibleList, SearchBucketsAndOrders) {
    // No texture here carries its pixels: the list reads names and base sizes only.
    const auto sized = [](std::string name, std::uint16_t w, std::uint16_t h) {
        TxdTexture t;
        t.name = std::move(name);
        t.width = w;
        t.height = h;
        return t;
    };
    const TxdDictionary d = dictionary_of({
        sized("Alpha", 100, 50),         // 0: larger side 100
        sized("xabcx", 10, 200),         // 1: larger side 200
        sized("B", 300, 300),            // 2: larger side 300
        sized("a", 64, 64),              // 3
        sized("AB", 128, 16),            // 4
        sized("big", 512, 8),            // 5
        sized("\xC3\x84rger", 256, 256), // 6: "Ärger", 65,536
        sized("wide", 512, 64),          // 7: 32,768
    });
    struct Case {
        const char* search;
        int filter;
        int sort;
        std::vector<std::size_t> expected;
    };
    // Search matches ASCII letters in any case, so "ABC" finds "xabcx". Buckets go by the larger
    // side, and a larger side of 100, 200 or 300 falls in no bucket, so those textures appear only
    // under All. An unknown filter such as 9 keeps everything. Name order ignores ASCII case and
    // puts the name that starts with a non-ASCII byte last.
    const Case cases[] = {
        {"", kTxdDimAll, kTxdSortDisk, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"", kTxdDimLe64, kTxdSortDisk, {3}},
        {"", kTxdDim128, kTxdSortDisk, {4}},
        {"", kTxdDim256, kTxdSortDisk, {6}},
        {"", kTxdDimGe512, kTxdSortDisk, {5, 7}},
        {"", 9, kTxdSortDisk, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"ABC", kTxdDimAll, kTxdSortDisk, {1}},
        {"a", kTxdDimLe64, kTxdSortDisk, {3}},
        {"\xC3\x84", kTxdDimAll, kTxdSortDisk, {6}},
        {"\xC3\xA4", kTxdDimAll, kTxdSortDisk, {}},  // "ä" is not folded to "Ä"
        {"", kTxdDimAll, kTxdSortName, {3, 4, 0, 2, 5, 7, 1, 6}},
        {"b", kTxdDimAll, kTxdSortName, {4, 2, 5, 1}},
        {"", kTxdDimGe512, kTxdSortSize, {7, 5}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(build_visible_textures(d, c.search, c.filter, c.sort), c.expected)
            << "search '" << c.search << "' filter " << c.filter << " sort " << c.sort;
    }

    // Size order: areas never grow along the list; 256 x 256 comes before 512 x 64.
    const std::vector<std::size_t> by_size = build_visible_textures(d, "", kTxdDimAll, kTxdSortSize);
    ASSERT_EQ(by_size.size(), d.textures.size());
    for (std::size_t k = 1; k < by_size.size(); ++k) {
        const TxdTexture& prev = d.textures[by_size[k - 1]];
        const TxdTexture& cur = d.textures[by_size[k]];
        EXPECT_GE(prev.width * prev.height, cur.width * cur.height) << k;
    }
    // The areas are 300 x 300 = 90,000, 256 x 256 = 65,536, 512 x 64 = 32,768, then 100 x 50 =
    // 5,000. Because 64 x 64 and 512 x 8 tie at 4,096, only the first three places are checked by
    // index.
    EXPECT_EQ(by_size[0], 2u);
    EXPECT_EQ(by_size[1], 6u);
    EXPECT_EQ(by_size[2], 7u);
}

// --- preview ---

TEST(TxdPreviewPixels, ChannelModesConvertACopy) {
    // Two pixels of a 2 x 1 level, which makes 8 bytes of RGBA.
    TxdMipLevel level{2, 1, {10, 20, 30, 0, 1, 2, 3, 128}};
    struct Case {
        int mode;
        std::vector<std::uint8_t> expected;
    };
    // RGB forces alpha to 255. Alpha writes each pixel's alpha into R, G and B with full alpha. An
    // unknown mode such as 7 copies the RGBA unchanged.
    const Case cases[] = {
        {kTxdChannelRgba, {10, 20, 30, 0, 1, 2, 3, 128}},
        {kTxdChannelRgb, {10, 20, 30, 255, 1, 2, 3, 255}},
        {kTxdChannelAlpha, {0, 0, 0, 255, 128, 128, 128, 255}},
        {7, {10, 20, 30, 0, 1, 2, 3, 128}},
    };
    for (const Case& c : cases) EXPECT_EQ(make_preview_pixels(level, c.mode), c.expected) << c.mode;
    EXPECT_EQ(level.rgba, (std::vector<std::uint8_t>{10, 20, 30, 0, 1, 2, 3, 128})) << "the level itself is untouched";

    // A level that is not whole gives nothing to upload, in every mode.
    const TxdMipLevel broken[] = {{2, 1, std::vector<std::uint8_t>(7)},
                                  {2, 1, std::vector<std::uint8_t>(9)},
                                  {0, 1, {}},
                                  {1, 0, {}}};
    // A whole level holds exactly width * height * 4 bytes, so 7 or 9 bytes for a 2 x 1 level
    // fail, and so does any side of 0.
    for (const TxdMipLevel& b : broken) {
        for (int mode : {kTxdChannelRgba, kTxdChannelRgb, kTxdChannelAlpha}) {
            EXPECT_TRUE(make_preview_pixels(b, mode).empty()) << b.width << "x" << b.height << " " << b.rgba.size();
        }
    }
}

TEST(TxdPreviewPlacement, FitZoomAndCentring) {
    struct Case {
        std::uint16_t pw, ph;
        float area_w, area_h;
        bool fit;
        float zoom;
        PreviewPlacement expected;
    };
    // Fit leaves a 12 margin on each side. For 4 x 4 in 300 x 200 that gives 276 x 176 to fill,
    // and the tighter factor 176 / 4 = 44 makes it 176 x 176, centred at ((300 - 176) / 2, (200 -
    // 176) / 2) = (62, 12). Without fit the size is the level's size times zoom, centred, with x
    // held at 0 once the image is wider than the area.
    const Case cases[] = {
        {4, 4, 300, 200, true, 3.0f, {62, 12, 176, 176}},       // fit enlarges and ignores zoom
        {1024, 512, 524, 1000, true, 1.0f, {12, 375, 500, 250}}, // fit shrinks by the tighter side
        {64, 64, 500, 300, false, 1.0f, {218, 118, 64, 64}},    // level 2 of 256 x 256 at zoom 1
        {64, 64, 500, 300, false, 0.25f, {242, 142, 16, 16}},
        {400, 100, 300, 200, false, 2.0f, {0, 0, 800, 200}},    // larger than the area: top-left, scrolls
        {8, 8, 16, 300, true, 1.0f, {4, 146, 8, 8}},            // a side of 16 or less: no fit
    };
    for (const Case& c : cases) {
        const PreviewPlacement p = place_preview_image(c.pw, c.ph, c.area_w, c.area_h, c.fit, c.zoom);
        EXPECT_FLOAT_EQ(p.x, c.expected.x) << c.pw << "x" << c.ph << " in " << c.area_w << "x" << c.area_h;
        EXPECT_FLOAT_EQ(p.y, c.expected.y) << c.pw << "x" << c.ph << " in " << c.area_w << "x" << c.area_h;
        EXPECT_FLOAT_EQ(p.w, c.expected.w) << c.pw << "x" << c.ph << " in " << c.area_w << "x" << c.area_h;
        EXPECT_FLOAT_EQ(p.h, c.expected.h) << c.pw << "x" << c.ph << " in " << c.area_w << "x" << c.area_h;
    }

    // An area just above 16 would give a negative factor: the image stays upright and non-empty.
    const PreviewPlacement tiny = place_preview_image(512, 512, 20, 20, true, 1.0f);
    // With the margins, 20 leaves -4 to fill, so the width checks that the factor is held at
    // kMinFitScale instead.
    EXPECT_GT(tiny.w, 0.0f);
    EXPECT_GT(tiny.h, 0.0f);
    EXPECT_FLOAT_EQ(tiny.w, 512 * kMinFitScale);
}

TEST(TxdPreviewPlacement, MipLabels) {
    EXPECT_EQ(mip_label(1, rgba_level(128, 64)), "Mip 1 (128x64)");
    EXPECT_EQ(mip_label(0, rgba_level(1, 1)), "Mip 0 (1x1)");
    EXPECT_EQ(mip_label(12, rgba_level(4096, 2)), "Mip 12 (4096x2)");
}

// --- thumbnails ---

TEST(TxdThumbnailBatch, BudgetPerFrameWithAtLeastOneUpload) {
    // Upload bytes are the base level's width * height * 4. An undecodable texture costs 0 and is
    // passed over without ending the batch.
    const TxdDictionary d = dictionary_of({
        undecodable_texture("u0"),       // 0: 0 bytes
        decoded_texture("a", 4, 4),      // 1: 64
        decoded_texture("b", 4, 4),      // 2: 64
        decoded_texture("c", 8, 8),      // 3: 256, above the budget alone
        undecodable_texture("u4"),       // 4
        decoded_texture("d", 2, 2),      // 5: 16
        undecodable_texture("u6"),       // 6
    });
    struct Case {
        std::size_t next;
        std::size_t budget;
        ThumbnailBatch expected;
    };
    // end is the index the next batch starts from. From 0 at budget 128, 64 + 64 = 128 fits but
    // adding 256 would not, so end is 3. At 127 the second 64 already overflows, so end is 2. The
    // first upload of a batch goes even if it alone exceeds the budget, including at budget 0. The
    // full run totals 64 + 64 + 256 + 16 = 400.
    const Case cases[] = {
        {0, 128, {3, 128}},   // passes over 0, takes 1 and 2, stops before 3
        {0, 127, {2, 64}},
        {3, 128, {5, 256}},   // one upload above the budget still goes
        {5, 128, {7, 16}},    // trailing undecodable textures end the work
        {7, 128, {7, 0}},
        {0, 1u << 20, {7, 400}},
        {0, 0, {2, 64}},
    };
    for (const Case& c : cases) {
        const ThumbnailBatch b = plan_thumbnail_batch(d, c.next, c.budget);
        EXPECT_EQ(b.end, c.expected.end) << "from " << c.next << " budget " << c.budget;
        EXPECT_EQ(b.bytes, c.expected.bytes) << "from " << c.next << " budget " << c.budget;
    }
    EXPECT_EQ(thumbnail_upload_bytes(d.textures[3]), 256u);
    TxdTexture listed_without_levels = decoded_texture("x", 4, 4);
    // The bytes come from the levels themselves, so a texture whose level list is emptied costs 0.
    listed_without_levels.mips.clear();
    EXPECT_EQ(thumbnail_upload_bytes(listed_without_levels), 0u);
}

// --- export ---

TEST(TxdExportPlan, NamesLevelsAndFailures) {
    std::vector<TxdTexture> textures;
    textures.push_back(decoded_texture("wall", 16, 16, 3));  // 0
    textures.push_back(undecodable_texture("broken"));       // 1
    for (int i = 2; i < 7; ++i) textures.push_back(decoded_texture("t" + std::to_string(i), 4, 4));
    textures.push_back(decoded_texture("", 8, 8, 2));        // 7: unnamed
    textures.push_back(undecodable_texture(""));             // 8: unnamed, not decoded
    const TxdDictionary d = dictionary_of(std::move(textures));

    struct Expect {
        std::size_t index;
        std::string file_name;
        std::size_t level;
        bool writable;
    };
    struct Case {
        const char* what;
        bool all;
        std::unordered_set<std::size_t> selected;
        std::size_t focused;
        std::size_t mip_level;
        ImageExportFormat format;
        std::vector<Expect> expected;
    };
    // Items come in index order whatever the set's order, so {0, 7, 1} gives 0, 1, 7. Only the
    // focused texture takes mip_level, only if it is selected, and only when that level exists: 2
    // is used for wall, while 3 falls back to 0. An unnamed texture's file is texture_<index>. An
    // undecodable texture stays in the plan as not writable.
    const Case cases[] = {
        {"unnamed index 7 as TGA", false, {7}, 0, 0, ImageExportFormat::Tga, {{7, "texture_7.tga", 0, true}}},
        {"focused texture's previewed level", false, {0, 7, 1}, 0, 2, ImageExportFormat::Png,
         {{0, "wall.png", 2, true}, {1, "", 0, false}, {7, "texture_7.png", 0, true}}},
        {"previewed level of another texture", false, {7, 0}, 7, 1, ImageExportFormat::Bmp,
         {{0, "wall.bmp", 0, true}, {7, "texture_7.bmp", 1, true}}},
        {"level out of range", false, {0}, 0, 3, ImageExportFormat::Png, {{0, "wall.png", 0, true}}},
        {"focus not selected", false, {2}, 0, 2, ImageExportFormat::Png, {{2, "t2.png", 0, true}}},
        {"nothing selected", false, {}, 0, 0, ImageExportFormat::Png, {}},
    };
    for (const Case& c : cases) {
        const std::vector<TextureExportItem> plan =
            plan_texture_export(d, c.all, c.selected, c.focused, c.mip_level, c.format);
        ASSERT_EQ(plan.size(), c.expected.size()) << c.what;
        for (std::size_t k = 0; k < plan.size(); ++k) {
            EXPECT_EQ(plan[k].texture_index, c.expected[k].index) << c.what << " #" << k;
            EXPECT_EQ(plan[k].writable, c.expected[k].writable) << c.what << " #" << k;
            if (!c.expected[k].writable) continue;
            EXPECT_EQ(plan[k].file_name, c.expected[k].file_name) << c.what << " #" << k;
            EXPECT_EQ(plan[k].level, c.expected[k].level) << c.what << " #" << k;
        }
    }

    // Export all: every texture in dictionary order, always level 0; the undecodable
    // one carries its name and reason.
    const std::vector<TextureExportItem> all = plan_texture_export(d, true, {}, 0, 2, ImageExportFormat::Png);
    ASSERT_EQ(all.size(), d.textures.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].texture_index, i);
        EXPECT_EQ(all[i].level, 0u);
    }
    EXPECT_FALSE(all[1].writable);
    // The failure text is the texture's name, or texture_<index> when it has none, followed by ":
    // " and the decoder's reason.
    EXPECT_EQ(all[1].failure, std::string("broken: ") + test::kUndecodableReason);
    EXPECT_FALSE(all[8].writable);
    EXPECT_EQ(all[8].failure, std::string("texture_8: ") + test::kUndecodableReason);
}

TEST(TxdExportPlan, ClashesGetSuffixesIgnoringCase) {
    // resolve compares against claimed paths without regard to case and keeps the wanted name's
    // own case. It adds _N before the last extension, with N counting up from 2 past every number
    // already taken. A claimed wall_2.png does not block wall.png itself.
    const stdfs::path dir = "/out";
    struct Case {
        std::vector<std::string> claimed;
        std::string wanted;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "wall.png", "wall.png"},
        {{"wall.png"}, "wall.png", "wall_2.png"},
        {{"wall.png"}, "WALL.PNG", "WALL_2.PNG"},
        {{"wall.png", "Wall_2.png", "wall_3.PNG"}, "wall.png", "wall_4.png"},
        {{"a.b.tga"}, "a.b.tga", "a.b_2.tga"},
        {{"wall_2.png"}, "wall.png", "wall.png"},
    };
    for (const Case& c : cases) {
        ExportPathClaims claims;
        for (const std::string& name : c.claimed) claims.claim(dir / name);
        EXPECT_EQ(claims.resolve(dir / c.wanted), dir / c.expected) << c.wanted;
    }
}

TEST(TxdExportRun, WritesEveryPlannedTextureAndMendsClashes) {
    test::ScratchDir dir;
    // Texture 0 is the focused one and has a level 1, so its file is written from that level,
    // while every other texture uses level 0.
    const TxdDictionary d = dictionary_of({
        decoded_texture("wall", 4, 4, 2, 1),     // 0
        decoded_texture("WALL", 2, 2, 1, 2),     // 1: same name but for case
        undecodable_texture("bad"),              // 2: the export goes on after it
        decoded_texture("a:b", 3, 1, 1, 3),      // 3: repaired to a_b
        decoded_texture("a_b", 1, 3, 1, 4),      // 4: equal to 3 after the repair
        decoded_texture("wall_2", 5, 5, 1, 5),   // 5: already taken by the suffix of 1
    });
    // Claims build up in plan order. WALL meets wall.png and becomes WALL_2.png, a_b meets the
    // repaired a_b.png and becomes a_b_2.png, and wall_2 meets WALL_2.png regardless of case and
    // becomes wall_2_2.png.
    const std::vector<TextureExportItem> plan =
        plan_texture_export(d, false, {0, 1, 2, 3, 4, 5}, 0, 1, ImageExportFormat::Png);
    const TextureExportOutcome outcome = run_texture_export(d, plan, dir.path, ImageExportFormat::Png);

    EXPECT_EQ(outcome.exported, 5u);
    EXPECT_EQ(outcome.failed, 1u);
    EXPECT_EQ(outcome.last_failure, std::string("bad: ") + test::kUndecodableReason);
    const std::vector<std::pair<std::string, const TxdMipLevel*>> expected = {
        {"wall.png", &d.textures[0].mips[1]},  // the focused texture's previewed level
        {"WALL_2.png", &d.textures[1].mips[0]},
        {"a_b.png", &d.textures[3].mips[0]},
        {"a_b_2.png", &d.textures[4].mips[0]},
        {"wall_2_2.png", &d.textures[5].mips[0]},
    };
    ASSERT_EQ(outcome.files.size(), expected.size());
    std::size_t on_disk = 0;
    // Only regular files are counted, so this shows that exactly the five planned files were
    // written and no other file was.
    for (const auto& entry : stdfs::directory_iterator(dir.path)) on_disk += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(on_disk, expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(outcome.files[k].filename(), expected[k].first);
        // Each file is read back and its pixels are compared with the level it was planned from.
        const TxdMipLevel read = test::read_image_rgba(dir / expected[k].first);
        EXPECT_EQ(read.width, expected[k].second->width) << expected[k].first;
        EXPECT_EQ(read.height, expected[k].second->height) << expected[k].first;
        EXPECT_EQ(read.rgba, expected[k].second->rgba) << expected[k].first;
    }
}

TEST(TxdExportRun, AFailedWriteIsCountedAndTheRestGoOn) {
    test::ScratchDir dir;
    const TxdDictionary d = dictionary_of({decoded_texture("one", 2, 2), decoded_texture("two", 2, 2)});
    const std::vector<TextureExportItem> plan = plan_texture_export(d, true, {}, 0, 0, ImageExportFormat::Tga);

    // A folder that does not exist: every write fails, each one is counted.
    const TextureExportOutcome missing = run_texture_export(d, plan, dir / "missing", ImageExportFormat::Tga);
    // last_failure keeps only the latest failure, which is two.tga's because the plan runs in
    // dictionary order.
    EXPECT_EQ(missing.exported, 0u);
    EXPECT_EQ(missing.failed, 2u);
    // The exporter's message, and in brackets the path and the system's reason.
    EXPECT_EQ(missing.last_failure, "Failed to open output image file for writing. (" +
                                        fs::path_to_utf8(dir / "missing" / "two.tga") + ": " +
                                        fs::system_error_text(ENOENT) + ")");

    // A folder in the way of the first file: the second is still written.
    stdfs::create_directory(dir / "one.tga");
    const TextureExportOutcome blocked = run_texture_export(d, plan, dir.path, ImageExportFormat::Tga);
    EXPECT_EQ(blocked.exported, 1u);
    EXPECT_EQ(blocked.failed, 1u);
    EXPECT_FALSE(blocked.last_failure.empty());
    EXPECT_TRUE(stdfs::is_regular_file(dir / "two.tga"));
}

TEST(TxdExportRun, ToastReportsCountsAndTheLastFailure) {
    app::LocalizationManager& loc = app::Localization::instance();
    // Toast titles and some messages come from the English locale files in the source tree, so
    // those are loaded first.
    ASSERT_TRUE(loc.load_from_directory(test::source_dir() / "assets" / "locales").is_ok());
    loc.set_language("en");

    TextureExportOutcome ok;
    ok.exported = 3;
    // With no failures the toast is a success, with the localized title and a message giving the
    // count and the extension as passed.
    const ExportToast ok_toast = texture_export_toast(ok, ".tga");
    EXPECT_EQ(ok_toast.title, loc.tr("toast.txd_export_ok"));
    EXPECT_EQ(ok_toast.message, "Exported 3 texture(s) as .tga");
    EXPECT_FALSE(ok_toast.is_error);

    // A default outcome still counts as a success, with a count of 0.
    const ExportToast none = texture_export_toast(TextureExportOutcome{}, ".png");
    EXPECT_EQ(none.message, "Exported 0 texture(s) as .png");
    EXPECT_FALSE(none.is_error);

    TextureExportOutcome partial;
    partial.exported = 2;
    partial.failed = 1;
    partial.last_failure = "bad: reason";
    // Any failure makes an error toast, with the counts as its title and the last failure as its
    // message.
    const ExportToast partial_toast = texture_export_toast(partial, ".png");
    EXPECT_EQ(partial_toast.title, "Exported 2, failed 1");
    EXPECT_EQ(partial_toast.message, "bad: reason");
    EXPECT_TRUE(partial_toast.is_error);

    TextureExportOutcome canceled = partial;
    canceled.canceled = true;
    canceled.skipped = 3;
    // Cancelling takes precedence: the title says so, the message adds the skipped count, and the
    // toast is marked both canceled and an error.
    const ExportToast canceled_toast = texture_export_toast(canceled, ".png");
    EXPECT_EQ(canceled_toast.title, "Texture export canceled");
    EXPECT_EQ(canceled_toast.message, "2 written, 3 skipped, 1 failed");
    EXPECT_TRUE(canceled_toast.canceled);
    EXPECT_TRUE(canceled_toast.is_error);
    EXPECT_FALSE(partial_toast.canceled);
}

}  // namespace
}  // namespace zedireve::ui
