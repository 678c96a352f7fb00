/*
 * Uploads RGBA8 pixels into a single OpenGL 2D texture. The texture's name is reused by later
 * uploads and deleted on release, move-assignment or destruction. A move hands the name to the
 * target and zeroes the source, so only one object ever deletes it. upload_mip checks a decoded
 * level's byte count before passing it to upload_rgba8, and the two filter helpers turn the mode
 * into GL filter values.
 */
#include "render/GpuTexture.h"

#include "render/GlLoader.h"

namespace zedireve::render {
namespace {

GLint plain_filter(TextureFilterMode filter) {
    return filter == TextureFilterMode::Linear ? GL_LINEAR : GL_NEAREST;
}

GLint mipmapped_filter(TextureFilterMode filter) {
    return filter == TextureFilterMode::Linear ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST;
}

}  // namespace

GpuTexture::~GpuTexture() { release(); }

// The source is zeroed so that its destructor deletes nothing.
GpuTexture::GpuTexture(GpuTexture&& other) noexcept : id(other.id), width(other.width), height(other.height) {
    other.id = 0;
    other.width = 0;
    other.height = 0;
}

GpuTexture& GpuTexture::operator=(GpuTexture&& other) noexcept {
    if (this == &other) return *this;
    // The current name is released first; otherwise it would be lost when other's name is taken
    // over.
    release();
    id = other.id;
    width = other.width;
    height = other.height;
    other.id = 0;
    other.width = 0;
    other.height = 0;
    return *this;
}

bool GpuTexture::upload_rgba8(std::uint16_t w, std::uint16_t h, const std::uint8_t* rgba, TextureFilterMode filter,
                              bool mipmaps) {
    if (w == 0 || h == 0 || rgba == nullptr) return false;
    if (id == 0) {
        GLuint name = 0;
        glGenTextures(1, &name);
        id = name;
    }
    glBindTexture(GL_TEXTURE_2D, id);
    // This sets GL_UNPACK_ALIGNMENT to 1 and leaves it there for later uploads in the context.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    // A mipmap min filter is used only after levels have been generated. If GenerateMipmap is
    // missing, the plain filter keeps the texture complete.
    if (mipmaps && gl::GenerateMipmap) {
        gl::GenerateMipmap(GL_TEXTURE_2D);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, mipmapped_filter(filter));
    } else {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, plain_filter(filter));
    }
    // GL allows only non-mipmap modes for magnification, so mag always uses the plain filter.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, plain_filter(filter));
    glBindTexture(GL_TEXTURE_2D, 0);
    width = w;
    height = h;
    return true;
}

bool GpuTexture::upload_mip(const core::rw::TxdMipLevel& level, TextureFilterMode filter, bool mipmaps) {
    // Computed in size_t so that large sides do not overflow int. For example, a 64 x 32 level
    // needs 8192 bytes.
    const std::size_t expected = std::size_t{level.width} * level.height * 4;
    if (level.width == 0 || level.height == 0 || level.rgba.empty() || level.rgba.size() != expected) return false;
    return upload_rgba8(level.width, level.height, level.rgba.data(), filter, mipmaps);
}

void GpuTexture::set_filter(TextureFilterMode filter) {
    if (id == 0) return;
    glBindTexture(GL_TEXTURE_2D, id);
    // Any mipmap levels remain, but the plain min filter stops them from being sampled.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, plain_filter(filter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, plain_filter(filter));
    glBindTexture(GL_TEXTURE_2D, 0);
}

void GpuTexture::release() {
    // The id becomes 0, so a later upload makes a new name.
    gl::delete_name(glDeleteTextures, id);
    width = 0;
    height = 0;
}

}  // namespace zedireve::render
