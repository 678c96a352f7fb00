/*
 * Runs the application's window and frame loop on GLFW, Dear ImGui and OpenGL. start_application
 * sets up the window, an OpenGL 3.3 core context, the GUI, the archive controller, localisation
 * and the callbacks, then carries out the launch options. run_application then alternates
 * wait_until_frame_due and run_frame until run_frame returns false, and finally calls
 * shutdown_application. The window callbacks count events in the shared WindowUserData and queue
 * input, which show_input_for_frame passes to the GUI once per frame. plan_frame_wait uses the
 * event count, held input, running work and toasts to decide between drawing at once and waiting.
 * In smoke mode a hidden window draws a fixed number of frames, loads sample assets from the
 * archive opened at launch, and writes a report.
 */
#include "ui/AppRunner.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <utility>

#include "app/Localization.h"
#include "core/Progress.h"
#include "platform/Platform.h"
#include "render/GlLoader.h"
#include "ui/FileDrop.h"
#include "ui/MainView.h"
#include "ui/SmokeReport.h"
#include "ui/Theme.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {
namespace {

// A smoke run draws this many frames, then writes its report and stops.
constexpr int kSmokeFrames = 3;
// The model is drawn at this size in smoke mode, whatever the window size.
constexpr int kSmokeViewportWidth = 640;
constexpr int kSmokeViewportHeight = 480;
// Longest wait of a smoke run, before its last frame, for "--open" to finish.
constexpr std::chrono::seconds kSmokeOpenWait{120};
constexpr const char* kInitialTitle = "IMG Bench 2.0 \xE2\x80\x94 GTA San Andreas Asset & Archive Bench";

// Cleared when startup begins; run_application prints it when startup fails.
std::string g_last_glfw_error;  // last text from the windowing library's error callback

// A null description gives an empty text after the code.
void on_glfw_error(int code, const char* description) {
    g_last_glfw_error = "GLFW error " + std::to_string(code) + ": " + (description ? description : "");
}

// run_frame calls this again whenever the current language changes.
void retitle(AppRuntime& app) { glfwSetWindowTitle(app.window, loc().tr_c("app.window_title")); }

// Counts one window or input event for the frame pacing; any callback signature.
template <typename... Args>
void count_event(GLFWwindow* window, Args...) {
    // Events before the user pointer is set are not counted.
    if (auto* data = static_cast<WindowUserData*>(glfwGetWindowUserPointer(window))) ++data->events;
}

// The user comes back from other programs, which may have changed the staged files.
void glfw_focus_callback(GLFWwindow* window, int focused) {
    count_event(window);
    auto* data = static_cast<WindowUserData*>(glfwGetWindowUserPointer(window));
    // Only gaining focus sets the flag; losing focus is just counted.
    if (data && data->ui && focused) data->ui->window_focus_returned = true;
}

// Before the GUI backend installs its own callbacks, which then call these.
void install_event_counters(GLFWwindow* window) {
    glfwSetCursorPosCallback(window, count_event<double, double>);
    glfwSetMouseButtonCallback(window, count_event<int, int, int>);
    glfwSetScrollCallback(window, count_event<double, double>);
    glfwSetKeyCallback(window, count_event<int, int, int, int>);
    glfwSetCharCallback(window, count_event<unsigned int>);
    glfwSetCursorEnterCallback(window, count_event<int>);
    glfwSetWindowFocusCallback(window, glfw_focus_callback);
    glfwSetWindowIconifyCallback(window, count_event<int>);
    glfwSetWindowMaximizeCallback(window, count_event<int>);
    glfwSetWindowSizeCallback(window, count_event<int, int>);
    glfwSetFramebufferSizeCallback(window, count_event<int, int>);
    glfwSetWindowContentScaleCallback(window, count_event<float, float>);
    glfwSetWindowRefreshCallback(window, count_event<>);
    glfwSetWindowCloseCallback(window, count_event<>);
}

// Null until start_application sets the user pointer.
WindowUserData* user_data_of(GLFWwindow* window) {
    return static_cast<WindowUserData*>(glfwGetWindowUserPointer(window));
}

// In place of the backend's key, character, mouse-button and scroll
// callbacks, which would show each event to the next frame at once, and
// beside its polling of the pointer: the event is counted and waits in the
// input queue.
void glfw_key_callback(GLFWwindow* window, int key, int /*scancode*/, int action, int /*mods*/) {
    count_event(window);
    // Scancode and modifiers are not queued.
    if (WindowUserData* data = user_data_of(window)) queue_key_event(data->input, key, action);
}

void glfw_char_callback(GLFWwindow* window, unsigned int codepoint) {
    count_event(window);
    if (WindowUserData* data = user_data_of(window)) queue_character(data->input, codepoint);
}

void glfw_cursor_pos_callback(GLFWwindow* window, double x, double y) {
    count_event(window);
    if (WindowUserData* data = user_data_of(window)) queue_pointer_move(data->input, x, y);
}

void glfw_cursor_enter_callback(GLFWwindow* window, int entered) {
    count_event(window);
    // Entering brings a move with the place.
    if (WindowUserData* data = user_data_of(window); data && !entered) queue_pointer_leave(data->input);
}

void glfw_mouse_button_callback(GLFWwindow* window, int button, int action, int /*mods*/) {
    count_event(window);
    WindowUserData* data = user_data_of(window);
    if (!data) return;
    // The pointer position is read when the button event arrives and travels with it in the queue.
    double x = 0.0, y = 0.0;
    glfwGetCursorPos(window, &x, &y);
    queue_button_event(data->input, button, action, x, y);
}

void glfw_scroll_callback(GLFWwindow* window, double x, double y) {
    count_event(window);
    if (WindowUserData* data = user_data_of(window)) queue_wheel(data->input, x, y);
}

// Runs inside the event polling on the user-interface thread.
void glfw_drop_callback(GLFWwindow* window, int count, const char** paths) {
    count_event(window);
    const auto* data = static_cast<const WindowUserData*>(glfwGetWindowUserPointer(window));
    // A drop that arrives before the controller and UI state are attached is ignored.
    if (!data || !data->controller || !data->ui) return;
    handle_dropped_files(*data->controller, *data->ui, count, paths);
}

// The first entry of a category, in document order.
const app::DocumentEntry* first_entry_of(const app::ArchiveDocument& doc, core::FileCategory category) {
    // Returns the first match of a linear scan, or null when the category is absent.
    for (const app::DocumentEntry& e : doc.entries) {
        if (e.category == category) return &e;
    }
    return nullptr;
}

// Smoke mode: after the frame in which "--open" settled, the benches are
// filled from the archive when it opened.
void load_smoke_assets_once_opened(AppRuntime& app) {
    // This runs once, on the first frame after the controller has no unsettled task; clearing the
    // flag stops later repeats.
    if (!app.smoke_assets_pending || app.controller->has_unsettled_task()) return;
    app.smoke_assets_pending = false;
    load_smoke_assets(*app.controller, *app.modules, app.launch);
}

// Smoke mode, before the last frame: "--open" gets a bounded time to finish,
// so the report says what it loaded.
void wait_for_smoke_open(const AppRuntime& app) {
    if (!app.smoke_assets_pending) return;
    // This blocks the user-interface thread for up to two minutes, or until the controller is no
    // longer busy.
    fs::poll_until(kSmokeOpenWait, nullptr, [&] { return !app.controller->is_busy(); });
}

}  // namespace

