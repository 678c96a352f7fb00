/*
 * Checks how the Windows layer finds the running program and its folders. module_file_name is
 * checked against a tiny starting buffer, and get_system_paths against the local application data
 * folder read straight from the shell. system_paths_for is given chosen folders to test where data
 * and assets go, including the fallbacks. Asset lookup must ignore the working directory. Tests
 * that create folders do so inside a TempDir.
 */
#include <gtest/gtest.h>

#include "support/TestEnv.h"
#include "platform/Platform.h"
#include "platform/windows/WindowsDetail.h"

#include <knownfolders.h>
#include <shlobj.h>

namespace zedireve::platform {
namespace {

namespace stdfs = std::filesystem;

// Asks the shell for the local application data folder and returns an empty path on failure or a
// null result. The returned buffer is freed whether or not the call succeeded.
stdfs::path known_local_app_data() {
    wchar_t* text = nullptr;
    stdfs::path folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &text)) && text) folder = text;
    CoTaskMemFree(text);
    return folder;
}

TEST(WinPaths, SystemPathsFromModuleAndKnownFolder) {
    const std::wstring exe = detail::module_file_name();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(stdfs::path(exe).filename(), "platform_tests.exe");
    // A buffer far too small grows by doubling until the whole name fits.
    EXPECT_EQ(detail::module_file_name(4), exe);

    const stdfs::path local = known_local_app_data();
    ASSERT_FALSE(local.empty());
    // Records whether the data folder existed beforehand, so the last check can show that
    // get_system_paths only computes paths and creates nothing.
    const bool existed = stdfs::exists(local / "ZEDIreve");
    const SystemPaths paths = get_system_paths();
    EXPECT_EQ(paths.exe_dir, stdfs::path(exe).parent_path());
    EXPECT_EQ(paths.data_dir, local / "ZEDIreve");
    EXPECT_EQ(paths.backup_dir, local / "ZEDIreve" / "backups");
    EXPECT_EQ(paths.settings_file, local / "ZEDIreve" / "settings.json");
    EXPECT_EQ(stdfs::exists(local / "ZEDIreve"), existed) << "nothing is created";
}

TEST(WinPaths, DataAndAssetFolderFallbacks) {
    test::TempDir tmp;
    const stdfs::path exe_dir = tmp.path / "Tools" / "Editor";
    // This folder is never created, yet data paths are still built under it, so they are plain
    // joins of the given root.
    const stdfs::path local = L"C:\\Users\\u\\AppData\\Local";
    stdfs::create_directories(exe_dir);

    SystemPaths paths = detail::system_paths_for(exe_dir, local);
    EXPECT_EQ(paths.data_dir, stdfs::path(L"C:\\Users\\u\\AppData\\Local\\ZEDIreve"));
    EXPECT_EQ(paths.backup_dir, stdfs::path(L"C:\\Users\\u\\AppData\\Local\\ZEDIreve\\backups"));
    EXPECT_EQ(paths.settings_file, stdfs::path(L"C:\\Users\\u\\AppData\\Local\\ZEDIreve\\settings.json"));
    EXPECT_EQ(paths.assets_dir, exe_dir / "assets");  // neither candidate exists

    // No known folder: the data live beside the executable.
    paths = detail::system_paths_for(exe_dir, stdfs::path());
    EXPECT_EQ(paths.data_dir, exe_dir / "data");
    EXPECT_EQ(paths.backup_dir, exe_dir / "data" / "backups");
    EXPECT_EQ(paths.settings_file, exe_dir / "data" / "settings.json");

    // Assets come from exe_dir/assets, then from the parent's assets folder, and otherwise fall
    // back to exe_dir/assets even if it is missing. Creating Tools/assets first makes the second
    // candidate win; creating Editor/assets afterwards makes the first win again.
    stdfs::create_directories(tmp.path / "Tools" / "assets");
    EXPECT_EQ(detail::system_paths_for(exe_dir, local).assets_dir, tmp.path / "Tools" / "assets");
    stdfs::create_directories(exe_dir / "assets");
    EXPECT_EQ(detail::system_paths_for(exe_dir, local).assets_dir, exe_dir / "assets");
}

TEST(WinPaths, AssetLookupStaysInTheAssetsFolder) {
    // Backslashes and forward slashes in the relative name both come out as backslash separators,
    // and UTF-8 bytes become the matching wide character.
    EXPECT_EQ(detail::resolve_asset_in(L"C:\\z\\assets", "fonts\\mono.ttf"), stdfs::path(L"C:\\z\\assets\\fonts\\mono.ttf"));
    EXPECT_EQ(detail::resolve_asset_in(L"C:\\z\\assets", "fonts/\xC3\xA9.ttf"), stdfs::path(L"C:\\z\\assets\\fonts\\\u00E9.ttf"));

    // Files planted in an "assets" folder where the program is started are never picked up.
    test::TempDir tmp;
    stdfs::create_directories(tmp.path / "assets" / "fonts");
    test::write_file(tmp.path / "assets" / "fonts" / "planted-only.ttf", "x");
    const stdfs::path assets = get_system_paths().assets_dir;
    // If the executable's asset folder were this temp folder, the test would prove nothing, so it
    // stops here.
    ASSERT_NE(assets, tmp.path / "assets");
    const stdfs::path before = stdfs::current_path();
    // The working directory is restored before any expectation runs, so a failure cannot leave the
    // process inside the temp folder.
    stdfs::current_path(tmp.path);
    const stdfs::path found = resolve_asset_path("fonts/planted-only.ttf");
    stdfs::current_path(before);
    // The path is built under the executable's assets folder even though only the planted copy
    // exists, so the working directory never enters the lookup.
    EXPECT_EQ(found, assets / "fonts" / "planted-only.ttf");
}

}  // namespace
}  // namespace zedireve::platform
