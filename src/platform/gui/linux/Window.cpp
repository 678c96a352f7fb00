// Window icon (PNG images built into the program) and the title bar variant
// hint that X11 window managers read (_GTK_THEME_VARIANT).

// Our headers come first: Xlib defines macros such as None and Status.
#include "platform/Platform.h"
#include "platform/linux/LinuxDetail.h"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stb_image.h>

#include <cstring>
#include <vector>

namespace zedireve::platform {
namespace {

bool on_x11() {
#if GLFW_VERSION_MAJOR > 3 || (GLFW_VERSION_MAJOR == 3 && GLFW_VERSION_MINOR >= 4)
    return glfwGetPlatform() == GLFW_PLATFORM_X11;
#else
    return true;  // builds before 3.4 run on X11 only
#endif
}

void set_window_icon(GLFWwindow* window) {
    std::vector<GLFWimage> images;
    for (const detail::IconImage& icon : detail::window_icon_images()) {
        int width = 0, height = 0, channels = 0;
        unsigned char* pixels = stbi_load_from_memory(icon.png, static_cast<int>(icon.png_size), &width, &height,
                                                      &channels, 4);
        if (pixels) images.push_back(GLFWimage{width, height, pixels});
    }
    if (!images.empty()) glfwSetWindowIcon(window, static_cast<int>(images.size()), images.data());
    for (GLFWimage& image : images) stbi_image_free(image.pixels);
}

void set_theme_variant(GLFWwindow* window, bool dark) {
    Display* display = glfwGetX11Display();
    const ::Window id = glfwGetX11Window(window);
    if (!display || id == 0) return;
    const char* variant = dark ? "dark" : "light";
    const Atom property = XInternAtom(display, "_GTK_THEME_VARIANT", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    XChangeProperty(display, id, property, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(variant), static_cast<int>(std::strlen(variant)));
    XFlush(display);
}

}  // namespace

namespace detail {

unsigned long x11_window_id(void* window) {
    if (!window || !on_x11()) return 0;
    return static_cast<unsigned long>(glfwGetX11Window(static_cast<GLFWwindow*>(window)));
}

}  // namespace detail

// GLFW's own handle serves the Linux forms, which reach X11 through it.
void* native_window_handle(void* glfw_window) { return glfw_window; }

// GLFW reads controllers on Linux through its own code.
void keep_controller_library_loaded() {}

void apply_dark_title_bar(void* window, bool dark) {
    if (!window || !on_x11()) return;  // Wayland compositors take neither hint from the client
    auto* glfw_window = static_cast<GLFWwindow*>(window);
    set_theme_variant(glfw_window, dark);
    set_window_icon(glfw_window);
}

}  // namespace zedireve::platform
