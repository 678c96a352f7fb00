/*
 * Drives TxdParser::parse_bytes and parse_file with TXD files built in memory by the test support
 * writer, and checks what comes back. Unrecoverable input must yield a Result error with an exact
 * message. Damaged or unsupported parts must instead leave a dictionary that still lists each
 * texture, with a reason and warnings. The tests cover the dictionary header, root and child chunk
 * sizes, texture header truncation, the mip level chain, the two PAL4 layouts, allocation failure
 * and the limits on real files. Warnings are matched by exact severity, texture name and text;
 * dictionary-level warnings carry an empty texture name.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <unistd.h>

#include "core/rw/ImageExporter.h"
#include "core/rw/TxdParser.h"
#include "support/TxdRecords.h"
#include "support/TxdWriter.h"

namespace zedireve::core::rw {
namespace {

using test::Bytes;
using test::TxdTextureSpec;

// Reports the parser's message on failure and returns an empty dictionary, so the test keeps
// running. Tests that then ASSERT on sizes stop at that point rather than index into nothing.
TxdDictionary parse_ok(const Bytes& bytes) {
    auto r = TxdParser::parse_bytes(bytes, "test.txd");
    EXPECT_TRUE(r.is_ok()) << (r.error ? r.error->message : "");
    return r.value.value_or(TxdDictionary{});
}

// Returns an empty string when the parse unexpectedly succeeds, so that case shows up as a message
// mismatch as well as the failed expectation.
std::string parse_error(const Bytes& bytes) {
    auto r = TxdParser::parse_bytes(bytes, "test.txd");
    EXPECT_FALSE(r.is_ok());
    return r.error ? r.error->message : "";
}

// A w x h 8888 texture; every pixel of level j decodes to R, G, B, A = j, 0, 0, 255.
TxdTextureSpec rgba_texture(std::string name, std::uint16_t w, std::uint16_t h, std::uint8_t levels) {
    // Pixels are written as 0, 0, j, 255 and the parser reads them in BGRA order, which gives R =
    // j per the comment above. Level j has max(w >> j, 1) * max(h >> j, 1) pixels: a 4 x 4 texture
    // with three levels gets 16, 4 and 1 pixels.
    TxdTextureSpec s;
    s.name = std::move(name);
    s.width = w;
    s.height = h;
    s.mip_count = levels;
    s.flags = 0x01;
    // At least one level is written even for mip_count 0, matching the parser, which still reads
    // one level in that case.
    for (std::uint8_t j = 0; j < std::max<std::uint8_t>(levels, 1); ++j) {
        Bytes level;
        for (int p = 0; p < std::max(w >> j, 1) * std::max(h >> j, 1); ++p) level.insert(level.end(), {0, 0, j, 255});
        s.levels.push_back(level);
    }
    return s;
}

// In these tests, severity 1 goes with damaged data that costs a texture or the rest of the
// dictionary. Severity 0 goes with unsupported formats, count mismatches and losses after the base
// level.
bool has_warning(const TxdDictionary& d, std::uint8_t severity, const std::string& texture, const std::string& text) {
    for (const TxdWarning& w : d.warnings) {
        if (w.severity == severity && w.texture_name == texture && w.message == text) return true;
    }
    return false;
}

// The 1024-byte palette holds 256 four-byte entries, so entry 7 sits at bytes 28 to 31. The 2 x 1
// level's indices 7 and 0 then decode to 11, 22, 33, 44 followed by four zeros. The palette is
// taken in stored order, with no swap.
TEST(TxdParser, ReadsDictionaryAndTextureFields) {
    TxdTextureSpec pal = rgba_texture("Grass", 2, 1, 1);
    pal.mask_name = "GrassA";
    pal.raster_format = 0x2500;
    pal.depth = 8;
    pal.palette = Bytes(1024, 0);
    pal.palette[4 * 7 + 0] = 11;  // entry 7: 11, 22, 33, 44
    pal.palette[4 * 7 + 1] = 22;
    pal.palette[4 * 7 + 2] = 33;
    pal.palette[4 * 7 + 3] = 44;
    pal.levels = {{7, 0}};
    Bytes file = test::txd_of({pal, rgba_texture("second", 1, 1, 1)});
    // Trailing bytes past the root's declared size raise no warning, as the empty warnings check
    // below confirms.
    file.insert(file.end(), {0xDE, 0xAD});  // ignored after the root chunk

    const TxdDictionary d = parse_ok(file);
    EXPECT_EQ(d.source_name, "test.txd");
    EXPECT_EQ(d.file_size_bytes, file.size());
    // The spec sets none of rw_version, device_id, filter_flags or raster_type, so these check
    // that the parser passes on what the writer emits.
    EXPECT_EQ(d.rw_version, 0x36003u);
    EXPECT_EQ(d.declared_texture_count, 2);
    EXPECT_EQ(d.device_id, 2);
    EXPECT_TRUE(d.warnings.empty());
    ASSERT_EQ(d.textures.size(), 2u);
    const TxdTexture& t = d.textures[0];
    EXPECT_EQ(t.name, "Grass");
    EXPECT_EQ(t.mask_name, "GrassA");
    EXPECT_EQ(t.platform_id, 9u);
    EXPECT_EQ(t.filter_flags, 0x1106u);
    EXPECT_EQ(t.raster_format, 0x2500u);
    EXPECT_EQ(t.d3d_format, 21u);
    EXPECT_EQ(t.depth, 8);
    EXPECT_EQ(t.raster_type, 4);
    EXPECT_EQ(t.pixel_format, TxdPixelFormat::Pal8);
    EXPECT_EQ(t.format_name, "PAL8 (RGBA)");
    EXPECT_TRUE(t.is_supported);
    EXPECT_TRUE(t.unsupported_reason.empty());
    ASSERT_EQ(t.mips.size(), 1u);
    EXPECT_EQ(t.mips[0].rgba, (Bytes{11, 22, 33, 44, 0, 0, 0, 0}));
    EXPECT_EQ(d.textures[1].name, "second");
    EXPECT_TRUE(d.textures[1].is_supported);
}

// The first header is 11 bytes, one short of a 12-byte chunk header. A root of type 0x16 that
// declares 1000 bytes but has none is read to the end and still lacks its Struct. A root whose
// first child is a texture rather than a Struct is refused the same way.
TEST(TxdParser, BrokenDictionaryFails) {
    const Bytes texture = test::texture_native_chunk(rgba_texture("a", 1, 1, 1));
    struct Case { Bytes bytes; const char* message; };
    const Case cases[] = {
        {Bytes(11, 0), "File is too small to contain a RenderWare TXD header."},
        {test::rw_header(0x16, 0), "TexDictionary missing Struct header."},
        {test::rw_header(0x16, 1000), "TexDictionary missing Struct header."},  // read to the end: nothing there
        {test::rw_header(0x10, 1000), "Invalid or truncated TexDictionary (0x16) root chunk."},
        {test::rw_container(0x10, {test::rw_chunk(0x01, Bytes(4, 0))}),
         "Invalid or truncated TexDictionary (0x16) root chunk."},
        {test::rw_container(0x16, {texture}), "TexDictionary missing Struct header."},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.bytes), c.message);
}

// Some tools write the root size as the whole file length, or more.
TEST(TxdParser, OverDeclaredRootReadsToTheEndOfTheFile) {
    const Bytes whole = test::txd_of({rgba_texture("first", 2, 2, 2), rgba_texture("second", 1, 1, 1)});
    const TxdDictionary reference = parse_ok(whole);
    ASSERT_EQ(reference.textures.size(), 2u);
    // Rewrites the little-endian 32-bit size at bytes 4 to 7, the root header's size field.
    auto with_root_size = [](Bytes file, std::uint64_t size) {
        for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        return file;
    };
    auto missing_note = [](std::uint64_t n) {
        return "TexDictionary root chunk runs past the end of the file (" + std::to_string(n) + " bytes missing); read up to the end.";
    };
    // The root payload is everything after its 12-byte header. Declaring payload + extra therefore
    // claims exactly extra bytes past the end of the file, and that count appears in the warning.
    const std::uint64_t payload = whole.size() - 12;
    Bytes cut = whole;
    cut.resize(cut.size() - 10);
    // They also seed the fuzz target: with ZEDIREVE_WRITE_TXD_SEEDS=<dir> they are written there.
    if (const char* dir = std::getenv("ZEDIREVE_WRITE_TXD_SEEDS")) {
        for (const auto& [name, bytes] : {std::pair{"root_overdeclared.txd", with_root_size(whole, payload + 12)},
                                          std::pair{"root_overdeclared_cut.txd", cut}}) {
            std::ofstream(std::filesystem::path(dir) / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }

    // With extra = 12 or 1 MiB, the warning reads "(12 bytes missing)" or "(1048576 bytes
    // missing)". Both parses must still match the reference textures and pixels exactly.
    for (const std::uint64_t extra : {std::uint64_t{12}, std::uint64_t{1} << 20}) {
        SCOPED_TRACE(extra);
        const TxdDictionary d = parse_ok(with_root_size(whole, payload + extra));
        ASSERT_EQ(d.warnings.size(), 1u);
        EXPECT_TRUE(has_warning(d, 1, "", missing_note(extra)));
        EXPECT_EQ(d.declared_texture_count, 2);
        ASSERT_EQ(d.textures.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(d.textures[i].name, reference.textures[i].name);
            EXPECT_TRUE(d.textures[i].is_supported);
            ASSERT_EQ(d.textures[i].mips.size(), reference.textures[i].mips.size());
            for (std::size_t j = 0; j < d.textures[i].mips.size(); ++j) {
                EXPECT_EQ(d.textures[i].mips[j].rgba, reference.textures[i].mips[j].rgba);
            }
        }
    }

    // The file ends inside the last texture: the root keeps its declared size,
    // the cut texture follows the truncated-child rule.
    const TxdDictionary d = parse_ok(cut);
    // The cut removes 10 bytes, so the root is 10 bytes short. The second texture's chunk loses
    // its tail, is dropped as a truncated child, and leaves 1 of the 2 declared textures.
    EXPECT_TRUE(has_warning(d, 1, "", missing_note(10)));
    EXPECT_TRUE(has_warning(d, 1, "", "Truncated child chunk inside TexDictionary."));
    EXPECT_TRUE(has_warning(d, 0, "", "Declared texture count (2) differs from parsed TextureNative chunks (1)."));
    EXPECT_EQ(d.warnings.size(), 3u);
    ASSERT_EQ(d.textures.size(), 1u);
    EXPECT_EQ(d.textures[0].name, "first");
    EXPECT_EQ(d.textures[0].mips.size(), 2u);

    // An empty dictionary one byte short still opens.
    const TxdDictionary empty = parse_ok(with_root_size(test::txd_of({}), test::txd_of({}).size() - 11));
    EXPECT_TRUE(empty.textures.empty());
    EXPECT_TRUE(has_warning(empty, 1, "", missing_note(1)));
}

// With two struct bytes, the count is read as 3 and device_id stays 0. With one byte, even the
// count stays 0, and no warning is raised.
TEST(TxdParser, ShortStructAndCountMismatch) {
    const TxdDictionary two = parse_ok(test::rw_container(0x16, {test::rw_chunk(0x01, {3, 0})}));
    EXPECT_EQ(two.declared_texture_count, 3);
    EXPECT_EQ(two.device_id, 0);
    const TxdDictionary one = parse_ok(test::rw_container(0x16, {test::rw_chunk(0x01, {3})}));
    EXPECT_EQ(one.declared_texture_count, 0);
    EXPECT_TRUE(one.warnings.empty());

    // The trailing 0x03 chunk is not a TextureNative, so it is skipped and not counted. The
    // declared 2 against 1 parsed gives a severity-0 note.
    const TxdDictionary d = parse_ok(
        test::txd_file(2, {test::texture_native_chunk(rgba_texture("a", 1, 1, 1)), test::rw_chunk(0x03, {})}));
    EXPECT_EQ(d.textures.size(), 1u);
    EXPECT_TRUE(has_warning(d, 0, "", "Declared texture count (2) differs from parsed TextureNative chunks (1)."));

    // A truncated child ends the list with a problem.
    Bytes truncated = test::txd_file(1, {test::texture_native_chunk(rgba_texture("a", 1, 1, 1)),
                                         test::rw_header(0x15, 100)});
    const TxdDictionary cut = parse_ok(truncated);
    EXPECT_EQ(cut.textures.size(), 1u);
    EXPECT_TRUE(has_warning(cut, 1, "", "Truncated child chunk inside TexDictionary."));
}

// Each of the first ten textures is unusable in a different way, yet it must stay in the list,
// with no mips, a reason and a warning under its name. The good one at the end shows that parsing
// carries on past all of them.
TEST(TxdParser, UnusableTexturesStayListedWithReasons) {
    TxdTextureSpec foreign = rgba_texture("ps2tex", 1, 1, 1);
    foreign.platform_id = 6;
    TxdTextureSpec raster = rgba_texture("raster", 1, 1, 1);
    raster.raster_format = 0x0700;
    TxdTextureSpec wide = rgba_texture("wide", 1, 1, 1);
    wide.width = 16385;
    TxdTextureSpec empty = rgba_texture("empty", 1, 1, 1);
    empty.height = 0;
    TxdTextureSpec pal4 = rgba_texture("pal4", 1, 1, 1);
    // Only 63 palette bytes are given, one short of the 64 the PAL4 reason names.
    pal4.raster_format = 0x4500;
    pal4.palette = Bytes(63, 0);
    pal4.levels.clear();
    Bytes base = test::texture_native_struct(rgba_texture("base", 2, 2, 1));
    base.resize(base.size() - 3);  // level data shorter than its declared size
    Bytes short_header = test::texture_native_struct(rgba_texture("short", 1, 1, 1));
    Bytes no_flags = short_header;
    Bytes nameless = short_header;
    // Fifty bytes ends inside the 88-byte header after the name. Eighty-seven bytes lacks only the
    // last byte, which the warning calls the flags byte. Twenty bytes cuts into the name, so the
    // texture's name and its warning's name are both empty.
    short_header.resize(50);
    nameless.resize(20);  // cut inside the name field: the warning names no texture
    no_flags.resize(87);

    const TxdDictionary d = parse_ok(test::txd_file(
        11, {test::texture_native_chunk(foreign), test::texture_native_chunk(raster), test::texture_native_chunk(wide),
            test::texture_native_chunk(empty), test::texture_native_chunk(pal4),
            test::rw_container(0x15, {test::rw_chunk(0x01, base)}),
            test::rw_container(0x15, {test::rw_chunk(0x01, short_header)}),
            test::rw_container(0x15, {test::rw_chunk(0x01, no_flags)}),
            test::rw_container(0x15, {test::rw_chunk(0x01, nameless)}),
            test::rw_container(0x15, {test::rw_chunk(0x03, {})}),
            test::texture_native_chunk(rgba_texture("good", 1, 1, 1))}));

    struct Expect { const char* name; const char* reason; int severity; const char* warning; };
    const Expect expected[] = {
        {"ps2tex", "Unsupported non-PC TextureNative platform ID (6).", 0, nullptr},
        {"raster", "Unsupported RenderWare raster format flags.", 0, nullptr},
        {"wide", "Invalid or out-of-range texture dimensions.", 1, nullptr},
        {"empty", "Invalid or out-of-range texture dimensions.", 1, nullptr},
        {"pal4", "Truncated PAL4 64-byte palette.", 1, nullptr},
        {"base", "Truncated base mipmap pixel data.", 1, "Truncated mipmap pixel payload at level 0"},
        {"short", "Truncated TextureNative header.", 1, "Truncated TextureNative 88-byte header."},
        {"short", "Truncated TextureNative header.", 1, "Truncated TextureNative flags byte."},
        {"", "Truncated TextureNative header.", 1, "Truncated TextureNative 88-byte header."},
        {"", "Missing Struct chunk.", 1, "TextureNative chunk missing Struct payload."},
    };
    ASSERT_EQ(d.textures.size(), 11u);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Expect& e = expected[i];
        const TxdTexture& t = d.textures[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(t.name, e.name);
        EXPECT_FALSE(t.is_supported);
        EXPECT_TRUE(t.mips.empty());
        EXPECT_EQ(t.unsupported_reason, e.reason);
        // A null warning means the warning text is the same as the reason.
        const std::string warning = e.warning ? e.warning : e.reason;
        EXPECT_TRUE(has_warning(d, static_cast<std::uint8_t>(e.severity), e.name, warning)) << warning;
    }
    // A texture from another platform is still named, by its platform number.
    EXPECT_EQ(d.textures[0].format_name, "Platform #6");
    EXPECT_TRUE(d.textures[10].is_supported);
}

// DXT1 levels take 8 bytes per 4 x 4 block. At 256 x 128 that is 64 * 32 * 8 = 16384 bytes for the
// base, and it decodes to 256 * 128 * 4 RGBA bytes. The second level written for dxt goes unread
// because mip_count is 0.
TEST(TxdParser, LevelChain) {
    // mip_count 0 reads exactly one level.
    TxdTextureSpec dxt;
    dxt.d3d_format = test::kFourCcDxt1;
    dxt.width = 256;
    dxt.height = 128;
    dxt.mip_count = 0;
    dxt.levels = {Bytes(64 * 32 * 8, 0), Bytes(32 * 16 * 8, 0)};
    // Third level's size field missing: two levels and a note.
    TxdTextureSpec cut = rgba_texture("cut", 4, 4, 3);
    // Three levels are declared but only two are written, so the size field of level 2 is missing.
    cut.levels.pop_back();
    // A later level that cannot decode keeps the levels before it.
    TxdTextureSpec bad = rgba_texture("bad", 4, 4, 2);
    // A 2 x 2 8888 level needs 16 bytes; with 15, level 1 is dropped and level 0 is kept.
    bad.levels[1].resize(15);
    // A declared size above what the level needs: the next level starts after it.
    TxdTextureSpec slack = rgba_texture("slack", 2, 1, 2);
    // Level 0 of a 2 x 1 texture needs 8 bytes but carries 12. The parser skips the 4 extra bytes
    // and reads level 1 after them, whose pixel must be 1, 0, 0, 255.
    slack.levels[0].insert(slack.levels[0].end(), {9, 9, 9, 9});
    const TxdTextureSpec ones = rgba_texture("ones", 1, 1, 4);
    TxdTextureSpec big = rgba_texture("big", 1, 1, 1);
    big.d3d_format = test::kFourCcDxt1;
    big.width = 16384;
    // A 16384 x 1 DXT1 level is one row of 4096 blocks, or 32768 bytes. It checks that 16384 is
    // accepted, where the wide case refuses 16385.
    big.levels = {Bytes(4096 * 8, 0)};

    const TxdDictionary d = parse_ok(test::txd_of({dxt, cut, bad, slack, ones, big}));
    ASSERT_EQ(d.textures.size(), 6u);
    EXPECT_EQ(d.textures[0].mips.size(), 1u);
    EXPECT_EQ(d.textures[0].mips[0].rgba.size(), 256u * 128u * 4u);

    const TxdTexture& c = d.textures[1];
    EXPECT_TRUE(c.is_supported);
    ASSERT_EQ(c.mips.size(), 2u);
    EXPECT_EQ(c.mips[1].width, 2);
    EXPECT_EQ(c.mips[1].rgba[0], 1);  // level 1's pixels
    EXPECT_TRUE(has_warning(d, 0, "cut", "Truncated mipmap size header at level 2"));

    const TxdTexture& b = d.textures[2];
    EXPECT_TRUE(b.is_supported);
    EXPECT_EQ(b.mips.size(), 1u);
    EXPECT_TRUE(has_warning(d, 0, "bad", "Truncated texture pixel buffer for mipmap level."));

    const TxdTexture& s = d.textures[3];
    ASSERT_EQ(s.mips.size(), 2u);
    EXPECT_EQ(s.mips[1].rgba, (Bytes{1, 0, 0, 255}));

    const TxdTexture& o = d.textures[4];
    ASSERT_EQ(o.mips.size(), 4u);
    for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(o.mips[j].width, 1);
        EXPECT_EQ(o.mips[j].rgba, (Bytes{static_cast<std::uint8_t>(j), 0, 0, 255}));
    }
    EXPECT_TRUE(d.textures[5].is_supported);
    EXPECT_EQ(d.textures[5].mips[0].width, 16384);
}

// Writes only when the environment variable names a directory. Otherwise it does nothing, so
// normal runs leave no files.
void write_seed(const char* name, const Bytes& bytes) {
    if (const char* dir = std::getenv("ZEDIREVE_WRITE_TXD_SEEDS")) {
        std::ofstream(std::filesystem::path(dir) / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
}

// 4-bit palettes as the game's PC files store them (32 entries, a byte a pixel) and
// packed (16 entries, two pixels a byte): the same pixels at every level, and export.
TEST(TxdParser, Pal4InBothForms) {
    // Entry e is e * 16, e, 200, 255 - e, so every entry differs in all four channels and any
    // index or channel mix-up shows.
    std::vector<std::array<std::uint8_t, 4>> palette;
    for (std::uint8_t e = 0; e < 16; ++e) {
        palette.push_back({static_cast<std::uint8_t>(e * 16), e, 200, static_cast<std::uint8_t>(255 - e)});
    }
    // Levels of 5 x 4, 2 x 2 and 1 x 1.
    const std::vector<Bytes> indices = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15, 14, 13, 12},
                                        {3, 9, 12, 15},
                                        {7}};
    const TxdTextureSpec as_stored = test::pal4_texture(test::Pal4Layout::Bytes, 5, 4, palette, indices);
    const TxdTextureSpec packed = test::pal4_texture(test::Pal4Layout::Packed, 5, 4, palette, indices);
    // The packed data is kept but the depth field says 8. That the result does not change shows
    // the level sizes pick the layout here.
    TxdTextureSpec packed_depth8 = packed;  // the sizes decide, not the depth field
    packed_depth8.depth = 8;
    const Bytes file = test::txd_of({as_stored, packed, packed_depth8});
    write_seed("pal4_as_stored.txd", test::txd_of({as_stored}));

    const TxdDictionary d = parse_ok(file);
    EXPECT_TRUE(d.warnings.empty());
    ASSERT_EQ(d.textures.size(), 3u);
    for (const TxdTexture& t : d.textures) {
        SCOPED_TRACE(int(t.depth));
        EXPECT_TRUE(t.is_supported) << t.unsupported_reason;
        EXPECT_EQ(t.pixel_format, TxdPixelFormat::Pal4);
        EXPECT_EQ(t.format_name, "PAL4 (RGBA)");
        ASSERT_EQ(t.mips.size(), 3u);
        for (std::size_t level = 0; level < indices.size(); ++level) {
            Bytes expected;
            // The expected pixels come straight from the palette, whichever layout the data was
            // stored in.
            for (std::uint8_t i : indices[level]) expected.insert(expected.end(), palette[i].begin(), palette[i].end());
            EXPECT_EQ(t.mips[level].rgba, expected) << "level " << level;
        }
    }
    EXPECT_EQ(d.textures[0].mips[1].width, 2);
    EXPECT_EQ(d.textures[0].mips[2].height, 1);

    // The process id in the name keeps concurrent test runs from sharing the file.
    const std::filesystem::path png =
        std::filesystem::temp_directory_path() / ("zedireve_pal4_" + std::to_string(::getpid()) + ".png");
    ASSERT_TRUE(ImageExporter::export_mip_to_file(d.textures[0].mips[0], png, ImageExportFormat::Png).is_ok());
    const TxdMipLevel back = test::read_image_rgba(png);
    // The file is removed before the checks, so a failed comparison does not leave it behind.
    std::filesystem::remove(png);
    EXPECT_EQ(back.width, 5);
    EXPECT_EQ(back.height, 4);
    EXPECT_EQ(back.rgba, d.textures[0].mips[0].rgba);
}

// Bytes that fit both forms: a packed 2 x 1 level with slack that, read from the end
// of a 128-byte palette, holds a byte-form level too. The depth field decides.
TEST(TxdParser, Pal4DepthDecidesWhenBothFormsFit) {
    // Entry e is e, e, e, 255, so a decoded pixel shows directly which index it came from.
    std::vector<std::array<std::uint8_t, 4>> palette;
    for (std::uint8_t e = 0; e < 16; ++e) palette.push_back({e, e, e, 255});
    TxdTextureSpec spec = test::pal4_texture(test::Pal4Layout::Packed, 2, 1, palette, {{1, 2}});
    // Level 0 is padded to 66 bytes. Read as byte form, the palette takes 128 bytes instead of 64,
    // so the level's size field falls at level offset 60 (88 + 64 + 4 + 60 = 88 + 128). Its
    // indices fall at offsets 64 and 65.
    spec.levels[0].resize(66, 0);
    spec.levels[0][60] = 2;  // at struct offset 88 + 128: a size of 2, then the indices 3 and 4
    spec.levels[0][64] = 3;
    spec.levels[0][65] = 4;
    TxdTextureSpec as_byte_form = spec;
    as_byte_form.depth = 8;
    // The spec keeps the packed depth and decodes indices 1 and 2. The copy with depth 8 reads the
    // byte form and decodes 3 and 4.
    const TxdDictionary d = parse_ok(test::txd_of({spec, as_byte_form}));
    ASSERT_EQ(d.textures.size(), 2u);
    ASSERT_EQ(d.textures[0].mips.size(), 1u);
    ASSERT_EQ(d.textures[1].mips.size(), 1u);
    EXPECT_EQ(d.textures[0].mips[0].rgba, (Bytes{1, 1, 1, 255, 2, 2, 2, 255}));
    EXPECT_EQ(d.textures[1].mips[0].rgba, (Bytes{3, 3, 3, 255, 4, 4, 4, 255}));
}

// A PAL4 raster whose sizes fit neither form is refused; a later level follows the chain rules.
TEST(TxdParser, Pal4SizesThatFitNeitherForm) {
    const std::vector<std::array<std::uint8_t, 4>> palette(16, {1, 2, 3, 4});
    const std::vector<Bytes> one_level = {Bytes(16, 1)};  // 4 x 4
    const auto stored = test::pal4_texture(test::Pal4Layout::Bytes, 4, 4, palette, one_level);
    const auto packed = test::pal4_texture(test::Pal4Layout::Packed, 4, 4, palette, one_level);
    // Dropping bytes from the end of the struct leaves the last level shorter than its declared
    // size.
    auto cut_struct = [](const TxdTextureSpec& spec, std::size_t drop) {
        Bytes st = test::texture_native_struct(spec);
        st.resize(st.size() - drop);
        return test::rw_container(0x15, {test::rw_chunk(0x01, st)});
    };
    TxdTextureSpec stored_short = stored;  // declares and holds 15 of 16 bytes
    stored_short.levels[0].pop_back();
    TxdTextureSpec packed_short = packed;  // declares and holds 7 of 8 bytes
    packed_short.levels[0].pop_back();
    TxdTextureSpec palette_only = packed;
    palette_only.levels.clear();
    // The second level here is 2 x 2 in byte form and needs 4 bytes, but holds 3.
    TxdTextureSpec later_cut = test::pal4_texture(test::Pal4Layout::Bytes, 4, 4, palette, {Bytes(16, 1), Bytes(3, 1)});
    const Bytes file = test::txd_file(
        6, {cut_struct(stored, 1), cut_struct(packed, 1), test::texture_native_chunk(stored_short),
            test::texture_native_chunk(packed_short), test::texture_native_chunk(palette_only),
            test::texture_native_chunk(later_cut)});
    const TxdDictionary d = parse_ok(file);
    ASSERT_EQ(d.textures.size(), 6u);
    const std::string refused = "Truncated texture pixel buffer for mipmap level.";
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(d.textures[i].is_supported);
        EXPECT_TRUE(d.textures[i].mips.empty());
        EXPECT_EQ(d.textures[i].unsupported_reason, refused);
    }
    // There is one severity-1 warning for each of the five refused textures, plus a severity-0 one
    // for the later level that was lost.
    EXPECT_EQ(d.warnings.size(), 6u);
    EXPECT_TRUE(has_warning(d, 1, "pal4", refused));
    EXPECT_TRUE(d.textures[5].is_supported);
    EXPECT_EQ(d.textures[5].mips.size(), 1u);
    EXPECT_TRUE(has_warning(d, 0, "pal4", refused));
}

// Running out of memory costs one level: at the base the texture, later only that level.
TEST(TxdParser, AllocationFailureKeepsTheDictionary) {
    // The hook runs before each level is decoded, and a bad_alloc thrown from it stands in for
    // running out of memory at that level.
    detail::before_level_decode = [](const TxdTexture& t, std::size_t level) {
        if ((t.name == "base" && level == 0) || (t.name == "later" && level == 1)) throw std::bad_alloc();
    };
    auto r = TxdParser::parse_bytes(test::txd_of({rgba_texture("first", 2, 2, 2), rgba_texture("base", 2, 2, 2),
                                                  rgba_texture("later", 4, 4, 3), rgba_texture("last", 1, 1, 1)}),
                                    "mem.txd");
    // It is cleared right after the parse and before any ASSERT, which could return early and
    // leave the hook set for later tests.
    detail::before_level_decode = nullptr;
    ASSERT_TRUE(r.is_ok());
    const TxdDictionary& d = *r.value;
    ASSERT_EQ(d.textures.size(), 4u);
    // The "later" texture has three levels; failing at level 1 leaves only level 0. The textures
    // either side show the failure stays inside one texture.
    EXPECT_EQ(d.textures[0].mips.size(), 2u);
    EXPECT_FALSE(d.textures[1].is_supported);
    EXPECT_EQ(d.textures[1].unsupported_reason, "Not enough memory to decode base mipmap level.");
    EXPECT_TRUE(has_warning(d, 1, "base", "Not enough memory to decode mipmap level 0"));
    EXPECT_TRUE(d.textures[2].is_supported);
    EXPECT_EQ(d.textures[2].mips.size(), 1u);
    EXPECT_TRUE(has_warning(d, 0, "later", "Not enough memory to decode mipmap level 1"));
    EXPECT_TRUE(d.textures[3].is_supported);
}

TEST(TxdParser, ParseFile) {
    namespace stdfs = std::filesystem;
    // The process id in the name keeps concurrent test runs apart.
    const stdfs::path dir = stdfs::temp_directory_path() / ("zedireve_txd_" + std::to_string(::getpid()));
    stdfs::create_directories(dir);
    const Bytes bytes = test::txd_of({rgba_texture("a", 1, 1, 1)});
    std::ofstream(dir / "cars.txd", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                             static_cast<std::streamsize>(bytes.size()));
    auto ok = TxdParser::parse_file(dir / "cars.txd");
    ASSERT_TRUE(ok.is_ok());
    // source_name holds only the file name, without the directory.
    EXPECT_EQ(ok.value->source_name, "cars.txd");
    EXPECT_EQ(ok.value->textures.size(), 1u);

    auto missing = TxdParser::parse_file(dir / "none.txd");
    ASSERT_FALSE(missing.is_ok());
    EXPECT_EQ(missing.error->message, "Failed to stat TXD file.");
    EXPECT_FALSE(missing.error->detail.empty());

    std::ofstream(dir / "huge.txd").close();
    // 268435457 is one byte over 256 MiB. Making the file sparse with resize_file avoids writing
    // that much data.
    stdfs::resize_file(dir / "huge.txd", 268435457);  // sparse
    auto huge = TxdParser::parse_file(dir / "huge.txd");
    ASSERT_FALSE(huge.is_ok());
    EXPECT_EQ(huge.error->message, "TXD file exceeds 256 MiB safety limit.");

    std::ofstream(dir / "empty.txd").close();
    // A zero-byte file fails with the same message as any input shorter than a header.
    EXPECT_EQ(TxdParser::parse_file(dir / "empty.txd").error->message,
              "File is too small to contain a RenderWare TXD header.");
    stdfs::remove_all(dir);
}

}  // namespace
}  // namespace zedireve::core::rw
