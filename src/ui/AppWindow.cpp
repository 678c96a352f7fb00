/*
 * Opens the GLFW window with an OpenGL 3.3 core context, starts Dear ImGui on it and runs a
 * minimal frame loop until the window is closed. create_gl_window must come before init_imgui,
 * because the backends need the window and its current context. shutdown_imgui must come before
 * destroy_gl_window, which also terminates GLFW. A file-local string holds the text of GLFW's last
 * reported error, and failures pass it on as their detail. run_app first checks for a display; on
 * each failure it releases what already exists, prints to stderr and returns 1.
 */
#include "ui/AppWindow.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <cstdio>
#include <cstdlib>

namespace zedireve::ui {
namespace {

std::string g_last_glfw_error;  // last text from GLFW's error callback

// A null description still yields the prefix with an empty text, e.g. "GLFW error 65544: ".
void on_glfw_error(int code, const char* description) {
    g_last_glfw_error = "GLFW error " + std::to_string(code) + ": " + (description ? description : "");
}

}  // namespace

bool display_available() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

core::Result<GLFWwindow*> create_gl_window(int width, int height, const std::string& title, bool visible) {
    // Registered before glfwInit so that an initialisation failure is also captured in
    // g_last_glfw_error.
    glfwSetErrorCallback(on_glfw_error);
    // Cleared so that a failure's detail comes only from this attempt, not from an earlier one.
    g_last_glfw_error.clear();
    if (!glfwInit()) {
        return core::Result<GLFWwindow*>::failure("Failed to initialize the windowing library.", g_last_glfw_error);
    }
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, visible ? GLFW_TRUE : GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(width, height, title.c_str(), nullptr, nullptr);
    if (!window) {
        // Copied before glfwTerminate, because any error reported during termination would
        // overwrite the shared string.
        std::string detail = g_last_glfw_error;
        glfwTerminate();
        return core::Result<GLFWwindow*>::failure("Failed to create the main window.", detail);
    }
    // The context must be current before the swap interval is set and before the OpenGL 3 backend
    // starts.
    glfwMakeContextCurrent(window);
    // An interval of 1 waits for vertical sync, so glfwSwapBuffers paces the frame loop.
    glfwSwapInterval(1);
    return core::Result<GLFWwindow*>::success(window);
}

core::Result<void> init_imgui(GLFWwindow* window) {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // A null IniFilename means no layout file is read or written.
    io.IniFilename = nullptr;
    // True lets the backend install its GLFW input callbacks on this window.
    if (!ImGui_ImplGlfw_InitForOpenGL(window, true)) {
        ImGui::DestroyContext();
        return core::Result<void>::failure("Failed to start the GUI platform backend.", "");
    }
    // The GLSL version string matches the 3.3 core context requested above.
    if (!ImGui_ImplOpenGL3_Init("#version 330")) {
        // The platform backend is unwound before the context it was started in is destroyed.
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
        return core::Result<void>::failure("Failed to start the GUI renderer backend.", "");
    }
    return core::Result<void>::success();
}

// Teardown runs in the reverse order of init_imgui.
void shutdown_imgui() {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
}

void destroy_gl_window(GLFWwindow* window) {
    // GLFW is terminated even when the window is null.
    if (window) glfwDestroyWindow(window);
    glfwTerminate();
}

int run_app(const std::vector<std::string>& /*args*/) {
    // Only the environment variables are checked; an empty value counts as unset.
    if (!display_available()) {
        std::fprintf(stderr,
                     "zedireve: no display found (DISPLAY and WAYLAND_DISPLAY are unset).\n"
                     "Start it on a desktop session, or headless under Xvfb:\n"
                     "  xvfb-run -a zedireve [archive.img]\n");
        return 1;
    }
    auto created = create_gl_window(kWindowWidth, kWindowHeight, "ZEDIreve", true);
    if (!created.is_ok()) {
        std::fprintf(stderr, "zedireve: %s %s\n", created.error->message.c_str(), created.error->detail.c_str());
        return 1;
    }
    GLFWwindow* window = *created.value;
    // Sets a minimum size only; the maximum is left unlimited.
    glfwSetWindowSizeLimits(window, kWindowMinWidth, kWindowMinHeight, GLFW_DONT_CARE, GLFW_DONT_CARE);
    auto gui = init_imgui(window);
    if (!gui.is_ok()) {
        std::fprintf(stderr, "zedireve: %s\n", gui.error->message.c_str());
        destroy_gl_window(window);
        return 1;
    }

    // Events are polled rather than waited for, so a frame is drawn on every vertical sync even
    // when idle.
    while (!glfwWindowShouldClose(window)) {
        glfwPollEvents();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();

        // A single undecorated window covers the viewport's work area, which excludes any OS
        // taskbars.
        const ImGuiViewport* viewport = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(viewport->WorkPos);
        ImGui::SetNextWindowSize(viewport->WorkSize);
        ImGui::Begin("ZEDIreve", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
        ImGui::TextUnformatted("ZEDIreve - IMG Bench");
        ImGui::End();

        ImGui::Render();
        int fb_w = 0, fb_h = 0;
        // The framebuffer size can differ from the window size on high-DPI displays, so the
        // viewport uses the framebuffer.
        glfwGetFramebufferSize(window, &fb_w, &fb_h);
        glViewport(0, 0, fb_w, fb_h);
        glClearColor(0.09f, 0.09f, 0.10f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
    }

    shutdown_imgui();
    destroy_gl_window(window);
    return 0;
}

}  // namespace zedireve::ui
