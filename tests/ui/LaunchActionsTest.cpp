// "--open" before the first frame, with a real controller.

#include <gtest/gtest.h>

#include "GuiContext.h"
#include "app/ArchiveController.h"
#include "app/Localization.h"
#include "support/RawImgWriter.h"
#include "ui/AppRunner.h"

namespace zedireve::ui {
namespace {

namespace fs = std::filesystem;

TEST(LaunchActions, OpenSucceedsAsTheActiveTabOrFailsWithOneToast) {
    test::GuiContext gui;
    gui.advance(1.0f);
    test::ScratchDir dir;
    const fs::path archive = dir / "models.img";
    test::RawImg img;
    img.entry("car.dff", 1, test::pattern_bytes(100, 7));
    test::write_raw_img(archive, img);

    {
        app::ArchiveController controller(dir / "settings.json");
        UiState ui;
        BenchModules modules;
        AppLaunchOptions options;
        options.open_path = archive;
        perform_launch_actions(controller, ui, modules, options);
        EXPECT_TRUE(ui.toasts.empty());
        ASSERT_NE(controller.active_document(), nullptr);
        EXPECT_EQ(controller.documents.size(), 1u);
        EXPECT_EQ(controller.settings.recent_files.front(), archive);
        EXPECT_EQ(ui.active_workspace, Workspace::Explorer);
    }
    {
        app::ArchiveController controller(dir / "settings.json");
        UiState ui;
        BenchModules modules;
        AppLaunchOptions options;
        options.open_path = dir / "missing.img";
        perform_launch_actions(controller, ui, modules, options);
        EXPECT_TRUE(controller.documents.empty());
        ASSERT_EQ(ui.toasts.size(), 1u);
        const core::Result<void> direct = controller.open_archive_sync(dir / "missing.img");
        ASSERT_FALSE(direct.is_ok());
        EXPECT_EQ(ui.toasts[0].title, app::Localization::instance().tr("toast.open_failed"));
        EXPECT_EQ(ui.toasts[0].message, direct.error->message);
        EXPECT_TRUE(ui.toasts[0].is_error);
        EXPECT_DOUBLE_EQ(ui.toasts[0].expires_at, 6.0);
        EXPECT_EQ(ui.active_workspace, Workspace::Explorer);
    }
}

}  // namespace
}  // namespace zedireve::ui
