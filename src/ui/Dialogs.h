#pragma once
// The modal dialogs and the toast stack, drawn last in every frame.
//   Dialogs.cpp          opening requests, rename, delete, commit, duplicates, restore
//   Dialogs_app.cpp      settings, about, unsaved changes, toast stack

#include <imgui.h>

#include <cstdint>
#include <string>

#include "app/AppSettings.h"
#include "core/Result.h"

namespace zedireve::app {
class ArchiveController;
}

namespace zedireve::ui {

struct UiState;

// Opens the requested popups, draws every dialog and then the toasts. Called
// once per frame inside the root window, whatever workspace is shown.
void render_modals_and_toasts(app::ArchiveController& controller, UiState& ui, void* native_window,
                              bool& exit_requested);

// Width of the toast stack's windows and the gaps around them.
constexpr float kToastMinWidth = 260.0f;
constexpr float kToastMaxWidth = 400.0f;
constexpr float kToastMaxHeight = 140.0f;
constexpr float kToastRightMargin = 16.0f;
constexpr float kToastBottomOffset = 38.0f;
constexpr float kToastGap = 8.0f;
// Most duplicate names listed by name in the duplicates dialog.
constexpr std::size_t kDuplicatesListed = 6;

// Settings Save: the dialog's fields of `draft` go into the live settings (a
// blank backup folder means the default one), the language and the backup
// folder take effect, and the settings file is written; its result is returned.
// Fields the dialog does not show stay as they are live.
core::Result<void> save_settings_draft(app::ArchiveController& controller, const app::AppSettings& draft);

// The document a dialog was raised for is no longer the one it would act on.
bool dialog_target_changed(std::uint64_t raised_serial, std::uint64_t current_serial);

// Draws the toast stack; called by render_modals_and_toasts after the dialogs.
void render_toasts(UiState& ui);

namespace detail {
// Pieces of render_modals_and_toasts, in drawing order.
void render_settings_modal(app::ArchiveController& controller, UiState& ui, void* native_window);
void render_about_modal();
void render_unsaved_modal(app::ArchiveController& controller, UiState& ui, bool& exit_requested);
// tr(key) followed by the popup id, e.g. "Rename entry###RenameModal".
std::string modal_label(const char* key, const char* id);
// Centres the next popup on the main viewport with its current size; a width > 0 is its initial width.
void place_next_modal(float initial_width);
// Every dialog sizes itself to its content and stays where place_next_modal puts it.
inline constexpr ImGuiWindowFlags kModalFlags = ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove;
}  // namespace detail

}  // namespace zedireve::ui
