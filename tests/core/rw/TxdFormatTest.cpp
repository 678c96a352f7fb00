/*
 * Checks, one table row at a time, how resolve_pc_pixel_format turns a texture's platform_id,
 * d3d_format, raster_format and depth, plus a separate flags byte, into a pixel format, a display
 * name and the alpha, compressed, cubemap and paletted marks. Each row fills a fresh TxdTexture,
 * calls the resolver and compares its return value and every field it writes against the row.
 */
#include <gtest/gtest.h>

#include "core/rw/TxdParser.h"

namespace zedireve::core::rw {
namespace {

constexpr std::uint32_t kDxt1 = 0x31545844, kDxt5 = 0x35545844;
using F = TxdPixelFormat;

TEST(TxdFormat, ResolutionTable) {
    // The first five fields are inputs to the resolver and the rest are the expected results;
    // reason stays empty on every row whose format is not Unknown.
    struct Case {
        std::uint32_t platform, d3d_format, raster;
        std::uint8_t depth, flags;
        F format;
        const char* name;
        bool alpha, compressed, cubemap, paletted;
        const char* reason;
    };
    // The rows show that the flags byte means different things per platform. On platform 9, flags
    // 0x09 turns on alpha for DXT1 and 0x0B also marks a cubemap. On platform 8, flags acts as a
    // compression code: 1 gives DXT1 and 5 gives DXT5. A code of 2 is refused and its number is
    // shown in the name. With code 0, raster and depth decide: raster 0x0600 gives Bgr888 at depth
    // 24 and Bgrx8888 at depth 32.
    const Case cases[] = {
        {9, kDxt1, 0x0000, 16, 0x00, F::Dxt1, "DXT1", false, true, false, false, ""},
        {9, kDxt1, 0x0000, 16, 0x09, F::Dxt1, "DXT1", true, true, false, false, ""},
        {9, kDxt5, 0x0000, 16, 0x0B, F::Dxt5, "DXT5", true, true, true, false, ""},
        {9, 0x33545844, 0x2500, 16, 0x00, F::Dxt3, "DXT3", true, true, false, false, ""},  // FourCC beats palette bits
        {9, 21, 0x0500, 32, 0x01, F::Bgra8888, "RASTER_8888 (BGRA32)", true, false, false, false, ""},
        {9, 21, 0x2500, 8, 0x08, F::Pal8, "PAL8 (RGBA)", true, true, false, true, ""},
        {9, 21, 0x0200, 16, 0x08, F::Unknown, "Unsupported Compressed D3D9", false, true, false, false,
         "Unknown D3D9 FourCC compression format."},
        // DXT2 and DXT4 (premultiplied alpha) are not decoded.
        {9, 0x32545844, 0x0500, 16, 0x08, F::Unknown, "Unsupported Compressed D3D9", false, true, false, false,
         "Unknown D3D9 FourCC compression format."},
        {9, 0x34545844, 0x0300, 16, 0x09, F::Unknown, "Unsupported Compressed D3D9", true, true, false, false,
         "Unknown D3D9 FourCC compression format."},
        {8, 1, 0x4200, 4, 0, F::Pal4, "PAL4 (RGB)", false, false, false, true, ""},
        {8, 0, 0x0100, 16, 2, F::Unknown, "Unknown D3D8 Compression (2)", false, false, false, false,
         "Unsupported D3D8 compression code."},
        {8, 0, 0x0000, 16, 1, F::Dxt1, "DXT1 (D3D8)", false, true, false, false, ""},
        {8, 1, 0x0000, 16, 1, F::Dxt1, "DXT1 (D3D8)", true, true, false, false, ""},
        {8, 0, 0x0000, 16, 5, F::Dxt5, "DXT5 (D3D8)", true, true, false, false, ""},
        {8, 0, 0x0600, 24, 0, F::Bgr888, "RASTER_888 (BGR24)", false, false, false, false, ""},
        {8, 0, 0x0600, 32, 0, F::Bgrx8888, "RASTER_888 (BGRX32)", false, false, false, false, ""},
        {8, 0, 0x0000, 32, 0, F::Unknown, "Unsupported Raster", false, false, false, false,
         "Unsupported RenderWare raster format flags."},
        {8, 1, 0x0700, 32, 0, F::Unknown, "Unsupported Raster", true, false, false, false,
         "Unsupported RenderWare raster format flags."},
        {8, 0, 0x6100, 8, 0, F::Pal8, "PAL8 (RGBA)", true, false, false, true, ""},
        {8, 0, 0x0100, 16, 0, F::Bgra5551, "RASTER_1555 (BGRA5551)", true, false, false, false, ""},
        {8, 0, 0x0200, 16, 0, F::Bgr565, "RASTER_565 (BGR565)", false, false, false, false, ""},
        {8, 0, 0x0300, 16, 0, F::Bgra4444, "RASTER_4444 (BGRA4444)", true, false, false, false, ""},
        {8, 0, 0x0400, 8, 0, F::Lum8, "RASTER_LUM8", false, false, false, false, ""},
        {8, 0, 0x0A00, 16, 0, F::Bgrx5551, "RASTER_555 (BGRX5551)", false, false, false, false, ""},
    };
    for (const Case& c : cases) {
        // A new texture per row keeps one row's results from leaking into the next; fields the row
        // does not set keep their defaults.
        TxdTexture t;
        t.platform_id = c.platform;
        t.d3d_format = c.d3d_format;
        t.raster_format = c.raster;
        t.depth = c.depth;
        const bool supported = resolve_pc_pixel_format(t, c.flags);
        // The row's expected name labels any failure below, so a mismatch points at its row.
        SCOPED_TRACE(c.name);
        // Refused rows still write a name and marks: the DXT4 row, for example, expects Unknown
        // yet reports alpha and compressed.
        EXPECT_EQ(supported, c.format != F::Unknown);
        EXPECT_EQ(t.is_supported, supported);
        EXPECT_EQ(t.pixel_format, c.format);
        EXPECT_EQ(t.format_name, c.name);
        EXPECT_EQ(t.has_alpha, c.alpha);
        EXPECT_EQ(t.is_compressed, c.compressed);
        EXPECT_EQ(t.is_cubemap, c.cubemap);
        EXPECT_EQ(t.is_paletted, c.paletted);
        EXPECT_EQ(t.unsupported_reason, c.reason);
    }
}

}  // namespace
}  // namespace zedireve::core::rw
