#pragma once
// Builds TXD bytes for tests: native texture Structs and whole dictionaries, on
// the chunk writer. Written from the file layout alone; shares nothing with the parser.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/RwChunkWriter.h"

namespace zedireve::test {

constexpr std::uint32_t kFourCcDxt1 = 0x31545844;
constexpr std::uint32_t kFourCcDxt3 = 0x33545844;
constexpr std::uint32_t kFourCcDxt5 = 0x35545844;

struct TxdTextureSpec {
    std::uint32_t platform_id = 9;
    std::uint32_t filter_flags = 0x1106;
    std::string name = "tex";
    std::string mask_name;
    std::uint32_t raster_format = 0x0500;
    std::uint32_t d3d_format = 21;  // D3D9 format word, or the D3D8 alpha word
    std::uint16_t width = 1;
    std::uint16_t height = 1;
    std::uint8_t depth = 32;
    std::uint8_t mip_count = 1;
    std::uint8_t raster_type = 4;
    std::uint8_t flags = 0;         // D3D9 flags byte, or the D3D8 compression code
    Bytes palette;                  // written as is after the header
    std::vector<Bytes> levels;      // each written after its u32 size
};

// The two ways of storing a 4-bit paletted (PAL4) raster. Bytes: as the game's PC
// files hold it, 32 palette entries (the first 16 used, the rest zero) and one byte
// per pixel holding its index, depth 8. Packed: 16 entries and two pixels a byte,
// the first in the low nibble, rows not padded, depth 4.
enum class Pal4Layout { Bytes, Packed };

// A Direct3D 9 PAL4 texture (raster 0x4500, RGBA palette) of w x h; `level_indices`
// holds each level's pixel indices (0-15) row by row, base level first.
TxdTextureSpec pal4_texture(Pal4Layout layout, std::uint16_t width, std::uint16_t height,
                            const std::vector<std::array<std::uint8_t, 4>>& palette,
                            const std::vector<Bytes>& level_indices);

// The native texture Struct payload: 88-byte header, palette, size-prefixed levels.
Bytes texture_native_struct(const TxdTextureSpec& spec);
// A TextureNative chunk holding the Struct and an empty Extension.
Bytes texture_native_chunk(const TxdTextureSpec& spec);
// A TexDictionary: its Struct (count, device id), then the given child chunks.
Bytes txd_file(std::uint16_t declared_count, const std::vector<Bytes>& children, std::uint16_t device_id = 2);
// A dictionary of the given textures, with the matching count.
Bytes txd_of(const std::vector<TxdTextureSpec>& textures);

}  // namespace zedireve::test
