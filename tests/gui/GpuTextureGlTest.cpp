// GPU textures and the viewport framebuffer on a real context (Mesa llvmpipe).

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "gui/RenderGlFixture.h"
#include "render/GpuTexture.h"
#include "render/ViewportFbo.h"

namespace zedireve::render::test {
namespace {

using GpuTextureGl = RenderGlTest;
using ViewportFboGl = RenderGlTest;

// Binds the texture to query it and then binds 0 again, so queries leave no texture bound.
GLint texture_param(GLuint id, GLenum param) {
    GLint v = 0;
    glBindTexture(GL_TEXTURE_2D, id);
    glGetTexParameteriv(GL_TEXTURE_2D, param, &v);
    glBindTexture(GL_TEXTURE_2D, 0);
    return v;
}

// Reads width or height of mip level 0, the size the upload actually gave the GL texture.
GLint level_size(GLuint id, GLenum which) {
    GLint v = 0;
    glBindTexture(GL_TEXTURE_2D, id);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, which, &v);
    glBindTexture(GL_TEXTURE_2D, 0);
    return v;
}

// The byte count is independent of w and h, so callers can build levels whose buffer does not
// match 4 bytes per pixel; every byte is 0x80.
core::rw::TxdMipLevel level_of(std::uint16_t w, std::uint16_t h, std::size_t bytes) {
    return core::rw::TxdMipLevel{w, h, std::vector<std::uint8_t>(bytes, 0x80)};
}

// Each refused upload must create no GL name, and must not touch an existing texture.
TEST_F(GpuTextureGl, RefusedUploadsCreateAndChangeNothing) {
    // 4 x 4 RGBA is 64 bytes, enough for every raw case, so only the zero side or null pointer
    // causes each refusal.
    const std::vector<std::uint8_t> pixels(4 * 4 * 4, 0xFF);
    const struct {
        std::string name;
        std::uint16_t w, h;
        const std::uint8_t* data;
    } raw_cases[] = {{"zero width", 0, 4, pixels.data()}, {"zero height", 4, 0, pixels.data()}, {"null pixels", 4, 4, nullptr}};
    // A 2 x 2 RGBA level needs exactly 16 bytes, so 15 and 17 are each one off; an empty buffer
    // and a zero width are refused as well.
    const struct {
        std::string name;
        core::rw::TxdMipLevel level;
    } mip_cases[] = {{"one byte short", level_of(2, 2, 15)}, {"one byte long", level_of(2, 2, 17)},
                     {"no buffer", level_of(2, 2, 0)}, {"zero side", level_of(0, 2, 0)}};

    for (const auto& c : raw_cases) {
        SCOPED_TRACE(c.name);
        GpuTexture t;
        EXPECT_FALSE(t.upload_rgba8(c.w, c.h, c.data, TextureFilterMode::Linear, true));
        EXPECT_EQ(t.id, 0u);
        EXPECT_EQ(t.width, 0);
    }
    for (const auto& c : mip_cases) {
        SCOPED_TRACE(c.name);
        GpuTexture t;
        EXPECT_FALSE(t.upload_mip(c.level, TextureFilterMode::Linear, true));
        EXPECT_EQ(t.id, 0u);
    }

    // A refused upload leaves an existing texture as it was.
    GpuTexture t;
    // 2 x 2 x 4 = 16 bytes matches exactly and is accepted.
    ASSERT_TRUE(t.upload_mip(level_of(2, 2, 16), TextureFilterMode::Linear, false));
    const std::uint32_t id = t.id;
    // 4 x 4 needs 64 bytes and gets 63. The Nearest filter here must not reach the old texture
    // either, as the GL_LINEAR check below shows.
    EXPECT_FALSE(t.upload_mip(level_of(4, 4, 63), TextureFilterMode::Nearest, false));
    EXPECT_EQ(t.id, id);
    EXPECT_EQ(t.width, 2);
    EXPECT_EQ(level_size(id, GL_TEXTURE_WIDTH), 2);
    EXPECT_EQ(texture_param(id, GL_TEXTURE_MIN_FILTER), GL_LINEAR);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GpuTextureGl, UploadSetsFiltersWrapAndKeepsItsName) {
    // 256 bytes covers both sizes used below: 8 x 4 needs 128 and 5 x 2 needs 40.
    const std::vector<std::uint8_t> pixels(8 * 8 * 4, 0x40);
    // The last case casts 7 to TextureFilterMode, a value outside the named modes, and expects
    // nearest filtering for it.
    const struct {
        TextureFilterMode filter;
        bool mipmaps;
        GLint min, mag;
    } cases[] = {
        {TextureFilterMode::Linear, true, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR},
        {TextureFilterMode::Linear, false, GL_LINEAR, GL_LINEAR},
        {TextureFilterMode::Nearest, true, GL_NEAREST_MIPMAP_NEAREST, GL_NEAREST},
        {static_cast<TextureFilterMode>(7), false, GL_NEAREST, GL_NEAREST},
    };
    GpuTexture t;
    std::uint32_t first_id = 0;
    std::uint16_t side = 8;
    for (const auto& c : cases) {
        // Packs the case into one trace number: the filter's value times ten, plus one when
        // mipmaps are on.
        SCOPED_TRACE(static_cast<int>(c.filter) * 10 + c.mipmaps);
        // Height is side / 2 in integer division, so the uploads alternate 8 x 4 and 5 x 2.
        ASSERT_TRUE(t.upload_rgba8(side, static_cast<std::uint16_t>(side / 2), pixels.data(), c.filter, c.mipmaps));
        if (first_id == 0) first_id = t.id;
        EXPECT_EQ(t.id, first_id);  // re-uploads of other sizes reuse the name
        EXPECT_EQ(t.width, side);
        EXPECT_EQ(t.height, side / 2);
        EXPECT_EQ(level_size(t.id, GL_TEXTURE_WIDTH), side);
        EXPECT_EQ(level_size(t.id, GL_TEXTURE_HEIGHT), side / 2);
        EXPECT_EQ(texture_param(t.id, GL_TEXTURE_MIN_FILTER), c.min);
        EXPECT_EQ(texture_param(t.id, GL_TEXTURE_MAG_FILTER), c.mag);
        EXPECT_EQ(texture_param(t.id, GL_TEXTURE_WRAP_S), GL_REPEAT);
        EXPECT_EQ(texture_param(t.id, GL_TEXTURE_WRAP_T), GL_REPEAT);
        side = static_cast<std::uint16_t>(side == 8 ? 5 : 8);  // odd widths need unpack alignment 1
    }
    // After the uploads, unpack alignment is left at 1, and no texture stays bound.
    GLint align = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &align);
    EXPECT_EQ(align, 1);
    GLint bound = -1;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, 0);

    ASSERT_TRUE(t.upload_rgba8(8, 8, pixels.data(), TextureFilterMode::Linear, true));
    t.set_filter(TextureFilterMode::Nearest);  // drops the mipmapped minification
    EXPECT_EQ(texture_param(t.id, GL_TEXTURE_MIN_FILTER), GL_NEAREST);
    EXPECT_EQ(texture_param(t.id, GL_TEXTURE_MAG_FILTER), GL_NEAREST);
    // set_filter on a texture that was never uploaded creates no name and raises no GL error.
    GpuTexture empty;
    empty.set_filter(TextureFilterMode::Linear);
    EXPECT_EQ(empty.id, 0u);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GpuTextureGl, MovesHandOverTheName) {
    const std::vector<std::uint8_t> pixels(2 * 2 * 4, 0x10);
    std::uint32_t id = 0;
    GpuTexture target;
    {
        GpuTexture source;
        ASSERT_TRUE(source.upload_rgba8(2, 2, pixels.data(), TextureFilterMode::Linear, false));
        id = source.id;
        // Move construction takes the name and sizes, and leaves the source with id 0 and zero
        // sizes.
        GpuTexture moved(std::move(source));
        EXPECT_EQ(source.id, 0u);
        EXPECT_EQ(source.width, 0);
        EXPECT_EQ(source.height, 0);
        EXPECT_EQ(moved.id, id);
        EXPECT_EQ(moved.width, 2);

        ASSERT_TRUE(target.upload_rgba8(2, 2, pixels.data(), TextureFilterMode::Linear, false));
        const std::uint32_t old_target = target.id;
        target = std::move(moved);
        EXPECT_FALSE(glIsTexture(old_target));  // the target's own texture is deleted
        EXPECT_EQ(moved.id, 0u);
        GpuTexture& self = target;
        target = std::move(self);  // self-assignment keeps it
        EXPECT_EQ(target.id, id);
    }  // the emptied source and the moved-from texture delete nothing
    // The name survives the scope, so destroying the emptied objects did not delete it.
    EXPECT_TRUE(glIsTexture(id));
    EXPECT_EQ(target.height, 2);
    // release deletes the GL texture and resets id to 0.
    target.release();
    EXPECT_FALSE(glIsTexture(id));
    EXPECT_EQ(target.id, 0u);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Each side is clamped on its own to the range 16 to 4096: 0, 10 and -7 become 16, while 5000 and
// 4097 become 4096.
TEST_F(ViewportFboGl, SizeIsClampedAndRecreatedOnlyOnChange) {
    const struct {
        int w, h;
        int expect_w, expect_h;
    } cases[] = {{0, 0, 16, 16}, {5000, 300, 4096, 300}, {10, 10, 16, 16}, {-7, 4097, 16, 4096}, {640, 480, 640, 480}};
    ViewportFbo fbo;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        ASSERT_TRUE(fbo.ensure_size(c.w, c.h));
        EXPECT_EQ(fbo.width, c.expect_w);
        EXPECT_EQ(fbo.height, c.expect_h);
        EXPECT_EQ(level_size(fbo.color_texture, GL_TEXTURE_WIDTH), c.expect_w);
        EXPECT_EQ(level_size(fbo.color_texture, GL_TEXTURE_HEIGHT), c.expect_h);
        // A depth-stencil renderbuffer is created along with the colour texture at every size.
        EXPECT_NE(fbo.depth_stencil_renderbuffer, 0u);
    }

    // The same clamped size again keeps every name; ensure_size leaves nothing bound.
    const std::uint32_t framebuffer = fbo.framebuffer, color = fbo.color_texture, depth = fbo.depth_stencil_renderbuffer;
    // This matches the last case's 640 x 480, so no object is recreated.
    ASSERT_TRUE(fbo.ensure_size(640, 480));
    EXPECT_EQ(fbo.framebuffer, framebuffer);
    EXPECT_EQ(fbo.color_texture, color);
    EXPECT_EQ(fbo.depth_stencil_renderbuffer, depth);
    GLint binding = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &binding);
    EXPECT_EQ(binding, 0);
    glGetIntegerv(GL_RENDERBUFFER_BINDING, &binding);
    EXPECT_EQ(binding, 0);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &binding);
    EXPECT_EQ(binding, 0);

    // bind makes the framebuffer current and sets the viewport to its size.
    fbo.bind();
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &binding);
    EXPECT_EQ(binding, static_cast<GLint>(framebuffer));
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 640);
    EXPECT_EQ(viewport[3], 480);
    // Completeness is checked while the framebuffer is bound, with its colour and depth-stencil
    // attachments in place.
    EXPECT_EQ(gl::CheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    fbo.unbind();
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &binding);
    EXPECT_EQ(binding, 0);

    // A new size replaces the objects; release deletes them and zeroes all five fields.
    ASSERT_TRUE(fbo.ensure_size(100, 50));
    // Resizing deleted the previous colour texture.
    EXPECT_FALSE(glIsTexture(color));
    const std::uint32_t color2 = fbo.color_texture;
    fbo.release();
    EXPECT_FALSE(glIsTexture(color2));
    EXPECT_EQ(fbo.framebuffer, 0u);
    EXPECT_EQ(fbo.color_texture, 0u);
    EXPECT_EQ(fbo.depth_stencil_renderbuffer, 0u);
    EXPECT_EQ(fbo.width, 0);
    EXPECT_EQ(fbo.height, 0);
    // With no framebuffer ever created, bind leaves the default framebuffer (0) bound and raises
    // no GL error.
    ViewportFbo never_made;
    never_made.bind();  // nothing to bind
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &binding);
    EXPECT_EQ(binding, 0);
    // A single error check at the end catches a GL error from any step above.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
}  // namespace zedireve::render::test
