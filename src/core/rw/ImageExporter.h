#pragma once
// Writes one decoded texture level as a PNG, TGA or BMP file.

#include <cstdint>
#include <filesystem>

#include "core/rw/TxdParser.h"
#include "fs/Result.h"

namespace zedireve::core::rw {

enum class ImageExportFormat : std::uint8_t {
    Png = 0,
    Tga = 1,
    Bmp = 2,
};

// ".png", ".tga" or ".bmp"; ".png" for any other value.
const char* image_export_extension(ImageExportFormat format);

struct ImageExporter {
    // Encodes the level in memory, then writes it to a temporary file beside
    // `path` and renames it over `path`. A failure leaves `path` untouched.
    static fs::Result<void> export_mip_to_file(const TxdMipLevel& mip, const std::filesystem::path& path,
                                           ImageExportFormat format);
};

}  // namespace zedireve::core::rw
