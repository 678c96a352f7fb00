#include "core/rw/TxdDecoder.h"

// Sections: level sizes; BC1/BC2/BC3 blocks; uncompressed and paletted pixels;
// the level decoder. Pixels are handled as u32 words holding R, G, B, A in
// memory order (R in the low byte on a little-endian machine).

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "core/BinaryIO.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define ZEDIREVE_TXD_SSSE3 1
#endif

namespace zedireve::core::rw {

static_assert(std::endian::native == std::endian::little, "RGBA words assume a little-endian host");

namespace {

constexpr std::uint32_t kAlphaMask = 0xFF000000u;

constexpr std::uint32_t rgba_word(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    return r | (g << 8) | (b << 16) | (a << 24);
}
constexpr std::uint32_t expand5(std::uint32_t n) { return (n << 3) | (n >> 2); }
constexpr std::uint32_t expand6(std::uint32_t n) { return (n << 2) | (n >> 4); }

inline void store_word(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
inline std::uint32_t load_word(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// 4 x 4 blocks along one side; a side of up to 4 pixels takes one block.
std::uint32_t blocks_across(std::uint16_t side) { return side <= 4 ? 1 : (std::uint32_t{side} + 3) / 4; }

std::uint64_t block_count(std::uint16_t width, std::uint16_t height) {
    return std::uint64_t{blocks_across(width)} * blocks_across(height);
}

// ---- BC1 / BC2 / BC3 blocks ----
//
// A block decoder writes its 4 x 4 pixels as 4 rows of 4 words, `stride` bytes
// apart: straight into the image for whole blocks, into a 64-byte scratch block
// for blocks cut by the right or bottom edge, which is then copied with clipping.

using Block = std::array<std::uint8_t, 64>;  // 16 RGBA pixels, block order (4 x row + column)

// The four colours of a BC1 block with alpha `opaque` (255, or 0 when BC2/BC3
// supply the alpha). In three-colour mode entry 3 is black with `transparent`.
void bc1_palette(std::uint16_t c0, std::uint16_t c1, bool allow_three_color, std::uint32_t opaque,
                 std::uint32_t transparent, std::uint32_t (&colors)[4]) {
    const std::uint32_t r0 = expand5(c0 >> 11), g0 = expand6((c0 >> 5) & 63), b0 = expand5(c0 & 31);
    const std::uint32_t r1 = expand5(c1 >> 11), g1 = expand6((c1 >> 5) & 63), b1 = expand5(c1 & 31);
    colors[0] = rgba_word(r0, g0, b0, opaque);
    colors[1] = rgba_word(r1, g1, b1, opaque);
    if (allow_three_color && c0 <= c1) {
        colors[2] = rgba_word((r0 + r1) >> 1, (g0 + g1) >> 1, (b0 + b1) >> 1, opaque);
        colors[3] = rgba_word(0, 0, 0, transparent);
    } else {
        colors[2] = rgba_word((2 * r0 + r1 + 1) / 3, (2 * g0 + g1 + 1) / 3, (2 * b0 + b1 + 1) / 3, opaque);
        colors[3] = rgba_word((r0 + 2 * r1 + 1) / 3, (g0 + 2 * g1 + 1) / 3, (b0 + 2 * b1 + 1) / 3, opaque);
    }
}

// Writes the 16 pixels of a colour block: pixel p takes colors[its 2-bit index] | alpha(p).
template <typename Alpha>
inline void write_indexed_block(const std::uint32_t (&colors)[4], std::uint32_t indices, Alpha alpha,
                                std::uint8_t* dst, std::size_t stride) {
    for (int r = 0; r < 4; ++r, dst += stride, indices >>= 8) {
        for (int c = 0; c < 4; ++c) store_word(dst + 4 * c, colors[(indices >> (2 * c)) & 3] | alpha(4 * r + c));
    }
}

// Decodes one 8-byte colour block (BC1, or the colour half of BC2/BC3).
void decode_bc1_color_block(const std::uint8_t* src, bool allow_three_color, std::uint32_t transparent_alpha,
                            std::uint8_t* dst, std::size_t stride) {
    std::uint32_t colors[4];
    bc1_palette(read_u16_le(src), read_u16_le(src + 2), allow_three_color, 255, transparent_alpha, colors);
    write_indexed_block(colors, read_u32_le(src + 4), [](int) { return 0u; }, dst, stride);
}

// BC2/BC3: colour in four-colour mode, alpha(p) already shifted to the top byte.
template <typename Alpha>
void write_color_with_alpha(const std::uint8_t* src, Alpha alpha, std::uint8_t* dst, std::size_t stride) {
    std::uint32_t colors[4];
    bc1_palette(read_u16_le(src), read_u16_le(src + 2), false, 0, 0, colors);
    write_indexed_block(colors, read_u32_le(src + 4), alpha, dst, stride);
}

// BC2: byte k holds the alpha of pixel 2k in its low nibble, of pixel 2k + 1 in its high one.
void decode_bc2_block(const std::uint8_t* src, std::uint8_t* dst, std::size_t stride) {
    const std::uint64_t nibbles = read_u32_le(src) | (std::uint64_t{read_u32_le(src + 4)} << 32);
    write_color_with_alpha(
        src + 8, [nibbles](int p) { return static_cast<std::uint32_t>((nibbles >> (4 * p)) & 15) * 17u << 24; },
        dst, stride);
}

// The 48-bit field of 3-bit alpha indices, pixel p in bits 3p to 3p + 2.
std::uint64_t bc3_alpha_indices(const std::uint8_t* src) {
    return read_u16_le(src + 2) | (std::uint64_t{read_u32_le(src + 4)} << 16);
}

// BC3: two endpoints and a 48-bit field of 3-bit indices into their eight-value ramp.
void decode_bc3_block(const std::uint8_t* src, std::uint8_t* dst, std::size_t stride) {
    const std::uint32_t a0 = src[0], a1 = src[1];
    // Both ramps are computed and one is kept, which costs less than a branch
    // that random endpoint orders mispredict.
    const bool seven = a0 > a1;
    std::uint32_t table[8] = {a0 << 24, a1 << 24};
    for (std::uint32_t i = 1; i <= 6; ++i) {
        const std::uint32_t ramp7 = ((7 - i) * a0 + i * a1 + 3) / 7;
        const std::uint32_t ramp5 = i <= 4 ? ((5 - i) * a0 + i * a1 + 2) / 5 : (i == 5 ? 0 : 255);
        table[1 + i] = (seven ? ramp7 : ramp5) << 24;
    }
    const std::uint64_t bits = bc3_alpha_indices(src);
    write_color_with_alpha(src + 8, [&table, bits](int p) { return table[(bits >> (3 * p)) & 7]; }, dst, stride);
}

#if ZEDIREVE_TXD_SSSE3
// BC3 with byte shuffles: both index fields are spread to one byte per pixel, and
// each row of four pixels is two table lookups. Same results as decode_bc3_block.

// Eight 3-bit fields (24 bits) to eight bytes.
std::uint64_t spread_3bit_fields(std::uint64_t x) {
    x = (x & 0xFFF) | ((x & 0xFFF000) << 20);
    x = (x & 0x0000003F0000003Full) | ((x & 0x00000FC000000FC0ull) << 10);
    return (x & 0x0007000700070007ull) | ((x & 0x0038003800380038ull) << 5);
}

// Eight 2-bit fields (16 bits) to eight bytes.
std::uint64_t spread_2bit_fields(std::uint64_t x) {
    x = (x & 0xFF) | ((x & 0xFF00) << 24);
    x = (x & 0x0000000F0000000Full) | ((x & 0x000000F0000000F0ull) << 12);
    return (x & 0x0003000300030003ull) | ((x & 0x000C000C000C000Cull) << 6);
}

__attribute__((target("ssse3"))) void decode_bc3_block_ssse3(const std::uint8_t* src, std::uint8_t* dst,
                                                             std::size_t stride) {
    // The eight alpha values in 16-bit lanes, both ramps at once. Multiplying by
    // 9363, 13108 or 21846 and keeping the high half divides exactly by 7, 5 or 3
    // for the sums met here (up to 1788, 1277 and 766).
    const __m128i a0 = _mm_set1_epi16(src[0]), a1 = _mm_set1_epi16(src[1]);
    const __m128i ramp7 = _mm_mulhi_epu16(
        _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a0, _mm_setr_epi16(7, 0, 6, 5, 4, 3, 2, 1)),
                                    _mm_mullo_epi16(a1, _mm_setr_epi16(0, 7, 1, 2, 3, 4, 5, 6))),
                      _mm_set1_epi16(3)),
        _mm_set1_epi16(9363));
    // Lanes 6 and 7 of the five-step ramp come out 0; lane 7 becomes 255.
    const __m128i ramp5 = _mm_or_si128(
        _mm_mulhi_epu16(
            _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a0, _mm_setr_epi16(5, 0, 4, 3, 2, 1, 0, 0)),
                                        _mm_mullo_epi16(a1, _mm_setr_epi16(0, 5, 1, 2, 3, 4, 0, 0))),
                          _mm_set1_epi16(2)),
            _mm_set1_epi16(13108)),
        _mm_setr_epi16(0, 0, 0, 0, 0, 0, 0, 255));
    const __m128i seven = _mm_cmpgt_epi16(a0, a1);
    const __m128i ramp = _mm_or_si128(_mm_and_si128(seven, ramp7), _mm_andnot_si128(seven, ramp5));
    const std::uint64_t alpha_bits = bc3_alpha_indices(src);
    const __m128i alpha_index = _mm_set_epi64x(static_cast<long long>(spread_3bit_fields(alpha_bits >> 24)),
                                               static_cast<long long>(spread_3bit_fields(alpha_bits & 0xFFFFFF)));
    const __m128i alpha = _mm_shuffle_epi8(_mm_packus_epi16(ramp, ramp), alpha_index);

    // The four colours (alpha 0) as 16 bytes: the endpoints widened in 16-bit lanes,
    // then (2 x one + other + 1) / 3 for entries 2 and 3, dividing by 3 as above.
    const auto widened = [](std::uint32_t c) {
        return static_cast<long long>(expand5(c >> 11) | (expand6((c >> 5) & 63) << 16) |
                                      (std::uint64_t{expand5(c & 31)} << 32));
    };
    const __m128i ends = _mm_set_epi64x(widened(read_u16_le(src + 10)), widened(read_u16_le(src + 8)));
    const __m128i thirds = _mm_mulhi_epu16(
        _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(ends, 1), _mm_shuffle_epi32(ends, 0x4E)), _mm_set1_epi16(1)),
        _mm_set1_epi16(21846));
    const __m128i color_table = _mm_packus_epi16(ends, thirds);
    const std::uint32_t color_bits = read_u32_le(src + 12);
    // Byte offset of each pixel's colour in the table: index x 4.
    const __m128i color_offset = _mm_slli_epi16(
        _mm_set_epi64x(static_cast<long long>(spread_2bit_fields(color_bits >> 16)),
                       static_cast<long long>(spread_2bit_fields(color_bits & 0xFFFF))),
        2);
    const __m128i channel = _mm_set1_epi32(0x03020100);
    for (int r = 0; r < 4; ++r, dst += stride) {
        const char p = static_cast<char>(4 * r), z = static_cast<char>(0x80);
        // Each pixel's offset repeated over its four bytes, plus the channel number.
        const __m128i pick = _mm_add_epi8(
            _mm_shuffle_epi8(color_offset, _mm_setr_epi8(p, p, p, p, p + 1, p + 1, p + 1, p + 1, p + 2, p + 2, p + 2,
                                                         p + 2, p + 3, p + 3, p + 3, p + 3)),
            channel);
        const __m128i row_alpha =
            _mm_shuffle_epi8(alpha, _mm_setr_epi8(z, z, z, p, z, z, z, p + 1, z, z, z, p + 2, z, z, z, p + 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                         _mm_or_si128(_mm_shuffle_epi8(color_table, pick), row_alpha));
    }
}

