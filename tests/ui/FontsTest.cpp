// Font loading: sizes, the fallback chain and its description, icons, and
// damaged files that must never reach the rasteriser.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "GuiContext.h"
#include "support/RawImgWriter.h"
#include "platform/Platform.h"
#include "ui/Fonts.h"

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;

// System fonts read in place: the Inter and JetBrains Mono files are copied into a scratch folder
// under the names the loader asks for, and the DejaVu paths serve directly as fallbacks.
const stdfs::path kInterRegular = "/usr/share/fonts/opentype/inter/Inter-Regular.otf";
const stdfs::path kInterSemiBold = "/usr/share/fonts/opentype/inter/Inter-SemiBold.otf";
const stdfs::path kJetBrainsMono = "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf";
const stdfs::path kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const stdfs::path kDejaVuBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
const stdfs::path kDejaVuMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
constexpr ImWchar kFolderIcon = 0xF07B;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> read_all(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode writes the bytes with no newline translation, so damaged fonts reach disk exactly as
// built.
void write_all(const stdfs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An asset folder with copies of the fonts under the names the loader asks for.
struct FontFolder {
    // Owns the copies; its fonts subfolder holds the four asset files.
    test::ScratchDir dir;
    FontSources sources;

    // Gives each test its own copies of the assets to damage or replace, with the fallbacks
    // pointing at system fonts. The icon font comes from the staged asset path, so an unstaged
    // build reports a hint here rather than a bare copy failure.
    FontFolder() {
        const stdfs::path icons = platform::resolve_asset_path("fonts/fa-solid-900.ttf");
        EXPECT_TRUE(stdfs::is_regular_file(icons)) << icons << " is not staged: run scripts/setup.sh and rebuild";
        stdfs::create_directories(dir.path / "fonts");
        sources.ui = copy(kInterRegular, "Inter-Regular.ttf");
        sources.heading = copy(kInterSemiBold, "Inter-SemiBold.ttf");
        sources.mono = copy(kJetBrainsMono, "JetBrainsMono-Regular.ttf");
        sources.icons = copy(icons, "fa-solid-900.ttf");
        sources.ui_fallback = kDejaVuSans;
        sources.heading_fallback = kDejaVuBold;
        sources.mono_fallback = kDejaVuMono;
    }
    // Returns the new path. std::filesystem::copy_file fails when the target already exists, so
    // each name is used once per folder.
    stdfs::path copy(const stdfs::path& from, const std::string& name) {
        const stdfs::path to = dir.path / "fonts" / name;
        stdfs::copy_file(from, to);
        return to;
    }
};

TEST(Fonts, SizesFollowContentScaleTimesUiScale) {
    test::GuiContext gui;
    FontFolder folder;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float content, ui, regular, semibold, mono;
    } cases[] = {
        {1.0f, 1.0f, 15.0f, 16.0f, 13.5f},
        {1.5f, 1.2f, 27.0f, 28.8f, 24.3f},
        {0.5f, 1.0f, 15.0f, 16.0f, 13.5f},  // content scale 0.5 or less counts as 1
        {nan, 2.0f, 30.0f, 32.0f, 27.0f},
        {2.0f, 0.5f, 30.0f, 32.0f, 27.0f},  // UI scale 0.5 or less is ignored
    };
    for (const auto& c : cases) {
        // All five loads share one context, so each call must replace what the previous one put in
        // the atlas.
        const FontBundle b = load_application_fonts(folder.sources, c.content, c.ui);
        ASSERT_NE(b.regular, nullptr);
        EXPECT_FLOAT_EQ(b.regular->FontSize, c.regular) << c.content << " x " << c.ui;
        EXPECT_FLOAT_EQ(b.semibold->FontSize, c.semibold) << c.content << " x " << c.ui;
        EXPECT_FLOAT_EQ(b.mono->FontSize, c.mono) << c.content << " x " << c.ui;
        // The regular font becomes ImGui's default, and the atlas is already built when the call
        // returns.
        EXPECT_EQ(ImGui::GetIO().FontDefault, b.regular);
        EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
    }
    // A second call rebuilt the atlas from scratch: three text fonts, two icon merges.
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 3);
    EXPECT_EQ(ImGui::GetIO().Fonts->ConfigData.Size, 5);
}

