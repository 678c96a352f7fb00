#include <gtest/gtest.h>

#include "platform/TestEnv.h"
#include "platform/Platform.h"
#include "platform/windows/WindowsDetail.h"

#include <knownfolders.h>
#include <shlobj.h>

namespace zedireve::platform {
namespace {

namespace fs = std::filesystem;

fs::path known_local_app_data() {
    wchar_t* text = nullptr;
    fs::path folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &text)) && text) folder = text;
    CoTaskMemFree(text);
    return folder;
}

TEST(WinPaths, SystemPathsFromModuleAndKnownFolder) {
    const std::wstring exe = detail::module_file_name();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(fs::path(exe).filename(), "platform_tests.exe");
    // A buffer far too small grows by doubling until the whole name fits.
    EXPECT_EQ(detail::module_file_name(4), exe);

    const fs::path local = known_local_app_data();
    ASSERT_FALSE(local.empty());
    const bool existed = fs::exists(local / "ZEDIreve");
    const SystemPaths paths = get_system_paths();
    EXPECT_EQ(paths.exe_dir, fs::path(exe).parent_path());
    EXPECT_EQ(paths.data_dir, local / "ZEDIreve");
    EXPECT_EQ(paths.backup_dir, local / "ZEDIreve" / "backups");
    EXPECT_EQ(paths.settings_file, local / "ZEDIreve" / "settings.json");
    EXPECT_EQ(fs::exists(local / "ZEDIreve"), existed) << "nothing is created";
}

TEST(WinPaths, DataAndAssetFolderFallbacks) {
    test::TempDir tmp;
    const fs::path exe_dir = tmp.path / "Tools" / "Editor";
    const fs::path local = L"C:\\Users\\u\\AppData\\Local";
    fs::create_directories(exe_dir);

    SystemPaths paths = detail::system_paths_for(exe_dir, local);
    EXPECT_EQ(paths.data_dir, fs::path(L"C:\\Users\\u\\AppData\\Local\\ZEDIreve"));
    EXPECT_EQ(paths.backup_dir, fs::path(L"C:\\Users\\u\\AppData\\Local\\ZEDIreve\\backups"));
    EXPECT_EQ(paths.settings_file, fs::path(L"C:\\Users\\u\\AppData\\Local\\ZEDIreve\\settings.json"));
    EXPECT_EQ(paths.assets_dir, exe_dir / "assets");  // neither candidate exists

    // No known folder: the data live beside the executable.
    paths = detail::system_paths_for(exe_dir, fs::path());
    EXPECT_EQ(paths.data_dir, exe_dir / "data");
    EXPECT_EQ(paths.backup_dir, exe_dir / "data" / "backups");
    EXPECT_EQ(paths.settings_file, exe_dir / "data" / "settings.json");

    fs::create_directories(tmp.path / "Tools" / "assets");
    EXPECT_EQ(detail::system_paths_for(exe_dir, local).assets_dir, tmp.path / "Tools" / "assets");
    fs::create_directories(exe_dir / "assets");
    EXPECT_EQ(detail::system_paths_for(exe_dir, local).assets_dir, exe_dir / "assets");
}

TEST(WinPaths, AssetLookupTriesAssetsThenCurrentFolder) {
    test::TempDir tmp;
    const fs::path assets = tmp.path / "assets_dir";
    const fs::path cwd = tmp.path / L"r\u00E9pertoire";
    fs::create_directories(assets / "locales");
    fs::create_directories(cwd / "assets" / "fonts");
    test::write_file(assets / "locales" / "en.json", "{}");
    test::write_file(cwd / "assets" / "fonts" / "mono.ttf", "x");
    test::write_file(cwd / "assets" / "only-in-the-current-folder.txt", "x");

    struct Case { std::string relative; fs::path current; fs::path expected; };
    const Case cases[] = {
        {"locales/en.json", cwd, assets / "locales/en.json"},
        {"fonts/mono.ttf", cwd, cwd / "assets" / "fonts/mono.ttf"},
        {"fonts\\mono.ttf", cwd, cwd / "assets" / "fonts\\mono.ttf"},  // either separator
        {"fonts/missing.ttf", cwd, assets / "fonts/missing.ttf"},       // nowhere: the first candidate
        {"fonts/mono.ttf", fs::path(), assets / "fonts/mono.ttf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::resolve_asset_in(assets, c.current, c.relative), c.expected) << c.relative;
    }

    // The public lookup uses the current folder when the assets folder lacks the name.
    const fs::path before = fs::current_path();
    fs::current_path(cwd);
    const fs::path found = resolve_asset_path("only-in-the-current-folder.txt");
    fs::current_path(before);
    EXPECT_EQ(found, cwd / "assets" / "only-in-the-current-folder.txt");
}

}  // namespace
}  // namespace zedireve::platform
