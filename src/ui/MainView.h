#pragma once
// The main view: the root window of every frame with its menus, switcher,
// toolbar, archive tabs, sidebar, centre panel, inspector and status bar.
//   MainView.cpp            frame, task completions, switcher, panels, status bar
//   MainView_commands.cpp   enabled states, menu bar, toolbar, archive tabs
//   MainView_shortcuts.cpp  keyboard shortcuts and the keyboard-layout lookup
//   MainView_sidebar.cpp    archive summary, quick filters, recent archives
//   MainView_prompts.cpp    open / create / import prompts, empty state
// The plain functions below hold the decisions; the drawing only reads them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/ArchiveDocument.h"
#include "app/DocumentEntry.h"
#include "core/ImgValidator.h"
#include "fs/SameFile.h"
#include "ui/Layout.h"

namespace zedireve::app {
class ArchiveController;
struct AsyncCompletion;
}

namespace zedireve::ui {

struct UiState;
struct BenchModules;
struct FontBundle;

// ---- Drawing, user-interface thread only ----------------------------------

// The whole window content of one frame: completions become toasts, then the
// root window with the menus, the switcher and the active workspace.
void render_main_view(app::ArchiveController& controller, UiState& ui, BenchModules& modules, void* native_window,
                      const FontBundle& fonts, bool& exit_requested);

// Pieces of the frame, in drawing order; `busy` is the frame's one reading.
void handle_shortcuts(app::ArchiveController& controller, UiState& ui, void* native_window);
void render_menu_bar(app::ArchiveController& controller, UiState& ui, void* native_window, bool busy,
                     bool& exit_requested);
void render_toolbar(app::ArchiveController& controller, UiState& ui, void* native_window, bool busy);
void render_archive_tabs(app::ArchiveController& controller, UiState& ui, bool busy);
void render_sidebar(app::ArchiveController& controller, UiState& ui, const FontBundle& fonts);
void render_empty_state(app::ArchiveController& controller, UiState& ui, void* native_window, const FontBundle& fonts);

// Prompts; each does nothing while a task runs. The open and create prompts
// take `ui` for the pending-tab refusal below.
void open_archive_prompt(app::ArchiveController& controller, UiState& ui, void* native_window);
void create_archive_prompt(app::ArchiveController& controller, UiState& ui, void* native_window);
// Also nothing without an active document; the chosen files go to trigger_import_files.
void import_files_prompt(app::ArchiveController& controller, UiState& ui, void* native_window);

// When `path` names the archive of a tab with pending changes, makes that tab
// active, raises the error toast "toast.already_open_pending" and returns true:
// an open or create of that path would drop the changes, so nothing starts.
bool activate_pending_tab_for(app::ArchiveController& controller, UiState& ui, const std::filesystem::path& path);

// Commands shared by the menus, the toolbar, the tabs and the shortcuts.
void request_commit(app::ArchiveController& controller, UiState& ui);
void request_settings(app::ArchiveController& controller, UiState& ui);
void undo_active(app::ArchiveController& controller, UiState& ui);
void redo_active(app::ArchiveController& controller, UiState& ui);
// A clean tab closes at once; a tab with pending changes raises the
// unsaved-changes dialog and stays. Nothing while the controller's edit gate is closed.
void close_tab_or_ask(app::ArchiveController& controller, UiState& ui, std::size_t index);

// ---- Sizes --------------------------------------------------------------
// Pixels at interface scale 1; the frame multiplies them by the scale. The
// window's parts (bars, panels, status bar, least window) are in ui/Layout.h.

constexpr float kSwitcherButtonWidth = 158.0f;  // each switcher button, where five fit

// The status bar child `id`, in its colour, height and padding; end_status_bar
// closes it whatever this returned.
bool begin_status_bar(const char* id);
void end_status_bar();
// A running task's line: Cancel (id "###TaskCancel"), first so that it does
// not move while the texts after it change; then the task's title, then a
// progress bar with "done / total (detail)" or, while the total is 0, the
// detail. True when Cancel was clicked. A task that cannot be canceled
// gets no Cancel.
bool draw_running_task(const std::string& title, const std::string& detail, std::uint64_t done,
                       std::uint64_t total, bool cancelable = true);

// Width of each of the five switcher buttons: kSwitcherButtonWidth where they
// fit, else an equal share of the line, never less than the widest text needs.
float switcher_button_width(const LayoutMetrics& m, float available_width, float widest_text);

constexpr float kEmptyCardWidth = 520.0f;      // the empty-state card where it fits
constexpr float kEmptyCardHeight = 250.0f;
constexpr float kEmptyCardMargin = 40.0f;      // beside it, and above it at the least
constexpr float kEmptyCardSpace = 260.0f;      // its height and the space it keeps below
constexpr float kEmptyOpenWidth = 215.0f;      // its open and create buttons
constexpr float kEmptyCreateWidth = 205.0f;
constexpr float kEmptyButtonHeight = 36.0f;

// Where the empty-state card goes in the centre panel.
struct EmptyCardPlacement {
    float width = 0.0f;     // min(W - 40, 520) at scale 1
    float height = 250.0f;  // 250 at scale 1
    float offset_x = 0.0f;  // from the cursor, centring the card
    float offset_y = 0.0f;  // from the cursor, at least 40 at scale 1
};
EmptyCardPlacement empty_card_placement(const LayoutMetrics& m, float available_width, float available_height);

// One item of a toolbar whose last items move into an overflow menu.
struct ToolbarSlot {
    float width = 0.0f;      // on the bar
    bool separator = false;  // a group's "|": never left last on the bar, not in the menu
};
// How many leading slots stand on the bar: all when they fit in `available`;
// else as many as fit beside the overflow button of `overflow_width`, a
// separator that would end them left out.
std::size_t toolbar_shown_count(std::span<const ToolbarSlot> slots, float available, float spacing,
                                float overflow_width);

// The least window (minimum_window_size) for the GUI library's style, fonts
// and language: the inspector's least from its tab labels, the model and the
// texture workspaces' least widths. Also outside a frame.
WindowSize current_minimum_window_size();

// Bytes of the selected entries, Deleted ones included: the staged size of a
// staged entry, else its archive size in sectors, else its streaming size.
std::uint64_t selected_bytes(const std::vector<app::DocumentEntry>& entries,
                             const std::unordered_set<std::uint64_t>& selected_ids);

// ---- Task completions ---------------------------------------------------

// What the user is told of one finished controller task: its toast, in the
// task's own sentence, or, for a validation or an export that a cancel
// stopped, in words of the locale with how far it got, and for a commit that
// a cancel stopped, that the archive is unchanged, and whom it waited for
// when the cancel ended a wait. An export in which items failed names them.
// The status bar keeps showing a cancel until the next task ends.
struct TaskNotice {
    std::string title;      // toast title
    std::string text;       // toast text
    bool is_error = false;  // the task, or items of it, failed
    bool canceled = false;  // the user canceled it: a warning (UiState::push_task_toast)
    bool stays = false;     // a commit or restore kept its copy beside the archive: told until dismissed
};
TaskNotice task_notice(const app::AsyncCompletion& done);
// The status bar's note of a canceled task: its title and the first line of
// its text, or the title alone when that line is empty; empty for a task
// that was not canceled.
std::string task_canceled_note(const TaskNotice& notice);

// ---- Sidebar health line ------------------------------------------------

enum class HealthLevel : std::uint8_t { Errors, Warnings, Valid };

struct HealthLine {
    HealthLevel level = HealthLevel::Valid;
    std::uint64_t count = 0;  // errors or warnings shown; 0 for Valid
};

// Errors win over warnings; Info findings never change the line.
HealthLine health_line(const core::ValidationReport& report);

// ---- Enabled states of the menus and toolbar ----------------------------

// What the commands depend on, read once per frame.
struct CommandContext {
    bool busy = false;                // the controller's edit gate is closed: a task runs or waits to be installed
    bool has_document = false;        // an active document exists
    bool has_active_tab = false;      // the controller holds an active tab index
    bool pending = false;             // the document has pending changes
    std::size_t selected_count = 0;   // ids in the selection
    bool can_undo = false;            // history cursor above 0
    bool can_redo = false;            // history cursor below its step count
};

CommandContext command_context(const app::ArchiveDocument* document, bool busy, bool has_active_tab,
                               std::size_t selected_count);
// The context of the controller's active document, busy while its edit gate
// (can_edit_now) is closed: the commands are drawn enabled by the same decision
// that lets their edits through.
CommandContext command_context(const app::ArchiveController& controller, std::size_t selected_count);

struct MenuStates {
    // File
    bool open = false;
    bool new_archive = false;
    bool rebuild_save = false;
    bool close_tab = false;
    bool settings = false;
    bool exit = true;
    // Edit
    bool undo = false;
    bool redo = false;
    bool select_all = false;
    // Entries
    bool import = false;
    bool export_selected = false;
    bool export_all = false;
    bool replace = false;
    bool rename = false;
    bool remove = false;
    // Tools
    bool validate = false;
    bool validate_full = false;
    bool manual_backup = false;
    bool open_backups = true;
    bool send_compare_shown = false;  // the item exists only with a document
};
MenuStates menu_states(const CommandContext& context);

// Toolbar items drawn enabled. Open, New and settings are never drawn
// disabled; they act only when not busy.
struct ToolbarStates {
    bool rebuild = false;         // Rebuild button enabled
    bool rebuild_accent = false;  // pending changes: count text and accent colours
    bool group = false;           // the Import..Backup group as a whole
    bool import = false;
    bool export_selected = false;
    bool replace = false;
    bool rename = false;
    bool remove = false;
    bool undo = false;
    bool redo = false;
    bool validate = false;
    bool backup = false;
};
ToolbarStates toolbar_states(const CommandContext& context);

// ---- Keyboard shortcuts -------------------------------------------------

// Keys the main window reacts to; letters are resolved by keyboard layout.
enum class ShortcutKey : std::uint8_t { O, N, S, I, F, E, W, Z, Y, F2, Delete, F5, Count };

enum class ShortcutAction : std::uint8_t {
    None,
    OpenArchive,
    CreateArchive,
    Commit,
    ImportFiles,
    FocusSearch,
    ExportSelected,
    CloseTab,
    Undo,
    Redo,
    Rename,
    Delete,
    Validate,
};

// One frame's keyboard state as the shortcuts see it.
struct ShortcutInput {
    bool ctrl = false;        // Ctrl held
    bool shift = false;       // Shift held
    bool text_input = false;  // a text field wants the keyboard
    bool popup_open = false;  // a menu, context menu or modal is open
    std::array<bool, static_cast<std::size_t>(ShortcutKey::Count)> pressed{};  // pressed this frame, no repeat

    bool is_pressed(ShortcutKey key) const { return pressed[static_cast<std::size_t>(key)]; }
    void press(ShortcutKey key) { pressed[static_cast<std::size_t>(key)] = true; }
};

// The one action of this frame: Ctrl rows first, then the plain keys.
ShortcutAction resolve_shortcut(const ShortcutInput& input, const CommandContext& context);

// The layout's name of a key as glfwGetKeyName(key, 0) gives it; null for none.
using KeyNameLookup = std::function<const char*(int glfw_key)>;
// Replaces the lookup (tests); an empty function restores glfwGetKeyName.
void set_key_name_lookup(KeyNameLookup lookup);
// The GLFW key that types `letter` (a to z) in the current layout, else the
// key at the letter's US position.
int key_for_letter(char letter);
// Reads the GUI library's input of this frame; needs a frame begun.
ShortcutInput read_shortcut_input();

// ---- Open and create over a tab with pending changes --------------------

// The first tab whose document has pending changes and whose archive is the
// file `path` names (fs::same_file).
std::optional<std::size_t> find_pending_tab_for_path(
    const std::vector<std::unique_ptr<app::ArchiveDocument>>& documents, const std::filesystem::path& path);

}  // namespace zedireve::ui
