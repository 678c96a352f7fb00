// The main view's frame: task completions, the root window, the workspace
// switcher, the explorer's panels and the status bar.

#include "ui/MainView.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "app/ArchiveController.h"
#include "app/ArchiveWriteLease.h"
#include "app/Localization.h"
#include "platform/Platform.h"
#include "ui/AppRunner.h"
#include "ui/ExplorerTable.h"
#include "ui/Fonts.h"
#include "ui/Icons.h"
#include "ui/Dialogs.h"
#include "ui/InspectorPanel.h"
#include "ui/Layout.h"
#include "ui/Theme.h"
#include "ui/UiState.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {

// Every item of the bar is one text line high (the progress bar, a small
// button), so they share one line; the padding centres it.
bool begin_status_bar(const char* id) {
    // The bar's height follows the font size, and pad_y splits the rest evenly above and below one
    // text line. For example, a height of 30 with a line height of 16 gives 7 pixels each side.
    const float height = status_bar_height(ImGui::GetFontSize());
    const float pad_y = 0.5f * (height - ImGui::GetTextLineHeight());
    // The colour pushed here stays in place until end_status_bar pops it, so end_status_bar must
    // run whatever BeginChild returned. The padding var is popped at once because BeginChild has
    // already read it.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, theme_color(ThemeColor::SurfaceHover));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(ImGui::GetStyle().WindowPadding.x, pad_y));
    const bool open = ImGui::BeginChild(id, ImVec2(0, height), true, ImGuiWindowFlags_NoScrollbar);
    ImGui::PopStyleVar();
    return open;
}

// Dear ImGui needs EndChild after every BeginChild, even one that returned false. The pop then
// undoes the child background colour pushed by begin_status_bar.
void end_status_bar() {
    ImGui::EndChild();
    ImGui::PopStyleColor();
}

bool draw_running_task(const std::string& title, const std::string& detail, std::uint64_t done,
                       std::uint64_t total, bool cancelable) {
    // First on the line: the texts after it change with every item, Cancel stays put.
    bool clicked = false;
    // With cancelable false no button is drawn and the result stays false, so a caller cannot see
    // a click for a task that cannot stop.
    if (cancelable) {
        // The "###" suffix makes Dear ImGui build the ID from "TaskCancel" alone, so the button
        // keeps one ID in every language.
        const std::string cancel = loc_label("common.cancel", "###TaskCancel");
        clicked = ImGui::SmallButton(cancel.c_str());
        ImGui::SameLine();
    }
    ImGui::TextColored(theme_color(ThemeColor::AccentHover), "%s %s", icon::kRotate, title.c_str());
    ImGui::SameLine();
    // A total of 0 means no count is known: only the detail is drawn, and the division below never
    // sees a zero divisor.
    if (total == 0) {
        ImGui::TextDisabled("%s", detail.c_str());
    } else {
        // Without vertical frame padding the bar keeps the texts after it on its own baseline.
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, 0.0f));
        // The fraction is done over total; 25 of 100 gives 0.25. The bar is one text line high and
        // status_progress_width wide, both scaled from the font size.
        ImGui::ProgressBar(static_cast<float>(done) / static_cast<float>(total),
                           ImVec2(status_progress_width(ImGui::GetFontSize()), ImGui::GetTextLineHeight()));
        ImGui::PopStyleVar();
        ImGui::SameLine();
        ImGui::TextDisabled("%llu / %llu (%s)", static_cast<unsigned long long>(done),
                            static_cast<unsigned long long>(total), detail.c_str());
    }
    return clicked;
}

float switcher_button_width(const LayoutMetrics& m, float available_width, float widest_text) {
    const float share = (available_width - 4.0f * m.spacing_x) / 5.0f;
    return std::max(button_width(m, widest_text), std::min(m.px(kSwitcherButtonWidth), share));
}

