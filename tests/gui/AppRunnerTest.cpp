// The runner in-process under Xvfb: start-up, a few frames and shutdown; and
// the program itself without a display.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/AppSettings.h"
#include "app/Localization.h"
#include "support/BackgroundTasks.h"
#include "support/RawImgWriter.h"
#include "support/TxdRecords.h"
#include "platform/Platform.h"
#include "ui/AppRunner.h"
#include "ui/MainView.h"

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;

TEST(AppRunner, StartsDrawsThreeFramesAndShutsDown) {
    test::ScratchDir dir;
    const stdfs::path archive = dir / "models.img";
    test::RawImg img;
    img.entry("car.dff", 1, test::pattern_bytes(100, 7));
    test::write_raw_img(archive, img);

    AppLaunchOptions options;
    options.settings_file = dir / "settings.json";
    options.language = "PT-br";  // not available: English is used, the bytes are stored as given
    options.save_language = true;
    options.open_path = archive;
    AppRuntime app;
    ASSERT_EQ(start_application(app, options), kExitOk) << "run this test under xvfb-run";
    ASSERT_NE(app.window, nullptr);
    EXPECT_EQ(app.native_window, platform::native_window_handle(app.window));
    EXPECT_TRUE(app.ui.has_value());
    EXPECT_TRUE(app.modules.has_value());
    EXPECT_EQ(app.last_language, "en");
    EXPECT_EQ(app::AppSettingsStore::load_or_default(dir / "settings.json").language, "PT-br");
    // "--open" runs on the controller's worker; a frame installs its result.
    EXPECT_EQ(app.controller->active_document(), nullptr);
    EXPECT_TRUE(app.controller->has_unsettled_task());
    EXPECT_TRUE(app.ui->toasts.empty());
    EXPECT_EQ(glfwGetWindowUserPointer(app.window), &app.user_data);
    EXPECT_EQ(app.user_data.controller, &*app.controller);
    EXPECT_EQ(app.user_data.ui, &*app.ui);
    EXPECT_EQ(app.fonts.description,
              "UI=Inter-Regular.ttf;SemiBold=Inter-SemiBold.ttf;Mono=JetBrainsMono-Regular.ttf;Icons=FontAwesome6");
    EXPECT_EQ(ImGui::GetIO().FontDefault, app.fonts.regular);
    EXPECT_EQ(ImGui::GetIO().IniFilename, nullptr);
    EXPECT_TRUE(ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard);

    int major = 0, minor = 0, profile = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    EXPECT_GE(major * 10 + minor, 33);
    EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);
    int w = 0, h = 0;
    glfwGetWindowSize(app.window, &w, &h);
    EXPECT_EQ(w, kWindowWidth);
    EXPECT_EQ(h, kWindowHeight);

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_frame(app)) << "frame " << i;
    EXPECT_EQ(app.frame_count, 3);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    ASSERT_TRUE(test::frames_until([&] { return run_frame(app); },
                                   [&] { return app.controller->active_document() != nullptr; }));
    ASSERT_EQ(app.ui->toasts.size(), 1u);
    EXPECT_EQ(app.ui->toasts[0].title, "Opened models.img");
    EXPECT_FALSE(app.ui->toasts[0].is_error);

    // The registered drop callback reaches the controller through the user
    // pointer: a dropped file is staged into the active archive.
    const GLFWdropfun on_drop = glfwSetDropCallback(app.window, nullptr);
    ASSERT_NE(on_drop, nullptr);
    glfwSetDropCallback(app.window, on_drop);
    std::ofstream(dir / "new.col") << "col";
    const std::string dropped = (dir / "new.col").string();
    const char* paths[] = {dropped.c_str()};
    glfwSetWindowUserPointer(app.window, nullptr);
    on_drop(app.window, 1, paths);
    EXPECT_EQ(app.controller->active_document()->entries.size(), 1u);
    glfwSetWindowUserPointer(app.window, &app.user_data);
    on_drop(app.window, 1, paths);
    EXPECT_EQ(app.controller->active_document()->entries.size(), 2u);

    // The registered key callback: a Ctrl+Z whose four events all come between
    // two frames undoes that import, once; a Shift+Ctrl+Z whose Shift and Ctrl
    // went down a frame before the letter, and came up with it, redoes it.
    const GLFWkeyfun on_key = glfwSetKeyCallback(app.window, nullptr);
    ASSERT_NE(on_key, nullptr);
    glfwSetKeyCallback(app.window, on_key);
    const int z = key_for_letter('z');
    on_key(app.window, GLFW_KEY_LEFT_CONTROL, 0, GLFW_PRESS, GLFW_MOD_CONTROL);
    on_key(app.window, z, 0, GLFW_PRESS, GLFW_MOD_CONTROL);
    on_key(app.window, z, 0, GLFW_RELEASE, GLFW_MOD_CONTROL);
    on_key(app.window, GLFW_KEY_LEFT_CONTROL, 0, GLFW_RELEASE, 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_frame(app));
    EXPECT_EQ(app.controller->active_document()->entries.size(), 1u);
    EXPECT_EQ(app.controller->active_document()->history.cursor, 0u);
    EXPECT_FALSE(ImGui::GetIO().KeysDown[z]);
    EXPECT_FALSE(ImGui::GetIO().KeyCtrl);
    on_key(app.window, GLFW_KEY_LEFT_SHIFT, 0, GLFW_PRESS, GLFW_MOD_SHIFT);
    on_key(app.window, GLFW_KEY_LEFT_CONTROL, 0, GLFW_PRESS, GLFW_MOD_SHIFT | GLFW_MOD_CONTROL);
    ASSERT_TRUE(run_frame(app));
    on_key(app.window, z, 0, GLFW_PRESS, GLFW_MOD_SHIFT | GLFW_MOD_CONTROL);
    on_key(app.window, z, 0, GLFW_RELEASE, GLFW_MOD_SHIFT | GLFW_MOD_CONTROL);
    on_key(app.window, GLFW_KEY_LEFT_CONTROL, 0, GLFW_RELEASE, GLFW_MOD_SHIFT);
    on_key(app.window, GLFW_KEY_LEFT_SHIFT, 0, GLFW_RELEASE, 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_frame(app));
    EXPECT_EQ(app.controller->active_document()->entries.size(), 2u);
    EXPECT_EQ(app.controller->active_document()->history.cursor, 1u);
    EXPECT_FALSE(ImGui::GetIO().KeyCtrl);
    EXPECT_FALSE(ImGui::GetIO().KeyShift);
    // Undone again for the close below.
    ASSERT_TRUE(app.controller->undo_active());
    const int frames_before = app.frame_count;

    // A language change retitles on the next frame; a close request ends the loop.
    app::Localization::instance().set_language("zz");
    app.last_language = "de";
    ASSERT_TRUE(run_frame(app));
    EXPECT_EQ(app.last_language, "en");
    // Pending changes keep the window and ask; without them a close ends the loop.
    app::ArchiveDocument& doc = *app.controller->active_document();
    ASSERT_EQ(doc.stage_delete({doc.entries.front().id}).value, 1u);
    glfwSetWindowShouldClose(app.window, GLFW_TRUE);
    ASSERT_TRUE(run_frame(app));
    EXPECT_FALSE(glfwWindowShouldClose(app.window));
    // The request was taken up: the unsaved-changes popup is open for a quit.
    EXPECT_TRUE(app.ui->exit_after_unsaved);
    EXPECT_FALSE(app.ui->open_unsaved_modal);
    const ImGuiWindow* unsaved = ImGui::FindWindowByName("###UnsavedModal");
    EXPECT_TRUE(unsaved && unsaved->LastFrameActive == ImGui::GetFrameCount());
    doc.discard_pending_changes();
    glfwSetWindowShouldClose(app.window, GLFW_TRUE);
    EXPECT_FALSE(run_frame(app));
    EXPECT_EQ(app.frame_count, frames_before + 2);

    // The benches hold GPU objects until the shutdown, which frees them while
    // the context is still there.
    app.modules->txd_bench.set_dictionary(test::shared_dictionary({test::decoded_texture("a", 4, 4)}));
    ASSERT_NE(app.modules->txd_bench.preview.id, 0u);
    app.ui->active_workspace = Workspace::DffBench;
    glfwSetWindowShouldClose(app.window, GLFW_FALSE);
    ASSERT_TRUE(run_frame(app));
    ASSERT_TRUE(app.modules->dff_bench.renderer.initialized);
    ASSERT_NE(app.modules->dff_bench.renderer.fbo.framebuffer, 0u);

    shutdown_application(app);
    EXPECT_FALSE(app.modules->dff_bench.renderer.initialized);
    EXPECT_EQ(app.modules->dff_bench.renderer.fbo.framebuffer, 0u);
    EXPECT_EQ(app.modules->txd_bench.preview.id, 0u);
    EXPECT_EQ(app.modules->txd_bench.dictionary, nullptr);
    EXPECT_EQ(app.window, nullptr);
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
}

TEST(AppRunner, CloseGuard) {
    const struct {
        const char* name;
        bool smoke, pending, committing, leaves;
    } cases[] = {
        {"smoke mode leaves at once", true, true, true, true},
        {"pending changes keep the window", false, true, false, false},
        {"a commit running keeps the window", false, false, true, false},
        {"clean leaves", false, false, false, true},
    };
    for (const auto& c : cases) {
        UiState ui;
        EXPECT_EQ(handle_close_request(c.smoke, c.pending, c.committing, ui), c.leaves) << c.name;
        EXPECT_EQ(ui.open_unsaved_modal, !c.leaves) << c.name;
        EXPECT_EQ(ui.exit_after_unsaved, !c.leaves) << c.name;
    }
}

TEST(AppRunner, WithoutADisplayTheProgramExitsWithTwo) {
    const stdfs::path exe = platform::get_system_paths().exe_dir.parent_path() / "zedireve";
    ASSERT_TRUE(stdfs::is_regular_file(exe)) << exe;
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY '" + exe.string() + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace zedireve::ui
