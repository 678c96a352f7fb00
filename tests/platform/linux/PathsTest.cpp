#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/TestEnv.h"
#include "platform/Platform.h"
#include "platform/linux/LinuxDetail.h"

namespace zedireve::platform {
namespace {

namespace fs = std::filesystem;

TEST(Paths, DataFolderFollowsXdgDataHome) {
    test::TempDir tmp;
    const fs::path home = tmp.path / "home";
    const fs::path xdg = tmp.path / "xdg";
    struct Case { const char* xdg_data_home; fs::path expected_data; };
    const std::string xdg_text = xdg.string();
    const Case cases[] = {
        {xdg_text.c_str(), xdg / "ZEDIreve"},
        {nullptr, home / ".local" / "share" / "ZEDIreve"},
        {"", home / ".local" / "share" / "ZEDIreve"},
        {"relative/data", home / ".local" / "share" / "ZEDIreve"},  // only absolute values count
    };
    std::error_code ec;
    const fs::path exe_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    for (const Case& c : cases) {
        test::EnvGuard env;
        env.set("HOME", home.c_str());
        env.set("XDG_DATA_HOME", c.xdg_data_home);
        const SystemPaths paths = get_system_paths();
        EXPECT_EQ(paths.exe_dir, exe_dir);
        EXPECT_EQ(paths.data_dir, c.expected_data);
        EXPECT_EQ(paths.backup_dir, c.expected_data / "backups");
        EXPECT_EQ(paths.settings_file, c.expected_data / "settings.json");
        EXPECT_FALSE(fs::exists(c.expected_data)) << "nothing is created";
    }
}

TEST(Paths, AssetsFolderCandidates) {
    test::TempDir tmp;
    const fs::path exe_dir = tmp.path / "prefix" / "bin";
    fs::create_directories(exe_dir);
    // Each step creates one more folder; the best existing one wins.
    EXPECT_EQ(detail::assets_dir_for(exe_dir), exe_dir / "assets");  // none exists
    fs::create_directories(tmp.path / "prefix" / "share" / "zedireve" / "assets");
    EXPECT_EQ(detail::assets_dir_for(exe_dir), tmp.path / "prefix" / "share" / "zedireve" / "assets");
    fs::create_directories(tmp.path / "prefix" / "assets");
    EXPECT_EQ(detail::assets_dir_for(exe_dir), tmp.path / "prefix" / "assets");
    fs::create_directories(exe_dir / "assets");
    EXPECT_EQ(detail::assets_dir_for(exe_dir), exe_dir / "assets");
}

TEST(Paths, AssetLookupTriesAssetsThenCurrentFolder) {
    test::TempDir tmp;
    const fs::path assets = tmp.path / "assets_dir";
    const fs::path cwd = tmp.path / "cwd";
    fs::create_directories(assets / "locales");
    fs::create_directories(cwd / "assets" / "fonts");
    test::write_file(assets / "locales" / "en.json", "{}");
    test::write_file(cwd / "assets" / "locales_only_here.json", "{}");
    test::write_file(cwd / "assets" / "fonts" / "mono.ttf", "x");

    struct Case { std::string relative; fs::path current; fs::path expected; };
    const Case cases[] = {
        {"locales/en.json", cwd, assets / "locales" / "en.json"},
        {"locales_only_here.json", cwd, cwd / "assets" / "locales_only_here.json"},
        {"fonts\\mono.ttf", cwd, cwd / "assets" / "fonts" / "mono.ttf"},  // either separator
        {"fonts/missing.ttf", cwd, assets / "fonts" / "missing.ttf"},      // nowhere: the first candidate
        {"locales_only_here.json", fs::path(), assets / "locales_only_here.json"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::resolve_asset_in(assets, c.current, c.relative), c.expected) << c.relative;
    }
}

TEST(Paths, DeletedCurrentFolderDoesNotBreakLookups) {
    std::error_code ec;
    const fs::path before = fs::current_path(ec);
    {
        test::TempDir tmp;
        const fs::path gone = tmp.path / "gone";
        fs::create_directories(gone);
        ASSERT_EQ(chdir(gone.c_str()), 0);
        fs::remove(gone);
        const SystemPaths paths = get_system_paths();
        EXPECT_FALSE(paths.exe_dir.empty());
        EXPECT_EQ(resolve_asset_path("fonts/none.ttf"), paths.assets_dir / "fonts" / "none.ttf");
    }
    ASSERT_EQ(chdir(before.c_str()), 0);
}

}  // namespace
}  // namespace zedireve::platform
