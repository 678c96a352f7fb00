#pragma once
// The modal dialogs and the toast stack, drawn last in every frame.
//   Dialogs.cpp          opening requests, rename, delete, commit, duplicates, restore
//   Dialogs_app.cpp      settings, about, unsaved changes, toast stack

#include <imgui.h>

#include <cstdint>
#include <string>

#include "app/AppSettings.h"
#include "fs/Result.h"

namespace zedireve::app {
class ArchiveController;
}

namespace zedireve::ui {

struct UiState;
struct Toast;

// Opens the requested popups, draws every dialog and then the toasts, with
// one for a settings save that failed since the last frame. Called once per
// frame inside the root window, whatever workspace is shown.
void render_modals_and_toasts(app::ArchiveController& controller, UiState& ui, void* native_window,
                              bool& exit_requested);

// Sizes of the toast stack for the interface font's size in pixels; at 15
// (scale 1.0) a toast is 260 to 400 wide (a notice up to 720), 16 from the right edge, the newest
// one 8 above the status bar's height (38 from the bottom), 8 between toasts.
struct ToastLayout {
    float min_width = 0.0f;
    float max_width = 0.0f;      // longer texts wrap within it
    float notice_max_width = 0.0f;  // of a notice (UiState::push_notice), within the window's margins
    float right_margin = 0.0f;
    float bottom_offset = 0.0f;  // of the newest toast's lower edge
    float gap = 0.0f;            // between two toasts
};
ToastLayout toast_layout(float font_size);

// Starts a toast's lifetime on the first frame after the one that first showed
// it (that frame's start time is when the drawing reached the screen) and
// answers whether it has lived its time at `now`.
bool toast_expired(Toast& toast, int frame, double now);
// Most duplicate names listed by name in the duplicates dialog.
constexpr std::size_t kDuplicatesListed = 6;

// Settings Save: the dialog's fields of `draft` go into the live settings (a
// blank backup folder means the default one), the language and the backup
// folder take effect, and the settings file is written; its result is returned.
// Fields the dialog does not show stay as they are live.
fs::Result<void> save_settings_draft(app::ArchiveController& controller, const app::AppSettings& draft);

// The document a dialog was raised for is no longer the one it would act on.
bool dialog_target_changed(std::uint64_t raised_serial, std::uint64_t current_serial);

// The label of the rename dialog's name field: a new one each time the dialog
// opens, so that the field starts from the entry's whole name, selected, and
// not from the cursor and selection that Dear ImGui keeps for the last field
// of that id (as a refused name keeps them, in the same opening).
std::string rename_field_label(const UiState& ui);

// Draws the toast stack; called by render_modals_and_toasts after the dialogs.
void render_toasts(UiState& ui);

namespace detail {
// Pieces of render_modals_and_toasts, in drawing order.
void render_settings_modal(app::ArchiveController& controller, UiState& ui, void* native_window);
void render_about_modal();
void render_unsaved_modal(app::ArchiveController& controller, UiState& ui, bool& exit_requested);
// Centres the next popup on the main viewport with its current size; a width > 0 is its initial width.
void place_next_modal(float initial_width);
// Every dialog sizes itself to its content and stays where place_next_modal puts it.
inline constexpr ImGuiWindowFlags kModalFlags = ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove;
// Fill of the buttons that delete or discard.
inline const ImVec4 kDangerButton(0.65f, 0.16f, 0.16f, 1.0f);
}  // namespace detail

}  // namespace zedireve::ui
