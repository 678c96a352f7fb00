/*
 * Splits a drop into ".img" archives and other files, matching the extension without regard to
 * ASCII case. The first archive either brings forward an existing tab or starts an open task. The
 * remaining files go to the import command, or to a warning toast when no document is active.
 */
#include "ui/FileDrop.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/Localization.h"
#include "core/ImgFilename.h"
#include "platform/Platform.h"
#include "ui/EntryCommands.h"
#include "ui/MainView.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {

void handle_dropped_files(app::ArchiveController& controller, UiState& ui, int count, const char* const* paths) {
    // A zero or negative count, or a null array, ends the call before any state changes.
    if (count < 1 || !paths) return;
    std::vector<std::filesystem::path> archives;
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < count; ++i) {
        if (!paths[i]) continue;
        // The path is rebuilt through the platform type so the extension test sees the native
        // name; "Map.IMG" lowers to ".img" and counts as an archive.
        std::filesystem::path path = platform::from_utf8(paths[i]);
        // A name whose only dot leads it (".img") has no extension.
        const bool archive = core::to_ascii_lower(platform::to_utf8(path.extension())) == ".img";
        (archive ? archives : files).push_back(std::move(path));
    }

    // Later archives of the drop are ignored, as is any archive while a task runs.
    if (!archives.empty() && !controller.is_busy()) {
        const std::filesystem::path& archive = archives.front();
        ui.active_workspace = Workspace::Explorer;
        // An open task starts only when activate_pending_tab_for reports no tab to switch to.
        if (!activate_pending_tab_for(controller, ui, archive)) controller.start_open_archive(archive);
    }

    if (files.empty()) return;
    if (controller.active_document()) {
        trigger_import_files(controller, ui, files);
    } else {
        app::LocalizationManager& loc = ui::loc();
        ui.push_toast(loc.tr("toast.no_archive_open"), loc.tr("toast.drop_need_img"), true, kToastSeconds);
    }
}

}  // namespace zedireve::ui