// Failures stay in the views, without toasts.
void load_smoke_assets(app::ArchiveController& controller, BenchModules& modules, const AppLaunchOptions& options) {
    // When the archive failed to open there is no active document, and nothing is loaded.
    const app::ArchiveDocument* doc = controller.active_document();
    if (!doc) return;
    // A model given with "--dff" is kept; only without it does the archive's first DFF entry fill
    // the bench.
    if (!options.dff_path) {
        if (const app::DocumentEntry* e = first_entry_of(*doc, core::FileCategory::Dff))
            modules.dff_bench.open_from_document_sync(*doc, e->id);
    }
    if (!options.txd_path) {
        if (const app::DocumentEntry* e = first_entry_of(*doc, core::FileCategory::Txd))
            modules.txd_bench.open_from_document_sync(*doc, e->id);
    }
}

// The cases are checked in order of priority. Smoke runs always draw, with no settle frames. Any
// event, held input, running work or pending upload draws and restarts the count at kSettleFrames.
// Leftover settle frames draw and count down by one. Toasts or a text caret wait one tick and then
// draw. Anything else waits up to the idle time and draws only if something happened.
FrameWait plan_frame_wait(const FrameActivity& a) {
    if (a.smoke_test) return {FramePace::DrawNow, 0.0, 0};
    if (a.events_handled || a.input_held || a.work_running || a.uploads_pending) {
        return {FramePace::DrawNow, 0.0, kSettleFrames};
    }
    // For example, with 2 settle frames left, the app draws with 1, then with 0, and then falls
    // through to a waiting case.
    if (a.settle_frames > 0) return {FramePace::DrawNow, 0.0, a.settle_frames - 1};
    if (a.toasts_shown || a.text_caret) return {FramePace::WaitThenDraw, kTickSeconds, 0};
    return {FramePace::WaitThenLook, kIdleLookSeconds, 0};
}

