// The dark caption through the desktop window manager, and the window's big
// and small icons from the executable's icon resource 101.

#include <dwmapi.h>

#include "platform/Platform.h"
#include "platform/windows/WindowsDetail.h"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3native.h>

namespace zedireve::platform {
namespace {

constexpr DWORD kImmersiveDarkMode = 20;        // DWMWA_USE_IMMERSIVE_DARK_MODE
constexpr DWORD kImmersiveDarkModeBefore20H1 = 19;
constexpr int kIconResource = 101;

void set_icon(HWND window, HINSTANCE module, int size, WPARAM which) {
    const HANDLE icon = LoadImageW(module, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, size, size, 0);
    if (icon) SendMessageW(window, WM_SETICON, which, reinterpret_cast<LPARAM>(icon));
}

}  // namespace

namespace detail {

void set_dark_caption(HWND window, bool dark, SetWindowAttribute set_attribute) {
    const BOOL value = dark ? TRUE : FALSE;
    if (FAILED(set_attribute(window, kImmersiveDarkMode, &value, sizeof value))) {
        set_attribute(window, kImmersiveDarkModeBefore20H1, &value, sizeof value);
    }
}

}  // namespace detail

void* native_window_handle(void* glfw_window) {
    if (!glfw_window) return nullptr;
    return glfwGetWin32Window(static_cast<GLFWwindow*>(glfw_window));
}

void keep_controller_library_loaded() {
    // The names GLFW tries, in its order; only one is loaded.
    for (const wchar_t* name : {L"xinput1_4.dll", L"xinput1_3.dll", L"xinput9_1_0.dll", L"xinput1_2.dll",
                                L"xinput1_1.dll"}) {
        HMODULE module = nullptr;
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, name, &module)) return;
    }
}

void apply_dark_title_bar(void* window, bool dark) {
    if (!window) return;
    const HWND hwnd = static_cast<HWND>(window);
    detail::set_dark_caption(hwnd, dark, DwmSetWindowAttribute);
    const HINSTANCE module = GetModuleHandleW(nullptr);
    set_icon(hwnd, module, 32, ICON_BIG);   // the icons live as long as the process
    set_icon(hwnd, module, 16, ICON_SMALL);
}

}  // namespace zedireve::platform
