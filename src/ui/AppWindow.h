#pragma once
// The window, its OpenGL 3.3 core context and the Dear ImGui frame loop.

#include <string>
#include <vector>

#include "core/Result.h"

struct GLFWwindow;

namespace zedireve::ui {

constexpr int kWindowWidth = 1400;
constexpr int kWindowHeight = 860;
constexpr int kWindowMinWidth = 1024;
constexpr int kWindowMinHeight = 640;

// Initialises GLFW (once) and opens a window with an OpenGL 3.3 core context,
// made current. The detail of a failure is GLFW's own description.
core::Result<GLFWwindow*> create_gl_window(int width, int height, const std::string& title, bool visible);

// Creates the Dear ImGui context (keyboard navigation on, no layout file) and
// starts the GLFW and OpenGL 3 backends for the window.
core::Result<void> init_imgui(GLFWwindow* window);
void shutdown_imgui();

// Destroys the window and terminates GLFW.
void destroy_gl_window(GLFWwindow* window);

// True when an X11 or Wayland display is named in the environment.
bool display_available();

// Runs the workbench until its window is closed; returns the process exit code.
int run_app(const std::vector<std::string>& args);

}  // namespace zedireve::ui
