// The inspector's Validation and Backups tabs and the export of the validation report.

#include <imgui.h>

#include <iterator>
#include <span>
#include <string>

#include "app/ArchiveController.h"
#include "app/Localization.h"
#include "app/ValidationReportFile.h"
#include "platform/Platform.h"
#include "ui/Icons.h"
#include "ui/InspectorPanel.h"
#include "ui/Layout.h"
#include "ui/Theme.h"
#include "ui/UiState.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {

namespace stdfs = std::filesystem;

namespace {

// Draws one finding as a coloured severity tag, an optional entry button and the wrapped message,
// closed by a separator. The button selects the entry loaded from the finding's directory
// position. It replaces the whole selection and sets the anchor to that entry. When no entry has
// that position, the click changes nothing. The caller pushes an ID per finding, so equal button
// labels in different findings stay distinct.
void render_finding(const core::ValidationDiagnostic& d, const app::ArchiveDocument& document, UiState& ui) {
    ImGui::TextColored(theme_color(severity_color(d.severity)), "[%s]", core::severity_label(d.severity));
    if (d.entry_index) {
        ImGui::SameLine();
        // A finding for entry index 7 with no name gets the label "#7"; a named one shows its
        // name.
        const std::string label =
            d.entry_name.empty() ? std::string("#").append(std::to_string(*d.entry_index)) : d.entry_name;
        if (ImGui::SmallButton(label.c_str())) {
            if (auto id = entry_for_finding(document, *d.entry_index)) {
                ui.selected_ids = {*id};
                ui.anchor_entry_id = *id;
            }
        }
    }
    ImGui::TextWrapped("%s", d.message.c_str());
    ImGui::Separator();
}

// Measures in whatever font is current at its current size, so it needs a frame. This differs from
// ui_text_width, which always measures in the UI font.
float text_width(const char* text) { return ImGui::CalcTextSize(text).x; }

// Quick check, full check and the report's export; none acts while a task runs.
void draw_validation_buttons(app::ArchiveController& controller, UiState& ui, const app::ArchiveDocument& document,
                             void* native_window, const LayoutMetrics& m) {
    auto& tr = loc();
    // Busy is read once, before any button is drawn, so all three buttons act on the same state
    // for this frame.
    const bool busy = controller.is_busy();
    const char* const labels[] = {tr.tr_c("inspector.validation.quick"), tr.tr_c("inspector.validation.full"),
                                  tr.tr_c("inspector.validation.export_json")};
    const float widths[] = {button_width(m, text_width(labels[0])), button_width(m, text_width(labels[1])),
                            button_width(m, text_width(labels[2]))};
    // The widths are measured before anything is drawn, so that each flow.place call knows whether
    // its button can stay on the current line.
    const RowFlow flow = flow_items(widths, ImGui::GetContentRegionAvail().x, m.spacing_x);
    flow.place(0);
    // The button comes first in each condition so it is drawn every frame; with !busy first, the
    // button would vanish while a task runs.
    if (ImGui::Button(labels[0]) && !busy) controller.start_validate_active(false);
    flow.place(1);
    if (ImGui::Button(labels[1]) && !busy) controller.start_validate_active(true);
    flow.place(2);
    if (ImGui::Button(labels[2]) && !busy) export_validation_report_json(document, native_window, ui);
}

// The whole report's counts by severity, whatever the filters.
void draw_validation_counts(const core::ValidationReport& report, const LayoutMetrics& m) {
    struct Count {
        std::string text;
        ThemeColor slot;
    };
    // Fills the {count} placeholder of the locale text, so a report with 3 errors shows the errors
    // text with "3" in it.
    const auto count = [](const char* key, std::uint64_t value, ThemeColor slot) {
        return Count{loc().trf(key, {{"count", std::to_string(value)}}), slot};
    };
    const Count counts[] = {count("inspector.validation.errors", report.error_count, ThemeColor::Error),
                            count("inspector.validation.warnings", report.warning_count, ThemeColor::Warning),
                            count("inspector.validation.info", report.info_count, ThemeColor::Info)};
    // Plain text has no frame, so the raw text widths are the flow's widths.
    const float widths[] = {text_width(counts[0].text.c_str()), text_width(counts[1].text.c_str()),
                            text_width(counts[2].text.c_str())};
    const RowFlow flow = flow_items(widths, ImGui::GetContentRegionAvail().x, m.spacing_x);
    for (std::size_t i = 0; i < std::size(counts); ++i) {
        flow.place(i);
        ImGui::TextColored(theme_color(counts[i].slot), "%s", counts[i].text.c_str());
    }
}

// The three severity filters of the list.
void draw_validation_filters(UiState& ui, const LayoutMetrics& m) {
    auto& tr = loc();
    struct Filter {
        const char* label;
        bool* shown;
    };
    // Each filter points into UiState, so the check box flips the stored flag directly and the
    // choice outlasts the frame.
    const Filter filters[] = {{tr.tr_c("inspector.validation.filter_errors"), &ui.validation_filter_errors},
                              {tr.tr_c("inspector.validation.filter_warnings"), &ui.validation_filter_warnings},
                              {tr.tr_c("inspector.validation.filter_info"), &ui.validation_filter_info}};
    // A check box's width is its square, the inner spacing and the label.
    const float widths[] = {checkbox_width(m, text_width(filters[0].label)),
                            checkbox_width(m, text_width(filters[1].label)),
                            checkbox_width(m, text_width(filters[2].label))};
    const RowFlow flow = flow_items(widths, ImGui::GetContentRegionAvail().x, m.spacing_x);
    for (std::size_t i = 0; i < std::size(filters); ++i) {
        flow.place(i);
        ImGui::Checkbox(filters[i].label, filters[i].shown);
    }
}

}  // namespace

