#pragma once
// Parsed-dictionary records for tests of code that reads dictionaries: textures
// with decoded levels of known pixels, textures whose base level did not decode,
// and exported images read back.
// Header only: only suites that link the RenderWare formats include it.

#include <stb_image.h>

#include <algorithm>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/rw/TxdParser.h"

namespace zedireve::test {

// A w x h level whose bytes differ by position and seed.
inline core::rw::TxdMipLevel rgba_level(std::uint16_t w, std::uint16_t h, std::uint8_t seed = 0) {
    core::rw::TxdMipLevel level{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    for (std::size_t i = 0; i < level.rgba.size(); ++i) level.rgba[i] = static_cast<std::uint8_t>(seed + i * 13);
    return level;
}

// A decodable texture of w x h with `levels` decoded levels, each side halving (at least 1).
inline core::rw::TxdTexture decoded_texture(std::string name, std::uint16_t w, std::uint16_t h,
                                            std::size_t levels = 1, std::uint8_t seed = 0) {
    core::rw::TxdTexture t;
    t.name = std::move(name);
    t.format_name = "B8G8R8A8";
    t.width = w;
    t.height = h;
    t.is_supported = true;
    for (std::size_t l = 0; l < levels; ++l) {
        t.mips.push_back(rgba_level(static_cast<std::uint16_t>(std::max(1, w >> l)),
                                    static_cast<std::uint16_t>(std::max(1, h >> l)),
                                    static_cast<std::uint8_t>(seed + l)));
    }
    return t;
}

inline constexpr const char* kUndecodableReason = "Unsupported non-PC TextureNative platform ID (6).";

// A texture listed with its size but without a decoded level.
inline core::rw::TxdTexture undecodable_texture(std::string name, std::uint16_t w = 8, std::uint16_t h = 8) {
    core::rw::TxdTexture t;
    t.name = std::move(name);
    t.width = w;
    t.height = h;
    t.unsupported_reason = kUndecodableReason;
    return t;
}

inline std::shared_ptr<const core::rw::TxdDictionary> shared_dictionary(std::vector<core::rw::TxdTexture> textures,
                                                                        std::string source_name = "test.txd") {
    auto d = std::make_shared<core::rw::TxdDictionary>();
    d->source_name = std::move(source_name);
    d->textures = std::move(textures);
    return d;
}

// An image file read back as RGBA (PNG, TGA or BMP); zero sides and no bytes when unreadable.
inline core::rw::TxdMipLevel read_image_rgba(const std::filesystem::path& path) {
    int w = 0, h = 0, comp = 0;
    unsigned char* data = stbi_load(path.string().c_str(), &w, &h, &comp, 4);
    if (!data) return {};
    core::rw::TxdMipLevel level{static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
                                std::vector<std::uint8_t>(data, data + static_cast<std::size_t>(w) * h * 4)};
    stbi_image_free(data);
    return level;
}

}  // namespace zedireve::test
