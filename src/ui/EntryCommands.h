#pragma once
// Actions on the entries of the active archive, shared by the menus, the
// shortcuts and the explorer's context menu, and the import of loose files.
//
// The selection of a command: the selected ids of entries not marked Deleted,
// in document order, hidden rows included. The current entry: the anchor;
// rename and replace act on it whatever else is selected.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/ArchiveController.h"
#include "core/ImgFilename.h"
#include "ui/UiState.h"

namespace zedireve::ui {

// Translated label of a category; "category.other" for values outside the list.
const char* localized_category_label(core::FileCategory category);

// Requests the rename dialog for the current entry; silent without one.
void trigger_rename_selected(app::ArchiveController& controller, UiState& ui);
// Requests the delete confirmation for the selection; silent when it is empty.
void trigger_delete_selected(app::ArchiveController& controller, UiState& ui);
// Asks for a folder and starts the export of the selection, or of every entry.
void trigger_export_entries(app::ArchiveController& controller, UiState& ui, void* native_window, bool export_all);
// Asks for a file and stages it as the current entry's new data; refused with
// an error toast while the controller's edit gate is closed.
void trigger_replace_selected(app::ArchiveController& controller, UiState& ui, void* native_window);

// One toast's text, decided apart from pushing it.
struct ToastText {
    std::string title;      // translated
    std::string message;    // translated, or a file name with an English reason
    bool is_error = false;  // error styling
};

// The one toast that tells an import's outcome: rejected files, else staged
// ones, else skipped ones; none when everything went to the duplicates dialog.
std::optional<ToastText> import_outcome_toast(const app::ImportReport& report);

// Stages `files` into the active document under the settings' duplicate
// policy, refreshes the rows, hands conflicts to the duplicates dialog and
// pushes one toast. Refused with an error toast while the controller's edit
// gate is closed.
void trigger_import_files(app::ArchiveController& controller, UiState& ui,
                          const std::vector<std::filesystem::path>& files);

}  // namespace zedireve::ui
