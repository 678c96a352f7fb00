/*
 * Each test gets a hidden 64 x 64 GLFW window with a forward-compatible OpenGL 3.3 core context,
 * and the context is made current before the renderer's entry points are loaded. SetUp asserts on
 * a DISPLAY, so a run with no display fails instead of skipping. read_frame copies an FBO's colour
 * into a Frame. to_pixel turns float colours into 0–255 values, and pixel_near compares red, green
 * and blue within a tolerance, naming both pixels when they differ.
 */
#pragma once
// A hidden window with its own OpenGL 3.3 core context per test, the entry
// points loaded, and helpers to read the renderer's framebuffer back.
// Without a display the set-up fails: these tests never skip.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "render/GlLoader.h"
#include "render/ViewportFbo.h"

namespace zedireve::render::test {

class RenderGlTest : public ::testing::Test {
protected:
    GLFWwindow* window = nullptr;

    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        // A missing or empty DISPLAY variable both fail here.
        ASSERT_TRUE(display && *display) << "no display: run this test under xvfb-run";
        ASSERT_TRUE(glfwInit());
        glfwDefaultWindowHints();
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        window = glfwCreateWindow(64, 64, "render test", nullptr, nullptr);
        ASSERT_NE(window, nullptr);
        glfwMakeContextCurrent(window);
        ASSERT_TRUE(gl::init_gl_functions());
        // Clears errors left over from context creation and loading, so a test's first glGetError
        // sees only its own calls.
        while (glGetError() != GL_NO_ERROR) {
        }
    }

    void TearDown() override {
        if (window) {
            glfwMakeContextCurrent(nullptr);
            glfwDestroyWindow(window);
        }
    }

    // Every entry point outside the renderer's table that a test needs.
    template <typename Fn>
    static Fn proc(const char* name) {
        // Looks up entry points that gl::init_gl_functions does not load, cast to the caller's
        // function type.
        return reinterpret_cast<Fn>(glfwGetProcAddress(name));
    }
};

using Pixel = std::array<int, 4>;

// The framebuffer's colour, bottom row first.
struct Frame {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    Pixel at(int x, int y) const {
        // Rows are width*4 bytes long. For example, with width 64, (2, 1) starts at (64+2)*4 =
        // 264.
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
        return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
    }
};

inline Frame read_frame(const ViewportFbo& fbo) {
    Frame f{fbo.width, fbo.height, std::vector<std::uint8_t>(static_cast<std::size_t>(fbo.width) * fbo.height * 4)};
    gl::BindFramebuffer(GL_FRAMEBUFFER, fbo.framebuffer);
    // An alignment of 1 keeps rows tightly packed, which matches the buffer's size for any width.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, fbo.width, fbo.height, GL_RGBA, GL_UNSIGNED_BYTE, f.rgba.data());
    gl::BindFramebuffer(GL_FRAMEBUFFER, 0);
    return f;
}

inline Pixel to_pixel(float r, float g, float b) {
    // Clamps to [0, 1], scales and rounds. For example, 0.5 gives lround(127.5) = 128, and 1.2
    // gives 255.
    const auto q = [](float v) { return static_cast<int>(std::lround(std::min(std::max(v, 0.0f), 1.0f) * 255.0f)); };
    return {q(r), q(g), q(b), 255};
}

// Alpha is ignored, and each of the three channels may differ by up to the tolerance.
inline bool near_rgb(const Pixel& a, const Pixel& b, int tolerance) {
    for (int i = 0; i < 3; ++i) {
        if (std::abs(a[i] - b[i]) > tolerance) return false;
    }
    return true;
}

inline ::testing::AssertionResult pixel_near(const Pixel& actual, const Pixel& expected, int tolerance = 2) {
    if (near_rgb(actual, expected, tolerance)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << actual[0] << ", " << actual[1] << ", " << actual[2]
                                         << ") expected (" << expected[0] << ", " << expected[1] << ", "
                                         << expected[2] << ") within " << tolerance;
}

}  // namespace zedireve::render::test