// Icons are merged into the regular and semibold fonts only; mono gets none but keeps basic Latin.
TEST(Fonts, IconsJoinTheRegularAndHeadingFontsOnly) {
    test::GuiContext gui;
    FontFolder folder;
    const FontBundle b = load_application_fonts(folder.sources, 1.0f, 1.0f);
    for (ImFont* font : {b.regular, b.semibold}) {
        const ImFontGlyph* icon = font->FindGlyphNoFallback(kFolderIcon);
        ASSERT_NE(icon, nullptr);
        // At scale 1 the bound is 1.15 x 13.5 = 15.525, less 0.01 of tolerance.
        EXPECT_GE(icon->AdvanceX, 1.15f * 13.5f - 0.01f);  // uniform icon width
        EXPECT_NE(font->FindGlyphNoFallback(0x017E), nullptr);  // Latin Extended-A: z with caron
        EXPECT_NE(font->FindGlyphNoFallback(0x2026), nullptr);  // ellipsis
    }
    // A no-fallback lookup finds no icon in mono, while 'A' is there.
    EXPECT_EQ(b.mono->FindGlyphNoFallback(kFolderIcon), nullptr);
    EXPECT_NE(b.mono->FindGlyphNoFallback(0x0041), nullptr);
}

TEST(Fonts, EachLinkOfTheChainIsDescribed) {
    test::GuiContext gui;
    FontFolder folder;
    // Never created, so every role pointed here must fall through to its next link.
    const stdfs::path missing = folder.dir.path / "missing.ttf";
    // Damaged files: random bytes, and a real font cut short inside its tables.
    const stdfs::path random = folder.dir.path / "random.ttf";
    std::vector<std::uint8_t> noise(4096);
    std::uint32_t x = 12345;
    // A fixed seed gives the same 4096 bytes on every run, so a failure reproduces.
    for (auto& byte : noise) byte = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    write_all(random, noise);
    const stdfs::path cut = folder.dir.path / "cut.ttf";
    std::vector<std::uint8_t> inter = read_all(kInterSemiBold);
    // Halving keeps the real header and table directory, while tables listed near the end now run
    // past the new end of file.
    inter.resize(inter.size() / 2);
    write_all(cut, inter);

    // The description joins role=file pairs with semicolons and appends Icons=FontAwesome6 only
    // when icons loaded; UI=Default alone means every text role fell back to the built-in font.
    const std::string all_assets =
        "UI=Inter-Regular.ttf;SemiBold=Inter-SemiBold.ttf;Mono=JetBrainsMono-Regular.ttf;Icons=FontAwesome6";
    // Cases go from all assets, to fallbacks only, to nothing usable. In the damaged-assets case,
    // random UI bytes and a cut heading fall back to DejaVu, the good mono stays, and no icons
    // means no Icons suffix. An empty path and a directory path (the last mono fallback) count as
    // unusable too.
    const struct {
        const char* name;
        stdfs::path ui, heading, mono, icons, ui_fb, heading_fb, mono_fb;
        std::string description;
    } cases[] = {
        {"every asset", folder.sources.ui, folder.sources.heading, folder.sources.mono, folder.sources.icons,
         kDejaVuSans, kDejaVuBold, kDejaVuMono, all_assets},
        {"system fallbacks", missing, missing, missing, missing, kDejaVuSans, kDejaVuBold, kDejaVuMono,
         "UI=DejaVuSans.ttf;SemiBold=DejaVuSans-Bold.ttf;Mono=DejaVuSansMono.ttf"},
        {"nothing at all", missing, missing, missing, missing, missing, stdfs::path(), missing, "UI=Default"},
        {"icons alone", missing, missing, missing, folder.sources.icons, missing, missing, missing,
         "UI=Default;Icons=FontAwesome6"},
        {"damaged assets fall back", random, cut, folder.sources.mono, missing, kDejaVuSans, kDejaVuBold,
         kDejaVuMono, "UI=DejaVuSans.ttf;SemiBold=DejaVuSans-Bold.ttf;Mono=JetBrainsMono-Regular.ttf"},
        {"damaged everything", random, cut, cut, random, random, cut, folder.dir.path, "UI=Default"},
    };
    for (const auto& c : cases) {
        // Relies on FontSources' member order: ui, heading, mono, icons, then the three fallbacks.
        const FontSources s{c.ui, c.heading, c.mono, c.icons, c.ui_fb, c.heading_fb, c.mono_fb};
        const FontBundle b = load_application_fonts(s, 1.0f, 1.0f);
        EXPECT_EQ(b.description, c.description) << c.name;
        ASSERT_NE(b.regular, nullptr) << c.name;
        EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt()) << c.name;
        // When every text role fails, all three pointers alias the built-in font at its own size
        // of 13, and the scales play no part.
        if (c.description.starts_with("UI=Default")) {
            EXPECT_EQ(b.semibold, b.regular) << c.name;
            EXPECT_EQ(b.mono, b.regular) << c.name;
            EXPECT_FLOAT_EQ(b.regular->FontSize, 13.0f) << c.name;  // the built-in font, unscaled
        }
        // Drawing a frame after each load shows the installed atlas can be used.
        gui.advance(0.016f);  // a frame draws with whatever was loaded
    }
}