// At scale 1 with W = 1000 and H = 700, the width is min(960, 520) = 520 and offset_x is (1000 -
// 520) / 2 = 240. offset_y is max(40, (700 - 260) * 0.38) = 167.2, which places the card above the
// vertical middle.
EmptyCardPlacement empty_card_placement(const LayoutMetrics& m, float available_width, float available_height) {
    EmptyCardPlacement card;
    card.width = std::min(available_width - m.px(kEmptyCardMargin), m.px(kEmptyCardWidth));
    card.height = m.px(kEmptyCardHeight);
    card.offset_x = std::max(0.0f, (available_width - card.width) * 0.5f);
    card.offset_y = std::max(m.px(kEmptyCardMargin), (available_height - m.px(kEmptyCardSpace)) * 0.38f);
    return card;
}

// The first pass sums the slot widths with a spacing only between slots. If everything fits, every
// slot is returned and no overflow button is needed. Otherwise the overflow button's width is
// reserved first, and each slot costs its width plus one spacing. Example: slots of 100, 100 and
// 100, a spacing of 10, available 250 and an overflow width of 30. The first pass gives 320, which
// is over 250. Then 30 + 110 = 140 fits, 140 + 110 = 250 fits, and 360 does not, so the result is
// 2.
std::size_t toolbar_shown_count(std::span<const ToolbarSlot> slots, float available, float spacing,
                                float overflow_width) {
    float all = 0.0f;
    for (std::size_t i = 0; i < slots.size(); ++i) all += (i > 0 ? spacing : 0.0f) + slots[i].width;
    if (all <= available) return slots.size();
    // The overflow button follows the last slot shown.
    std::size_t shown = 0;
    float used = overflow_width;
    while (shown < slots.size() && used + slots[shown].width + spacing <= available) {
        used += slots[shown].width + spacing;
        ++shown;
    }
    while (shown > 0 && slots[shown - 1].separator) --shown;
    return shown;
}

// The least window takes the wider of the model and texture workspace minimums, with the
// inspector's least width computed from its translated tab labels.
WindowSize current_minimum_window_size() {
    const LayoutMetrics m = current_layout_metrics();
    return minimum_window_size(m, std::max(dff_min_width(m), txd_min_width(m)),
                               inspector_least_width(m, inspector_tab_label_widths(m)));
}

// The cases are checked in order: canceled validation, then export, then canceled commit, then the
// generic notice. The fields are returned as title, text, is_error, canceled and stays, and stays
// stays false unless it is given.
TaskNotice task_notice(const app::AsyncCompletion& done) {
    app::LocalizationManager& l10n = loc();
    const auto how_far = [](std::uint64_t reached, std::uint64_t total) -> app::PlaceholderValues {
        return {{"done", std::to_string(reached)}, {"total", std::to_string(total)}};
    };
    // A canceled validation arrives as a success. It is reported as canceled, not as an error,
    // with the payload entries checked out of the parsed entry count.
    if (done.success && done.validation_report && done.validation_report->canceled) {
        const core::ValidationReport& report = *done.validation_report;
        return {l10n.tr("toast.validation_canceled"),
                l10n.trf("toast.validation_canceled_detail",
                         how_far(report.payload_entries_checked, report.parsed_entry_count)),
                false, true};
    }
    // An export in which items failed is shown as an error, with the failures
    // the controller named in its detail.
    if (done.success && done.extraction_result) {
        const core::ExtractionResult& result = *done.extraction_result;
        const bool failed = !result.failures.empty();
        // A canceled export counts as an error only when items failed. The failure detail goes
        // after a newline, so the status bar note, which keeps only the first line, shows the
        // progress and not the failures.
        if (result.canceled) {
            std::string text = l10n.trf("toast.export_canceled_detail", how_far(result.extracted, result.requested));
            if (failed) text += "\n" + done.detail;
            return {l10n.tr("toast.export_canceled"), std::move(text), failed, true};
        }
        // Example: 10 requested, 8 extracted and 2 failures give a title that names 8, 10 and 2.
        // The result is an error but not a cancel. An export with no failures falls through to the
        // generic notice.
        if (failed) {
            return {l10n.trf("toast.export_partial", {{"exported", std::to_string(result.extracted)},
                                                      {"total", std::to_string(result.requested)},
                                                      {"failed", std::to_string(result.failures.size())}}),
                    done.detail, true, false};
        }
    }
    // The message is compared against both wait-cancel constants. If both matched, the task-wait
    // key would win because it is checked last. All three outcomes are error and canceled, not
    // sticky.
    if (!done.success && done.canceled && done.kind == app::AsyncTaskKind::Commit) {
        // A cancel that ended a wait says whom the commit waited for.
        const char* detail_key = "toast.commit_canceled_detail";
        if (done.message == app::kArchiveLockWaitCanceledMessage)
            detail_key = "toast.commit_wait_program_canceled_detail";
        if (done.message == app::ArchiveWriteLease::kWaitCanceledMessage)
            detail_key = "toast.commit_wait_task_canceled_detail";
        return {l10n.tr("toast.commit_canceled"), l10n.tr(detail_key), true, true};
    }
    // The copy a commit or restore kept may be the one copy of the edits, and
    // no later open tells of it.
    const bool kept_copy = !done.success && (done.message == app::kRebuildKeptMessage ||
                                             done.message == app::BackupManager::kRestoreCopyKeptMessage);
    // The generic notice uses the task's own message as its title and its detail as its text.
    // canceled is set only for a failed task, and stays only for the two kept-copy messages.
    return {done.message, done.detail, !done.success, !done.success && done.canceled, kept_copy};
}

