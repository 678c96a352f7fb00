/*
 * Creates and keeps the model viewport's off-screen framebuffer: a colour texture plus a
 * depth-stencil renderbuffer. ensure_size rebuilds all three objects only when the clamped size
 * changes. bind and unbind switch drawing between this target and the default framebuffer, and
 * release deletes every name.
 */
#include "render/ViewportFbo.h"

#include <algorithm>

#include "render/GlLoader.h"

namespace zedireve::render {

ViewportFbo::~ViewportFbo() { release(); }

bool ViewportFbo::ensure_size(int requested_width, int requested_height) {
    if (!gl::is_gl_ready()) return false;
    // For example, a request of 0 x 5000 becomes 16 x 4096.
    const int w = std::clamp(requested_width, kMinSide, kMaxSide);
    const int h = std::clamp(requested_height, kMinSide, kMaxSide);
    if (framebuffer != 0 && w == width && h == height) return true;
    // The old objects are deleted before new ones are made, so the old image is lost on a resize.
    release();

    GLuint fb = 0, tex = 0, rb = 0;
    gl::GenFramebuffers(1, &fb);
    gl::BindFramebuffer(GL_FRAMEBUFFER, fb);
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl::FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    gl::GenRenderbuffers(1, &rb);
    gl::BindRenderbuffer(GL_RENDERBUFFER, rb);
    gl::RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
    gl::FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, rb);
    const GLenum status = gl::CheckFramebufferStatus(GL_FRAMEBUFFER);
    // The default bindings are restored whether or not the target is complete.
    gl::BindFramebuffer(GL_FRAMEBUFFER, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    gl::BindRenderbuffer(GL_RENDERBUFFER, 0);

    // The names are stored before the status check, so a failed target's release deletes all
    // three.
    framebuffer = fb;
    color_texture = tex;
    depth_stencil_renderbuffer = rb;
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        release();
        return false;
    }
    width = w;
    height = h;
    return true;
}

void ViewportFbo::bind() const {
    if (framebuffer == 0 || !gl::BindFramebuffer) return;
    gl::BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    // The viewport is set to this target's size. unbind leaves it as it is, so the caller must set
    // it again for the window.
    glViewport(0, 0, width, height);
}

void ViewportFbo::unbind() const {
    if (gl::BindFramebuffer) gl::BindFramebuffer(GL_FRAMEBUFFER, 0);
}

void ViewportFbo::release() {
    gl::delete_name(gl::DeleteRenderbuffers, depth_stencil_renderbuffer);
    gl::delete_name(glDeleteTextures, color_texture);
    gl::delete_name(gl::DeleteFramebuffers, framebuffer);
    width = 0;
    height = 0;
}

}  // namespace zedireve::render