// Asked of the CPU once, on the first call; every thread then reads the same answer.
bool cpu_has_ssse3() {
    static const bool has = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_SSSE3) != 0;
    }();
    return has;
}
#endif

// Copies a decoded block into the image, dropping pixels past the right or bottom edge.
void write_block_to_image(const Block& block, std::uint16_t width, std::uint16_t height, std::uint32_t block_x,
                          std::uint32_t block_y, std::vector<std::uint8_t>& out) {
    const std::uint32_t x0 = 4 * block_x, y0 = 4 * block_y;
    if (x0 >= width || y0 >= height) return;
    const std::uint32_t cols = std::min<std::uint32_t>(4, width - x0);
    const std::uint32_t rows = std::min<std::uint32_t>(4, height - y0);
    const std::size_t stride = std::size_t{width} * 4;
    std::uint8_t* dst = out.data() + std::size_t{y0} * stride + std::size_t{x0} * 4;
    for (std::uint32_t r = 0; r < rows; ++r) std::memcpy(dst + r * stride, block.data() + 16 * r, 4 * cols);
}

// decode_block(src, dst, stride) decodes one block of `block_bytes` bytes.
template <typename DecodeBlock>
void decode_blocks(const std::uint8_t* src, std::size_t block_bytes, std::uint16_t width, std::uint16_t height,
                   std::vector<std::uint8_t>& out, DecodeBlock decode_block) {
    const std::uint32_t bx_count = blocks_across(width), by_count = blocks_across(height);
    const std::size_t stride = std::size_t{width} * 4;
    const std::uint32_t whole_x = width / 4, whole_y = height / 4;  // blocks not cut by an edge
    Block scratch;
    for (std::uint32_t by = 0; by < by_count; ++by) {
        std::uint8_t* row = out.data() + std::size_t{by} * 4 * stride;
        for (std::uint32_t bx = 0; bx < bx_count; ++bx, src += block_bytes) {
            if (bx < whole_x && by < whole_y) {
                decode_block(src, row + std::size_t{bx} * 16, stride);
            } else {
                decode_block(src, scratch.data(), 16);
                write_block_to_image(scratch, width, height, bx, by, out);
            }
        }
    }
}

