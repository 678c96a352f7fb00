#pragma once
// The records shared by the main view and the workspaces: the workspace choice,
// the toast queue, the per-window interface state and the workspace views.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/AppSettings.h"
#include "app/BackupManager.h"
#include "app/EntryFilter.h"
#include "ui/BatchView.h"
#include "ui/DffBenchView.h"
#include "ui/ImgCompareView.h"
#include "ui/TxdBenchView.h"

namespace zedireve::ui {

// What the main window draws below its menu bar.
enum class Workspace : std::uint8_t {
    Explorer = 0,
    DffBench = 1,
    TxdBench = 2,
    ImgCompare = 3,
    Batch = 4,
};

// Locale key of the workspace's label; the explorer's for any other value.
const char* workspace_label_key(Workspace workspace);

// A toast's lifetime runs from when it is first on screen: a toast raised in a
// frame that a native dialog held is stamped with that frame's old start time.
struct Toast {
    std::string title;         // first line (UTF-8)
    std::string message;       // second line; may be empty
    bool is_error = false;     // error styling instead of success styling
    bool is_warning = false;   // warning styling (is_error wins): a task the user canceled
    double expires_at = 0.0;   // GUI time in seconds at which the toast goes; set anew once it is seen
    double lifetime = 0.0;     // seconds it stays once seen
    int drawn_frame = -1;      // GUI frame that first drew it; -1 until then
    bool seen = false;         // expires_at counts from the frame after drawn_frame
    bool sticky = false;       // stays until the user dismisses it (push_notice)
};

// Most toasts kept; a newer one pushes out the oldest, a notice last.
constexpr std::size_t kMaxToasts = 5;

// Per-window state of the user interface; touched only on the UI thread.
// Dialog and preview requests are one-shot: set by a command, cleared by their consumer.
struct UiState {
    UiState() = default;
    UiState(const UiState&) = delete;
    UiState& operator=(const UiState&) = delete;

    Workspace active_workspace = Workspace::Explorer;            // drawn this frame
    std::optional<std::uint64_t> dff_preview_request;            // entry id for the model workspace
    std::optional<std::uint64_t> txd_preview_request;            // entry id for the texture workspace
    std::optional<std::filesystem::path> compare_preset_path;    // archive for slot A of the comparison
    app::EntryFilterCriteria entry_filter;                       // entry table's criteria
    std::vector<std::size_t> visible_rows;                       // active document's entries in display order
    bool visible_rows_dirty = true;                              // visible_rows must be recomputed
    float explorer_table_needed = 0.0f;                          // explorer table's width without sideways scroll; 0: none
    std::uint64_t last_active_document_serial = 0;               // serial of the last frame's active document; 0: none
    std::unordered_set<std::uint64_t> selected_ids;              // selected entry rows
    std::optional<std::uint64_t> anchor_entry_id;                // current entry
    std::optional<std::size_t> last_clicked_row;                 // start of Shift-click ranges
    bool validation_filter_errors = true;                        // validation list shows errors
    bool validation_filter_warnings = true;                      // ... warnings
    bool validation_filter_info = true;                          // ... infos
    bool open_rename_modal = false;                              // request: rename dialog
    std::uint64_t rename_target_id = 0;                          // entry the rename dialog changes
    std::string rename_buffer;                                   // rename input (UTF-8)
    std::string rename_error;                                    // last failed rename staging
    bool rename_focus_field = false;                             // the name field takes the keyboard next frame
    std::uint64_t rename_document_serial = 0;                    // document the rename dialog was opened on
    std::uint64_t rename_openings = 0;                           // times the rename dialog opened; names its field
    bool open_delete_modal = false;                              // request: delete dialog
    std::vector<std::uint64_t> delete_ids;                       // entries to delete, document order
    std::uint64_t delete_document_serial = 0;                    // document the delete dialog was opened on
    bool open_commit_modal = false;                              // request: commit dialog
    bool commit_backup_first = true;                             // commit dialog's back-up-first box
    bool open_duplicates_modal = false;                          // request: duplicate-names dialog
    std::vector<std::filesystem::path> duplicate_paths;          // import conflicts awaiting a choice
    std::uint64_t duplicates_document_serial = 0;                // document the duplicates dialog was opened on
    bool open_restore_modal = false;                             // request: restore confirmation
    app::BackupRecord restore_record;                            // backup the restore dialog puts back
    std::optional<std::size_t> restore_tab_index;                // tab whose archive it replaces
    std::uint64_t restore_document_serial = 0;                   // document the restore dialog was opened on
    bool open_settings_modal = false;                            // request: settings dialog
    app::AppSettings settings_draft;                             // settings dialog's working copy
    std::string settings_language_at_open = "auto";              // restored on Cancel
    bool open_about_modal = false;                               // request: about dialog
    bool open_unsaved_modal = false;                             // request: unsaved-changes dialog
    std::optional<std::size_t> pending_close_tab;                // tab closed on Discard (not a quit)
    bool exit_after_unsaved = false;                             // the unsaved dialog was raised by a quit
    bool exit_after_task = false;                                // a quit waits for the running commit, then asks again
    std::vector<Toast> toasts;                                   // oldest first, at most kMaxToasts
    std::string task_note;                                       // status bar: the last task's cancel; empty if none
    std::uint64_t task_note_document = 0;                        // serial of the tab's document it speaks of; 0: none
    bool focus_search_request = false;                           // focus the search box next frame
    bool window_focus_returned = false;                          // request: staged files sized again
    bool text_box_focusing = false;                              // a text box asked for the keyboard: characters wait

    // Appends a toast expiring `lifetime_seconds` after the GUI's current time
    // (counted again once it is seen), dropping the oldest beyond kMaxToasts.
    // Needs a GUI context.
    void push_toast(std::string title, std::string message, bool is_error, double lifetime_seconds);
    // The toast of a finished task: in warning styling when the user canceled
    // it, whatever else it says (items failed, or the task failed at the
    // cancel); else in error styling when it or some of its items failed.
    // A warning that stays, with a button to dismiss it, until the user does:
    // what the user must act on, e.g. copies of an archive kept beside it.
    void push_notice(std::string title, std::string message);
    void push_task_toast(std::string title, std::string message, bool canceled, bool failed, double lifetime_seconds);
};

// The tool workspaces, in this member order: dff_bench, txd_bench, img_compare,
// batch. Members are destroyed in reverse order, each view's service joining its
// thread. The views join as their workspaces are built.
struct BenchModules {
    BenchModules() = default;
    BenchModules(const BenchModules&) = delete;
    BenchModules& operator=(const BenchModules&) = delete;

    DffBenchView dff_bench;      // model workspace
    TxdBenchView txd_bench;      // texture workspace; its loader joins a running load when destroyed
    ImgCompareView img_compare;  // comparison workspace
    BatchView batch;             // batch workspace; destroyed first
};

}  // namespace zedireve::ui
