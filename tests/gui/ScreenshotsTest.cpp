// Screenshots for review: the real window (runner, fonts, theme, OpenGL 3
// backend) at 1400 x 860 in its main states and its History tab, then every
// workspace at interface scale 1.5 (and the explorer in that scale's least
// window) and in a 1024 x 700 window, and the Backups tab with three records
// in those windows, each saved as a PNG under the build folder's
// "screenshots". Each image must not be one flat colour and must show
// the palette's Background around the panels.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stb_image_write.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "HeldTextureExport.h"
#include "RenderGlFixture.h"
#include "app/DocumentEntry.h"
#include "fs/FileLock.h"
#include "fs/GuardedReplace.h"
#include "platform/Platform.h"
#include "support/TestEnv.h"
#include "support/BackgroundTasks.h"
#include "support/HeadlessGui.h"
#include "support/Leftovers.h"
#include "support/Processes.h"
#include "support/RawImgWriter.h"
#include "support/VehicleModel.h"
#include "ui/AppRunner.h"
#include "ui/EntryCommands.h"
#include "ui/ExplorerTable.h"
#include "ui/Icons.h"
#include "ui/Layout.h"
#include "ui/MainView.h"
#include "ui/Theme.h"
#include "ui/TxdBenchPlan.h"
#include "ui/UiState.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;
using render::test::Frame;
using render::test::Pixel;

// An archive holding the vehicle model and its dictionary under one stem, and
// a few entries of other kinds; `variant` changes, drops and adds some of them
// for the comparison.
void write_fixture_archive(const stdfs::path& path, bool variant) {
    test::RawImg img;
    std::uint32_t sector = 2;
    const auto add = [&](const std::string& name, const test::Bytes& bytes) {
        img.entry(name, sector, bytes);
        sector += static_cast<std::uint32_t>((bytes.size() + 2047) / 2048);
    };
    add("infernus.dff", test::vehicle::model_dff());
    add("infernus.txd", test::vehicle::model_txd());
    const char* const others[] = {"bistro.col",  "countn2.ipl", "ped.ifp",     "main.scm",   "vehicles.ide",
                                  "handling.cfg", "exhaust.fxp", "intro1.cut",  "lae2.col",   "sfn1.ipl",
                                  "tram.txd",    "cables.dff",  "timecyc.dat", "weapon.dat", "readme.txt"};
    std::uint8_t seed = 1;
    for (const char* name : others) {
        if (variant && std::string(name) == "cables.dff") continue;
        const std::size_t size = 700 + 1500u * seed;
        add(name, test::pattern_bytes(size, variant && std::string(name) == "main.scm" ? 99 : seed));
        ++seed;
    }
    if (variant) add("newroad.col", test::pattern_bytes(3000, 42));
    test::write_raw_img(path, img);
}

// The back buffer as drawn by draw_frame, bottom row first.
Frame read_back_buffer(GLFWwindow* window) {
    Frame f;
    glfwGetFramebufferSize(window, &f.width, &f.height);
    f.rgba.resize(static_cast<std::size_t>(f.width) * f.height * 4);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, f.width, f.height, GL_RGBA, GL_UNSIGNED_BYTE, f.rgba.data());
    return f;
}

bool save_png(const stdfs::path& path, const Frame& f) {
    const std::size_t stride = static_cast<std::size_t>(f.width) * 4;
    std::vector<std::uint8_t> top_down(f.rgba.size());
    for (int y = 0; y < f.height; ++y) {
        std::copy_n(f.rgba.begin() + static_cast<std::ptrdiff_t>(y * stride), stride,
                    top_down.begin() + static_cast<std::ptrdiff_t>((f.height - 1 - y) * stride));
    }
    return stbi_write_png(path.c_str(), f.width, f.height, 4, top_down.data(), static_cast<int>(stride)) != 0;
}

