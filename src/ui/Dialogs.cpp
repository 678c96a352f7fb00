/*
 * Draws the archive's modal dialogs and its toasts, once per frame. render_modals_and_toasts first
 * turns the request flags in UiState into opened popups, recording the active document's serial
 * for rename, delete, duplicates and restore; then each modal draws, returning at once when its
 * popup is not open. Before rename, delete, duplicate staging or restore act, the recorded serial
 * is compared with the current one, and a mismatch closes the dialog with an error toast instead
 * of acting on another document. Actions also require controller.can_edit_now(); while it is false
 * a button does nothing and the dialog stays open. Settings save failures and the toasts are
 * handled last.
 */
#include "ui/Dialogs.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <optional>
#include <string>

#include "app/ArchiveController.h"
#include "app/Localization.h"
#include "core/ImgFilename.h"
#include "platform/Platform.h"
#include "ui/EntryCommands.h"
#include "ui/Layout.h"
#include "ui/Theme.h"
#include "ui/UiState.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {

namespace {

// The text of `key` with {count}; for a count of 1 the text of `key` + "_one".
std::string counted_text(const std::string& key, std::uint64_t count) {
    // Example: a count of 1 uses "modal.delete.prompt_one"; 0 or 3 use the plain key. {count} is
    // filled in either way.
    return loc().trf(count == 1 ? key + "_one" : key, {{"count", std::to_string(count)}});
}

// Closes the current popup with an error toast when another document became
// active since it opened; true when it did.
bool close_if_target_changed(app::ArchiveController& controller, UiState& ui, std::uint64_t raised_serial,
                             std::uint64_t current_serial) {
    (void)controller;
    if (!dialog_target_changed(raised_serial, current_serial)) return false;
    ui.push_toast(loc().tr("toast.dialog_stale"), loc().tr("toast.dialog_stale_detail"), true, kToastSeconds);
    // Closes the popup being drawn, so it may only be called between a successful BeginPopupModal
    // and its EndPopup, as every caller here does.
    ImGui::CloseCurrentPopup();
    return true;
}

void render_rename_modal(app::ArchiveController& controller, UiState& ui, const app::ArchiveDocument* document) {
    // The popup starts 430 px wide; the width is set only when it appears.
    detail::place_next_modal(430.0f);
    if (!ImGui::BeginPopupModal(loc_label("modal.rename.title", "###RenameModal").c_str(), nullptr,
                                detail::kModalFlags)) {
        return;
    }
    auto& tr = loc();
    ImGui::TextUnformatted(tr.tr_c("modal.rename.prompt"));
    ImGui::SetNextItemWidth(-FLT_MIN);
    // Raised when the dialog opens and after a refused rename, then lowered at once, so focus is
    // taken on one frame only and the user can click away.
    if (ui.rename_focus_field) {
        ImGui::SetKeyboardFocusHere();
        ui.rename_focus_field = false;
        ui.text_box_focusing = true;
    }
    const bool enter =
        ImGui::InputText(rename_field_label(ui).c_str(), &ui.rename_buffer, ImGuiInputTextFlags_EnterReturnsTrue);
    if (ImGui::IsItemEdited()) ui.rename_error.clear();  // the refusal was for the old text

    // Checked every frame against the current text. What shows below the field goes by priority:
    // the validation warning, then the controller's last refusal, then the length hint.
    const core::FilenameValidation check = core::validate_entry_filename(ui.rename_buffer);
    if (!check.ok) {
        ImGui::TextColored(theme_color(ThemeColor::Warning), "%s", check.message.c_str());
    } else if (!ui.rename_error.empty()) {
        ImGui::TextColored(theme_color(ThemeColor::Error), "%s", ui.rename_error.c_str());
    } else {
        const std::string hint =
            tr.trf("modal.rename.length", {{"len", std::to_string(ui.rename_buffer.size())},
                                           {"max", std::to_string(core::kMaxEntryNameBytes)}});
        ImGui::TextDisabled("%s", hint.c_str());
    }
    ImGui::Spacing();

    // Without an active document or with an invalid name, both the button and Enter do nothing.
    const bool can_apply = document != nullptr && check.ok;
    ImGui::BeginDisabled(!can_apply);
    // A disabled button never reports a click, so a press of Enter counts only when can_apply
    // holds.
    const bool apply = sized_button(tr.tr_c("modal.rename.apply"), 130.0f) || (enter && can_apply);
    ImGui::EndDisabled();
    // While the edit gate is closed the dialog stays open.
    if (apply && can_apply && controller.can_edit_now() &&
        !close_if_target_changed(controller, ui, ui.rename_document_serial, controller.active_document_serial())) {
        // On success the popup closes with a toast naming the new name; on failure it stays open.
        auto staged = controller.stage_rename_active(ui.rename_target_id, ui.rename_buffer);
        if (staged.is_ok()) {
            ui.visible_rows_dirty = true;
            ui.push_toast(tr.tr("toast.rename_ok"), ui.rename_buffer, false, kToastSeconds);
            ImGui::CloseCurrentPopup();
        } else {
            // Kept until the text is next edited, which clears it.
            ui.rename_error = staged.error->message;
            ui.rename_focus_field = true;  // Enter left the field; the name is typed again
        }
    }
    ImGui::SameLine();
    if (sized_button(tr.tr_c("common.cancel"), 100.0f)) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

void render_delete_modal(app::ArchiveController& controller, UiState& ui, const app::ArchiveDocument* document) {
    // A width of 0 sets no initial size, so this popup sizes itself to its text.
    detail::place_next_modal(0.0f);
    if (!ImGui::BeginPopupModal(loc_label("modal.delete.title", "###DeleteModal").c_str(), nullptr,
                                detail::kModalFlags)) {
        return;
    }
    auto& tr = loc();
    ImGui::TextUnformatted(counted_text("modal.delete.prompt", ui.delete_ids.size()).c_str());
    ImGui::TextDisabled("%s", tr.tr_c("modal.delete.note"));
    ImGui::Spacing();
    // The danger colours cover only the confirm button; both pushes are popped right after it.
    ImGui::PushStyleColor(ImGuiCol_Button, detail::kDangerButton);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, theme_color(ThemeColor::Error));
    const bool confirm = sized_button(tr.tr_c("modal.delete.confirm"), 140.0f);
    ImGui::PopStyleColor(2);
    if (confirm && document && controller.can_edit_now() &&
        !close_if_target_changed(controller, ui, ui.delete_document_serial, controller.active_document_serial())) {
        auto deleted = controller.stage_delete_active(ui.delete_ids);
        if (deleted.is_ok()) {
            // The selection and its range anchor are cleared along with the staged delete.
            ui.selected_ids.clear();
            ui.anchor_entry_id.reset();
            ui.visible_rows_dirty = true;
            ui.push_toast(tr.tr("toast.delete_ok"), counted_text("toast.delete_ok_detail", *deleted.value), false,
                          kToastSeconds);
        }
        // Closes after any attempt that passed the checks, whether or not staging succeeded; only
        // success produces a toast.
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (sized_button(tr.tr_c("common.cancel"), 100.0f)) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

void render_commit_modal(app::ArchiveController& controller, UiState& ui, const app::ArchiveDocument* document) {
    detail::place_next_modal(480.0f);
    if (!ImGui::BeginPopupModal(loc_label("modal.commit.title", "###CommitModal").c_str(), nullptr,
                                detail::kModalFlags)) {
        return;
    }
    // With no active document the popup closes. EndPopup is still needed because BeginPopupModal
    // returned true.
    if (!document) {
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return;
    }
    auto& tr = loc();
    ImGui::TextWrapped("%s",
                       tr.trf("modal.commit.archive", {{"path", platform::to_utf8(document->archive.data.path)}}).c_str());
    ImGui::TextUnformatted(
        tr.trf("modal.commit.active_entries", {{"count", std::to_string(document->active_entry_count())}}).c_str());
    ImGui::TextUnformatted(
        tr.trf("modal.commit.pending_mods", {{"count", std::to_string(document->pending_change_count())}}).c_str());
    // A file whose directory could not be read is never rebuilt: the reason
    // shows here and the confirm button stays disabled.
    const fs::Result<void> readable = document->check_directory_readable();
    if (!readable.is_ok()) {
        ImGui::PushStyleColor(ImGuiCol_Text, theme_color(ThemeColor::Error));
        ImGui::TextWrapped("%s", tr.tr_c("modal.commit.refused"));
        ImGui::PopStyleColor();
        ImGui::TextWrapped("%s", readable.error->detail.c_str());
    }
    ImGui::Separator();
    // The choice lives in UiState, so it is kept between openings.
    ImGui::Checkbox(tr.tr_c("modal.commit.auto_backup"), &ui.commit_backup_first);
    ImGui::TextDisabled("%s", tr.tr_c("modal.commit.note"));
    ImGui::Spacing();
    ImGui::PushStyleColor(ImGuiCol_Button, theme_color(ThemeColor::Accent));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, theme_color(ThemeColor::AccentHover));
    ImGui::BeginDisabled(!readable.is_ok());
    const bool confirm = sized_button(tr.tr_c("modal.commit.confirm"), 165.0f);
    ImGui::EndDisabled();
    ImGui::PopStyleColor(2);
    // readable is checked again here, besides disabling the button. No serial check runs here: the
    // commit acts on whatever document is active.
    if (confirm && readable.is_ok() && controller.can_edit_now()) {
        controller.start_commit_active(ui.commit_backup_first);
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (sized_button(tr.tr_c("common.cancel"), 100.0f)) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

// The duplicate list is cleared and the popup closed in every case: stale target, no document, or
// failed staging.
void resolve_duplicates(app::ArchiveController& controller, UiState& ui, const app::ArchiveDocument* document,
                        app::DuplicateImportPolicy policy) {
    auto& tr = loc();
    if (document &&
        !close_if_target_changed(controller, ui, ui.duplicates_document_serial, controller.active_document_serial())) {
        auto report = controller.stage_import_active(ui.duplicate_paths, policy);
        if (report.is_ok()) {
            ui.visible_rows_dirty = true;
            // Files refused on re-staging are told as an import tells them.
            if (!report.value->rejected.empty()) {
                // import_outcome_toast may return nothing, and then no toast is pushed.
                if (std::optional<ToastText> toast = import_outcome_toast(*report.value)) {
                    ui.push_toast(std::move(toast->title), std::move(toast->message), toast->is_error, kToastSeconds);
                }
            } else {
                // With no rejections, one toast reports how many files were replaced, renamed and
                // skipped.
                ui.push_toast(tr.tr("toast.dup_resolved"),
                              tr.trf("toast.dup_resolved_detail",
                                     {{"replaced", std::to_string(report.value->replaced)},
                                      {"renamed", std::to_string(report.value->renamed)},
                                      {"skipped", std::to_string(report.value->skipped)}}),
                              false, kToastSeconds);
            }
        }
    }
    ui.duplicate_paths.clear();
    ImGui::CloseCurrentPopup();
}

void render_duplicates_modal(app::ArchiveController& controller, UiState& ui, const app::ArchiveDocument* document) {
    detail::place_next_modal(480.0f);
    if (!ImGui::BeginPopupModal(loc_label("modal.dup.title", "###DupModal").c_str(), nullptr,
                                detail::kModalFlags)) {
        return;
    }
    auto& tr = loc();
    const std::size_t count = ui.duplicate_paths.size();
    ImGui::TextUnformatted(tr.trf("modal.dup.prompt", {{"count", std::to_string(count)}}).c_str());
    // At most kDuplicatesListed names are listed; the rest are summed into one "more" line below.
    for (std::size_t i = 0; i < std::min(count, kDuplicatesListed); ++i) {
        ImGui::BulletText("%s", platform::to_utf8(ui.duplicate_paths[i].filename()).c_str());
    }
    if (count > kDuplicatesListed) {
        ImGui::TextDisabled("%s", tr.trf("modal.dup.more", {{"count", std::to_string(count - kDuplicatesListed)}}).c_str());
    }
    ImGui::Spacing();
    struct Choice {
        const char* key;
        float width;
        app::DuplicateImportPolicy policy;
    };
    // One button per policy, in this order. SameLine after each keeps Cancel on the same row.
    static constexpr Choice kChoices[] = {
        {"modal.dup.replace", 140.0f, app::DuplicateImportPolicy::Replace},
        {"modal.dup.rename", 125.0f, app::DuplicateImportPolicy::AutoRename},
        {"modal.dup.skip", 105.0f, app::DuplicateImportPolicy::Skip},
    };
    for (const Choice& choice : kChoices) {
        // A click while the edit gate is closed does nothing, and the dialog stays open.
        if (sized_button(tr.tr_c(choice.key), choice.width) && controller.can_edit_now()) {
            resolve_duplicates(controller, ui, document, choice.policy);
        }
        ImGui::SameLine();
    }
    if (sized_button(tr.tr_c("common.cancel"), 85.0f)) {
        ui.duplicate_paths.clear();
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

bool tab_has_pending_changes(const app::ArchiveController& controller, std::optional<std::size_t> tab) {
    // An empty index or one past the tab list gives false rather than indexing out of range.
    return tab && *tab < controller.documents.size() && controller.documents[*tab]->pending_change_count() > 0;
}

void render_restore_modal(app::ArchiveController& controller, UiState& ui) {
    detail::place_next_modal(480.0f);
    if (!ImGui::BeginPopupModal(loc_label("modal.restore.title", "###RestoreModal").c_str(), nullptr,
                                detail::kModalFlags)) {
        return;
    }
    auto& tr = loc();
    const app::BackupRecord& record = ui.restore_record;
    ImGui::TextWrapped("%s", tr.tr_c("modal.restore.prompt"));
    ImGui::TextUnformatted(
        tr.trf("modal.restore.backup", {{"id", record.id}, {"time", record.timestamp_utc}}).c_str());
    ImGui::TextWrapped(
        "%s", tr.trf("modal.restore.target", {{"path", platform::to_utf8(record.original_archive_path)}}).c_str());
    // Only a warning: pending changes do not disable the restore.
    if (tab_has_pending_changes(controller, ui.restore_tab_index)) {
        ImGui::PushStyleColor(ImGuiCol_Text, theme_color(ThemeColor::Warning));
        ImGui::TextWrapped("%s", tr.tr_c("modal.restore.pending_warning"));
        ImGui::PopStyleColor();
    }
    ImGui::Spacing();
    ImGui::PushStyleColor(ImGuiCol_Button, detail::kDangerButton);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, theme_color(ThemeColor::Error));
    const bool confirm = sized_button(tr.tr_c("modal.restore.confirm"), 140.0f);
    ImGui::PopStyleColor(2);
    // While the edit gate is closed the dialog stays open, as the commit's does.
    if (confirm && controller.can_edit_now()) {
        // With a tab, the current serial of that tab; without one, the recorded serial itself, so
        // the check below always passes. open_requested records 0 in that case.
        const std::uint64_t current =
            ui.restore_tab_index ? controller.document_serial(*ui.restore_tab_index) : ui.restore_document_serial;
        if (!close_if_target_changed(controller, ui, ui.restore_document_serial, current)) {
            controller.start_restore_backup(record, ui.restore_tab_index);
            ImGui::CloseCurrentPopup();
        }
    }
    ImGui::SameLine();
    if (sized_button(tr.tr_c("common.cancel"), 100.0f)) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

// Turns each raised request flag into an open popup, in dialog order.
void open_requested(app::ArchiveController& controller, UiState& ui) {
    // Opens the popup under the same label that its BeginPopupModal uses, so the ###ids match
    // whatever the language. It lowers the flag so the popup opens once per request.
    const auto open = [](bool& flag, const char* key, const char* id) {
        if (!flag) return false;
        ImGui::OpenPopup(loc_label(key, id).c_str());
        flag = false;
        return true;
    };
    // Read once, so every modal opened on this frame records the same serial.
    const std::uint64_t active_serial = controller.active_document_serial();
    if (open(ui.open_rename_modal, "modal.rename.title", "###RenameModal")) {
        ui.rename_document_serial = active_serial;
        // Focus the field on the first frame, and count the opening so the field gets a new id.
        ui.rename_focus_field = true;
        ++ui.rename_openings;
    }
    if (open(ui.open_delete_modal, "modal.delete.title", "###DeleteModal")) ui.delete_document_serial = active_serial;
    open(ui.open_commit_modal, "modal.commit.title", "###CommitModal");
    if (open(ui.open_duplicates_modal, "modal.dup.title", "###DupModal")) ui.duplicates_document_serial = active_serial;
    // The serial must be recorded before open() lowers the flag.
    if (ui.open_restore_modal) {
        ui.restore_document_serial =
            ui.restore_tab_index ? controller.document_serial(*ui.restore_tab_index) : 0;
        open(ui.open_restore_modal, "modal.restore.title", "###RestoreModal");
    }
    // The draft's language is remembered while the flag is still raised, before open() below
    // lowers it.
    if (ui.open_settings_modal) ui.settings_language_at_open = ui.settings_draft.language;
    open(ui.open_settings_modal, "modal.settings.title", "###SettingsModal");
    open(ui.open_about_modal, "modal.about.title", "###AboutModal");
    open(ui.open_unsaved_modal, "modal.unsaved.title", "###UnsavedModal");
}

// A settings save that failed, wherever it was asked for (the settings
// dialog, a menu, an archive opened into the recent files): its changes
// wait for the next save, and the user is told once.
void note_settings_save_failure(app::ArchiveController& controller, UiState& ui) {
    // take_settings_save_failure hands the failure over, so each failure is told in one toast
    // only.
    const std::optional<fs::ErrorInfo> failed = controller.take_settings_save_failure();
    if (!failed) return;
    std::string message = failed->message;
    // Example: message "Could not write" and detail "denied" give "Could not write (denied)".
    if (!failed->detail.empty()) message += " (" + failed->detail + ")";
    ui.push_toast(loc().tr("toast.settings_save_failed"), std::move(message), true, kToastSeconds);
}

}  // namespace

// Example: once the counter reaches 3, the label is "##RenameInput3". A new id makes ImGui drop
// the field's old edit state.
std::string rename_field_label(const UiState& ui) { return "##RenameInput" + std::to_string(ui.rename_openings); }

bool dialog_target_changed(std::uint64_t raised_serial, std::uint64_t current_serial) {
    // Any difference counts, in either direction.
    return raised_serial != current_serial;
}

namespace detail {

// Placed on every frame: an auto-sized popup's first frames are measured
// before its text has wrapped to the final width, so a centre taken once
// would stand on a size it no longer has.
void place_next_modal(float initial_width) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // The main viewport's centre; the 0.5 pivot centres the window on it rather than placing its
    // corner there.
    const ImVec2 centre(viewport->Pos.x + viewport->Size.x * 0.5f, viewport->Pos.y + viewport->Size.y * 0.5f);
    ImGui::SetNextWindowPos(centre, ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // A height of 0 lets the popup grow to its content. A width of 0 or less sets no size at all.
    if (initial_width > 0.0f) ImGui::SetNextWindowSize(ImVec2(initial_width, 0.0f), ImGuiCond_Appearing);
}

}  // namespace detail

void render_modals_and_toasts(app::ArchiveController& controller, UiState& ui, void* native_window,
                              bool& exit_requested) {
    // The active document is read once and shared by every modal drawn on this frame.
    const app::ArchiveDocument* document = controller.active_document();
    open_requested(controller, ui);
    render_rename_modal(controller, ui, document);
    render_delete_modal(controller, ui, document);
    render_commit_modal(controller, ui, document);
    render_duplicates_modal(controller, ui, document);
    render_restore_modal(controller, ui);
    detail::render_settings_modal(controller, ui, native_window);
    detail::render_about_modal();
    detail::render_unsaved_modal(controller, ui, exit_requested);
    // Runs after the settings modal, so a save that failed on this frame is reported on this
    // frame.
    note_settings_save_failure(controller, ui);
    // Drawn last, so toasts pushed by any dialog on this frame show at once.
    render_toasts(ui);
}

}  // namespace zedireve::ui