// ---- Uncompressed and paletted pixels ----

template <std::size_t kBytes, typename Convert>
void decode_pixels(const std::uint8_t* src, std::size_t count, std::uint8_t* dst, Convert convert) {
    for (std::size_t i = 0; i < count; ++i, src += kBytes, dst += 4) store_word(dst, convert(src));
}

std::uint32_t from_5551(std::uint32_t v, std::uint32_t alpha) {
    return rgba_word(expand5((v >> 10) & 31), expand5((v >> 5) & 31), expand5(v & 31), alpha);
}

// Palette entries as RGBA words, alpha forced opaque unless the texture has alpha.
template <std::size_t kEntries>
void load_palette(std::span<const std::uint8_t> palette, bool has_alpha, std::uint32_t (&table)[kEntries]) {
    const std::uint32_t force = has_alpha ? 0 : kAlphaMask;
    for (std::size_t i = 0; i < kEntries; ++i) table[i] = load_word(palette.data() + 4 * i) | force;
}

void decode_pal4(const std::uint8_t* src, std::size_t count, std::uint8_t depth, std::span<const std::uint8_t> palette,
                 bool has_alpha, std::uint8_t* dst) {
    std::uint32_t table[16];
    load_palette(palette, has_alpha, table);
    if (depth == 8) {
        // One index a byte: its low four bits.
        for (std::size_t i = 0; i < count; ++i) store_word(dst + 4 * i, table[src[i] & 15]);
        return;
    }
    // Pixel n takes the low nibble of byte n / 2 when n is even, the high one when odd.
    const std::size_t pairs = count / 2;
    for (std::size_t i = 0; i < pairs; ++i, dst += 8) {
        store_word(dst, table[src[i] & 15]);
        store_word(dst + 4, table[src[i] >> 4]);
    }
    if (count & 1) store_word(dst, table[src[pairs] & 15]);
}

