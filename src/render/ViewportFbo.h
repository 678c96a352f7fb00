#pragma once
// The off-screen render target of the model viewport: an RGBA8 colour texture
// and a depth-stencil renderbuffer, 16 to 4096 pixels a side.

#include <cstdint>

namespace zedireve::render {

struct ViewportFbo {
    static constexpr int kMinSide = 16;
    static constexpr int kMaxSide = 4096;

    std::uint32_t framebuffer = 0;                 // 0 = not created
    std::uint32_t color_texture = 0;               // colour attachment 0; the image that is shown
    std::uint32_t depth_stencil_renderbuffer = 0;  // GL_DEPTH24_STENCIL8
    std::int32_t width = 0;                        // 16..4096; 0 when not created
    std::int32_t height = 0;                       // 16..4096; 0 when not created

    ViewportFbo() = default;
    ~ViewportFbo();
    ViewportFbo(const ViewportFbo&) = delete;  // a copy would delete the names twice
    ViewportFbo& operator=(const ViewportFbo&) = delete;

    // A complete target of the clamped size exists afterwards; recreated only
    // when that size changes. False, creating nothing, before the entry points load.
    bool ensure_size(int width, int height);
    // Draw target and viewport; nothing when not created.
    void bind() const;
    // Back to the default framebuffer; the viewport is left as it is.
    void unbind() const;
    void release();
};

}  // namespace zedireve::render