// find returns npos when there is no newline, and substr then keeps the whole text. A text that is
// empty or starts with a newline gives the title alone.
std::string task_canceled_note(const TaskNotice& notice) {
    if (!notice.canceled) return {};
    const std::string first_line = notice.text.substr(0, notice.text.find('\n'));
    if (first_line.empty()) return notice.title;
    return loc().trf("status.task_canceled", {{"title", notice.title}, {"detail", first_line}});
}

// An empty selection returns 0 without scanning. Otherwise every entry is checked against the set,
// and ids that match no entry add nothing.
std::uint64_t selected_bytes(const std::vector<app::DocumentEntry>& entries,
                             const std::unordered_set<std::uint64_t>& selected_ids) {
    std::uint64_t total = 0;
    if (selected_ids.empty()) return total;
    for (const app::DocumentEntry& e : entries) {
        if (selected_ids.contains(e.id)) total += entry_byte_size(e);
    }
    return total;
}

namespace {

// These four task kinds clear the selection and anchor when they complete; every other kind leaves
// the selection as it was.
bool resets_selection(app::AsyncTaskKind kind) {
    return kind == app::AsyncTaskKind::Open || kind == app::AsyncTaskKind::Create ||
           kind == app::AsyncTaskKind::Commit || kind == app::AsyncTaskKind::RestoreBackup;
}

// The anchor is reset together with the ids, so nothing from the earlier selection survives.
void clear_selection(UiState& ui) {
    ui.selected_ids.clear();
    ui.anchor_entry_id.reset();
}

// Every completion overwrites task_note, so only the last completion of a frame decides the note.
// A completion that was not canceled empties it.
void collect_completions(app::ArchiveController& controller, UiState& ui) {
    for (app::AsyncCompletion& done : controller.poll_completions()) {
        TaskNotice notice = task_notice(done);
        ui.task_note = task_canceled_note(notice);
        // A task of no tab (an open) speaks of what was shown when it ended.
        ui.task_note_document = done.tab_index ? controller.document_serial(*done.tab_index)
                                               : controller.active_document_serial();
        ui.push_task_toast(std::move(notice.title), std::move(notice.text), notice.canceled, notice.is_error,
                           kToastSeconds);
        // The toast just pushed is taken to be the last one in the list; it is made sticky only
        // for a kept copy.
        ui.toasts.back().sticky = notice.stays;
        // Copies of the archive the open found: told until the user has read it.
        if (!done.kept_note.empty())
            ui.push_notice(loc().tr("toast.kept_copies"), done.kept_note + "\n\n" + loc().tr("toast.kept_copies_detail"));
        // Every completion marks the visible rows for a rebuild, whatever its kind.
        ui.visible_rows_dirty = true;
        if (resets_selection(done.kind)) clear_selection(ui);
    }
}

// A new document in the active tab counts as a change: compared by the
// controller's serial, since a new document may reuse a freed address.
void note_active_document(app::ArchiveController& controller, UiState& ui) {
    // The serial changes once per document change, so this clears the selection exactly once per
    // change and not on every frame.
    const std::uint64_t serial = controller.active_document_serial();
    if (serial == ui.last_active_document_serial) return;
    ui.last_active_document_serial = serial;
    clear_selection(ui);
    ui.visible_rows_dirty = true;
}

// Back from other programs, which may have changed the staged files.
void note_window_focus(app::ArchiveController& controller, UiState& ui) {
    // The exchange reads and clears the flag in one step, so the refresh runs once for each return
    // of focus.
    if (!std::exchange(ui.window_focus_returned, false)) return;
    // The rows are rebuilt only when the refresh reports that a size changed.
    if (controller.refresh_staged_sizes()) ui.visible_rows_dirty = true;
}

void render_workspace_switcher(UiState& ui) {
    struct Button {
        const char* key;
        const char* id;
        Workspace workspace;
    };
    // The "###Ws" IDs keep each button's ID fixed while its translated label changes with the
    // language.
    static constexpr Button kButtons[] = {
        {"workspace.explorer", "###Ws0", Workspace::Explorer},
        {"workspace.dff_bench", "###Ws1", Workspace::DffBench},
        {"workspace.txd_bench", "###Ws2", Workspace::TxdBench},
        {"workspace.img_compare", "###Ws3", Workspace::ImgCompare},
        {"workspace.batch", "###Ws4", Workspace::Batch},
    };
    app::LocalizationManager& l10n = loc();
    const LayoutMetrics m = current_layout_metrics();
    ImGui::PushStyleColor(ImGuiCol_ChildBg, theme_color(ThemeColor::SurfaceHover));
    // EndChild and the colour pop below run whether or not begin_bar returned true.
    if (begin_bar("##WorkspaceSwitcher", m, kSwitcherHeight)) {
        float widest = 0.0f;
        // The widest translated label is measured first, so switcher_button_width never makes a
        // button narrower than its text.
        for (const Button& b : kButtons) widest = std::max(widest, ImGui::CalcTextSize(l10n.tr_c(b.key)).x);
        const float width = switcher_button_width(m, ImGui::GetContentRegionAvail().x, widest);
        for (std::size_t i = 0; i < std::size(kButtons); ++i) {
            const Button& b = kButtons[i];
            if (i > 0) ImGui::SameLine();
            // Only the active workspace's button gets the accent colours. The two colours are
            // popped only when they were pushed, which keeps the style stack balanced.
            const bool accent = ui.active_workspace == b.workspace;
            if (accent) {
                ImGui::PushStyleColor(ImGuiCol_Button, theme_color(ThemeColor::Accent));
                ImGui::PushStyleColor(ImGuiCol_ButtonHovered, theme_color(ThemeColor::AccentHover));
            }
            const std::string label = l10n.tr(b.key) + b.id;
            if (ImGui::Button(label.c_str(), ImVec2(width, 0))) ui.active_workspace = b.workspace;
            if (accent) ImGui::PopStyleColor(2);
        }
    }
    ImGui::EndChild();
    ImGui::PopStyleColor();
}

// The last task's cancel, after the idle line, while its tab is the one shown.
void render_task_note(const app::ArchiveController& controller, const UiState& ui) {
    // The note is tied to the document serial recorded at completion. Switching to another tab
    // hides it, and switching back shows it again until the next task ends.
    if (ui.task_note.empty() || ui.task_note_document != controller.active_document_serial()) return;
    ImGui::SameLine();
    ImGui::TextColored(theme_color(ThemeColor::Warning), "|  %s", ui.task_note.c_str());
}

// The bar has three states: a running task with its progress and Cancel, no document, or the ready
// line with the selection, pending changes, path and any cancel note.
void render_status_bar(app::ArchiveController& controller, UiState& ui) {
    app::LocalizationManager& l10n = loc();
    if (begin_status_bar("##StatusBar")) {
        const app::TaskProgress progress = controller.progress_snapshot();
        const app::ArchiveDocument* doc = controller.active_document();
        if (progress.active) {
            // The default cancelable of true applies here, so a running task always offers Cancel
            // in this bar.
            if (draw_running_task(progress.title, progress.detail, progress.done, progress.total)) {
                controller.cancel_current_task();
            }
        } else if (!doc) {
            ImGui::TextDisabled("%s", l10n.tr_c("status.ready_empty"));
            render_task_note(controller, ui);
        } else {
            ImGui::TextUnformatted(l10n.tr_c("status.ready"));
            ImGui::SameLine();
            // The selected size is recomputed every frame by scanning all of the document's
            // entries.
            const std::string size = format_bytes_short(selected_bytes(doc->entries, ui.selected_ids));
            const std::string selected =
                l10n.trf("status.selected", {{"count", std::to_string(ui.selected_ids.size())}, {"size", size}});
            ImGui::TextDisabled("|  %s", selected.c_str());
            ImGui::SameLine();
            const std::string pending =
                l10n.trf("status.pending_changes", {{"count", std::to_string(doc->pending_change_count())}});
            ImGui::TextDisabled("|  %s", pending.c_str());
            ImGui::SameLine();
            // The archive path is converted to UTF-8 because Dear ImGui draws UTF-8 text.
            const std::string path = l10n.trf("status.path", {{"path", platform::to_utf8(doc->archive.data.path)}});
            ImGui::TextDisabled("|  %s", path.c_str());
            render_task_note(controller, ui);
        }
    }
    end_status_bar();
}

void render_explorer(app::ArchiveController& controller, UiState& ui, void* native_window, const FontBundle& fonts,
                     bool busy) {
    // The toolbar and tabs are drawn first, so the panel height below is taken from the space left
    // under them.
    render_toolbar(controller, ui, native_window, busy);
    render_archive_tabs(controller, ui, busy);

    const app::AppSettings& settings = controller.settings;
    const LayoutMetrics m = current_layout_metrics();
    const float panel_height = explorer_panel_height(m, ImGui::GetContentRegionAvail().y);
    // The side panels give way to the table, as measured in its last frame.
    const float centre_needed =
        ui.explorer_table_needed > 0.0f ? ui.explorer_table_needed + 2.0f * m.window_padding_x : 0.0f;
    // centre_needed stays 0 while no table width has been measured, for example in the empty
    // state, so the side panels then keep their settings widths.
    const float inspector_least = inspector_least_width(m, inspector_tab_label_widths(m));
    const SidePanelWidths sides = side_panel_widths(
        m, ImGui::GetContentRegionAvail().x, settings.show_sidebar ? settings.sidebar_width : 0.0f,
        settings.show_inspector ? settings.inspector_width : 0.0f, centre_needed, inspector_least);
    if (settings.show_sidebar) {
        ImGui::PushStyleColor(ImGuiCol_ChildBg, theme_color(ThemeColor::Surface));
        if (ImGui::BeginChild("##LeftSidebar", ImVec2(m.px(sides.sidebar), panel_height), true)) {
            render_sidebar(controller, ui, fonts);
        }
        ImGui::EndChild();
        ImGui::PopStyleColor();
        ImGui::SameLine();
    }

    // The centre width is taken from the space left after the sidebar and its SameLine.
    const float center_width =
        center_panel_width(m, ImGui::GetContentRegionAvail().x, settings.show_inspector, sides.inspector);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, theme_color(ThemeColor::Surface));
    if (ImGui::BeginChild("##CenterExplorer", ImVec2(center_width, panel_height), true)) {
        if (controller.active_document()) {
            render_explorer_table(controller, ui, native_window, fonts);
        } else {
            // The measurement is reset here so the side panels do not give way to a stale table
            // width after the document closes.
            ui.explorer_table_needed = 0.0f;
            render_empty_state(controller, ui, native_window, fonts);
        }
    }
    ImGui::EndChild();
    ImGui::PopStyleColor();