bool handle_close_request(bool smoke_test, bool unsaved_changes, bool commit_running, UiState& ui) {
    // Returns true when the window may close. Otherwise it opens the unsaved-changes dialog and
    // marks the app to exit after it.
    if (smoke_test || (!unsaved_changes && !commit_running)) return true;
    ui.open_unsaved_modal = true;
    ui.exit_after_unsaved = true;
    return false;
}

int start_application(AppRuntime& app, const AppLaunchOptions& options) {
    glfwSetErrorCallback(on_glfw_error);
    g_last_glfw_error.clear();
    // Each failure has its own exit code; the callback's text explains it.
    if (!glfwInit()) return kExitNoWindowingLibrary;
    platform::keep_controller_library_loaded();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    // Smoke runs use an invisible window.
    if (options.smoke_test) glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    app.window = glfwCreateWindow(kWindowWidth, kWindowHeight, kInitialTitle, nullptr, nullptr);
    if (!app.window) {
        glfwTerminate();
        return kExitNoWindow;
    }
    app.smoke_test = options.smoke_test;
    glfwMakeContextCurrent(app.window);
    // Buffer swaps wait for one vertical refresh.
    glfwSwapInterval(1);
    app.native_window = platform::native_window_handle(app.window);
    platform::apply_dark_title_bar(app.native_window, true);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // The GUI reads and writes no layout file.
    io.IniFilename = nullptr;

    app.controller.emplace(options.settings_file);
    app::ArchiveController& controller = *app.controller;

    app::LocalizationManager& loc = ui::loc();
    loc.load_from_directory(platform::resolve_asset_path("locales"));
    // A language given on the command line overrides the settings. It is written back only when
    // save_language asks for it.
    if (options.language) {
        loc.set_language(*options.language);
        if (options.save_language) {
            controller.settings.language = *options.language;
            controller.save_settings();
        }
    } else {
        loc.set_language(controller.settings.language);
    }
    // Kept so that run_frame can notice a language change and retitle the window.
    app.last_language = loc.current_language();
    retitle(app);

    app.ui.emplace();
    app.modules.emplace();

    float content_x = 1.0f, content_y = 1.0f;
    glfwGetWindowContentScale(app.window, &content_x, &content_y);
    apply_modern_dark_theme(controller.settings.ui_scale);
    app.fonts = load_application_fonts(content_x, controller.settings.ui_scale);
    const WindowSize least = current_minimum_window_size();
    // The minimum comes from the current theme and fonts; the maximum is left open.
    glfwSetWindowSizeLimits(app.window, least.width, least.height, GLFW_DONT_CARE, GLFW_DONT_CARE);

    // The counters go in before the backend, which calls the callbacks it finds. The six calls
    // below then replace the backend's input callbacks with the queueing ones.
    install_event_counters(app.window);
    ImGui_ImplGlfw_InitForOpenGL(app.window, true);
    // In place of the backend's; its shutdown restores the counters.
    glfwSetKeyCallback(app.window, glfw_key_callback);
    glfwSetCharCallback(app.window, glfw_char_callback);
    glfwSetMouseButtonCallback(app.window, glfw_mouse_button_callback);
    glfwSetCursorEnterCallback(app.window, glfw_cursor_enter_callback);
    glfwSetCursorPosCallback(app.window, glfw_cursor_pos_callback);
    glfwSetScrollCallback(app.window, glfw_scroll_callback);
    // This shader version matches the 3.3 core context requested above.
    ImGui_ImplOpenGL3_Init("#version 330");
    app.gui_started = true;
    // Not fatal here: the model workspace and the smoke report read the loader state.
    render::gl::init_gl_functions();

    // The user pointer is set only here, so events before this point go uncounted and ignored.
    app.user_data.controller = &controller;
    app.user_data.ui = &*app.ui;
    glfwSetWindowUserPointer(app.window, &app.user_data);
    glfwSetDropCallback(app.window, glfw_drop_callback);

    app.smoke_test_out = options.smoke_test_out;
    app.launch = options;
    perform_launch_actions(controller, *app.ui, *app.modules, options);
    // Sample assets wait for the archive only in a smoke run with "--open"; otherwise there is
    // nothing to wait for.
    app.smoke_assets_pending = options.smoke_test && options.open_path.has_value();
    return kExitOk;
}

