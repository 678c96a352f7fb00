/*
 * Draws the inspector panel: a tab bar of properties, history, validation and backups. The last
 * two are drawn by detail:: functions. render_inspector_panel reads the active document once per
 * frame and passes it to each tab. The history tab may fetch it again after a discard replaces it.
 * The property table, history list, state keys and severity colours come from plain helpers that
 * turn document data into text and colours, so the drawing code only lays them out. The tab
 * padding shrinks with the panel, and inspector_least_width gives the width at which the tab
 * labels still fit.
 */
#include "ui/InspectorPanel.h"

#include <imgui.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <string>

#include "app/ArchiveController.h"
#include "app/Localization.h"
#include "core/BinaryIO.h"
#include "platform/Platform.h"
#include "ui/EntryCommands.h"
#include "ui/Fonts.h"
#include "ui/Icons.h"
#include "ui/Layout.h"
#include "ui/MainView.h"
#include "ui/Theme.h"
#include "ui/UiState.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {

namespace {

// Pixels at interface scale 1.
constexpr float kPropertyKeyWidth = 125.0f;   // the property table's label column
// Undo and Redo are given this width; Discard is sized from its label alone.
constexpr float kHistoryButtonWidth = 85.0f;  // Undo and Redo
constexpr float kLeastTabPaddingX = 3.0f;     // tab padding in a narrow inspector

// In tab order; inspector_tab_label_widths and the tab calls index this array by position.
constexpr const char* kTabKeys[] = {"inspector.tab.properties", "inspector.tab.history", "inspector.tab.validation",
                                    "inspector.tab.backups"};

// One table row: the label dimmed in column 0 and the value wrapped in column 1. A null font
// leaves the current font in place.
void property_row(const char* label, const std::string& value, ImFont* font) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::TextDisabled("%s", label);
    ImGui::TableSetColumnIndex(1);
    if (font) ImGui::PushFont(font);
    ImGui::TextWrapped("%s", value.c_str());
    if (font) ImGui::PopFont();
}

// Lists only the report's diagnostics tagged with this entry's original index; diagnostics without
// an entry index are skipped. When none match, a success line stands in their place.
void render_entry_diagnostics(const app::ArchiveDocument& document, std::uint32_t original_index) {
    auto& tr = loc();
    ImGui::Spacing();
    ImGui::TextDisabled("%s", tr.tr_c("inspector.entry_diagnostics"));
    ImGui::Separator();
    bool any = false;
    for (const core::ValidationDiagnostic& d : document.archive.report.diagnostics) {
        if (!d.entry_index || *d.entry_index != original_index) continue;
        any = true;
        ImGui::TextColored(theme_color(severity_color(d.severity)), "[%s]", core::severity_label(d.severity));
        ImGui::SameLine();
        ImGui::TextWrapped("%s", d.message.c_str());
    }
    if (!any) {
        ImGui::TextColored(theme_color(ThemeColor::Success), "%s %s", icon::kCircleCheck,
                           tr.tr_c("inspector.no_entry_diagnostics"));
    }
}