bool finding_shown(const core::ValidationDiagnostic& finding, const UiState& ui) {
    // The switch has no default case. A severity outside the three enumerators leaves it and is
    // shown whatever the filters say.
    switch (finding.severity) {
        case core::DiagnosticSeverity::Error: return ui.validation_filter_errors;
        case core::DiagnosticSeverity::Warning: return ui.validation_filter_warnings;
        case core::DiagnosticSeverity::Info: return ui.validation_filter_info;
    }
    return true;
}

// For a finished check, the only note is "passed", and only when there are no findings. A canceled
// check always gets a warning with the counts, for example done 40 of total 120. A muted note
// follows when nothing was found in the entries read.
std::vector<ValidationNote> validation_notes(const core::ValidationReport& report) {
    app::LocalizationManager& l = loc();
    std::vector<ValidationNote> notes;
    const bool clean = report.diagnostics.empty();
    if (!report.canceled) {
        if (clean) notes.push_back({l.tr("inspector.validation.passed"), icon::kCircleCheck, ThemeColor::Success});
        return notes;
    }
    notes.push_back({l.trf("inspector.validation.canceled",
                           {{"done", std::to_string(report.payload_entries_checked)},
                            {"total", std::to_string(report.parsed_entry_count)}}),
                     icon::kWarning, ThemeColor::Warning});
    if (clean) notes.push_back({l.tr("inspector.validation.canceled_clean"), nullptr, ThemeColor::TextMuted});
    return notes;
}

std::optional<std::uint64_t> entry_for_finding(const app::ArchiveDocument& document, std::uint32_t entry_index) {
    // This is a linear scan that returns the first entry whose original_index matches, whatever
    // its change state; nullopt when none matches.
    for (const app::DocumentEntry& e : document.entries) {
        if (e.original_index == entry_index) return e.id;
    }
    return std::nullopt;
}

std::string suggested_report_name(const stdfs::path& archive_path) {
    // Only the file name's stem is used, so "/data/models.img" suggests "models_validation.json".
    return platform::to_utf8(archive_path.filename().stem()) + "_validation.json";
}