// A table directory that lies inside the file but lacks the tables the
// rasteriser needs: the atlas cannot build, so the built-in font serves alone.
TEST(Fonts, AFontTheAtlasCannotBuildLeavesTheBuiltInFont) {
    test::GuiContext gui;
    FontFolder folder;
    // 82 bytes: a 12-byte header, one 16-byte table record and 54 zero bytes of table data.
    std::vector<std::uint8_t> font(12 + 16 + 54, 0);
    font[1] = 1;   // version 0x00010000
    font[5] = 1;   // one table
    // Tag, zero checksum, offset 28, length 54: the table starts right after the record and ends
    // exactly at byte 82, so every bound check passes.
    const std::uint8_t record[16] = {'h', 'e', 'a', 'd', 0, 0, 0, 0, 0, 0, 0, 28, 0, 0, 0, 54};
    std::copy(std::begin(record), std::end(record), font.begin() + 12);
    ASSERT_TRUE(font_bytes_plausible(font));
    const stdfs::path hollow = folder.dir.path / "hollow.ttf";
    write_all(hollow, font);
    FontSources s = folder.sources;
    // Only the heading font is hollow, yet the whole bundle is expected to fall back to the
    // built-in font, with a single font in the atlas: one font that fails to build drops the good
    // ones too.
    s.heading = hollow;
    const FontBundle b = load_application_fonts(s, 1.0f, 1.0f);
    EXPECT_EQ(b.description, "UI=Default");
    EXPECT_EQ(b.semibold, b.regular);
    EXPECT_EQ(b.mono, b.regular);
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 1);
    EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
    gui.advance(0.016f);
}

TEST(Fonts, PlausibilityChecksTheDirectoryAgainstTheFileSize) {
    const std::vector<std::uint8_t> good = read_all(kJetBrainsMono);
    ASSERT_TRUE(font_bytes_plausible(good));
    ASSERT_TRUE(font_bytes_plausible(read_all(kInterRegular)));  // CFF outlines ("OTTO")

    // Copies the good font and overwrites bytes starting at `at`.
    auto with = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
        std::vector<std::uint8_t> v = good;
        std::copy(bytes.begin(), bytes.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
        return v;
    };
    // Puts a header in front of the whole good font.
    auto with_prefix = [&](std::vector<std::uint8_t> header) {
        header.insert(header.end(), good.begin(), good.end());
        return header;
    };
    // Offsets inside a collection count from its start: shift them by 16.
    std::vector<std::uint8_t> shifted = with_prefix({'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 16});
    // The table count sits big-endian in bytes 4 and 5 of the offset table.
    const std::size_t tables = (std::size_t{good[4]} << 8) | good[5];
    for (std::size_t i = 0; i < tables; ++i) {
        // 16 bytes of collection header, 12 of offset table and 16 per table record; byte 8 of a
        // record starts its 32-bit offset.
        const std::size_t at = 16 + 12 + 16 * i + 8;
        std::uint32_t off = (std::uint32_t{shifted[at]} << 24) | (shifted[at + 1] << 16) | (shifted[at + 2] << 8) |
                            shifted[at + 3];
        // Each offset moves by the 16-byte prefix, so it still lands on the same table.
        off += 16;
        for (int k = 0; k < 4; ++k) shifted[at + k] = static_cast<std::uint8_t>(off >> (24 - 8 * k));
    }

    // A header alone declares tables but holds no records. 0xFFFF tables need 1,048,560 bytes of
    // records. Offset plus length 0xFFFFFFFF wraps in 32 bits, which must still count as past the
    // end. The last collection's font offset 0xFF000000 lies beyond the file.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool plausible;
    } cases[] = {
        {"empty", {}, false},
        {"header only", std::vector<std::uint8_t>(good.begin(), good.begin() + 12), false},
        {"unknown tag", with(0, {'w', 'O', 'F', 'F'}), false},
        {"no tables", with(4, {0, 0}), false},
        {"more tables than the file holds", with(4, {0xFF, 0xFF}), false},
        {"a table offset past the end", with(12 + 8, {0xFF, 0xFF, 0xFF, 0xF0}), false},
        {"a length that wraps past the end", with(12 + 12, {0xFF, 0xFF, 0xFF, 0xFF}), false},
        {"a collection of one", shifted, true},
        {"a collection pointing past its end", with_prefix({'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 1, 0xFF, 0, 0, 0}),
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(font_bytes_plausible(c.bytes), c.plausible) << c.name;
}

// The fonts staged beside the program, found the way the program finds them.
TEST(Fonts, StagedAssetsGiveTheFullSet) {
    test::GuiContext gui;
    // The overload without sources locates the staged assets itself and is expected to load all
    // four.
    const FontBundle b = load_application_fonts(1.0f, 1.0f);
    EXPECT_EQ(b.description,
              "UI=Inter-Regular.ttf;SemiBold=Inter-SemiBold.ttf;Mono=JetBrainsMono-Regular.ttf;Icons=FontAwesome6");
}

}  // namespace
}  // namespace zedireve::ui