Pixel background_seen_through(float dim_alpha) {
    const ImVec4& bg = theme_palette()[static_cast<int>(ThemeColor::Background)];
    const ImVec4 dim = ImGui::GetStyle().Colors[ImGuiCol_ModalWindowDimBg];
    const float a = dim_alpha * dim.w;
    return render::test::to_pixel(bg.x * (1 - a) + dim.x * a, bg.y * (1 - a) + dim.y * a,
                                  bg.z * (1 - a) + dim.z * a);
}

class Screenshots : public ::testing::Test {
protected:
    test::ScratchDir dir;
    test::EnvGuard env;
    AppRuntime app;
    stdfs::path out_dir;
    stdfs::path archive;  // the fixture archive and its variant for the comparison
    stdfs::path variant;
    int width = kWindowWidth;  // of the window, as captured
    int height = kWindowHeight;

    void SetUp() override {
        stdfs::create_directories(dir / "home");
        stdfs::create_directories(dir / "data");
        env.set("HOME", (dir / "home").c_str());
        env.set("XDG_DATA_HOME", (dir / "data").c_str());
        out_dir = platform::get_system_paths().exe_dir.parent_path() / "screenshots";
        std::error_code ec;
        stdfs::create_directories(out_dir, ec);
        ASSERT_FALSE(ec) << out_dir;
        archive = dir / "vehicles.img";
        variant = dir / "vehicles_patch.img";
        write_fixture_archive(archive, false);
        write_fixture_archive(variant, true);
    }

    void TearDown() override {
        if (!app.window) return;
        app.modules->dff_bench.shutdown();
        app.modules->txd_bench.shutdown();
        shutdown_application(app);
    }

    // Starts the program with the settings' UI scale.
    void launch(float ui_scale) {
        std::ofstream(dir / "settings.json") << "{\"ui_scale\": " << ui_scale << "}\n";
        AppLaunchOptions options;
        options.settings_file = dir / "settings.json";
        options.language = "en";
        ASSERT_EQ(start_application(app, options), kExitOk) << "run this test under xvfb-run";
        point_away();
    }

    // The pointer rests outside the window: no hover highlights. The runner
    // hears of it through its own callbacks, as of the pointer's moves.
    void point_away() {
        glfwSetCursorPos(app.window, width + 60, height + 60);
        const GLFWcursorenterfun on_enter = glfwSetCursorEnterCallback(app.window, nullptr);
        glfwSetCursorEnterCallback(app.window, on_enter);
        on_enter(app.window, GLFW_FALSE);
    }

    void resize(int w, int h) {
        glfwSetWindowSize(app.window, w, h);
        int fw = 0, fh = 0;
        test::frames_until([this] { return run_frame(app); },
                           [&] {
                               glfwGetFramebufferSize(app.window, &fw, &fh);
                               return fw == w && fh == h;
                           });
        ASSERT_EQ(fw, w);
        ASSERT_EQ(fh, h);
        width = w;
        height = h;
        point_away();
        frames(2);
    }

    void frames(int count) {
        for (int i = 0; i < count; ++i) ASSERT_TRUE(run_frame(app));
    }

    // Frames until `done` holds, then a few more to settle.
    void frames_until(const std::function<bool()>& done, const char* what) {
        ASSERT_TRUE(test::frames_until([this] { return run_frame(app); }, done)) << what;
        frames(3);
    }

    // A left click at `at` through the runner's callbacks: hover, press, release.
    void click(ImVec2 at) {
        glfwSetCursorPos(app.window, at.x, at.y);
        const GLFWcursorposfun on_cursor = glfwSetCursorPosCallback(app.window, nullptr);
        glfwSetCursorPosCallback(app.window, on_cursor);
        const GLFWmousebuttonfun on_button = glfwSetMouseButtonCallback(app.window, nullptr);
        glfwSetMouseButtonCallback(app.window, on_button);
        on_cursor(app.window, at.x, at.y);
        frames(1);
        on_button(app.window, GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0);
        frames(1);
        on_button(app.window, GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE, 0);
        frames(1);
    }

