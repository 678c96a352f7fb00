// The runner's window under Wine: its native handle reached the title bar and
// owns the file dialogs that the user interface opens.

#include <gtest/gtest.h>

#include "platform/Platform.h"
#include "support/BackgroundTasks.h"
#include "support/RawImgWriter.h"
#include "support/WinDialogDriver.h"
#include "ui/AppRunner.h"
#include "ui/MainView.h"

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;

class WinAppWindow : public ::testing::Test {
protected:
    test::ScratchDir dir;
    AppRuntime app;

    void TearDown() override {
        if (app.window) shutdown_application(app);
    }
};

TEST_F(WinAppWindow, OpenPromptOwnedByTheWindowOpensTheChosenArchive) {
    const stdfs::path archive = dir / "cars.img";
    test::RawImg img;
    img.entry("car.dff", 1, test::pattern_bytes(100, 7));
    test::write_raw_img(archive, img);

    AppLaunchOptions options;
    options.settings_file = dir / "settings.json";
    options.language = "en";
    ASSERT_EQ(start_application(app, options), kExitOk);
    const HWND window = static_cast<HWND>(app.native_window);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_EQ(app.native_window, platform::native_window_handle(app.window));
    // The title bar call got the window: both icons of resource 101 are set.
    EXPECT_NE(SendMessageW(window, WM_GETICON, ICON_BIG, 0), 0);
    EXPECT_NE(SendMessageW(window, WM_GETICON, ICON_SMALL, 0), 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_frame(app));

    {
        zedireve::test::DialogDriver driver(IDOK, [&](HWND dialog) {
            SetWindowTextW(zedireve::test::DialogDriver::file_name_box(dialog), archive.c_str());
        });
        open_archive_prompt(*app.controller, *app.ui, app.native_window);
        ASSERT_TRUE(driver.found()) << "no dialog was shown";
        EXPECT_EQ(driver.owner(), window);
    }
    ASSERT_TRUE(zedireve::test::frames_until([&] { return run_frame(app); },
                                             [&] { return app.controller->active_document() != nullptr; }));
    EXPECT_EQ(app.controller->active_document()->archive.data.path, archive);
}

}  // namespace
}  // namespace zedireve::ui
