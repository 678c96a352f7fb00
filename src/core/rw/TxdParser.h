#pragma once
// Texture dictionaries (TXD) of the PC platforms: the parsed records, the
// resolution of a native texture's pixel storage, and the parser.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "fs/Result.h"

namespace zedireve::core::rw {

// Storage kinds that can be decoded; the numbers are the stored byte values.
enum class TxdPixelFormat : std::uint8_t {
    Unknown = 0,
    Dxt1 = 1,       // BC1, 8 bytes per 4 x 4 block
    Dxt3 = 2,       // BC2, 16 bytes per block
    Dxt5 = 3,       // BC3, 16 bytes per block
    Bgra8888 = 4,   // B, G, R, A
    Bgrx8888 = 5,   // B, G, R, ignored byte
    Bgr888 = 6,     // B, G, R
    Bgra4444 = 7,   // A4 R4 G4 B4
    Bgra5551 = 8,   // A1 R5 G5 B5
    Bgrx5551 = 9,   // X1 R5 G5 B5
    Bgr565 = 10,    // R5 G6 B5
    Lum8 = 11,      // one grey byte
    Pal8 = 12,      // index into 256 RGBA entries
    Pal4 = 13,      // 4-bit index into 16 RGBA entries
};

// One decoded level.
struct TxdMipLevel {
    std::uint16_t width = 0;         // pixels, at least 1
    std::uint16_t height = 0;        // pixels, at least 1
    std::vector<std::uint8_t> rgba;  // width x height x 4 bytes, rows in stored order
};

struct TxdTexture {
    std::string name;                                   // up to the first NUL of its 32-byte field
    std::string mask_name;                              // alpha mask name, same form
    std::uint32_t platform_id = 0;                      // 8 Direct3D 8, 9 Direct3D 9
    std::uint32_t filter_flags = 0;                     // as stored, not interpreted
    std::uint32_t raster_format = 0;                    // RenderWare raster format flags
    std::uint32_t d3d_format = 0;                       // D3D9 format word (FourCC) or D3D8 alpha word
    TxdPixelFormat pixel_format = TxdPixelFormat::Unknown;
    std::string format_name;                            // display text of the storage kind
    std::uint16_t width = 0;                            // base level
    std::uint16_t height = 0;                           // base level
    std::uint8_t depth = 0;                             // bits per pixel as stored
    std::uint8_t mip_count = 0;                         // levels as stored
    std::uint8_t raster_type = 0;                       // as stored, not interpreted
    bool has_alpha = false;                             // passed to the decoder
    bool is_compressed = false;
    bool is_cubemap = false;                            // recorded only
    bool is_paletted = false;
    bool is_supported = false;                          // can be shown
    std::string unsupported_reason;                     // empty while supported
    std::vector<TxdMipLevel> mips;                      // decoded levels, base first
};

struct TxdWarning {
    std::uint8_t severity = 0;  // 0 note, 1 problem
    std::string texture_name;   // empty for findings about the dictionary
    std::string message;
};

struct TxdDictionary {
    std::string source_name;                   // file or entry name
    std::uint64_t file_size_bytes = 0;         // length of the parsed span
    std::uint32_t rw_version = 0;              // decoded version of the root chunk
    std::uint16_t declared_texture_count = 0;  // from the dictionary's Struct
    std::uint16_t device_id = 0;               // from the dictionary's Struct; stored only
    std::vector<TxdTexture> textures;          // one per TextureNative, in file order
    std::vector<TxdWarning> warnings;          // findings in the order met
};

struct TxdParser {
    // Reads the whole file (fs::read_whole_file: at most 256 MiB, a regular
    // file only) and parses it; the dictionary is named after the file.
    static fs::Result<TxdDictionary> parse_file(const std::filesystem::path& path);
    // Fails only when the dictionary itself is broken; damage to one texture or one
    // level is a warning, and the texture stays listed with its reason.
    static fs::Result<TxdDictionary> parse_bytes(std::span<const std::uint8_t> bytes, std::string source_name);
};

// Maps a PC native texture's header (platform 8 or 9) and its flags byte to a
// storage kind; sets the format fields of `texture` and returns is_supported.
bool resolve_pc_pixel_format(TxdTexture& texture, std::uint8_t flags);

namespace detail {
// Test seam, empty in the program: called before each level is decoded with the
// texture and the level number. Tests set it while no parse runs and throw
// std::bad_alloc from it to stand for exhausted memory.
extern void (*before_level_decode)(const TxdTexture& texture, std::size_t level);
}  // namespace detail

}  // namespace zedireve::core::rw