    // Draws one more frame, saves it as `name`.png and checks it. `dimmed`: a
    // modal dims everything behind it.
    void capture(const std::string& name, bool dimmed = false) {
        draw_frame(app);
        const Frame f = read_back_buffer(app.window);
        glfwSwapBuffers(app.window);
        ASSERT_EQ(f.width, width);
        ASSERT_EQ(f.height, height);
        const stdfs::path png = out_dir / (name + ".png");
        EXPECT_TRUE(save_png(png, f)) << png;

        bool flat = true;
        for (std::size_t i = 4; i < f.rgba.size() && flat; i += 4) {
            flat = std::equal(f.rgba.begin(), f.rgba.begin() + 3, f.rgba.begin() + static_cast<std::ptrdiff_t>(i));
        }
        EXPECT_FALSE(flat) << name;
        // The root window's margin left of the panels, at mid height.
        const Pixel expected = background_seen_through(dimmed ? 1.0f : 0.0f);
        EXPECT_TRUE(render::test::pixel_near(f.at(3, f.height / 2), expected)) << name;
        EXPECT_TRUE(render::test::pixel_near(f.at(f.width - 3, f.height / 2), expected)) << name;
    }

    // A modal over the window: the dimming behind it fades in over a sixth of a second.
    void capture_modal(const std::string& name) {
        for (int i = 0; i < 10; ++i) {
            frames(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        capture(name, true);
    }

    const app::DocumentEntry& entry(const std::string& name) {
        const app::ArchiveDocument& doc = *app.controller->active_document();
        for (const app::DocumentEntry& e : doc.entries) {
            if (e.name == name) return e;
        }
        ADD_FAILURE() << name;
        return doc.entries.front();
    }

    // The archive open, a Shift range of three rows selected, one entry renamed.
    void open_with_selection() {
        UiState& ui = *app.ui;
        app::ArchiveController& controller = *app.controller;
        ASSERT_TRUE(controller.open_archive_sync(archive).is_ok());
        frames(2);
        const std::vector<app::DocumentEntry>& entries = controller.active_document()->entries;
        apply_row_click(ui, entries, 2, false, false);
        apply_row_click(ui, entries, 4, false, true);
        ASSERT_EQ(ui.selected_ids.size(), 3u);
        ASSERT_TRUE(controller.active_document()->stage_rename(entry("lae2.col").id, "lae2_fixed.col").is_ok());
        ui.visible_rows_dirty = true;
        frames(3);
    }

    // Two more steps for the History tab: a rename between long names and a
    // delete of one entry.
    void stage_history_steps() {
        app::ArchiveDocument& doc = *app.controller->active_document();
        ASSERT_TRUE(doc.stage_rename(entry("countn2.ipl").id, "countn2_renamed_v2.ipl").is_ok());
        ASSERT_EQ(*doc.stage_delete({entry("readme.txt").id}).value, 1u);
        app.ui->visible_rows_dirty = true;
        frames(2);
    }

    // The inspector's tab `index` (0 Properties, 1 History, 3 Backups)
    // selected, as a click selects it.
    void show_inspector_tab(int index) {
        ImGuiWindow* inspector = test::HeadlessGui::find_window("##MainRootWindow/##RightInspector");
        ASSERT_NE(inspector, nullptr);
        ImGuiTabBar* bar = GImGui->TabBars.GetByKey(inspector->GetID("##InspectorTabs"));
        ASSERT_NE(bar, nullptr);
        ASSERT_GT(bar->Tabs.Size, index);
        bar->NextSelectedTabId = bar->Tabs[index].ID;
        frames(2);
        ASSERT_EQ(bar->SelectedTabId, bar->Tabs[index].ID);
    }

    // An archive of a long name open in a tab of its own, with three backups
    // of it (made once), and the inspector's Backups tab shown.
    void show_backups() {
        app::ArchiveController& controller = *app.controller;
        const stdfs::path path = dir / "gta_sa_modded_ultimate_edition_2024_real.img";
        if (!stdfs::exists(path)) {
            write_fixture_archive(path, false);
            const std::pair<app::BackupKind, const char*> made[] = {
                {app::BackupKind::Automatic, "Automatic pre-commit backup (3 change(s))"},
                {app::BackupKind::Manual, "User-requested manual backup"},
                {app::BackupKind::Manual, "User-requested manual backup"},
            };
            for (const auto& [kind, reason] : made) {
                const fs::Result<app::BackupRecord> backup = controller.backup_manager.create_backup(path, kind, reason);
                ASSERT_TRUE(backup.is_ok()) << backup.error->message << " " << backup.error->detail;
            }
        }
        ASSERT_TRUE(controller.open_archive_sync(path).is_ok());
        app.ui->active_workspace = Workspace::Explorer;
        app.ui->toasts.clear();
        frames(2);
        show_inspector_tab(3);
        ASSERT_EQ(controller.backup_list.records(controller.backup_manager, path).size(), 3u);
    }

    // The explorer's overflow menu opened by a click on its button, when the
    // toolbar has one; false when every command stands on the bar.
    bool open_toolbar_menu() {
        const ImGuiWindow* bar = test::HeadlessGui::find_window("##MainRootWindow/##Toolbar");
        if (!bar || test::HeadlessGui::window_glyphs("##MainRootWindow/##Toolbar").find(icon::kEllipsis) ==
                        std::string::npos) {
            return false;
        }
        const LayoutMetrics m = current_layout_metrics();
        // The overflow button ends the bar's content.
        click(ImVec2(bar->DC.CursorStartPos.x + bar->ContentSize.x - m.frame_padding_x,
                     bar->DC.CursorStartPos.y + m.frame_height * 0.5f));
        frames(2);
        return !GImGui->OpenPopupStack.empty();
    }

    void close_menus() {
        click(ImVec2(3.0f, static_cast<float>(height) - 3.0f));
        point_away();
        frames(2);
    }

    // The model workspace with the vehicle and its dictionary's textures.
    void show_model() {
        app.ui->toasts.clear();
        ASSERT_TRUE(request_preview(*app.ui, entry("infernus.dff")));
        const DffBenchView& view = app.modules->dff_bench;
        frames_until([&] { return view.session && !view.session->texture_bindings.empty(); },
                     "model loaded with its textures");
    }

    // The texture workspace with every thumbnail up.
    void show_texture() {
        app.ui->toasts.clear();
        ASSERT_TRUE(request_preview(*app.ui, entry("infernus.txd")));
        const TxdBenchView& view = app.modules->txd_bench;
        frames_until([&] { return view.dictionary && view.next_thumbnail >= view.dictionary->textures.size(); },
                     "dictionary loaded with its thumbnails");
    }

    // The comparison workspace after a finished comparison, one row inspected.
    void show_compare() {
        app.ui->toasts.clear();
        ImgCompareView& compare = app.modules->img_compare;
        compare.path_a = archive;
        compare.path_b = variant;
        compare.service.start_compare(archive, variant);
        app.ui->active_workspace = Workspace::ImgCompare;
        frames_until([&] { return !compare.service.is_busy() && compare.result.has_value(); },
                     "comparison finished");
        compare.selected_index = 1;
        frames(2);
    }

    // The batch workspace after validating both archives.
    void show_batch() {
        app.ui->toasts.clear();
        BatchView& batch = app.modules->batch;
        batch.queue = {archive, variant};
        batch.operation = kBatchOpValidate;
        batch.processor.start(build_batch_job(batch, app.controller->backup_manager.backup_dir));
        app.ui->active_workspace = Workspace::Batch;
        frames_until([&] { return batch.processor.snapshot().finished && batch.completion_toast_shown; },
                     "batch finished");
    }

    // Every workspace, under names from `first` on; the explorer also with its
    // overflow menu open.
    void capture_workspaces(int first, const std::string& kind) {
        const auto name = [&](int offset, const char* what) {
            const int n = first + offset;
            return (n < 10 ? "0" : "") + std::to_string(n) + "_" + kind + "_" + what;
        };
        open_with_selection();
        capture(name(0, "explorer"));
        ASSERT_TRUE(open_toolbar_menu()) << kind << ": the toolbar should overflow";
        capture(name(1, "toolbar_menu"));
        close_menus();
        show_model();
        capture(name(2, "model"));
        show_texture();
        capture(name(3, "texture"));
        show_compare();
        capture(name(4, "compare"));
        show_batch();
        capture(name(5, "batch"));
    }
};

TEST_F(Screenshots, MainStatesAtTheDefaultSize) {
    launch(1.0f);
    UiState& ui = *app.ui;
    app::ArchiveController& controller = *app.controller;

    frames(3);
    capture("01_empty");

    open_with_selection();
    capture("02_explorer_selection_staged");
    // Beside both panels the eight columns stand without sideways scrolling,
    // Filename at its least or more and the longest type label whole.
    ImGuiWindow* centre = test::HeadlessGui::find_window("##MainRootWindow/##CenterExplorer");
    ASSERT_NE(centre, nullptr);
    ASSERT_TRUE(controller.settings.show_sidebar && controller.settings.show_inspector);
    const ImGuiTable* table = ImGui::TableFindByID(centre->GetID("##ArchiveExplorerTable"));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->InnerWindow->ScrollMax.x, 0.0f);
    for (int i = 0; i < table->ColumnsCount; ++i) EXPECT_TRUE(table->Columns[i].IsVisibleX) << i;
    EXPECT_GE(table->Columns[1].WidthGiven, kMinFilenameWidth);
    EXPECT_GE(table->Columns[3].WidthGiven, ImGui::CalcTextSize(localized_category_label(core::FileCategory::Txd)).x);

    // The History tab with a long rename and a delete of one entry; then the
    // steps are undone and Properties shown again for the states below.
    stage_history_steps();
    show_inspector_tab(1);
    capture("25_history");
    show_inspector_tab(0);
    ASSERT_TRUE(controller.undo_active());
    ASSERT_TRUE(controller.undo_active());

    // A file imported: its toast over the explorer.
    const stdfs::path loose = dir / "roadsign.txd";
    test::write_file_bytes(loose, test::pattern_bytes(5000, 3));
    trigger_import_files(controller, ui, {loose});
    ASSERT_EQ(ui.toasts.size(), 1u);
    frames(3);
    capture("03_toast");

    show_model();
    capture("04_model_workspace");
    show_texture();
    capture("05_texture_workspace");
    show_compare();
    capture("06_compare_workspace");
    show_batch();
    capture("07_batch_workspace");

    // The commit dialog over the explorer.
    ui.toasts.clear();
    ui.active_workspace = Workspace::Explorer;
    frames(2);
    request_commit(controller, ui);
    capture_modal("08_commit_dialog");
}

TEST_F(Screenshots, RunningTasksToastsAndDialogs) {
    launch(1.0f);
    UiState& ui = *app.ui;
    app::ArchiveController& controller = *app.controller;
    ASSERT_TRUE(controller.open_archive_sync(archive).is_ok());
    frames(2);

    // A task of the controller held at entry 3 of 16: its progress on the status bar's line.
    std::promise<void> gate;
    std::shared_future<void> released = gate.get_future().share();
    auto& runner = app::detail::RunnerAccess::of(controller);
    ASSERT_TRUE(runner.start(app::AsyncCompletion{}, [&]() {
        return [&controller, released]() {
            controller.update_progress("Exporting entries", "tram.txd", 3, 16);
            released.wait();
            app::AsyncCompletion c;
            c.kind = app::AsyncTaskKind::Export;
            c.success = true;
            c.message = "Exported 16 of 16 entry(s)";
            return c;
        };
    }));
    frames_until([&] { return controller.progress_snapshot().done == 3; }, "task reporting");
    capture("21_status_bar_task");
    gate.set_value();
    frames_until([&] { return !controller.is_busy(); }, "task finished");

    // A failure toast whose text is longer than a toast is wide.
    ui.toasts.clear();
    ui.push_toast("Failed to open output image file for writing.",
                  "/home/modder/Documents/GTA San Andreas User Files/exports/vehicles/infernus/"
                  "infernus_body_paint_with_a_long_name.png: Permission denied",
                  true, kToastSeconds);
    frames(3);
    capture("22_wrapped_toast");

    // A texture export held at its second image: its status bar below the texture workspace.
    ui.toasts.clear();
    TxdBenchView& bench = app.modules->txd_bench;
    ASSERT_TRUE(request_preview(ui, entry("infernus.txd")));
    frames_until([&] { return bench.dictionary && bench.next_thumbnail >= bench.dictionary->textures.size(); },
                 "dictionary loaded with its thumbnails");
    ui.toasts.clear();
    const stdfs::path out = dir / "textures";
    stdfs::create_directories(out);
    const std::vector<app::TextureExportItem> plan =
        plan_texture_export(*bench.dictionary, true, {}, 0, 0, core::rw::ImageExportFormat::Png);
    std::promise<void> export_gate;
    ASSERT_TRUE(test::start_held_export(bench.exporter, bench.dictionary, plan, out, export_gate.get_future().share()));
    frames(3);
    capture("24_texture_export");
    export_gate.set_value();
    bench.exporter.join_worker();
    ui.active_workspace = Workspace::Explorer;

    // The unsaved-changes dialog of a tab with staged changes, centred.
    frames(2);
    ui.toasts.clear();
    ASSERT_TRUE(controller.active_document()->stage_rename(entry("lae2.col").id, "lae2_fixed.col").is_ok());
    close_tab_or_ask(controller, ui, 0);
    ASSERT_TRUE(ui.open_unsaved_modal);
    capture_modal("23_unsaved_dialog");
}

// Interface scale 1.5 in the default window: fonts, bars and panels grow
// together; the toolbar's last buttons move into its menu.
TEST_F(Screenshots, EveryWorkspaceAtScaleOneAndAHalf) {
    launch(1.5f);
    frames(3);
    capture_workspaces(9, "scaled");

    // The explorer and its History tab in 1024 x 700, raised to the least
    // window of the scale as the window manager does: both panels at their
    // least, the table scrolling sideways, the tab labels whole.
    app.ui->toasts.clear();
    app.ui->active_workspace = Workspace::Explorer;
    const WindowSize least = current_minimum_window_size();
    resize(std::max(1024, least.width), std::max(700, least.height));
    stage_history_steps();
    capture("26_scaled_small_explorer");
    show_inspector_tab(1);
    capture("27_scaled_small_history");
    show_backups();
    capture("29_scaled_small_backups");
}

// The smallest window at scale 1: the toolbar overflows, the filter row and
// the workspaces' rows give way.
TEST_F(Screenshots, EveryWorkspaceInASmallWindow) {
    launch(1.0f);
    resize(kWindowMinWidth, 700);
    capture_workspaces(15, "small");
    show_backups();
    capture("30_small_backups");
}

// The Backups tab with three records of an archive of a long name, in the
// default window: each record's name and buttons inside the inspector.
TEST_F(Screenshots, BackupsTabInTheDefaultWindow) {
    launch(1.0f);
    frames(3);
    show_backups();
    capture("28_backups");
}

// A commit canceled while it waited for the archive's lock, held here as by
// another task, at scale 1.5 in the default window and in that scale's least
// window: the toast that names whom it waited for, and the status bar's note.
TEST_F(Screenshots, ACommitCanceledWhileItWaitsForAnotherWriter) {
    launch(1.5f);
    app::ArchiveController& controller = *app.controller;
    ASSERT_TRUE(controller.open_archive_sync(archive).is_ok());
    frames(2);
    ASSERT_TRUE(controller.active_document()->stage_rename(entry("lae2.col").id, "lae2_fixed.col").is_ok());
    const auto cancel_a_waiting_commit = [&] {
        app.ui->toasts.clear();
        fs::Result<fs::FileLock> held =
            app::lock_archive_for_writing(controller.active_document()->real_path());
        ASSERT_TRUE(held.is_ok());
        controller.start_commit_active(false);
        frames_until([&] { return controller.progress_snapshot().title == app::kCommitPhaseWaitTask; },
                     "commit waiting for the lock");
        controller.cancel_current_task();
        frames_until([&] { return !controller.has_unsettled_task(); }, "commit canceled");
        ASSERT_FALSE(app.ui->task_note.empty());
        ASSERT_EQ(app.ui->toasts.size(), 1u);
    };
    cancel_a_waiting_commit();
    capture("32_scaled_commit_wait_canceled");
    const WindowSize least = current_minimum_window_size();
    resize(std::max(1024, least.width), std::max(700, least.height));
    cancel_a_waiting_commit();
    capture("33_scaled_small_commit_wait_canceled");
}

// An open that found copies of the archive beside it, at scale 1.5 in that
// scale's least window: a verified one it gave a lasting name, an
// unverified one written within the hour that stays where it is, and the
// notice that tells of both until it is dismissed.
TEST_F(Screenshots, KeptCopiesNoticeAtScaleOneAndAHalf) {
    launch(1.5f);
    app::ArchiveController& controller = *app.controller;
    const WindowSize least = current_minimum_window_size();
    resize(std::max(1024, least.width), std::max(700, least.height));
    const std::string dead = std::to_string(test::ended_process_id());
    const stdfs::path folder = archive.parent_path();
    const std::string name = platform::to_utf8(archive.filename());
    stdfs::copy_file(archive, folder / (name + "." + dead + ".1781234567" + fs::kRebuildVerifiedSuffix));
    test::age_temporaries(folder);
    stdfs::copy_file(archive, folder / (name + "." + dead + ".1789876543" + fs::kRebuildSuffix));
    app.ui->toasts.clear();
    controller.start_open_archive(archive);
    frames_until([&] { return !controller.has_unsettled_task() && !app.ui->toasts.empty(); }, "archive opened");
    ASSERT_TRUE(app.ui->toasts.back().sticky);
    frames(3);
    capture("34_scaled_small_kept_copies");
}

// A quit while a commit runs (held at the archive's lock): the dialog that
// says the commit writes whatever is chosen, and offers to close when it ends.
TEST_F(Screenshots, QuitDuringACommit) {
    launch(1.0f);
    UiState& ui = *app.ui;
    app::ArchiveController& controller = *app.controller;
    ASSERT_TRUE(controller.open_archive_sync(archive).is_ok());
    frames(2);
    ASSERT_TRUE(controller.active_document()->stage_rename(entry("lae2.col").id, "lae2_fixed.col").is_ok());
    fs::Result<fs::FileLock> held = app::lock_archive_for_writing(controller.active_document()->real_path());
    ASSERT_TRUE(held.is_ok());
    controller.start_commit_active(false);
    ASSERT_FALSE(handle_close_request(false, controller.any_unsaved_changes(), controller.commit_running(), ui));
    capture_modal("31_quit_during_commit");
    held.value->release();
    frames_until([&] { return !controller.has_unsettled_task(); }, "commit finished");
}

}  // namespace
}  // namespace zedireve::ui
