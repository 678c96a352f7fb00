/*
 * Checks the Linux path layout. get_system_paths takes the executable folder from /proc/self/exe
 * and the data folder from an absolute XDG_DATA_HOME or else from HOME/.local/share, with backups
 * and the settings file beneath it, and it creates nothing. assets_dir_for ranks candidate asset
 * folders around the executable. Asset lookup resolves names inside the chosen folder whatever the
 * current directory is, even one that has been deleted.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/TestEnv.h"
#include "platform/Platform.h"
#include "platform/linux/LinuxDetail.h"

namespace zedireve::platform {
namespace {

namespace stdfs = std::filesystem;

TEST(Paths, DataFolderFollowsXdgDataHome) {
    test::TempDir tmp;
    const stdfs::path home = tmp.path / "home";
    const stdfs::path xdg = tmp.path / "xdg";
    struct Case { const char* xdg_data_home; stdfs::path expected_data; };
    const std::string xdg_text = xdg.string();
    // An empty, unset or relative XDG_DATA_HOME falls back to HOME: with HOME at /t/home the data
    // folder is /t/home/.local/share/ZEDIreve.
    const Case cases[] = {
        {xdg_text.c_str(), xdg / "ZEDIreve"},
        {nullptr, home / ".local" / "share" / "ZEDIreve"},
        {"", home / ".local" / "share" / "ZEDIreve"},
        {"relative/data", home / ".local" / "share" / "ZEDIreve"},  // only absolute values count
    };
    std::error_code ec;
    // Read once outside the loop, since the executable folder must not depend on either variable.
    const stdfs::path exe_dir = stdfs::read_symlink("/proc/self/exe", ec).parent_path();
    for (const Case& c : cases) {
        // A guard per case restores HOME and XDG_DATA_HOME before the next case sets them again.
        test::EnvGuard env;
        env.set("HOME", home.c_str());
        env.set("XDG_DATA_HOME", c.xdg_data_home);
        const SystemPaths paths = get_system_paths();
        EXPECT_EQ(paths.exe_dir, exe_dir);
        EXPECT_EQ(paths.data_dir, c.expected_data);
        EXPECT_EQ(paths.backup_dir, c.expected_data / "backups");
        EXPECT_EQ(paths.settings_file, c.expected_data / "settings.json");
        EXPECT_FALSE(stdfs::exists(c.expected_data)) << "nothing is created";
    }
}

TEST(Paths, AssetsFolderCandidates) {
    test::TempDir tmp;
    const stdfs::path exe_dir = tmp.path / "prefix" / "bin";
    stdfs::create_directories(exe_dir);
    // Each step creates one more folder; the best existing one wins.
    EXPECT_EQ(detail::assets_dir_for(exe_dir), exe_dir / "assets");  // none exists
    // Best first: bin/assets, then prefix/assets, then prefix/share/zedireve/assets; when none
    // exists, bin/assets is still returned.
    stdfs::create_directories(tmp.path / "prefix" / "share" / "zedireve" / "assets");
    EXPECT_EQ(detail::assets_dir_for(exe_dir), tmp.path / "prefix" / "share" / "zedireve" / "assets");
    stdfs::create_directories(tmp.path / "prefix" / "assets");
    EXPECT_EQ(detail::assets_dir_for(exe_dir), tmp.path / "prefix" / "assets");
    stdfs::create_directories(exe_dir / "assets");
    EXPECT_EQ(detail::assets_dir_for(exe_dir), exe_dir / "assets");
}

TEST(Paths, AssetLookupStaysInTheAssetsFolder) {
    // Backslashes in the name become folder separators, so a Windows-style name finds the same
    // file.
    EXPECT_EQ(detail::resolve_asset_in("/opt/z/assets", "fonts\\mono.ttf"), stdfs::path("/opt/z/assets/fonts/mono.ttf"));
    EXPECT_EQ(detail::resolve_asset_in("/opt/z/assets", "locales"), stdfs::path("/opt/z/assets/locales"));
}

// Files planted in an "assets" folder where the program is started are never
// picked up, not even for names the real assets folder lacks.
TEST(Paths, PlantedAssetsInTheCurrentFolderAreIgnored) {
    std::error_code ec;
    const stdfs::path before = stdfs::current_path(ec);
    {
        test::TempDir tmp;
        stdfs::create_directories(tmp.path / "assets" / "locales");
        stdfs::create_directories(tmp.path / "assets" / "fonts");
        test::write_file(tmp.path / "assets" / "locales" / "en.json", "{}");
        test::write_file(tmp.path / "assets" / "fonts" / "planted-only.ttf", "x");
        // The real assets folder is read before the chdir, and it must differ from the planted one
        // for the checks to mean anything.
        const stdfs::path assets = get_system_paths().assets_dir;
        ASSERT_NE(assets, tmp.path / "assets");
        ASSERT_EQ(chdir(tmp.path.c_str()), 0);
        EXPECT_EQ(resolve_asset_path("locales/en.json"), assets / "locales" / "en.json");
        // Only the planted folder holds this file, yet the result still points into the real
        // assets folder, so lookup never falls back to the current folder.
        EXPECT_EQ(resolve_asset_path("fonts/planted-only.ttf"), assets / "fonts" / "planted-only.ttf");
        // The working folder is restored inside the scope, before TempDir removes the folder the
        // process was standing in.
        ASSERT_EQ(chdir(before.c_str()), 0);
    }
}

TEST(Paths, DeletedCurrentFolderDoesNotBreakLookups) {
    std::error_code ec;
    const stdfs::path before = stdfs::current_path(ec);
    {
        test::TempDir tmp;
        const stdfs::path gone = tmp.path / "gone";
        stdfs::create_directories(gone);
        ASSERT_EQ(chdir(gone.c_str()), 0);
        // With the current folder removed, the working directory can no longer be resolved, so
        // paths and lookups must rest on the executable's location alone.
        stdfs::remove(gone);
        const SystemPaths paths = get_system_paths();
        EXPECT_FALSE(paths.exe_dir.empty());
        EXPECT_EQ(resolve_asset_path("fonts/none.ttf"), paths.assets_dir / "fonts" / "none.ttf");
    }
    ASSERT_EQ(chdir(before.c_str()), 0);
}

}  // namespace
}  // namespace zedireve::platform
