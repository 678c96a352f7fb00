#include "core/rw/TxdParser.h"

namespace zedireve::core::rw {

namespace {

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

}  // namespace zedireve::core::rw
