#pragma once
// Files dropped on the window. The first ".img" of a drop opens as a tab
// (unless a task runs); the other files are imported into the active archive.

#include "app/ArchiveController.h"
#include "ui/UiState.h"

namespace zedireve::ui {

// The drop callback's body: `paths` holds `count` UTF-8 paths as the windowing
// library delivers them; null entries are skipped. The archive step runs first:
//   archive, idle, tab with pending changes  that tab becomes active, with its toast
//   archive, idle, otherwise                 the open starts; the explorer is shown
//   archive, task running                    nothing
//   other files, archive active              trigger_import_files (refused while busy)
//   other files, no archive active           one error toast
void handle_dropped_files(app::ArchiveController& controller, UiState& ui, int count, const char* const* paths);

}  // namespace zedireve::ui