void decode_pal8(const std::uint8_t* src, std::size_t count, std::span<const std::uint8_t> palette, bool has_alpha,
                 std::uint8_t* dst) {
    std::uint32_t table[256];
    load_palette(palette, has_alpha, table);
    for (std::size_t i = 0; i < count; ++i) store_word(dst + 4 * i, table[src[i]]);
}

}  // namespace

std::uint64_t compute_mip_byte_size(TxdPixelFormat format, std::uint16_t width, std::uint16_t height,
                                    std::uint8_t depth) {
    const std::uint64_t pixels = std::uint64_t{width} * height;
    switch (format) {
    case TxdPixelFormat::Dxt1: return block_count(width, height) * 8;
    case TxdPixelFormat::Dxt3:
    case TxdPixelFormat::Dxt5: return block_count(width, height) * 16;
    case TxdPixelFormat::Bgra8888:
    case TxdPixelFormat::Bgrx8888: return pixels * 4;
    case TxdPixelFormat::Bgr888: return pixels * (depth == 24 ? 3 : 4);
    case TxdPixelFormat::Bgra4444:
    case TxdPixelFormat::Bgra5551:
    case TxdPixelFormat::Bgrx5551:
    case TxdPixelFormat::Bgr565: return pixels * 2;
    case TxdPixelFormat::Lum8:
    case TxdPixelFormat::Pal8: return pixels;
    case TxdPixelFormat::Pal4: return depth == 8 ? pixels : (pixels + 1) / 2;
    default: return 0;
    }
}