void render_properties_tab(const app::ArchiveDocument* document, const UiState& ui, const FontBundle& fonts) {
    auto& tr = loc();
    // Without a document or an anchor entry there is nothing to describe, so only the prompt is
    // drawn.
    if (!document || !ui.anchor_entry_id) {
        ImGui::Spacing();
        ImGui::TextDisabled("%s", tr.tr_c("inspector.select_prompt"));
        return;
    }
    // A null result means the anchor id names no entry in this document.
    const app::DocumentEntry* entry = document->find_by_id(*ui.anchor_entry_id);
    if (!entry) {
        ImGui::TextDisabled("%s", tr.tr_c("inspector.entry_missing"));
        return;
    }
    if (fonts.semibold) ImGui::PushFont(fonts.semibold);
    ImGui::TextWrapped("%s", entry->name.c_str());
    if (fonts.semibold) ImGui::PopFont();
    const std::string state =
        tr.trf("inspector.change_state", {{"state", tr.tr(change_state_key(entry->change_state))}});
    ImGui::TextDisabled("%s", state.c_str());
    ImGui::Separator();
    if (ImGui::BeginTable("##PropTable", 2, ImGuiTableFlags_SizingStretchProp, ImVec2(0, 0))) {
        // px() scales the 125-pixel label column by the interface scale.
        const float key_width = current_layout_metrics().px(kPropertyKeyWidth);
        ImGui::TableSetupColumn("Key", ImGuiTableColumnFlags_WidthFixed, key_width);
        ImGui::TableSetupColumn("Val", ImGuiTableColumnFlags_WidthStretch);
        for (const PropertyRow& row : property_rows(*entry)) {
            property_row(tr.tr_c(row.label_key), row.value, row.mono ? fonts.mono : nullptr);
        }
        ImGui::EndTable();
    }
    // Entries without an original index have no diagnostics drawn, since the report tags
    // diagnostics by original index.
    if (entry->original_index) render_entry_diagnostics(*document, *entry->original_index);
}

void render_history_tab(app::ArchiveController& controller, UiState& ui, const app::ArchiveDocument* document) {
    auto& tr = loc();
    if (!document) {
        ImGui::TextDisabled("%s", tr.tr_c("inspector.no_archive_open"));
        return;
    }
    // Each click acts through the controller's edit gate, and the buttons are
    // drawn as that gate decides. A button that would cross the panel's edge
    // starts the next line.
    const CommandContext context = command_context(controller, 0);
    // The enabled flags for Undo and Redo come from the same menu logic as the menus, so both
    // agree.
    const MenuStates states = menu_states(context);
    const LayoutMetrics m = current_layout_metrics();
    const char* const undo = tr.tr_c("inspector.history.undo");
    const char* const redo = tr.tr_c("inspector.history.redo");
    const char* const discard = tr.tr_c("inspector.history.discard");
    // Passing true to CalcTextSize stops the measure at "##", so any id suffix is not counted.
    const float widths[] = {sized_button_width(m, kHistoryButtonWidth, ImGui::CalcTextSize(undo, nullptr, true).x),
                            sized_button_width(m, kHistoryButtonWidth, ImGui::CalcTextSize(redo, nullptr, true).x),
                            button_width(m, ImGui::CalcTextSize(discard, nullptr, true).x)};
    // flow.place(i) positions button i, starting a new line when it would cross the edge.
    const RowFlow flow = flow_items(widths, ImGui::GetContentRegionAvail().x, m.spacing_x);
    flow.place(0);
    ImGui::BeginDisabled(!states.undo);
    // The short-circuit calls undo_active only on a click, and marks the rows dirty only when it
    // reports true.
    if (sized_button(undo, kHistoryButtonWidth) && controller.undo_active()) ui.visible_rows_dirty = true;
    ImGui::EndDisabled();
    flow.place(1);
    ImGui::BeginDisabled(!states.redo);
    if (sized_button(redo, kHistoryButtonWidth) && controller.redo_active()) ui.visible_rows_dirty = true;
    ImGui::EndDisabled();
    flow.place(2);
    // Discard is disabled only while the controller is busy, not by the undo or redo flags.
    ImGui::BeginDisabled(context.busy);
    const bool discard_clicked = ImGui::Button(discard);
    ImGui::EndDisabled();
    if (discard_clicked) {
        // An error shows an error toast. A true value means changes were dropped: the selection
        // and anchor are cleared, since they may name entries that are gone. A false value changes
        // nothing and shows no toast.
        const fs::Result<bool> discarded = controller.discard_active_changes();
        if (!discarded.is_ok()) {
            ui.push_toast(discarded.error->message, discarded.error->detail, true, kToastSeconds);
        } else if (*discarded.value) {
            ui.selected_ids.clear();
            ui.anchor_entry_id.reset();
            ui.visible_rows_dirty = true;
            ui.push_toast(tr.tr("toast.discarded"), tr.tr("toast.discarded_detail"), false, kToastSeconds);
        }
        // A document read again from disk has replaced the one drawn so far.
        document = controller.active_document();
        // If no document is active after the discard, the rest of the tab is not drawn.
        if (!document) return;
    }
    ImGui::Spacing();
    ImGui::TextWrapped("%s", tr.tr_c("inspector.history.note"));
    ImGui::Separator();
    if (document->history.entries.empty()) {
        ImGui::TextDisabled("%s", tr.tr_c("inspector.history.empty"));
        return;
    }
    if (ImGui::BeginChild("##HistoryScroll", ImVec2(0, 0), false)) {
        // A long step (a rename of long names) wraps at the panel's edge.
        const ImVec4 disabled = ImGui::GetStyle().Colors[ImGuiCol_TextDisabled];
        for (const HistoryLine& line : history_lines(document->history)) {
            if (line.undone) ImGui::PushStyleColor(ImGuiCol_Text, disabled);
            ImGui::TextWrapped("%s", line.text.c_str());
            if (line.undone) ImGui::PopStyleColor();
        }
    }
    // Called whether or not BeginChild returned true, as Dear ImGui requires for child windows.
    ImGui::EndChild();
}

}  // namespace

