// The program's resources, linked into this test program as into zedireve.exe,
// and the UTF-8 command line of WinMain.

#include <gtest/gtest.h>

#include "platform/Platform.h"
#include "platform/windows/WindowsDetail.h"

#include <winver.h>

namespace zedireve::platform {
namespace {

// Reads resource 1 of type 24, the standard manifest type, from this executable and returns its
// bytes as text, or an empty string if it is absent. The length comes from SizeofResource because
// the data carries no terminator.
std::string manifest_text() {
    const HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    if (!found) return {};
    const HGLOBAL loaded = LoadResource(nullptr, found);
    const auto* bytes = static_cast<const char*>(LockResource(loaded));
    return bytes ? std::string(bytes, SizeofResource(nullptr, found)) : std::string();
}

// Looks up a named string only under the 040904b0 translation, so a version block written under
// another translation yields empty strings.
std::wstring version_string(const std::vector<char>& block, const wchar_t* name) {
    wchar_t* value = nullptr;
    UINT length = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    if (!VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) || !value) return {};
    // The value points into block, so it is copied out while the caller still holds the block.
    return std::wstring(value);
}

TEST(WinResources, ManifestVersionBlockAndIcon) {
    const std::string manifest = manifest_text();
    // Substrings searched in the raw manifest XML: identity, architecture, DPI awareness, code
    // page, long path support, common controls and a GUID.
    for (const char* part : {"version=\"2.1.0.0\"", "name=\"ZEDIreve.Desktop\"", "processorArchitecture=\"amd64\"",
                             ">true/pm<", ">PerMonitorV2<", ">UTF-8</activeCodePage>", ">true</longPathAware>",
                             "Microsoft.Windows.Common-Controls", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
    }

    const std::wstring exe = detail::module_file_name();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // The major version sits in the high 16 bits and the minor in the low 16, so 2.1 gives
    // 0x00020001. The LS half holds build and revision, both zero.
    EXPECT_EQ(fixed->dwFileVersionMS, (2u << 16) | 1u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, (2u << 16) | 1u);
    EXPECT_EQ(version_string(block, L"FileVersion"), L"2.1.0.0");
    EXPECT_EQ(version_string(block, L"ProductName"), L"IMG Bench");
    EXPECT_EQ(version_string(block, L"InternalName"), L"ZEDIreve");
    EXPECT_EQ(version_string(block, L"OriginalFilename"), L"ZEDIreve.exe");

    // Icon group 101 holds the 256-pixel image too.
    const HANDLE big = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101), IMAGE_ICON, 256, 256, 0);
    // Without LR_SHARED the loaded icon belongs to the caller, which is why it is destroyed here.
    EXPECT_NE(big, nullptr);
    if (big) DestroyIcon(static_cast<HICON>(big));
}

TEST(WinResources, CommandLineArgumentsArriveAsUtf8) {
    // Quoted parts keep their spaces, non-ASCII text comes back as UTF-8 bytes, and a trailing
    // pair of quotes yields an empty argument instead of being dropped.
    const std::vector<std::string> args = command_line_utf8_arguments(
        L"\"C:\\Program Files\\ZEDIreve.exe\" --open \"D:\\\u00E9t\u00E9\\gta3.img\" --lang \u65E5\u672C \"\"");
    const std::vector<std::string> expected = {"C:\\Program Files\\ZEDIreve.exe", "--open",
                                               "D:\\\xC3\xA9t\xC3\xA9\\gta3.img", "--lang",
                                               "\xE6\x97\xA5\xE6\x9C\xAC", ""};
    EXPECT_EQ(args, expected);
    // Only the program: one argument.
    EXPECT_EQ(command_line_utf8_arguments(L"app.exe"), std::vector<std::string>{"app.exe"});
}

}  // namespace
}  // namespace zedireve::platform