fs::Result<std::vector<std::uint8_t>> decode_txd_mip_to_rgba8(TxdPixelFormat format, std::uint16_t width,
                                                          std::uint16_t height, std::uint8_t depth,
                                                          bool has_alpha, std::span<const std::uint8_t> data,
                                                          std::span<const std::uint8_t> palette,
                                                          [[maybe_unused]] Dxt5Path dxt5_path) {
    using R = fs::Result<std::vector<std::uint8_t>>;
    if (width == 0 || height == 0) return R::failure("Texture mipmap has zero dimension.", "");
    const auto kind = static_cast<std::uint8_t>(format);
    if (kind < 1 || kind > 13) return R::failure("Unsupported TXD pixel format.", "");
    if (compute_mip_byte_size(format, width, height, depth) > data.size()) {
        return R::failure("Truncated texture pixel buffer for mipmap level.", "");
    }
    // The palette is checked before the output exists; the outcome is the same
    // and a level that cannot decode allocates nothing.
    if (format == TxdPixelFormat::Pal8 && palette.size() < 1024) {
        return R::failure("Missing 256-entry palette for PAL8 texture.", "");
    }
    if (format == TxdPixelFormat::Pal4 && palette.size() < 64) {
        return R::failure("Missing 16-entry palette for PAL4 texture.", "");
    }

    const std::size_t count = std::size_t{width} * height;
    std::vector<std::uint8_t> out(count * 4, 255);
    const std::uint8_t* src = data.data();
    std::uint8_t* dst = out.data();
    const std::uint32_t force_alpha = has_alpha ? 0 : kAlphaMask;

    switch (format) {
    case TxdPixelFormat::Dxt1: {
        // Without alpha the transparent entry of three-colour mode shows as opaque black.
        const std::uint32_t transparent_alpha = has_alpha ? 0 : 255;
        decode_blocks(src, 8, width, height, out, [&](const std::uint8_t* b, std::uint8_t* to, std::size_t stride) {
            decode_bc1_color_block(b, true, transparent_alpha, to, stride);
        });
        break;
    }
    case TxdPixelFormat::Dxt3:
        decode_blocks(src, 16, width, height, out, decode_bc2_block);
        break;
    case TxdPixelFormat::Dxt5:
#if ZEDIREVE_TXD_SSSE3
        if (dxt5_path == Dxt5Path::Best && cpu_has_ssse3()) {
            decode_blocks(src, 16, width, height, out, decode_bc3_block_ssse3);
            break;
        }
#endif
        decode_blocks(src, 16, width, height, out, decode_bc3_block);
        break;
    case TxdPixelFormat::Bgra8888:
        decode_pixels<4>(src, count, dst, [force_alpha](const std::uint8_t* p) {
            const std::uint32_t v = load_word(p);  // B, G, R, A -> swap bytes 0 and 2
            return ((v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16)) | force_alpha;
        });
        break;
    case TxdPixelFormat::Bgrx8888:
        decode_pixels<4>(src, count, dst, [](const std::uint8_t* p) { return rgba_word(p[2], p[1], p[0], 255); });
        break;
    case TxdPixelFormat::Bgr888:
        if (depth == 24) {
            decode_pixels<3>(src, count, dst, [](const std::uint8_t* p) { return rgba_word(p[2], p[1], p[0], 255); });
        } else {
            decode_pixels<4>(src, count, dst, [](const std::uint8_t* p) { return rgba_word(p[2], p[1], p[0], 255); });
        }
        break;
    case TxdPixelFormat::Bgra4444:
        decode_pixels<2>(src, count, dst, [](const std::uint8_t* p) {
            const std::uint32_t v = read_u16_le(p);
            return rgba_word(((v >> 8) & 15) * 17, ((v >> 4) & 15) * 17, (v & 15) * 17, (v >> 12) * 17);
        });
        break;
    case TxdPixelFormat::Bgra5551:
        decode_pixels<2>(src, count, dst, [](const std::uint8_t* p) {
            const std::uint32_t v = read_u16_le(p);
            return from_5551(v, (v & 0x8000) ? 255 : 0);
        });
        break;
    case TxdPixelFormat::Bgrx5551:
        decode_pixels<2>(src, count, dst, [](const std::uint8_t* p) { return from_5551(read_u16_le(p), 255); });
        break;
    case TxdPixelFormat::Bgr565:
        decode_pixels<2>(src, count, dst, [](const std::uint8_t* p) {
            const std::uint32_t v = read_u16_le(p);
            return rgba_word(expand5(v >> 11), expand6((v >> 5) & 63), expand5(v & 31), 255);
        });
        break;
    case TxdPixelFormat::Lum8:
        decode_pixels<1>(src, count, dst, [](const std::uint8_t* p) { return rgba_word(p[0], p[0], p[0], 255); });
        break;
    case TxdPixelFormat::Pal8: decode_pal8(src, count, palette, has_alpha, dst); break;
    case TxdPixelFormat::Pal4: decode_pal4(src, count, depth, palette, has_alpha, dst); break;
    default: break;
    }
    return R::success(std::move(out));
}

}  // namespace zedireve::core::rw