void export_validation_report_json(const app::ArchiveDocument& document, void* native_window, UiState& ui) {
    auto& tr = loc();
    const stdfs::path& archive_path = document.archive.data.path;
    const std::vector<platform::FileFilterSpec> filters = {{"JSON Files (*.json)", "*.json"},
                                                           {"All Files (*.*)", "*.*"}};
    const auto target = platform::save_file_dialog(native_window, tr.tr("dialog.export_val.title"),
                                                   suggested_report_name(archive_path), filters);
    // A canceled dialog returns here without any toast.
    if (!target) return;
    // This writes the report the document holds now, which is the last check's report, whatever
    // the filters show.
    const auto written = app::export_validation_report(document.archive.report, archive_path, *target);
    if (!written.is_ok()) {
        // The failure toast carries a fixed detail text; the error in `written` is not shown.
        ui.push_toast(tr.tr("toast.export_val_failed"), tr.tr("toast.export_val_failed_detail"), true, kToastSeconds);
        return;
    }
    // A success toast names only the chosen file, not its folder.
    ui.push_toast(tr.tr("toast.export_val_ok"), platform::to_utf8(target->filename()), false, kToastSeconds);
}

namespace detail {

void render_validation_tab(app::ArchiveController& controller, UiState& ui, void* native_window) {
    const app::ArchiveDocument* document = controller.active_document();
    if (!document) {
        ImGui::TextDisabled("%s", loc().tr_c("inspector.no_archive_open"));
        return;
    }
    // Each row's items flow onto a next line where the panel is too narrow.
    const LayoutMetrics m = current_layout_metrics();
    draw_validation_buttons(controller, ui, *document, native_window, m);
    // The export may have run a dialog; the document is read again.
    document = controller.active_document();
    if (!document) return;
    const core::ValidationReport& report = document->archive.report;
    ImGui::Spacing();
    draw_validation_counts(report, m);
    draw_validation_filters(ui, m);
    ImGui::Separator();

    // The list fills what is left of the tab and scrolls on its own. EndChild follows whatever
    // BeginChild returns, as the library requires.
    if (ImGui::BeginChild("##ValidationList", ImVec2(0, 0), false)) {
        // A wrap position of 0 wraps at the child window's right edge, so long notes stay inside
        // the panel.
        ImGui::PushTextWrapPos(0.0f);
        for (const ValidationNote& note : validation_notes(report)) {
            if (note.icon) {
                ImGui::TextColored(theme_color(note.colour), "%s %s", note.icon, note.text.c_str());
            } else {
                ImGui::TextColored(theme_color(note.colour), "%s", note.text.c_str());
            }
        }
        ImGui::PopTextWrapPos();
        for (std::size_t i = 0; i < report.diagnostics.size(); ++i) {
            const core::ValidationDiagnostic& d = report.diagnostics[i];
            if (!finding_shown(d, ui)) continue;
            // The ID is the finding's index in the whole report, not among the shown ones, so a
            // button's ID stays the same when filters change.
            ImGui::PushID(static_cast<int>(i));
            render_finding(d, *document, ui);
            ImGui::PopID();
        }
    }
    ImGui::EndChild();
}

void render_backups_tab(app::ArchiveController& controller, UiState& ui) {
    auto& tr = loc();
    const app::ArchiveDocument* document = controller.active_document();
    const bool busy = controller.is_busy();
    const LayoutMetrics m = current_layout_metrics();
    // A button that would cross the panel's edge starts the next line.
    const char* const create = tr.tr_c("inspector.backups.create");
    const char* const open_folder = tr.tr_c("inspector.backups.open_folder");
    const float top_widths[] = {button_width(m, text_width(create)), button_width(m, text_width(open_folder))};
    // Without a document only the folder button is drawn. last(1) keeps only its width, so the
    // flow's items match the buttons drawn, and `item` counts them in the same order.
    const std::span<const float> top = document ? std::span<const float>(top_widths) : std::span(top_widths).last(1);
    const RowFlow top_flow = flow_items(top, ImGui::GetContentRegionAvail().x, m.spacing_x);
    std::size_t item = 0;
    if (document) {
        top_flow.place(item++);
        // The reason text is passed as written, not from the locale.
        if (ImGui::Button(create) && !busy) controller.start_manual_backup_active("User-requested manual backup");
    }
    top_flow.place(item++);
    if (ImGui::Button(open_folder)) {
        (void)platform::open_directory_in_file_manager(controller.backup_manager.backup_dir);
    }
    ImGui::Separator();

    // With no document an empty path is passed to the backup list.
    const std::vector<app::BackupRecord>& records = controller.backup_list.records(
        controller.backup_manager, document ? document->archive.data.path : stdfs::path());
    // This returns before BeginChild, so no EndChild is owed on this path.
    if (records.empty()) {
        ImGui::TextDisabled("%s", tr.tr_c("inspector.backups.none"));
        ImGui::TextWrapped("%s", tr.tr_c("inspector.backups.hint"));
        return;
    }
    if (ImGui::BeginChild("##BackupList", ImVec2(0, 0), false)) {
        const char* const restore = tr.tr_c("inspector.backups.restore");
        const char* const reveal = tr.tr_c("inspector.backups.reveal");
        const char* const copy_info = tr.tr_c("inspector.backups.copy_info");
        const float widths[] = {button_width(m, text_width(restore)), button_width(m, text_width(reveal)),
                                button_width(m, text_width(copy_info))};
        // One flow serves every record, since each record's row has the same three labels.
        const RowFlow flow = flow_items(widths, ImGui::GetContentRegionAvail().x, m.spacing_x);
        for (std::size_t i = 0; i < records.size(); ++i) {
            const app::BackupRecord& record = records[i];
            // Each record has its own ID, so its Restore, Reveal and Copy buttons differ from
            // those of the other records.
            ImGui::PushID(static_cast<int>(i));
            // A long id, time line or reason wraps at the panel's edge.
            ImGui::PushTextWrapPos(0.0f);
            const char* kind_key =
                record.kind == app::BackupKind::Manual ? "inspector.backups.manual" : "inspector.backups.auto";
            ImGui::Text("%s (%s)", record.id.c_str(), tr.tr_c(kind_key));
            // The byte count is cast to unsigned long long to match %llu on every platform.
            ImGui::TextDisabled("%s  |  %llu %s", record.timestamp_utc.c_str(),
                                static_cast<unsigned long long>(record.size_bytes), tr.tr_c("common.bytes"));
            ImGui::TextDisabled("%s", record.reason.c_str());
            if (!record.file_exists) {
                ImGui::TextColored(theme_color(ThemeColor::Error), "%s", tr.tr_c("inspector.backups.missing"));
            }
            ImGui::PopTextWrapPos();
            // A record whose file is gone gets the missing notice and no buttons.
            if (record.file_exists) {
                // Restore asks first: it replaces the archive and drops the tab's staged edits.
                // A restore the controller would refuse is refused before it is asked.
                flow.place(0);
                if (ImGui::SmallButton(restore) && !busy) {
                    // If the controller refuses, a toast gives the reason and no modal opens.
                    // Otherwise the record and the tab active at the click are stored in UiState,
                    // and the flag asks for the confirmation modal.
                    if (const auto refused = controller.restore_refusal(record, controller.active_tab)) {
                        ui.push_toast(refused->message, refused->detail, true, kToastSeconds);
                    } else {
                        ui.restore_record = record;
                        ui.restore_tab_index = controller.active_tab;
                        ui.open_restore_modal = true;
                    }
                }
                flow.place(1);
                if (ImGui::SmallButton(reveal)) (void)platform::reveal_in_file_manager(record.backup_file_path);
                flow.place(2);
                if (ImGui::SmallButton(copy_info)) {
                    // The text comes from the backup manager's recovery_instructions for this
                    // record; the toast names the record's id.
                    ImGui::SetClipboardText(app::BackupManager::recovery_instructions(record).c_str());
                    ui.push_toast(tr.tr("toast.copied_recovery"), record.id, false, kToastSeconds);
                }
            }
            ImGui::Separator();
            ImGui::PopID();
        }
    }
    ImGui::EndChild();
}

}  // namespace detail

}  // namespace zedireve::ui