    if (settings.show_inspector) {
        ImGui::SameLine();
        // The rest of the line; in a window narrower than the least (a window
        // manager may ignore the limits) the inspector keeps its least and
        // the root window scrolls sideways, as it does downwards.
        const float rest = ImGui::GetContentRegionAvail().x;
        // A width of 0 makes BeginChild fill the rest of the line. The 0.5 tolerance absorbs
        // rounding: with rest 299.8 and a least of 300 the panel still fills, but with rest 250 it
        // is fixed at 300 and the root window scrolls.
        const float width = rest + 0.5f < m.px(inspector_least) ? m.px(inspector_least) : 0.0f;
        ImGui::PushStyleColor(ImGuiCol_ChildBg, theme_color(ThemeColor::Surface));
        if (ImGui::BeginChild("##RightInspector", ImVec2(width, panel_height), true)) {
            render_inspector_panel(controller, ui, native_window, fonts);
        }
        ImGui::EndChild();
        ImGui::PopStyleColor();
    }

    render_status_bar(controller, ui);
}

}  // namespace

// Completions and batch reloads run before note_active_document, so a document they swap in is
// noticed in the same frame. Shortcuts run before any drawing, so their effects show in this
// frame.
void render_main_view(app::ArchiveController& controller, UiState& ui, BenchModules& modules, void* native_window,
                      const FontBundle& fonts, bool& exit_requested) {
    collect_completions(controller, ui);
    modules.batch.reload_rewritten_tabs(controller, ui);
    note_active_document(controller, ui);
    note_window_focus(controller, ui);
    handle_shortcuts(controller, ui, native_window);

    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // The root window covers the viewport's work area with no rounding or border, and its padding
    // comes from the layout metrics.
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    const LayoutMetrics m = current_layout_metrics();
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(m.px(kRootPaddingX), m.px(kRootPaddingY)));
    constexpr ImGuiWindowFlags kRootFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                            ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                            ImGuiWindowFlags_MenuBar | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                            ImGuiWindowFlags_NoNavFocus | ImGuiWindowFlags_HorizontalScrollbar;
    const bool open = ImGui::Begin("##MainRootWindow", nullptr, kRootFlags);
    // The three style vars are popped once Begin has read them, so the child windows inside use
    // the normal style.
    ImGui::PopStyleVar(3);
    if (open) {
        // The edit gate, read once: the commands are drawn enabled when it lets them through.
        const bool busy = !controller.can_edit_now();
        render_menu_bar(controller, ui, native_window, busy, exit_requested);
        render_workspace_switcher(ui);
        // Any value not listed falls through to the explorer.
        switch (ui.active_workspace) {
            case Workspace::DffBench:
                modules.dff_bench.render(controller, ui, native_window, fonts);
                break;
            case Workspace::TxdBench:
                modules.txd_bench.render(controller, ui, native_window, fonts);
                break;
            case Workspace::ImgCompare:
                modules.img_compare.render(controller, ui, native_window, fonts);
                break;
            case Workspace::Batch:
                modules.batch.render(controller, ui, native_window, fonts);
                break;
            case Workspace::Explorer:
            default:
                render_explorer(controller, ui, native_window, fonts, busy);
                break;
        }
    }
    // Modals and toasts are drawn even when the root window's Begin returned false. Dear ImGui
    // needs End after every Begin, whatever Begin returned.
    render_modals_and_toasts(controller, ui, native_window, exit_requested);
    ImGui::End();
}

}  // namespace zedireve::ui
