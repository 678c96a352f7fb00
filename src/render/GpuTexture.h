#pragma once
// One 2D OpenGL texture made from RGBA8 pixels; owns its name, move-only.

#include <cstdint>

#include "core/rw/TxdParser.h"

namespace zedireve::render {

enum class TextureFilterMode : std::uint8_t {
    Linear = 0,   // GL_LINEAR, GL_LINEAR_MIPMAP_LINEAR with mipmaps
    Nearest = 1,  // GL_NEAREST, GL_NEAREST_MIPMAP_NEAREST; any other value acts so too
};

struct GpuTexture {
    std::uint32_t id = 0;      // OpenGL texture name; 0 = none
    std::uint16_t width = 0;   // of the last successful upload; 0 when empty
    std::uint16_t height = 0;  // of the last successful upload; 0 when empty

    GpuTexture() = default;
    ~GpuTexture();
    GpuTexture(GpuTexture&& other) noexcept;
    GpuTexture& operator=(GpuTexture&& other) noexcept;
    GpuTexture(const GpuTexture&) = delete;
    GpuTexture& operator=(const GpuTexture&) = delete;

    // width x height pixels of R, G, B, A bytes. False, touching nothing, for a
    // zero side or null pixels. A texture that exists keeps its name.
    bool upload_rgba8(std::uint16_t width, std::uint16_t height, const std::uint8_t* rgba, TextureFilterMode filter,
                      bool mipmaps);
    // One decoded level; false unless its buffer holds exactly width x height x 4 bytes.
    bool upload_mip(const core::rw::TxdMipLevel& level, TextureFilterMode filter, bool mipmaps);
    // Plain (non-mipmapped) filtering for both directions; nothing when empty.
    void set_filter(TextureFilterMode filter);
    void release();
};

}  // namespace zedireve::render
