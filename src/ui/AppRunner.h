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

#include <array>
#include <cfloat>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/ArchiveController.h"
#include "ui/CommandLine.h"
#include "ui/Fonts.h"
#include "ui/Layout.h"
#include "ui/UiState.h"

struct GLFWwindow;
struct ImGuiIO;

namespace zedireve::ui {

constexpr int kWindowWidth = 1400;
constexpr int kWindowHeight = 860;

constexpr int kExitOk = 0;
constexpr int kExitNoWindowingLibrary = 2;  // the windowing library cannot start
constexpr int kExitNoWindow = 3;            // the window or its OpenGL context cannot be created

// The keys, characters and pointer events of the window, shown to the GUI one
// frame at a time in the order they came. Dear ImGui 1.86 reads, as a frame
// begins, whether each key and button is down, where the pointer is and the
// characters typed since the last frame: a key pressed and released between
// two frames (a quick Ctrl+S takes about 12 ms) would never be seen. Within a
// frame every key press and click is read with the modifiers as they are for
// the whole frame, shortcuts act before the views, a text box takes the
// frame's characters before its keys, and an item whose neighbour was hovered
// in the last frame (rows that let others overlap them) counts as hovered only
// from the frame after the pointer came. So each frame shows the input as it
// was at one moment: events are taken in order and the taking stops, for that
// frame, before an event that would change what an earlier one means:
//   - a second change of one key or button (its first would be lost);
//   - a change of Ctrl, Alt or Super after a change of another key, a
//     button or a character, and of Shift after an acting change (the key
//     or click would be read with the later modifiers; a text box drops
//     characters while Ctrl is down);
//   - an acting change after a character (it would act before it);
//   - a character after an acting press (it would reach the text box first);
//   - a button change after an acting key change, or an acting key change
//     after a button change (the shortcut would act before the click);
//   - a button change where the pointer moved in this frame (the item under
//     it has not been hovered yet);
//   - a move after a button change (the button would act at the later place).
// A change is acting unless it is of a key that types (a letter, digit or
// sign, Space while a text box has the keyboard) with Ctrl, Alt and Super up:
// such keys act on nothing, so a burst of typing reaches the text box in one
// frame. A chord whose keys all come between two frames is shown over several
// frames, in each as it was typed; a tap (the pointer moved and pressed at
// once) is the move, then the press, then the release. A key or button held
// over frames stays down and the GUI repeats and drags as usual.
inline constexpr int kPointerButtons = 5;  // the mouse buttons the GUI reads
struct InputQueue {
    enum class Kind : std::uint8_t { Key, Character, Button, Move };
    struct Event {
        Kind kind = Kind::Key;
        int code = -1;               // GLFW key or mouse button
        bool down = false;           // the key or button pressed, else released
        unsigned int character = 0;  // the character's code point
        float x = 0.0f, y = 0.0f;    // the pointer's place; -FLT_MAX when it is not over the window
    };
    std::vector<Event> waiting;  // events not yet shown, oldest first
    // Shown to the GUI, which the backend overwrites each frame.
    float pointer_x = -FLT_MAX, pointer_y = -FLT_MAX;
    std::array<bool, kPointerButtons> buttons{};
    // As the queue ends: where a new event starts from.
    float queued_x = -FLT_MAX, queued_y = -FLT_MAX;
    std::array<bool, kPointerButtons> queued_buttons{};
};

// The runner's key callback's step: a press or release of a key the GUI
// knows waits for the frames; repeats and unknown keys change nothing.
void queue_key_event(InputQueue& queue, int key, int action);
// The runner's character callback's step: the character waits in the same
// queue, after the keys typed before it.
void queue_character(InputQueue& queue, unsigned int codepoint);
// The cursor callback's step: the pointer at (x, y) in window coordinates.
void queue_pointer_move(InputQueue& queue, double x, double y);
// The cursor-enter callback's step on leaving: no pointer over the window,
// unless a button is down (a drag goes on outside it).
void queue_pointer_leave(InputQueue& queue);
// The mouse-button callback's step. `x`, `y`: where the pointer is, taken as
// a move first when the queue knows of no pointer over the window.
void queue_button_event(InputQueue& queue, int button, int action, double x, double y);
// Before each frame, after the backend's: shows in `io` the waiting events
// that the frame can show (see InputQueue), in order, the modifier flags from
// the keys down, the pointer and the buttons.
// `characters_wait` when a text box asked for the keyboard in the last frame:
// it takes it in this one, and Dear ImGui drops the characters of the frame in
// which a text box takes the keyboard, so the first waiting character, and
// all after it, wait for the next frame (F2 and a name typed at once: the
// name goes into the rename field).
void show_input_for_frame(InputQueue& queue, ImGuiIO& io, bool characters_wait);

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
    bool toasts_shown = false;     // toasts on screen; each leaves when it expires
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
// nothing unsaved); otherwise the unsaved-changes dialog is requested for a quit.
bool handle_close_request(bool smoke_test, bool unsaved_changes, UiState& ui);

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
