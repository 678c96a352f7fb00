// "--open" at start with a real controller and the main view's frames: the
// archive opens on the worker like every other open.

#include <gtest/gtest.h>

#include <string>

#include "support/BackgroundTasks.h"
#include "support/RawImgWriter.h"
#include "ui/AppRunner.h"
#include "ui/MainViewFixture.h"

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;
using test::HeadlessGui;

const std::string kStatusBar = "##MainRootWindow/##StatusBar";

class LaunchActions : public MainViewFixture {
protected:
    // Frames of the main view over `c` and `state` until `c` has no unsettled task.
    void frames_until_settled(app::ArchiveController& c, UiState& state) {
        ASSERT_TRUE(test::frames_until(
            [&] { gui.frame([&] { render_main_view(c, state, modules, nullptr, fonts, exit_requested); }); },
            [&] { return !c.has_unsettled_task(); }));
    }
};

// The frames go on while the worker reads, the status bar shows its progress
// and its Cancel; nothing is installed before the open ends.
TEST_F(LaunchActions, OpenRunsOnTheWorkerWithTheStatusBarsProgress) {
    test::RawImg img;
    for (std::uint32_t i = 0; i < 400; ++i) img.record("big" + std::to_string(i) + ".dat", 1, 65535);
    img.file_size = (1 + 65535ull) * test::kRawSector;
    test::write_raw_img(dir / "slow.img", img);
    controller.settings.verify_payloads_on_open = true;  // every payload is read: a long open

    AppLaunchOptions options;
    options.open_path = dir / "slow.img";
    perform_launch_actions(controller, ui, modules, options);
    ASSERT_TRUE(controller.is_busy());
    EXPECT_EQ(controller.active_document(), nullptr);
    // The worker reports its first step soon after it starts, and moves from
    // step to step meanwhile: a frame shows the step before it or after it.
    bool title_shown = false;
    test::frames_until(
        [&] {
            const app::TaskProgress before = controller.progress_snapshot();
            frame();
            const app::TaskProgress after = controller.progress_snapshot();
            title_shown = (before.active && HeadlessGui::window_shows(kStatusBar, before.title)) ||
                          (after.active && HeadlessGui::window_shows(kStatusBar, after.title));
        },
        [&] { return title_shown || !controller.is_busy(); });
    ASSERT_TRUE(controller.is_busy());
    EXPECT_TRUE(title_shown) << HeadlessGui::window_glyphs(kStatusBar);
    EXPECT_TRUE(HeadlessGui::window_shows(kStatusBar, tr("common.cancel")));
    EXPECT_EQ(controller.active_document(), nullptr);
    EXPECT_TRUE(ui.toasts.empty());
}

TEST_F(LaunchActions, OpenEndsAsTheActiveTabOrAsTheOpensErrorToast) {
    const stdfs::path good = archive("models.img");
    {
        AppLaunchOptions options;
        options.open_path = good;
        perform_launch_actions(controller, ui, modules, options);
        EXPECT_EQ(controller.active_document(), nullptr);
        frames_until_settled(controller, ui);
        ASSERT_NE(controller.active_document(), nullptr);
        EXPECT_EQ(controller.active_document()->archive.data.path, good);
        EXPECT_EQ(controller.settings.recent_files.front(), good);
        ASSERT_EQ(ui.toasts.size(), 1u);
        EXPECT_EQ(ui.toasts[0].title, "Opened models.img");
        EXPECT_FALSE(ui.toasts[0].is_error);
        EXPECT_EQ(ui.active_workspace, Workspace::Explorer);
    }
    {
        app::ArchiveController fresh(dir / "settings2.json");
        UiState fresh_ui;
        AppLaunchOptions options;
        options.open_path = dir / "missing.img";
        perform_launch_actions(fresh, fresh_ui, modules, options);
        frames_until_settled(fresh, fresh_ui);
        EXPECT_TRUE(fresh.documents.empty());
        const fs::Result<void> direct = fresh.open_archive_sync(dir / "missing.img");
        ASSERT_FALSE(direct.is_ok());
        ASSERT_EQ(fresh_ui.toasts.size(), 1u);
        EXPECT_EQ(fresh_ui.toasts[0].title, direct.error->message);
        EXPECT_EQ(fresh_ui.toasts[0].message, direct.error->detail);
        EXPECT_TRUE(fresh_ui.toasts[0].is_error);
        EXPECT_EQ(fresh_ui.active_workspace, Workspace::Explorer);
    }
}

}  // namespace
}  // namespace zedireve::ui