// Measures each localized tab label. The result feeds both inspector_least_width and the padding
// choice in render_inspector_panel.
std::array<float, 4> inspector_tab_label_widths(const LayoutMetrics& m) {
    static_assert(std::size(kTabKeys) == 4);
    std::array<float, 4> widths{};
    for (std::size_t i = 0; i < widths.size(); ++i) widths[i] = ui_text_width(m, loc().tr_c(kTabKeys[i]));
    return widths;
}

float inspector_least_width(const LayoutMetrics& m, std::span<const float> label_widths) {
    // The tabs are measured with the smaller of the least padding and the style's frame padding.
    const float tabs = tab_bar_width(m, label_widths, std::min(m.px(kLeastTabPaddingX), m.frame_padding_x));
    // Divided by the scale, so the width is returned at scale 1. Example: scale 2, tabs 300,
    // window padding 8, scrollbar 14 gives (300+16+14)/2 = 165, and the larger of that and
    // kMinInspectorWidth is returned.
    return std::max(kMinInspectorWidth, (tabs + 2.0f * m.window_padding_x + m.scrollbar_size) / m.scale);
}

// Clean and any state not named here share the clean key.
const char* change_state_key(app::EntryChangeState state) {
    switch (state) {
        case app::EntryChangeState::Added: return "explorer.status.added";
        case app::EntryChangeState::Replaced: return "explorer.status.replaced";
        case app::EntryChangeState::Renamed: return "explorer.status.renamed";
        case app::EntryChangeState::Deleted: return "explorer.status.deleted";
        default: return "explorer.status.clean";
    }
}

// Any severity other than Error and Warning is drawn as Info.
ThemeColor severity_color(core::DiagnosticSeverity severity) {
    switch (severity) {
        case core::DiagnosticSeverity::Error: return ThemeColor::Error;
        case core::DiagnosticSeverity::Warning: return ThemeColor::Warning;
        default: return ThemeColor::Info;
    }
}

