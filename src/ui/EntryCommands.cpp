// Entry commands: category labels, rename, delete, export, replace and import.

#include "ui/EntryCommands.h"

#include "app/Localization.h"
#include "platform/Platform.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {
namespace {

// Every entry command's toast gets the same kToastSeconds lifetime.
void push(UiState& ui, std::string title, std::string message, bool is_error) {
    ui.push_toast(std::move(title), std::move(message), is_error, kToastSeconds);
}

// Selected ids of entries not marked Deleted, in document order.
std::vector<std::uint64_t> collect_active_selection(const app::ArchiveDocument& document, const UiState& ui) {
    // Walks the document rather than the selection set, so the order follows the document and
    // selected ids no longer in it are dropped. Example: entries 1, 2 (Deleted) and 3 with
    // selection {3, 2, 9} give {3}.
    std::vector<std::uint64_t> ids;
    for (const app::DocumentEntry& e : document.entries) {
        if (e.change_state == app::EntryChangeState::Deleted) continue;
        if (ui.selected_ids.contains(e.id)) ids.push_back(e.id);
    }
    return ids;
}

// The current entry when it exists and is not marked Deleted.
const app::DocumentEntry* current_entry(const app::ArchiveDocument& document, const UiState& ui) {
    // Rename and replace act on this anchor entry, not on the whole selection.
    if (!ui.anchor_entry_id) return nullptr;
    const app::DocumentEntry* e = document.find_by_id(*ui.anchor_entry_id);
    if (!e || e->change_state == app::EntryChangeState::Deleted) return nullptr;
    return e;
}

}  // namespace

// Any category the switch does not list, Other included, falls back to "category.other".
const char* localized_category_label(core::FileCategory category) {
    const char* key = "category.other";
    switch (category) {
        case core::FileCategory::Dff: key = "category.dff"; break;
        case core::FileCategory::Txd: key = "category.txd"; break;
        case core::FileCategory::Col: key = "category.col"; break;
        case core::FileCategory::Ifp: key = "category.ifp"; break;
        case core::FileCategory::Ipl: key = "category.ipl"; break;
        case core::FileCategory::Ide: key = "category.ide"; break;
        case core::FileCategory::Scm: key = "category.scm"; break;
        case core::FileCategory::Data: key = "category.data"; break;
        case core::FileCategory::Fxp: key = "category.fxp"; break;
        case core::FileCategory::Cut: key = "category.cut"; break;
        case core::FileCategory::Other: break;
    }
    return loc().tr_c(key);
}

void trigger_rename_selected(app::ArchiveController& controller, UiState& ui) {
    const app::ArchiveDocument* document = controller.active_document();
    if (!document) return;
    const app::DocumentEntry* e = current_entry(*document, ui);
    if (!e) return;
    // Only fills in the state; the dialog opens where open_rename_modal is read. The buffer starts
    // from the current name, and an error from an earlier try is cleared.
    ui.rename_target_id = e->id;
    ui.rename_buffer = e->name;
    ui.rename_error.clear();
    ui.open_rename_modal = true;
}

void trigger_delete_selected(app::ArchiveController& controller, UiState& ui) {
    const app::ArchiveDocument* document = controller.active_document();
    if (!document) return;
    std::vector<std::uint64_t> ids = collect_active_selection(*document, ui);
    // Returns without opening the dialog when no active entry is selected, so delete_ids is never
    // set empty here.
    if (ids.empty()) return;
    ui.delete_ids = std::move(ids);
    ui.open_delete_modal = true;
}

void trigger_export_entries(app::ArchiveController& controller, UiState& ui, void* native_window, bool export_all) {
    const app::ArchiveDocument* document = controller.active_document();
    if (!document) return;
    std::vector<std::uint64_t> ids;
    const char* title_key = "dialog.export_all.title";
    // Export all sends an empty id list with the "all" title. Otherwise an empty selection gives
    // an error toast before any picker appears, and a cancelled picker ends silently.
    if (!export_all) {
        ids = collect_active_selection(*document, ui);
        if (ids.empty()) {
            push(ui, loc().tr("toast.nothing_selected"), loc().tr("toast.select_export"), true);
            return;
        }
        title_key = "dialog.export_sel.title";
    }
    const std::optional<std::filesystem::path> folder = platform::pick_folder_dialog(native_window, loc().tr(title_key));
    if (!folder) return;
    controller.start_export_active(std::move(ids), export_all, *folder);
}

