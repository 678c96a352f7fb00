#include "core/rw/TxdParser.h"

// Sections: pixel format resolution; one TextureNative; the dictionary; files.

#include <new>

#include "core/rw/RwStream.h"
#include "core/rw/TxdDecoder.h"
#include "fs/WholeFile.h"

namespace zedireve::core::rw {

void (*detail::before_level_decode)(const TxdTexture&, std::size_t) = nullptr;

namespace {

constexpr std::uint64_t kMaxTxdFileBytes = 268435456;  // 256 MiB, accepted exactly
constexpr std::uint16_t kMaxTextureSide = 16384;

constexpr std::uint32_t kFourCcDxt1 = 0x31545844;  // "DXT1"
constexpr std::uint32_t kFourCcDxt3 = 0x33545844;  // "DXT3"
constexpr std::uint32_t kFourCcDxt5 = 0x35545844;  // "DXT5"

constexpr std::uint32_t kRasterPal8 = 0x2000;
constexpr std::uint32_t kRasterPal4 = 0x4000;
constexpr std::uint32_t kRasterLayoutMask = 0x0F00;

bool set_format(TxdTexture& t, TxdPixelFormat format, const char* name) {
    t.pixel_format = format;
    t.format_name = name;
    t.is_supported = true;
    return true;
}

bool set_unsupported(TxdTexture& t, std::string name, const char* reason) {
    t.pixel_format = TxdPixelFormat::Unknown;
    t.format_name = std::move(name);
    t.unsupported_reason = reason;
    t.is_supported = false;
    return false;
}

// The palette counts as having alpha when its layout field names an alpha layout.
bool resolve_palette(TxdTexture& t, bool eight_bit) {
    const std::uint32_t layout = t.raster_format & kRasterLayoutMask;
    t.has_alpha = layout == 0x100 || layout == 0x300 || layout == 0x500;
    t.is_paletted = true;
    if (eight_bit) return set_format(t, TxdPixelFormat::Pal8, t.has_alpha ? "PAL8 (RGBA)" : "PAL8 (RGB)");
    return set_format(t, TxdPixelFormat::Pal4, t.has_alpha ? "PAL4 (RGBA)" : "PAL4 (RGB)");
}

bool resolve_layout(TxdTexture& t) {
    switch (t.raster_format & kRasterLayoutMask) {
    case 0x100: t.has_alpha = true; return set_format(t, TxdPixelFormat::Bgra5551, "RASTER_1555 (BGRA5551)");
    case 0x200: t.has_alpha = false; return set_format(t, TxdPixelFormat::Bgr565, "RASTER_565 (BGR565)");
    case 0x300: t.has_alpha = true; return set_format(t, TxdPixelFormat::Bgra4444, "RASTER_4444 (BGRA4444)");
    case 0x400: t.has_alpha = false; return set_format(t, TxdPixelFormat::Lum8, "RASTER_LUM8");
    case 0x500: t.has_alpha = true; return set_format(t, TxdPixelFormat::Bgra8888, "RASTER_8888 (BGRA32)");
    case 0x600:
        t.has_alpha = false;
        if (t.depth == 24) return set_format(t, TxdPixelFormat::Bgr888, "RASTER_888 (BGR24)");
        return set_format(t, TxdPixelFormat::Bgrx8888, "RASTER_888 (BGRX32)");
    case 0xA00: t.has_alpha = false; return set_format(t, TxdPixelFormat::Bgrx5551, "RASTER_555 (BGRX5551)");
    default:
        return set_unsupported(t, "Unsupported Raster", "Unsupported RenderWare raster format flags.");
    }
}

bool resolve_uncompressed(TxdTexture& t) {
    if (t.raster_format & kRasterPal8) return resolve_palette(t, true);
    if (t.raster_format & kRasterPal4) return resolve_palette(t, false);
    return resolve_layout(t);
}

}  // namespace

bool resolve_pc_pixel_format(TxdTexture& t, std::uint8_t flags) {
    if (t.platform_id == 9) {
        t.has_alpha = (flags & 0x01) != 0;
        t.is_cubemap = (flags & 0x02) != 0;
        t.is_compressed = (flags & 0x08) != 0;
        // The FourCC decides before the flags byte and the palette bits.
        switch (t.d3d_format) {
        case kFourCcDxt1: t.is_compressed = true; return set_format(t, TxdPixelFormat::Dxt1, "DXT1");
        case kFourCcDxt3:
            t.has_alpha = t.is_compressed = true;
            return set_format(t, TxdPixelFormat::Dxt3, "DXT3");
        case kFourCcDxt5:
            t.has_alpha = t.is_compressed = true;
            return set_format(t, TxdPixelFormat::Dxt5, "DXT5");
        default: break;
        }
        if ((t.raster_format & (kRasterPal8 | kRasterPal4)) != 0 || (flags & 0x08) == 0) {
            return resolve_uncompressed(t);
        }
        return set_unsupported(t, "Unsupported Compressed D3D9", "Unknown D3D9 FourCC compression format.");
    }

    // Direct3D 8: the flags byte is the compression code.
    t.has_alpha = t.d3d_format != 0;
    switch (flags) {
    case 0: return resolve_uncompressed(t);
    case 1: t.is_compressed = true; return set_format(t, TxdPixelFormat::Dxt1, "DXT1 (D3D8)");
    case 3:
        t.has_alpha = t.is_compressed = true;
        return set_format(t, TxdPixelFormat::Dxt3, "DXT3 (D3D8)");
    case 5:
        t.has_alpha = t.is_compressed = true;
        return set_format(t, TxdPixelFormat::Dxt5, "DXT5 (D3D8)");
    default:
        return set_unsupported(t, "Unknown D3D8 Compression (" + std::to_string(flags) + ")",
                               "Unsupported D3D8 compression code.");
    }
}

namespace {

// ---- One TextureNative ----

void add_warning(std::vector<TxdWarning>& warnings, std::uint8_t severity, std::string texture_name,
                 std::string message) {
    warnings.push_back(TxdWarning{severity, std::move(texture_name), std::move(message)});
}

// Marks the texture unusable and records the reason as a warning of its own.
void reject(TxdTexture& t, std::vector<TxdWarning>& warnings, std::uint8_t severity, std::string reason) {
    t.is_supported = false;
    t.unsupported_reason = reason;
    add_warning(warnings, severity, t.name, std::move(reason));
}

// Reads the 88-byte header in file order; stops at the first missing field.
bool read_native_header(RwCursor& c, TxdTexture& t, std::uint8_t& flags) {
    return c.read_u32(t.platform_id) && c.read_u32(t.filter_flags) && c.read_fixed_string(32, t.name) &&
           c.read_fixed_string(32, t.mask_name) && c.read_u32(t.raster_format) && c.read_u32(t.d3d_format) &&
           c.read_u16(t.width) && c.read_u16(t.height) && c.read_u8(t.depth) && c.read_u8(t.mip_count) &&
           c.read_u8(t.raster_type) && c.read_u8(flags);
}

// PAL4 comes in two forms. The game's PC files hold 32 palette entries (128 bytes,
// the first 16 used) and one index a byte; the packed form holds 16 entries and two
// pixels a byte. `depth` is what the decoder is told for the form.
struct Pal4Form {
    std::uint64_t palette_bytes;
    std::uint8_t depth;
};
constexpr Pal4Form kPal4ByteForm{128, 8};
constexpr Pal4Form kPal4PackedForm{64, 4};

// The form's palette, the base level's size field and that many bytes are present,
// and the size covers the base level in that form.
bool pal4_form_fits(RwCursor c, const Pal4Form& form, const TxdTexture& t) {
    std::uint32_t size = 0;
    return c.skip(form.palette_bytes) && c.read_u32(size) && size <= c.remaining() &&
           size >= compute_mip_byte_size(TxdPixelFormat::Pal4, t.width, t.height, form.depth);
}

// The form whose sizes fit the bytes present; when both do, a stored depth of 4
// names the packed one. Empty when neither fits.
const Pal4Form* choose_pal4_form(const RwCursor& c, const TxdTexture& t) {
    const Pal4Form* first = t.depth == 4 ? &kPal4PackedForm : &kPal4ByteForm;
    const Pal4Form* second = t.depth == 4 ? &kPal4ByteForm : &kPal4PackedForm;
    if (pal4_form_fits(c, *first, t)) return first;
    if (pal4_form_fits(c, *second, t)) return second;
    return nullptr;
}

// Reads, decodes and appends the level chain. A failure at the base level makes the
// texture unusable; at a later level it is a note and the levels so far stay.
void read_levels(RwCursor& c, TxdTexture& t, std::uint8_t depth, std::span<const std::uint8_t> palette,
                 std::vector<TxdWarning>& warnings) {
    const std::size_t level_count = t.mip_count == 0 ? 1 : t.mip_count;
    std::uint16_t w = t.width, h = t.height;
    for (std::size_t level = 0; level < level_count; ++level) {
        // Ends the chain; at the base level the texture becomes unusable.
        auto stop = [&](const std::string& base_reason, std::string message) {
            if (level == 0) {
                t.is_supported = false;
                t.unsupported_reason = base_reason;
            }
            add_warning(warnings, level == 0 ? 1 : 0, t.name, std::move(message));
        };
        const std::string at_level = std::to_string(level);
        std::uint32_t size = 0;
        if (!c.read_u32(size)) {
            return stop("Missing base mipmap data size.", "Truncated mipmap size header at level " + at_level);
        }
        const auto data = c.read_span(size);  // the next level starts after the declared size
        if (!data) {
            return stop("Truncated base mipmap pixel data.", "Truncated mipmap pixel payload at level " + at_level);
        }
        // Decoding needs up to eight times the stored size; running out of memory
        // costs this level, not the dictionary.
        try {
            if (detail::before_level_decode) detail::before_level_decode(t, level);
            auto pixels = decode_txd_mip_to_rgba8(t.pixel_format, w, h, depth, t.has_alpha, *data, palette);
            if (!pixels.is_ok()) return stop(pixels.error->message, pixels.error->message);
            t.mips.push_back(TxdMipLevel{w, h, std::move(*pixels.value)});
        } catch (const std::bad_alloc&) {
            return stop("Not enough memory to decode base mipmap level.",
                        "Not enough memory to decode mipmap level " + at_level);
        }
        w = static_cast<std::uint16_t>(w > 1 ? w / 2 : 1);
        h = static_cast<std::uint16_t>(h > 1 ? h / 2 : 1);
    }
}

TxdTexture parse_texture_native(RwCursor payload, std::vector<TxdWarning>& warnings) {
    TxdTexture t;
    RwChunkHeader header;
    auto body = payload.read_chunk_payload(header);
    if (!body || header.type != kChunkStruct) {
        t.unsupported_reason = "Missing Struct chunk.";
        add_warning(warnings, 1, "", "TextureNative chunk missing Struct payload.");
        return t;
    }
    RwCursor& c = *body;
    std::uint8_t flags = 0;
    if (!read_native_header(c, t, flags)) {
        // All fields but the flags byte were read when the cursor stands at offset 87.
        const bool only_flags_missing = c.pos == 87;
        t.unsupported_reason = "Truncated TextureNative header.";
        add_warning(warnings, 1, t.name,
                    only_flags_missing ? "Truncated TextureNative flags byte."
                                       : "Truncated TextureNative 88-byte header.");
        return t;
    }

    if (t.platform_id != 8 && t.platform_id != 9) {
        const std::string id = std::to_string(t.platform_id);
        t.format_name = "Platform #" + id;
        reject(t, warnings, 0, "Unsupported non-PC TextureNative platform ID (" + id + ").");
        return t;
    }
    if (!resolve_pc_pixel_format(t, flags)) {
        add_warning(warnings, 0, t.name, t.unsupported_reason);
        return t;
    }
    if (t.width == 0 || t.height == 0 || t.width > kMaxTextureSide || t.height > kMaxTextureSide) {
        reject(t, warnings, 1, "Invalid or out-of-range texture dimensions.");
        return t;
    }

    std::span<const std::uint8_t> palette;
    std::uint8_t depth = t.depth;
    if (t.pixel_format == TxdPixelFormat::Pal8) {
        const auto entries = c.read_span(1024);
        if (!entries) {
            reject(t, warnings, 1, "Truncated PAL8 1024-byte palette.");
            return t;
        }
        palette = *entries;
    } else if (t.pixel_format == TxdPixelFormat::Pal4) {
        if (c.remaining() < kPal4PackedForm.palette_bytes) {
            reject(t, warnings, 1, "Truncated PAL4 64-byte palette.");
            return t;
        }
        const Pal4Form* form = choose_pal4_form(c, t);
        if (!form) {
            reject(t, warnings, 1, "Truncated texture pixel buffer for mipmap level.");
            return t;
        }
        palette = *c.read_span(form->palette_bytes);
        depth = form->depth;
    }

    read_levels(c, t, depth, palette, warnings);
    if (t.mips.empty()) {
        t.is_supported = false;
        if (t.unsupported_reason.empty()) t.unsupported_reason = "No decodable mipmap levels.";
    }
    return t;
}

}  // namespace

// ---- The dictionary ----

fs::Result<TxdDictionary> TxdParser::parse_bytes(std::span<const std::uint8_t> bytes, std::string source_name) {
    using R = fs::Result<TxdDictionary>;
    if (bytes.size() < kChunkHeaderSize) {
        return R::failure("File is too small to contain a RenderWare TXD header.", "");
    }
    RwCursor file{bytes.data(), bytes.size(), 0};
    RwChunkHeader root_header;
    auto root = file.read_chunk_payload(root_header);
    // Some tools declare more root bytes than they write (the whole file length,
    // say): a whole root header reads up to the end of the file instead.
    std::uint64_t missing_root_bytes = 0;
    if (!root && root_header.type == kChunkTexDictionary) {
        missing_root_bytes = root_header.size - file.remaining();
        root = RwCursor{bytes.data() + file.pos, file.remaining(), 0};
    }
    if (!root || root_header.type != kChunkTexDictionary) {
        return R::failure("Invalid or truncated TexDictionary (0x16) root chunk.", "");
    }

    TxdDictionary dict;
    dict.source_name = std::move(source_name);
    dict.file_size_bytes = bytes.size();
    dict.rw_version = root_header.version;
    if (missing_root_bytes != 0) {
        add_warning(dict.warnings, 1, "",
                    "TexDictionary root chunk runs past the end of the file (" + std::to_string(missing_root_bytes) +
                        " bytes missing); read up to the end.");
    }

    RwChunkHeader struct_header;
    auto info = root->read_chunk_payload(struct_header);
    if (!info || struct_header.type != kChunkStruct) return R::failure("TexDictionary missing Struct header.", "");
    if (info->size >= 2) info->read_u16(dict.declared_texture_count);
    if (info->size >= 4) info->read_u16(dict.device_id);

    while (!root->at_end()) {
        RwChunkHeader child_header;
        auto child = root->read_chunk_payload(child_header);
        if (!child) {
            add_warning(dict.warnings, 1, "", "Truncated child chunk inside TexDictionary.");
            break;
        }
        if (child_header.type == kChunkTextureNative) {
            dict.textures.push_back(parse_texture_native(*child, dict.warnings));
        }
    }

    if (dict.declared_texture_count != dict.textures.size()) {
        add_warning(dict.warnings, 0, "",
                    "Declared texture count (" + std::to_string(dict.declared_texture_count) +
                        ") differs from parsed TextureNative chunks (" + std::to_string(dict.textures.size()) + ").");
    }
    return R::success(std::move(dict));
}

// ---- Files ----

fs::Result<TxdDictionary> TxdParser::parse_file(const std::filesystem::path& path) {
    static constexpr fs::WholeFileMessages kMessages{"Failed to stat TXD file.", "TXD file exceeds 256 MiB safety limit.",
                                                 "Failed to open TXD file.", "Not enough memory to read TXD file.",
                                                 "Failed to read complete TXD file."};
    const fs::Result<std::vector<std::uint8_t>> bytes = fs::read_whole_file(path, kMaxTxdFileBytes, kMessages);
    if (!bytes.is_ok()) return fs::Result<TxdDictionary>::failure(*bytes.error);
    return parse_bytes(*bytes.value, fs::path_to_utf8(path.filename()));
}

}  // namespace zedireve::core::rw
