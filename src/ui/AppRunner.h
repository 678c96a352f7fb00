#pragma once
// The application runner: window and OpenGL context, GUI set-up, the owned
// objects, launch actions, the frame loop and the shutdown sequence.
//
//   run_application
//     start_application     window, GUI context, controller, locales, title,
//                           state and views, theme, fonts, backends, launch actions
//     wait_until_frame_due  idle: waits for events or finished work (plan_frame_wait)
//     run_frame             close guard, events, retitle, draw_frame, present;
//                           in smoke mode the report after frame 3
//     draw_frame            gui_frame (the input shown, main view), GUI draw; in
//                           smoke mode the archive's first model and dictionary
//                           once it has opened, and the model frame
//     shutdown_application  benches' GPU objects, backends, GUI context, window,
//                           windowing library
//   The owned objects then go in reverse order of construction.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/ArchiveController.h"
#include "ui/CommandLine.h"
#include "ui/Fonts.h"
#include "ui/InputQueue.h"
#include "ui/Layout.h"
#include "ui/UiState.h"

struct GLFWwindow;

namespace zedireve::ui {

constexpr int kWindowWidth = 1400;
constexpr int kWindowHeight = 860;

constexpr int kExitOk = 0;
constexpr int kExitNoWindowingLibrary = 2;  // the windowing library cannot start
constexpr int kExitNoWindow = 3;            // the window or its OpenGL context cannot be created

// The window's user pointer, for the drop callback, the event count and the input.
struct WindowUserData {
    app::ArchiveController* controller = nullptr;
    UiState* ui = nullptr;
    std::uint64_t events = 0;  // window and input events delivered so far
    InputQueue input;          // keys, characters and pointer events not yet shown to the GUI
};

// What the frame loop knows before it decides whether to wait.
struct FrameActivity {
    bool smoke_test = false;       // hidden test run: every frame at once
    bool events_handled = false;   // events arrived since the last decision
    bool input_held = false;       // a key or mouse button is down, or input waits: the GUI repeats and drags
    bool work_running = false;     // a task or load runs, or its results wait for a frame
    bool uploads_pending = false;  // thumbnails of the shown dictionary still to upload
    bool toasts_shown = false;     // passing toasts on screen; each leaves when it expires (a notice stays)
    bool text_caret = false;       // a text box has the keyboard; its caret blinks
    int settle_frames = 0;         // frames still owed after the last activity
};

enum class FramePace : std::uint8_t {
    DrawNow,       // draw at once; vertical sync paces the loop
    WaitThenDraw,  // wait for events up to the timeout, then draw
    WaitThenLook,  // wait for events up to the timeout; without one, decide again
};

struct FrameWait {
    FramePace pace = FramePace::DrawNow;
    double timeout_seconds = 0.0;  // longest wait for events
    int settle_frames = 0;         // frames still owed after this decision
};

// Frames drawn after the last activity: a popup or an auto-sized window takes
// two frames to appear at its size.
constexpr int kSettleFrames = 3;
// How often an idle window looks for finished work. Work started from a frame
// keeps the loop drawing until its result is shown, so this only backs that up;
// each look wakes the process, which costs more than the look itself.
constexpr double kIdleLookSeconds = 0.25;
// Frame interval while only toasts or a text caret change: each toast leaves
// when it expires, and the caret blinks at 0.8 s on, 0.4 s off.
constexpr double kTickSeconds = 0.1;

// The frame loop's pacing: draw at once while anything moves; a toast or a
// caret alone ticks; otherwise wait for events and look for finished work.
FrameWait plan_frame_wait(const FrameActivity& activity);

// Everything one run owns. Members are destroyed in reverse order of
// declaration: font description, views, interface state, last language and
// last the controller, which cancels and joins its worker.
struct AppRuntime {
    GLFWwindow* window = nullptr;   // the main window; null before start and after shutdown
    void* native_window = nullptr;  // native_window_handle of the window: owner of native dialogs
    bool gui_started = false;       // GUI context and backends are up
    bool smoke_test = false;        // hidden test run
    std::optional<std::filesystem::path> smoke_test_out;  // its report file; none: no report
    std::optional<app::ArchiveController> controller;  // built once the GUI context exists
    std::string last_language;      // language of the last retitle
    std::optional<UiState> ui;      // built after the locales
    std::optional<BenchModules> modules;
    FontBundle fonts;
    WindowUserData user_data;       // registered as the window's user pointer
    bool exit_requested = false;    // set by the main view (File > Exit, Discard on quit)
    int frame_count = 0;            // frames completed
    std::uint64_t events_seen = 0;  // user_data.events at the last pacing decision
    int settle_frames = kSettleFrames;  // frames owed after the last activity
    AppLaunchOptions launch;        // the options of this run
    bool smoke_assets_pending = false;  // smoke mode: "--open" has not settled; the benches wait for it

    AppRuntime() = default;
    AppRuntime(const AppRuntime&) = delete;
    AppRuntime& operator=(const AppRuntime&) = delete;
};

// Start-up up to the first frame. Returns kExitOk when the loop may run, else
// kExitNoWindowingLibrary or kExitNoWindow with nothing left to shut down.
int start_application(AppRuntime& app, const AppLaunchOptions& options);

// Before the first frame, in this order: "--open" starts opening on the
// controller's worker (its completion reaches the main view like every open's),
// "--dff" into the model bench, "--txd" into the texture bench. A failed model
// or dictionary pushes one error toast and the start goes on. Needs a GUI context.
void perform_launch_actions(app::ArchiveController& controller, UiState& ui, BenchModules& modules,
                            const AppLaunchOptions& options);

// Smoke mode, once "--open" has settled and an archive is active: its first
// model and first dictionary fill the benches that no option fills.
void load_smoke_assets(app::ArchiveController& controller, BenchModules& modules, const AppLaunchOptions& options);

// After the third smoke frame: reads the driver's strings and error, and writes
// the report when a report file was given (silently nothing when it cannot be).
void finish_smoke_test(AppRuntime& app);

// What a close request of the window does: true ends the loop (smoke mode, or
// nothing unsaved and no commit running); otherwise the unsaved-changes
// dialog is requested for a quit, which says so while a commit runs.
bool handle_close_request(bool smoke_test, bool unsaved_changes, bool commit_running, UiState& ui);

// The GUI's frame: the input the frame can show, then the main view, up to
// its draw data, which is not rendered. draw_frame begins with it; tests of
// input run it alone, as frames that draw nothing.
void gui_frame(AppRuntime& app);

// The drawing of one frame: GUI frame, main view, and its draw data rendered
// into the back buffer cleared with the theme's background. No events, no
// present: run_frame adds those; screenshots and benchmarks read or time it.
void draw_frame(AppRuntime& app);

// One frame without waiting; false when the loop is to end (before drawing when
// the window closes, after presenting when exit was requested).
bool run_frame(AppRuntime& app);

// What the loop observes of the runtime for plan_frame_wait.
FrameActivity observe_frame_activity(const AppRuntime& app);

// Blocks until the next frame is due by plan_frame_wait: returns at once while
// anything moves, else on an event, a close request, or finished work.
void wait_until_frame_due(AppRuntime& app);

// Shuts the backends and the GUI context down and closes the window; the owned
// objects stay until `app` is destroyed.
void shutdown_application(AppRuntime& app);

// The whole run; returns the process exit code (0, 2 or 3).
int run_application(const AppLaunchOptions& options);

}  // namespace zedireve::ui