void trigger_replace_selected(app::ArchiveController& controller, UiState& ui, void* native_window) {
    const app::ArchiveDocument* document = controller.active_document();
    if (!document) return;
    // Two messages are kept apart: no anchor at all, and an anchor that is missing or marked
    // Deleted.
    if (!ui.anchor_entry_id) {
        push(ui, loc().tr("toast.no_entry_selected"), loc().tr("toast.select_replace"), true);
        return;
    }
    const app::DocumentEntry* e = current_entry(*document, ui);
    if (!e) {
        push(ui, loc().tr("toast.cannot_replace"), loc().tr("toast.deleted_selected"), true);
        return;
    }
    const std::uint64_t id = e->id;
    const std::string name = e->name;  // the entry may move while staging
    const std::string title = loc().trf("dialog.replace.title", {{"name", name}});
    const std::optional<std::filesystem::path> file =
        platform::open_file_dialog(native_window, title, {{"All Files (*.*)", "*.*"}});
    if (!file) return;
    // On failure the toast shows the error's message, or nothing when the result carries no error.
    const fs::Result<void> staged = controller.stage_replace_active(id, *file);
    if (!staged.is_ok()) {
        push(ui, loc().tr("toast.replace_failed"), staged.error ? staged.error->message : std::string(), true);
        return;
    }
    // Rows are rebuilt only after a staging that succeeded.
    ui.visible_rows_dirty = true;
    push(ui, loc().tr("toast.replace_ok"), name, false);
}

// Picks one toast by precedence: any rejection first, then added + replaced + renamed, then
// skipped. Example: 2 rejected and 5 added give the rejected toast with count 2 and the first
// file's name and reason. A report with nothing in it gives no toast.
std::optional<ToastText> import_outcome_toast(const app::ImportReport& report) {
    if (!report.rejected.empty()) {
        const app::ImportRejectedItem& first = report.rejected.front();
        return ToastText{loc().trf("toast.import_rejected", {{"count", std::to_string(report.rejected.size())}}),
                         platform::to_utf8(first.path.filename()) + ": " + first.reason, true};
    }
    if (report.added + report.replaced + report.renamed > 0) {
        return ToastText{loc().tr("toast.import_ok"),
                         loc().trf("toast.import_ok_detail", {{"added", std::to_string(report.added)},
                                                              {"replaced", std::to_string(report.replaced)},
                                                              {"renamed", std::to_string(report.renamed)}}),
                         false};
    }
    if (report.skipped > 0) {
        return ToastText{loc().tr("toast.import_skipped"),
                         loc().trf("toast.import_skipped_detail", {{"count", std::to_string(report.skipped)}}), false};
    }
    return std::nullopt;
}

void trigger_import_files(app::ArchiveController& controller, UiState& ui,
                          const std::vector<std::filesystem::path>& files) {
    if (!controller.active_document() || files.empty()) return;
    // The import uses the live duplicate_policy from the settings.
    const fs::Result<app::ImportReport> staged =
        controller.stage_import_active(files, controller.settings.duplicate_policy);
    if (!staged.is_ok()) {
        push(ui, loc().tr("toast.import_failed"), staged.error ? staged.error->message : std::string(), true);
        return;
    }
    const app::ImportReport& report = *staged.value;
    ui.visible_rows_dirty = true;
    // Conflicts open the duplicates dialog while the toast still reports the rest, so both can
    // come from a single call.
    if (!report.conflicts.empty()) {
        ui.duplicate_paths = report.conflicts;
        ui.open_duplicates_modal = true;
    }
    if (std::optional<ToastText> toast = import_outcome_toast(report)) {
        push(ui, std::move(toast->title), std::move(toast->message), toast->is_error);
    }
}

}  // namespace zedireve::ui
