/*
 * Exercises the Windows shell and window helpers. It covers the /select parameter for revealing a
 * file, refusing to open anything that is not an existing folder, and the dark caption through an
 * injected attribute setter. It also checks that the controller library stays loaded across GLFW
 * restarts and that a GLFW window gets both icons. The GLFW tests ask for no client API and keep
 * the window hidden. Each test calls glfwInit and glfwTerminate itself, so the tests do not depend
 * on their order.
 */
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include "support/TestEnv.h"
#include "platform/Platform.h"
#include "platform/windows/WindowsDetail.h"

namespace zedireve::platform {
namespace {

namespace stdfs = std::filesystem;

TEST(WinShell, RevealSelectsTheQuotedPath) {
    // The path is wrapped in quotes after /select, so spaces and non-ASCII characters pass through
    // unchanged.
    EXPECT_EQ(detail::reveal_parameters(L"C:\\Games\\my mods\\gta3.img"), L"/select,\"C:\\Games\\my mods\\gta3.img\"");
    EXPECT_EQ(detail::reveal_parameters(L"D:\\\u00E9t\u00E9 \u6A21.img"), L"/select,\"D:\\\u00E9t\u00E9 \u6A21.img\"");
}

// Only an existing folder is handed to the shell: a file would be started
// with its associated program.
TEST(WinShell, OpenFolderRefusesWhatIsNotAnExistingFolder) {
    test::TempDir tmp;
    test::write_file(tmp.path / "tool.bat", "echo");
    EXPECT_FALSE(open_directory_in_file_manager(tmp.path / "missing"));
    EXPECT_FALSE(open_directory_in_file_manager(tmp.path / "tool.bat"));
    // A relative name is refused as well.
    EXPECT_FALSE(open_directory_in_file_manager("relative\\folder"));
}

TEST(WinWindow, DarkCaptionTriesAttribute19OnlyWhen20IsRefused) {
    struct Call { DWORD attribute; BOOL value; DWORD size; };
    // These are static because the fake is a captureless lambda converted to a function pointer,
    // and it can reach only static state.
    static std::vector<Call> calls;
    static bool accept_20 = true;
    const detail::SetWindowAttribute fake = [](HWND, DWORD attribute, LPCVOID value, DWORD size) -> HRESULT {
        calls.push_back({attribute, *static_cast<const BOOL*>(value), size});
        // Attribute 20 is refused only when the case says so, and 19 is always accepted, so each
        // case expects at most two calls.
        return attribute == 20 && !accept_20 ? E_INVALIDARG : S_OK;
    };
    struct Case { bool dark; bool accepts_20; std::vector<DWORD> attributes; BOOL value; };
    const Case cases[] = {
        {true, true, {20}, TRUE},
        {true, false, {20, 19}, TRUE},
        {false, true, {20}, FALSE},
        {false, false, {20, 19}, FALSE},
    };
    for (const Case& c : cases) {
        calls.clear();
        accept_20 = c.accepts_20;
        // A made-up handle is enough, because only the fake ever sees it.
        detail::set_dark_caption(reinterpret_cast<HWND>(0x1234), c.dark, fake);
        ASSERT_EQ(calls.size(), c.attributes.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].attribute, c.attributes[i]);
            EXPECT_EQ(calls[i].value, c.value);
            // The size passed is that of a BOOL, which is four bytes on Windows.
            EXPECT_EQ(calls[i].size, 4u);
        }
    }
}

// Reads an icon's size from its colour bitmap, or from the mask if there is none. GetIconInfo
// hands the caller both bitmaps, so whichever exist are deleted before returning.
SIZE icon_size(HICON icon) {
    ICONINFO info{};
    SIZE size{0, 0};
    if (!GetIconInfo(icon, &info)) return size;
    BITMAP bitmap{};
    if (GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap)) {
        size = {bitmap.bmWidth, bitmap.bmHeight};
    }
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    return size;
}

// Returns whichever XInput DLL is already loaded in this process, checked in this order, without
// loading one. It returns null if none is loaded.
HMODULE loaded_controller_library() {
    for (const wchar_t* name : {L"xinput1_4.dll", L"xinput1_3.dll", L"xinput9_1_0.dll", L"xinput1_2.dll",
                                L"xinput1_1.dll"}) {
        if (const HMODULE module = GetModuleHandleW(name)) return module;
    }
    return nullptr;
}

// glfwTerminate unloads the controller library; under Wine a thread of that
// library, started by GLFW's first look for controllers, may still run there.
TEST(WinWindow, ControllerLibraryStaysLoadedAfterGlfwEnds) {
    ASSERT_EQ(glfwInit(), GLFW_TRUE);
    const HMODULE library = loaded_controller_library();
    // The test relies on glfwInit having loaded a controller library; without one there is nothing
    // to keep loaded.
    ASSERT_NE(library, nullptr);
    keep_controller_library_loaded();
    glfwTerminate();
    // The same module handle after glfwTerminate shows the library was not unloaded.
    EXPECT_EQ(loaded_controller_library(), library);

    ASSERT_EQ(glfwInit(), GLFW_TRUE);  // GLFW starts again over the kept library
    EXPECT_EQ(loaded_controller_library(), library);
    glfwTerminate();
}

// The chain the user interface uses: a GLFW window, its native handle, the
// caption and the icons from resource 101 (linked into this test program).
TEST(WinWindow, GlfwWindowGetsBothIconsFromResource101) {
    apply_dark_title_bar(nullptr, true);  // nothing to do
    EXPECT_EQ(native_window_handle(nullptr), nullptr);

    ASSERT_EQ(glfwInit(), GLFW_TRUE);
    // Called before any window exists, so the glfwTerminate at the end cannot unload the
    // controller library, as the previous test requires.
    keep_controller_library_loaded();
    // With no client API the window gets no OpenGL context, so no graphics driver is involved.
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(320, 200, "icons", nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    const HWND hwnd = static_cast<HWND>(native_window_handle(window));
    ASSERT_TRUE(IsWindow(hwnd));

    apply_dark_title_bar(hwnd, true);
    // WM_GETICON reads back the icons set on the window: the big one must be 32 pixels square and
    // the small one 16.
    const auto big = reinterpret_cast<HICON>(SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0));
    const auto small = reinterpret_cast<HICON>(SendMessageW(hwnd, WM_GETICON, ICON_SMALL, 0));
    ASSERT_NE(big, nullptr);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(icon_size(big).cx, 32);
    EXPECT_EQ(icon_size(big).cy, 32);
    EXPECT_EQ(icon_size(small).cx, 16);
    EXPECT_EQ(icon_size(small).cy, 16);

    glfwDestroyWindow(window);
    glfwTerminate();
}

}  // namespace
}  // namespace zedireve::platform
