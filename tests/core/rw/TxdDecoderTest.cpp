/*
 * Tests for decode_txd_mip_to_rgba8 and compute_mip_byte_size, which turn one TXD mip level in any
 * supported pixel format into RGBA8 and size its stored data. Inputs are built by hand: BC1 colour
 * blocks from two RGB565 endpoints and a 32-bit index word, plus explicit DXT3 alpha or DXT5
 * alpha-ramp bytes. Expected pixels are worked out from the block rules, so each case pins
 * rounding, channel order and the alpha flag. DXT5 is decoded on both the Best and Portable paths
 * and the results compared byte for byte. Failure cases check the exact message, with an empty
 * detail.
 */
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "core/rw/TxdDecoder.h"

namespace zedireve::core::rw {
namespace {

using F = TxdPixelFormat;
using Bytes = std::vector<std::uint8_t>;
using Rgba = std::array<std::uint8_t, 4>;

// Decodes a level and records a test failure if decoding fails; it returns an empty buffer then,
// so later comparisons also fail instead of crashing.
Bytes decode_ok(F format, std::uint16_t w, std::uint16_t h, std::uint8_t depth, bool alpha, const Bytes& data,
                const Bytes& palette = {}, Dxt5Path dxt5_path = Dxt5Path::Best) {
    auto r = decode_txd_mip_to_rgba8(format, w, h, depth, alpha, data, palette, dxt5_path);
    EXPECT_TRUE(r.is_ok()) << (r.error ? r.error->message : "");
    return r.value.value_or(Bytes{});
}

// Flattens a list of RGBA pixels into the decoder's row-major byte layout.
Bytes pixels(std::initializer_list<Rgba> list) {
    Bytes out;
    for (const Rgba& p : list) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Rgba pixel_at(const Bytes& img, std::size_t index) {
    return {img[4 * index], img[4 * index + 1], img[4 * index + 2], img[4 * index + 3]};
}

// 8-byte BC1 colour block.
Bytes bc1(std::uint16_t c0, std::uint16_t c1, std::uint32_t indices) {
    // Endpoints come first, then the index word, all little-endian; each pixel takes 2 bits of the
    // index word, pixel 0 in the lowest bits.
    return {static_cast<std::uint8_t>(c0), static_cast<std::uint8_t>(c0 >> 8), static_cast<std::uint8_t>(c1),
            static_cast<std::uint8_t>(c1 >> 8), static_cast<std::uint8_t>(indices),
            static_cast<std::uint8_t>(indices >> 8), static_cast<std::uint8_t>(indices >> 16),
            static_cast<std::uint8_t>(indices >> 24)};
}

// Takes a by value so the result can grow from it without changing the caller's buffer.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Pixels 0..3 take indices 0..3, the rest index 0.
constexpr std::uint32_t kIndices0123 = 0b11100100;

TEST(TxdDecoder, MipByteSizes) {
    struct Case { F format; std::uint16_t w, h; std::uint8_t depth; std::uint64_t bytes; };
    // Block formats round up to whole 4 x 4 blocks: a 5 x 5 DXT1 level is 2 x 2 blocks of 8 bytes,
    // giving 32. A 3 x 3 PAL4 level at depth 4 packs 36 bits without padding rows, giving 5 bytes.
    // An unknown format sizes to 0.
    const Case cases[] = {
        {F::Dxt1, 1, 1, 16, 8},   {F::Dxt1, 4, 4, 16, 8},    {F::Dxt1, 5, 5, 16, 32},
        {F::Dxt5, 2, 8, 16, 32},  {F::Dxt3, 8, 8, 16, 64},   {F::Pal4, 3, 3, 4, 5},
        {F::Pal4, 3, 3, 8, 9},    // one index a byte, as the PC files store it
        {F::Bgr888, 2, 2, 24, 12}, {F::Bgr888, 2, 2, 32, 16}, {F::Bgra8888, 3, 1, 32, 12},
        {F::Bgr565, 3, 3, 16, 18}, {F::Pal8, 3, 3, 8, 9},     {F::Unknown, 4, 4, 32, 0},
        {F::Bgra8888, 16384, 16384, 32, 1073741824ull},
    };
    // The 16384 x 16384 case checks that the size is computed in 64 bits.
    for (const Case& c : cases) {
        EXPECT_EQ(compute_mip_byte_size(c.format, c.w, c.h, c.depth), c.bytes)
            << int(c.format) << " " << c.w << "x" << c.h;
    }
}

// One case per storage kind with distinct channels, so swapped channels and
// wrong bit widening show.
TEST(TxdDecoder, UncompressedAndPalettedPixelsExact) {
    // Only entries 1 and 200 are set; every other entry stays all zero.
    Bytes pal8(1024, 0);
    for (int i = 0; i < 4; ++i) pal8[4 * 1 + i] = static_cast<std::uint8_t>(1 + i);     // entry 1: 1,2,3,4
    for (int i = 0; i < 4; ++i) pal8[4 * 200 + i] = static_cast<std::uint8_t>(9 - i);   // entry 200: 9,8,7,6
    Bytes pal4(64, 0);
    // Entry e is (10e, e, 0, 100 + e), so each decoded PAL4 pixel shows its index in the red,
    // green and alpha channels.
    for (int e = 0; e < 16; ++e) {
        pal4[4 * e] = static_cast<std::uint8_t>(e * 10);
        pal4[4 * e + 1] = static_cast<std::uint8_t>(e);
        pal4[4 * e + 3] = static_cast<std::uint8_t>(100 + e);
    }
    struct Case {
        const char* what; F format; std::uint16_t w, h; std::uint8_t depth; bool alpha;
        Bytes data; Bytes palette; Bytes expected;
    };
    // The source bytes are stored blue first, so red and blue swap in the output. 4444 is alpha,
    // red, green, blue from the high nibble down, and each nibble is multiplied by 17: 0x1234
    // gives (34, 51, 68, 17). In 1555 the top bit is alpha, and a 5-bit 16 widens to 132. In 565 a
    // 6-bit green of 32 widens to 130.
    const Case cases[] = {
        {"8888", F::Bgra8888, 2, 1, 32, true, {0x10, 0x20, 0x30, 0x40, 1, 2, 3, 4}, {},
         pixels({{0x30, 0x20, 0x10, 0x40}, {3, 2, 1, 4}})},
        {"8888 no alpha", F::Bgra8888, 1, 1, 32, false, {0x10, 0x20, 0x30, 0x40}, {},
         pixels({{0x30, 0x20, 0x10, 255}})},
        {"888/32", F::Bgrx8888, 1, 1, 32, true, {1, 2, 3, 4}, {}, pixels({{3, 2, 1, 255}})},
        {"888/24", F::Bgr888, 2, 1, 24, false, {1, 2, 3, 4, 5, 6}, {}, pixels({{3, 2, 1, 255}, {6, 5, 4, 255}})},
        {"888 depth 32", F::Bgr888, 2, 1, 32, false, {1, 2, 3, 9, 4, 5, 6, 9}, {},
         pixels({{3, 2, 1, 255}, {6, 5, 4, 255}})},
        {"4444", F::Bgra4444, 2, 1, 16, true, {0x0F, 0xF0, 0x34, 0x12}, {},
         pixels({{0, 0, 255, 255}, {34, 51, 68, 17}})},
        {"1555", F::Bgra5551, 3, 1, 16, true, {0xFF, 0x7F, 0x00, 0x80, 0x00, 0x7E}, {},
         pixels({{255, 255, 255, 0}, {0, 0, 0, 255}, {255, 132, 0, 0}})},
        {"555", F::Bgrx5551, 2, 1, 16, false, {0x1F, 0x00, 0x00, 0x7C}, {},
         pixels({{0, 0, 255, 255}, {255, 0, 0, 255}})},
        {"565", F::Bgr565, 3, 1, 16, false, {0x00, 0xF8, 0x00, 0x04, 0x10, 0x00}, {},
         pixels({{255, 0, 0, 255}, {0, 130, 0, 255}, {0, 0, 132, 255}})},
        {"LUM8", F::Lum8, 2, 1, 8, false, {0x7F, 0x00}, {}, pixels({{127, 127, 127, 255}, {0, 0, 0, 255}})},
        {"PAL8 RGBA", F::Pal8, 2, 1, 8, true, {1, 200}, pal8, pixels({{1, 2, 3, 4}, {9, 8, 7, 6}})},
        {"PAL8 RGB", F::Pal8, 1, 1, 8, false, {200}, pal8, pixels({{9, 8, 7, 255}})},
        // Odd width: rows are not padded, byte 1 holds the end of row 0 and the start of row 1.
        {"PAL4 3x2", F::Pal4, 3, 2, 4, true, {0x21, 0x43, 0x65}, pal4,
         pixels({{10, 1, 0, 101}, {20, 2, 0, 102}, {30, 3, 0, 103}, {40, 4, 0, 104}, {50, 5, 0, 105},
                 {60, 6, 0, 106}})},
        {"PAL4 3x1 RGB", F::Pal4, 3, 1, 4, false, {0x21, 0x03}, pal4,
         pixels({{10, 1, 0, 255}, {20, 2, 0, 255}, {30, 3, 0, 255}})},
        // Depth 8: one byte a pixel, its low four bits the index.
        {"PAL4 byte form", F::Pal4, 3, 1, 8, true, {0x01, 0x0F, 0x32}, pal4,
         pixels({{10, 1, 0, 101}, {150, 15, 0, 115}, {20, 2, 0, 102}})},
    };
    // Formats with the alpha flag off get alpha 255, as the no-alpha 8888 case shows.
    for (const Case& c : cases) {
        EXPECT_EQ(decode_ok(c.format, c.w, c.h, c.depth, c.alpha, c.data, c.palette), c.expected) << c.what;
    }
}

TEST(TxdDecoder, Dxt1FourAndThreeColourModes) {
    // Red over blue: four-colour mode with rounded thirds.
    const Bytes four = decode_ok(F::Dxt1, 4, 1, 16, true, bc1(0xF800, 0x001F, kIndices0123));
    // With c0 greater than c1, entries 2 and 3 are (2c0 + c1) / 3 and (c0 + 2c1) / 3, rounded: 510
    // / 3 = 170 and 255 / 3 = 85 for red.
    EXPECT_EQ(four, pixels({{255, 0, 0, 255}, {0, 0, 255, 255}, {170, 0, 85, 255}, {85, 0, 170, 255}}));

    // Blue before red: three-colour mode, entry 3 transparent black (opaque without alpha).
    const Bytes three = decode_ok(F::Dxt1, 4, 1, 16, true, bc1(0x001F, 0xF800, kIndices0123));
    // With c0 not greater than c1, entry 2 is the truncated average, 255 / 2 = 127, and entry 3 is
    // transparent black.
    EXPECT_EQ(three, pixels({{0, 0, 255, 255}, {255, 0, 0, 255}, {127, 0, 127, 255}, {0, 0, 0, 0}}));
    const Bytes opaque = decode_ok(F::Dxt1, 4, 1, 16, false, bc1(0x001F, 0xF800, kIndices0123));
    EXPECT_EQ(pixel_at(opaque, 3), (Rgba{0, 0, 0, 255}));
    EXPECT_EQ(pixel_at(opaque, 2), (Rgba{127, 0, 127, 255}));

    // Equal endpoints with every index 3.
    const Bytes equal_alpha = decode_ok(F::Dxt1, 4, 4, 16, true, bc1(0xFFFF, 0xFFFF, 0xFFFFFFFF));
    const Bytes equal_opaque = decode_ok(F::Dxt1, 4, 4, 16, false, bc1(0xFFFF, 0xFFFF, 0xFFFFFFFF));
    for (std::size_t p = 0; p < 16; ++p) {
        EXPECT_EQ(pixel_at(equal_alpha, p), (Rgba{0, 0, 0, 0}));
        EXPECT_EQ(pixel_at(equal_opaque, p), (Rgba{0, 0, 0, 255}));
    }
}

TEST(TxdDecoder, Dxt3ExplicitAlphaAndFourColourAlways) {
    // Alpha nibbles 0..15 for pixels 0..15, low nibble first.
    const Bytes alpha = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    // Endpoints in three-colour order: still four-colour mode.
    const Bytes img = decode_ok(F::Dxt3, 4, 4, 16, true, concat(alpha, bc1(0x001F, 0xF800, kIndices0123)));
    // Each 4-bit alpha is multiplied by 17, so nibble 1 gives 17 and nibble 15 gives 255.
    EXPECT_EQ(pixel_at(img, 0), (Rgba{0, 0, 255, 0}));
    EXPECT_EQ(pixel_at(img, 1), (Rgba{255, 0, 0, 17}));
    // DXT3 always uses four-colour mode, so blue over red gives (85, 0, 170) here rather than the
    // three-colour midpoint.
    EXPECT_EQ(pixel_at(img, 2), (Rgba{85, 0, 170, 34}));
    EXPECT_EQ(pixel_at(img, 3), (Rgba{170, 0, 85, 51}));
    EXPECT_EQ(pixel_at(img, 15), (Rgba{0, 0, 255, 255}));
}

TEST(TxdDecoder, Dxt5BothAlphaTables) {
    std::uint64_t bits = 0;
    // Pixels 0 to 7 take 3-bit alpha indices 0 to 7; pixels 8 to 15 stay at index 0.
    for (std::uint64_t p = 0; p < 8; ++p) bits |= p << (3 * p);  // pixel p takes alpha index p
    auto block = [&](std::uint8_t a0, std::uint8_t a1) {
        Bytes b = {a0, a1};
        for (int i = 0; i < 6; ++i) b.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        return concat(b, bc1(0x001F, 0xF800, kIndices0123));
    };
    // With a0 greater than a1 there are six interpolated steps, (7 - i) / 7 of the way from a1 to
    // a0, rounded: 6 x 255 / 7 = 218.6 gives 219.
    const Bytes high = decode_ok(F::Dxt5, 4, 4, 16, true, block(255, 0));
    // With a0 not greater than a1 there are four steps of a fifth, 51 apart, and indices 6 and 7
    // are fixed at 0 and 255.
    const Bytes low = decode_ok(F::Dxt5, 4, 4, 16, true, block(0, 255));
    const std::uint8_t high_expected[8] = {255, 0, 219, 182, 146, 109, 73, 36};
    const std::uint8_t low_expected[8] = {0, 255, 51, 102, 153, 204, 0, 255};
    for (std::size_t p = 0; p < 8; ++p) {
        EXPECT_EQ(high[4 * p + 3], high_expected[p]) << p;
        EXPECT_EQ(low[4 * p + 3], low_expected[p]) << p;
    }
    EXPECT_EQ(pixel_at(high, 2), (Rgba{85, 0, 170, 219}));  // colour in four-colour mode
    EXPECT_EQ(high[4 * 8 + 3], 255);                         // index 0 again
}

// Every pair of alpha endpoints, with every ramp entry used, decodes alike on the
// shuffle path (where the CPU has one) and the portable path.
TEST(TxdDecoder, Dxt5PathsAgree) {
    std::mt19937 rng(5);
    Bytes data;
    // The two bytes of k become a0 and a1, so the 65536 blocks cover every endpoint pair, and the
    // (p + k) % 8 indices use all eight ramp entries.
    for (std::uint32_t k = 0; k < 65536; ++k) {
        std::uint64_t alpha_bits = 0;
        for (std::uint64_t p = 0; p < 16; ++p) alpha_bits |= ((p + k) % 8) << (3 * p);
        Bytes block = {static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8)};
        for (int i = 0; i < 6; ++i) block.push_back(static_cast<std::uint8_t>(alpha_bits >> (8 * i)));
        const Bytes colour = bc1(static_cast<std::uint16_t>(k), static_cast<std::uint16_t>(rng()),
                                 static_cast<std::uint32_t>(rng()));
        data.insert(data.end(), block.begin(), block.end());
        data.insert(data.end(), colour.begin(), colour.end());
    }
    // A 13 x 11 level needs 4 x 3 blocks of 16 bytes, which these 0x5A blocks fill exactly; the
    // data appended after them is ignored slack.
    const Bytes edge(std::size_t{4} * 3 * 16, 0x5A);
    // A 1024 x 1024 level is 256 x 256 = 65536 blocks, one per generated block.
    const Bytes fast = decode_ok(F::Dxt5, 1024, 1024, 16, true, data);
    const Bytes fast_edge = decode_ok(F::Dxt5, 13, 11, 16, true, concat(edge, data));
    const Bytes portable = decode_ok(F::Dxt5, 1024, 1024, 16, true, data, {}, Dxt5Path::Portable);
    const Bytes portable_edge = decode_ok(F::Dxt5, 13, 11, 16, true, concat(edge, data), {}, Dxt5Path::Portable);
    EXPECT_TRUE(fast == portable);
    EXPECT_TRUE(fast_edge == portable_edge);
}

TEST(TxdDecoder, BlocksAreClippedAtEdges) {
    // 2 x 2 level: the top-left 2 x 2 pixels of its one block (pixels 0, 1, 4, 5).
    const std::uint32_t indices = 0b01 << 2 | 0b10 << 8 | 0b11 << 10;  // p1 = 1, p4 = 2, p5 = 3
    const Bytes small = decode_ok(F::Dxt1, 2, 2, 16, true, bc1(0xF800, 0x001F, indices));
    EXPECT_EQ(small, pixels({{255, 0, 0, 255}, {0, 0, 255, 255}, {170, 0, 85, 255}, {85, 0, 170, 255}}));

    // 5 x 5 level: four solid blocks stored row by row, clipped at the right and bottom.
    const std::uint16_t colours[4] = {0xF800, 0x07E0, 0x001F, 0xFFFF};
    Bytes data;
    // Each block has every index 0, so it decodes to its c0 colour; a c1 of 0 keeps four-colour
    // mode.
    for (std::uint16_t c : colours) data = concat(data, bc1(c, 0, 0));
    const Bytes img = decode_ok(F::Dxt1, 5, 5, 16, true, data);
    ASSERT_EQ(img.size(), 5u * 5u * 4u);
    // Column 3 is the last column of block 0, and column 4 is the only column taken from block 1.
    EXPECT_EQ(pixel_at(img, 0 * 5 + 3), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(pixel_at(img, 0 * 5 + 4), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(pixel_at(img, 4 * 5 + 0), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(pixel_at(img, 4 * 5 + 4), (Rgba{255, 255, 255, 255}));
}

TEST(TxdDecoder, FailuresAndSlack) {
    struct Case { F format; std::uint16_t w, h; std::size_t data, palette; const char* message; };
    // The truncated DXT1 case is one byte short of the 32 a 5 x 5 level needs; each palette case
    // is one byte short of 4 bytes per entry.
    const Case cases[] = {
        {F::Bgra8888, 0, 4, 64, 0, "Texture mipmap has zero dimension."},
        {F::Unknown, 4, 4, 64, 0, "Unsupported TXD pixel format."},
        {static_cast<F>(14), 4, 4, 64, 0, "Unsupported TXD pixel format."},
        {F::Dxt1, 5, 5, 31, 0, "Truncated texture pixel buffer for mipmap level."},
        {F::Bgra8888, 2, 2, 15, 0, "Truncated texture pixel buffer for mipmap level."},
        {F::Pal8, 2, 2, 4, 1023, "Missing 256-entry palette for PAL8 texture."},
        {F::Pal4, 2, 2, 2, 63, "Missing 16-entry palette for PAL4 texture."},
    };
    for (const Case& c : cases) {
        const Bytes data(c.data, 0), palette(c.palette, 0);
        // Every case passes depth 32 with alpha on.
        auto r = decode_txd_mip_to_rgba8(c.format, c.w, c.h, 32, true, data, palette);
        ASSERT_FALSE(r.is_ok()) << c.message;
        EXPECT_EQ(r.error->message, c.message);
        EXPECT_EQ(r.error->detail, "");
    }
    // Longer data decodes and ignores the rest.
    EXPECT_EQ(decode_ok(F::Lum8, 1, 1, 8, false, {9, 1, 2, 3}), pixels({{9, 9, 9, 255}}));
}

}  // namespace
}  // namespace zedireve::core::rw