void perform_launch_actions(app::ArchiveController& controller, UiState& ui, BenchModules& modules,
                            const AppLaunchOptions& options) {
    app::LocalizationManager& loc = ui::loc();
    // With the status bar's progress; a failure is the open's own error toast.
    if (options.open_path) controller.start_open_archive(*options.open_path);
    if (options.dff_path) {
        // A successful open shows the model workspace; a failure raises a toast that names the
        // path.
        if (modules.dff_bench.open_file_sync(*options.dff_path)) {
            ui.active_workspace = Workspace::DffBench;
        } else {
            ui.push_toast(loc.tr("toast.dff_open_failed"), platform::to_utf8(*options.dff_path), true, kToastSeconds);
        }
    }
    if (options.txd_path) {
        if (modules.txd_bench.open_file_sync(*options.txd_path)) {
            // A given "--dff" keeps its workspace, or the explorer when it failed.
            if (!options.dff_path) ui.active_workspace = Workspace::TxdBench;
        } else {
            ui.push_toast(loc.tr("toast.txd_open_failed"), platform::to_utf8(*options.txd_path), true, kToastSeconds);
        }
    }
}

void finish_smoke_test(AppRuntime& app) {
    // Driver information is read even without an output path; the report is built and written only
    // when a path was given.
    const GlDriverInfo gl = read_gl_driver_info();
    if (!app.smoke_test_out) return;
    const SmokeReport report = make_smoke_report(gl, *app.controller, *app.modules, app.fonts);
    write_smoke_report(*app.smoke_test_out, format_smoke_report(report));
}

void gui_frame(AppRuntime& app) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    // std::exchange reads the text-box focusing flag and clears it, so it applies to this frame
    // only.
    show_input_for_frame(app.user_data.input, ImGui::GetIO(), std::exchange(app.ui->text_box_focusing, false));
    ImGui::NewFrame();
    render_main_view(*app.controller, *app.ui, *app.modules, app.native_window, app.fonts, app.exit_requested);
    ImGui::Render();
}

void draw_frame(AppRuntime& app) {
    gui_frame(app);

    int width = 0, height = 0;
    glfwGetFramebufferSize(app.window, &width, &height);
    // The whole framebuffer is reset here, because binding the viewport target during the GUI pass
    // leaves its own viewport in place.
    glViewport(0, 0, width, height);
    const ImVec4& bg = theme_color(ThemeColor::Background);
    glClearColor(bg.x, bg.y, bg.z, bg.w);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // After the GUI's draw: at another size the renderer recreates its colour
    // texture, which the model workspace's image of this frame still names.
    if (app.smoke_test) {
        // Sample assets load once the open has settled; the model is then drawn off-screen at the
        // smoke size each frame.
        load_smoke_assets_once_opened(app);
        app.modules->dff_bench.render_smoke_frame(kSmokeViewportWidth, kSmokeViewportHeight);
    }
}

bool run_frame(AppRuntime& app) {
    // A refused close clears the window's close flag, so the loop continues while the dialog is
    // shown.
    if (glfwWindowShouldClose(app.window)) {
        if (handle_close_request(app.smoke_test, app.controller->any_unsaved_changes(),
                                 app.controller->commit_running(), *app.ui))
            return false;
        glfwSetWindowShouldClose(app.window, GLFW_FALSE);
    }
    glfwPollEvents();
    // Runs before the last smoke frame; with three frames, that is when frame_count is 2.
    if (app.smoke_test && app.frame_count == kSmokeFrames - 1) wait_for_smoke_open(app);

    app::LocalizationManager& loc = ui::loc();
    // Compared each frame, so a language switched anywhere in the GUI retitles the window here.
    if (std::string language = loc.current_language(); language != app.last_language) {
        app.last_language = std::move(language);
        retitle(app);
    }

    draw_frame(app);
    glfwSwapBuffers(app.window);

    ++app.frame_count;
    // The report is written after the last smoke frame, and the loop ends.
    if (app.smoke_test && app.frame_count >= kSmokeFrames) {
        finish_smoke_test(app);
        return false;
    }
    // The main view sets exit_requested.
    return !app.exit_requested;
}