std::vector<PropertyRow> property_rows(const app::DocumentEntry& e) {
    auto& tr = loc();
    // Formats a sector count through the localized unit string.
    const auto sectors = [&tr](std::uint64_t count) {
        return tr.trf("inspector.prop.sectors_unit", {{"count", std::to_string(count)}});
    };
    std::vector<PropertyRow> rows;
    // The third field selects the monospace font for the value.
    rows.push_back({"inspector.prop.extension", e.extension.empty() ? tr.tr("common.none") : e.extension, true});
    rows.push_back({"inspector.prop.file_type", localized_category_label(e.category), false});
    // Original index 12 reads "#12"; an entry with no original index is pending import.
    rows.push_back({"inspector.prop.orig_index",
                    e.original_index ? std::string("#").append(std::to_string(*e.original_index))
                                     : tr.tr("inspector.prop.pending_import"),
                    true});
    // A staged file has no offset until the archive is rebuilt, so the sector offset is replaced
    // by a note and the byte offset row is left out.
    rows.push_back({"inspector.prop.sector_offset",
                    e.has_staged_file ? tr.tr("inspector.prop.assigned_rebuild") : std::to_string(e.offset_sectors),
                    true});
    if (!e.has_staged_file) {
        char buffer[64];
        // offset_bytes 4096 gives "0x1000 (4096 " followed by the localized word for bytes and
        // ")".
        std::snprintf(buffer, sizeof buffer, "0x%llX (%llu %s)", static_cast<unsigned long long>(e.offset_bytes),
                      static_cast<unsigned long long>(e.offset_bytes), tr.tr_c("common.bytes"));
        rows.push_back({"inspector.prop.byte_offset", buffer, true});
    }
    rows.push_back({"inspector.prop.streaming_size", sectors(e.streaming_size), true});
    rows.push_back({"inspector.prop.archive_size", sectors(e.archive_size), true});
    rows.push_back(
        {"inspector.prop.effective_size", std::to_string(entry_byte_size(e)) + " " + tr.tr("common.bytes"), true});
    // The staged file's path is shown in UTF-8.
    if (e.has_staged_file) rows.push_back({"inspector.prop.staged_source", platform::to_utf8(e.staged_file), true});
    if (e.change_state == app::EntryChangeState::Renamed) {
        rows.push_back({"inspector.prop.prev_name", e.original_name, true});
    }
    return rows;
}

std::vector<HistoryLine> history_lines(const app::OperationHistory& history) {
    std::vector<HistoryLine> lines;
    lines.reserve(history.entries.size());
    for (std::size_t i = 0; i < history.entries.size(); ++i) {
        const app::HistoryEntry& step = history.entries[i];
        lines.push_back({std::to_string(i + 1) + ". [" + app::operation_kind_label(step.kind) + "] " + step.label,
                         i >= history.cursor});
    }
    return lines;
}

void render_inspector_panel(app::ArchiveController& controller, UiState& ui, void* native_window,
                            const FontBundle& fonts) {
    // May be null; each tab handles the no-document case itself.
    const app::ArchiveDocument* document = controller.active_document();
    auto& tr = loc();
    // A narrow inspector takes from the tabs' padding (the bar draws labels
    // with its own, its tabs are sized with theirs); at its least width the
    // labels still stand whole, in a narrower window the bar shortens them.
    const LayoutMetrics m = current_layout_metrics();
    const std::array<float, 4> label_widths = inspector_tab_label_widths(m);
    const ImVec2 padding(tab_padding_x(m, label_widths, ImGui::GetContentRegionAvail().x, m.px(kLeastTabPaddingX)),
                         ImGui::GetStyle().FramePadding.y);
    // The narrowed padding is pushed only around BeginTabBar and each BeginTabItem, so the tabs'
    // contents keep the normal padding.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
    const bool bar = ImGui::BeginTabBar("##InspectorTabs");
    ImGui::PopStyleVar();
    // EndTabBar is called only when BeginTabBar returned true.
    if (!bar) return;
    const auto tab = [&tr, padding](const char* key, const char* id) {
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
        // The "###" suffix fixes each tab's id, so the tab keeps its identity when the localized
        // label changes.
        const bool open = ImGui::BeginTabItem((tr.tr(key) + id).c_str());
        ImGui::PopStyleVar();
        return open;
    };
    if (tab(kTabKeys[0], "###InspProps")) {
        render_properties_tab(document, ui, fonts);
        ImGui::EndTabItem();
    }
    if (tab(kTabKeys[1], "###InspHist")) {
        render_history_tab(controller, ui, document);
        ImGui::EndTabItem();
    }
    if (tab(kTabKeys[2], "###InspVal")) {
        detail::render_validation_tab(controller, ui, native_window);
        ImGui::EndTabItem();
    }
    if (tab(kTabKeys[3], "###InspBkp")) {
        detail::render_backups_tab(controller, ui);
        ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
}

}  // namespace zedireve::ui
