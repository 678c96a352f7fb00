#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/Platform.h"
#include "platform/windows/WindowsDetail.h"

namespace zedireve::platform {
namespace {

namespace stdfs = std::filesystem;

// Segoe UI, Segoe UI Semibold and Consolas, in the folder where Windows keeps
// its fonts (Wine ships none of the three; the folder is there).
TEST(WinFonts, FallbacksComeFromTheSystemsFontFolder) {
    wchar_t windows[MAX_PATH] = {};
    ASSERT_NE(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
    const stdfs::path fonts_folder = stdfs::path(windows) / L"Fonts";
    const SystemFonts fonts = system_fallback_fonts();
    const std::pair<const stdfs::path*, const wchar_t*> expected[] = {
        {&fonts.ui, L"segoeui.ttf"}, {&fonts.heading, L"seguisb.ttf"}, {&fonts.mono, L"consola.ttf"}};
    for (const auto& [path, name] : expected) {
        EXPECT_EQ(path->filename(), stdfs::path(name));
        std::error_code ec;
        EXPECT_TRUE(stdfs::equivalent(path->parent_path(), fonts_folder, ec)) << path->string() << " " << ec.message();
    }
}

}  // namespace
}  // namespace zedireve::platform
