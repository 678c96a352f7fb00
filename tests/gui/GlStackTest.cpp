// The GUI stack works headless: an OpenGL 3.3 core context on Mesa, one
// Dear ImGui frame drawn through the real backends, pixels read back.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <array>
#include <cstdio>

#include "ui/AppWindow.h"

namespace zedireve::ui {
namespace {

// Creates a 320 x 240 window with a GL context through create_gl_window, checks that the context
// is 3.3 core or later, then draws one Dear ImGui frame through the GLFW and OpenGL 3 backends.
// The frame is a borderless red panel at the top-left over a blue clear, and one pixel is read
// back from each region. read_pixel reads one RGBA pixel from the current read buffer. ImGui is
// shut down before the window is destroyed, while its context still exists.
std::array<unsigned char, 4> read_pixel(int x, int y) {
    std::array<unsigned char, 4> px{};
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    return px;
}

TEST(GlStack, DrawsOneImGuiFrameAndReadsItBack) {
    ASSERT_TRUE(display_available()) << "no display: run this test under xvfb-run";
    auto created = create_gl_window(320, 240, "gl stack test", false);
    ASSERT_TRUE(created.is_ok()) << created.error->message << " " << created.error->detail;
    GLFWwindow* window = *created.value;

    int major = 0, minor = 0, profile = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    // Packs the version into one number, so 3.3 gives 33 and 4.5 gives 45, which passes for any
    // 3.3 or later version with a one-digit minor.
    EXPECT_GE(major * 10 + minor, 33);
    EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);

    ASSERT_TRUE(init_imgui(window).is_ok());
    ImGuiStyle& style = ImGui::GetStyle();
    style.Colors[ImGuiCol_WindowBg] = ImVec4(1.0f, 0.0f, 0.0f, 1.0f);  // pure red panel
    style.WindowBorderSize = 0.0f;

    // Both backend NewFrame calls come before ImGui::NewFrame, which uses the display size and
    // input they set.
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(100, 100));
    ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::End();
    ImGui::Render();

    int fb_w = 0, fb_h = 0;
    glfwGetFramebufferSize(window, &fb_w, &fb_h);
    // The framebuffer may differ from the window size, so it is checked here. Above 200 on each
    // side, the outside sample at fb_w - 20 lies well right of the 100-wide panel.
    ASSERT_GT(fb_w, 200);
    ASSERT_GT(fb_h, 200);
    glViewport(0, 0, fb_w, fb_h);
    glClearColor(0.0f, 0.0f, 1.0f, 1.0f);  // pure blue background
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // Waits until drawing has completed, so the error check and the readback see the finished
    // frame.
    glFinish();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    // GL rows start at the bottom: the panel covers the top-left 100 x 100.
    const auto inside = read_pixel(50, fb_h - 50);
    // Twenty pixels in from the right edge and twenty up from the bottom: the bottom-right corner,
    // which only the blue clear covers.
    const auto outside = read_pixel(fb_w - 20, 20);
    EXPECT_EQ(inside[0], 255);
    EXPECT_EQ(inside[1], 0);
    EXPECT_EQ(inside[2], 0);
    EXPECT_EQ(outside[0], 0);
    EXPECT_EQ(outside[1], 0);
    EXPECT_EQ(outside[2], 255);

    // Swapping comes after the readback, because the back buffer's contents are undefined once
    // swapped.
    glfwSwapBuffers(window);
    shutdown_imgui();
    destroy_gl_window(window);
}

}  // namespace
}  // namespace zedireve::ui