FrameActivity observe_frame_activity(const AppRuntime& app) {
    FrameActivity a;
    a.smoke_test = app.smoke_test;
    // wait_until_frame_due saves the counter, so any callback since then shows as a difference.
    a.events_handled = app.user_data.events != app.events_seen;
    const ImGuiIO& io = ImGui::GetIO();
    // A key or button held down, or input still waiting in the queue, keeps frames coming.
    a.input_held = std::any_of(std::begin(io.KeysDown), std::end(io.KeysDown), [](bool d) { return d; }) ||
                   std::any_of(std::begin(io.MouseDown), std::end(io.MouseDown), [](bool d) { return d; }) ||
                   !app.user_data.input.waiting.empty();
    // A tool workspace takes its service's results only while it is shown, so
    // only the shown one's work needs frames; the controller's always does.
    const BenchModules& m = *app.modules;
    a.work_running = app.controller->has_unsettled_task();
    // A rewriting batch that has ended leaves tabs to read again in whatever workspace.
    a.work_running |= m.batch.reload_tabs_pending && !m.batch.processor.is_busy();
    switch (app.ui->active_workspace) {
        case Workspace::DffBench: a.work_running |= m.dff_bench.loader.is_busy(); break;
        case Workspace::TxdBench: {
            const TxdBenchView& txd = m.txd_bench;
            a.work_running |= txd.loader.is_busy() || txd.exporter.is_busy();
            // Thumbnails are uploaded a few at a time; frames continue until next_thumbnail
            // reaches the texture count.
            a.uploads_pending = txd.dictionary && txd.next_thumbnail < txd.dictionary->textures.size();
            break;
        }
        case Workspace::ImgCompare: a.work_running |= m.img_compare.service.is_busy(); break;
        case Workspace::Batch: a.work_running |= m.batch.processor.snapshot().running; break;
        default: break;
    }
    // Only non-sticky toasts ask for timed frames.
    a.toasts_shown = std::any_of(app.ui->toasts.begin(), app.ui->toasts.end(), [](const Toast& t) { return !t.sticky; });
    // A text field taking input asks for timed frames.
    a.text_caret = io.WantTextInput;
    a.settle_frames = app.settle_frames;
    return a;
}

void wait_until_frame_due(AppRuntime& app) {
    for (;;) {
        // After an idle wait that brought no event and no close request, the activity is checked
        // again, because work may have started in the meantime.
        const FrameWait wait = plan_frame_wait(observe_frame_activity(app));
        // Stored so that the next plan counts down from here.
        app.settle_frames = wait.settle_frames;
        // Saved before waiting, so an event that arrives during the wait shows up as a changed
        // counter.
        app.events_seen = app.user_data.events;
        if (wait.pace == FramePace::DrawNow) return;
        // Returns when the timeout expires or when an event arrives earlier.
        glfwWaitEventsTimeout(wait.timeout_seconds);
        if (wait.pace == FramePace::WaitThenDraw || app.user_data.events != app.events_seen ||
            glfwWindowShouldClose(app.window)) {
            return;
        }
    }
}

void shutdown_application(AppRuntime& app) {
    // GPU objects of the benches go while the context is still current.
    if (app.window && app.modules) {
        // The benches free their GPU objects while the context still exists.
        app.modules->dff_bench.shutdown();
        app.modules->txd_bench.shutdown();
    }
    if (app.gui_started) {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        app.gui_started = false;
    }
    // The GUI context is destroyed even when its backends never started.
    if (ImGui::GetCurrentContext()) ImGui::DestroyContext();
    if (app.window) {
        glfwDestroyWindow(app.window);
        app.window = nullptr;
        app.native_window = nullptr;
        glfwTerminate();
    }
}

int run_application(const AppLaunchOptions& options) {
    AppRuntime app;
    const int started = start_application(app, options);
    if (started != kExitOk) {
        // When the windowing library reported no error text, a generic message is printed.
        std::fprintf(stderr, "zedireve: %s\n",
                     g_last_glfw_error.empty() ? "cannot open the window" : g_last_glfw_error.c_str());
        return started;
    }
    // Each frame is planned before it is drawn, so the first frame also passes through the wait
    // logic.
    do {
        wait_until_frame_due(app);
    } while (run_frame(app));
    shutdown_application(app);
    return kExitOk;
}

}  // namespace zedireve::ui
