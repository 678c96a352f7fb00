// The explorer's left panel: archive summary with its health line, the quick
// filters of the entry table and the recently opened archives.

#include "ui/MainView.h"

#include <imgui.h>

#include <string>

#include "app/ArchiveController.h"
#include "app/Localization.h"
#include "platform/Platform.h"
#include "ui/Fonts.h"
#include "ui/Icons.h"
#include "ui/Theme.h"
#include "ui/UiState.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {

// Errors outrank warnings: a report with 2 errors and 5 warnings gives {Errors, 2} and its
// warnings are not shown; the level is Valid, with count 0, only when both counts are zero.
HealthLine health_line(const core::ValidationReport& report) {
    if (report.error_count > 0) return {HealthLevel::Errors, report.error_count};
    if (report.warning_count > 0) return {HealthLevel::Warnings, report.warning_count};
    return {HealthLevel::Valid, 0};
}

}  // namespace zedireve::ui

namespace zedireve::ui {
namespace {

// A selectable whose label wraps at the panel's edge where one line is too
// narrow for it; `hovered`, when given, tells whether the pointer is over it.
bool wrapping_selectable(const char* label, bool selected, bool* hovered = nullptr) {
    // The room left on the line picks between the two paths; the wrapped path exists because a
    // plain Selectable lays its label out on one line.
    const float room = ImGui::GetContentRegionAvail().x;
    if (ImGui::CalcTextSize(label).x <= room) {
        const bool clicked = ImGui::Selectable(label, selected);
        if (hovered) *hovered = ImGui::IsItemHovered();
        return clicked;
    }
    // Height of the label when wrapped at `room`; the selectable is given this height so its
    // highlight covers every wrapped line.
    const ImVec2 text = ImGui::CalcTextSize(label, nullptr, false, room);
    const ImVec2 at = ImGui::GetCursorPos();
    // The "##" prefix keeps the label as the item's ID while drawing none of it; the visible text
    // is drawn afterwards.
    const bool clicked =
        ImGui::Selectable((std::string("##") + label).c_str(), selected, ImGuiSelectableFlags_None, ImVec2(0, text.y));
    if (hovered) *hovered = ImGui::IsItemHovered();
    // Moving back to the selectable's start draws the wrapped text over its highlight.
    ImGui::SetCursorPos(at);
    // The wrap position is in window coordinates, so the edge is the item's left x plus the room
    // measured before.
    ImGui::PushTextWrapPos(at.x + room);
    ImGui::TextUnformatted(label);
    ImGui::PopTextWrapPos();
    return clicked;
}

void heading(const char* text, const FontBundle& fonts) {
    // The semibold font is optional; it is pushed and popped only when loaded, so the pair stays
    // balanced.
    if (fonts.semibold) ImGui::PushFont(fonts.semibold);
    ImGui::TextUnformatted(text);
    if (fonts.semibold) ImGui::PopFont();
    ImGui::Separator();
}

// Each line wraps at the panel's edge: at the sidebar's least width the
// entry counts of a large archive need more than one line.
void render_summary(const app::ArchiveDocument& doc) {
    app::LocalizationManager& l10n = loc();
    const std::filesystem::path& path = doc.archive.data.path;
    ImGui::TextWrapped("%s", platform::to_utf8(path.filename()).c_str());
    if (ImGui::SmallButton(l10n.tr_c("sidebar.reveal_explorer"))) platform::reveal_in_file_manager(path);
    ImGui::Spacing();
    // A wrap position of 0 wraps each line below at the end of the window's content region, until
    // the matching pop at the end of this function.
    ImGui::PushTextWrapPos(0.0f);
    const std::string entries = l10n.trf("sidebar.entries_stats", {{"active", std::to_string(doc.active_entry_count())},
                                                                   {"total", std::to_string(doc.entries.size())}});
    ImGui::TextDisabled("%s", entries.c_str());
    const std::string size =
        l10n.trf("sidebar.file_size", {{"size", format_bytes_short(doc.archive.data.file_size_bytes)}});
    ImGui::TextDisabled("%s", size.c_str());
    const std::string gaps =
        l10n.trf("sidebar.wasted_gaps", {{"size", format_bytes_short(doc.archive.report.wasted_gap_bytes)}});
    ImGui::TextDisabled("%s", gaps.c_str());

    const HealthLine health = health_line(doc.archive.report);
    switch (health.level) {
        case HealthLevel::Errors:
            ImGui::TextColored(theme_color(ThemeColor::Error), "%s %s", icon::kCircleXmark,
                               l10n.trf("sidebar.errors_count", {{"count", std::to_string(health.count)}}).c_str());
            break;
        case HealthLevel::Warnings:
            ImGui::TextColored(theme_color(ThemeColor::Warning), "%s %s", icon::kWarning,
                               l10n.trf("sidebar.warnings_count", {{"count", std::to_string(health.count)}}).c_str());
            break;
        case HealthLevel::Valid:
            ImGui::TextColored(theme_color(ThemeColor::Success), "%s %s", icon::kCircleCheck,
                               l10n.tr_c("sidebar.valid_ver2"));
            break;
    }
    ImGui::PopTextWrapPos();
}

}  // namespace

void render_sidebar(app::ArchiveController& controller, UiState& ui, const FontBundle& fonts) {
    app::LocalizationManager& l10n = loc();
    heading(l10n.tr_c("sidebar.summary_title"), fonts);
    // The summary appears only when a document is active; the filters and the recent list are
    // drawn either way.
    if (const app::ArchiveDocument* doc = controller.active_document()) {
        render_summary(*doc);
    } else {
        ImGui::TextDisabled("%s", l10n.tr_c("sidebar.no_archive"));
    }

    ImGui::Spacing();
    ImGui::Spacing();
    heading(l10n.tr_c("sidebar.quick_filters"), fonts);
    struct Filter {
        const char* key;
        app::EntryQuickFilter value;
    };
    static constexpr Filter kFilters[] = {
        {"sidebar.filter.all", app::EntryQuickFilter::All},
        {"sidebar.filter.dff", app::EntryQuickFilter::Dff},
        {"sidebar.filter.txd", app::EntryQuickFilter::Txd},
        {"sidebar.filter.col", app::EntryQuickFilter::Col},
        {"sidebar.filter.ifp", app::EntryQuickFilter::Ifp},
        {"sidebar.filter.ipl_ide", app::EntryQuickFilter::IplIde},
        {"sidebar.filter.other", app::EntryQuickFilter::Other},
        {"sidebar.filter.pending", app::EntryQuickFilter::Pending},
        {"sidebar.filter.alerts", app::EntryQuickFilter::Alerts},
    };
    for (const Filter& f : kFilters) {
        // Clicking the filter already chosen still sets it and marks the rows dirty, so the table
        // rebuilds its list either way.
        if (wrapping_selectable(l10n.tr_c(f.key), ui.entry_filter.quick_filter == f.value)) {
            ui.entry_filter.quick_filter = f.value;
            ui.visible_rows_dirty = true;
        }
    }

    ImGui::Spacing();
    ImGui::Spacing();
    heading(l10n.tr_c("sidebar.recent"), fonts);
    const std::vector<std::filesystem::path>& recent = controller.settings.recent_files;
    if (recent.empty()) {
        ImGui::TextDisabled("%s", l10n.tr_c("sidebar.no_recent"));
        return;
    }
    // Only one path is kept; if more than one row reported a click in a frame, the last one wins.
    std::optional<std::filesystem::path> chosen;
    for (std::size_t i = 0; i < recent.size(); ++i) {
        // Rows are told apart by index, because two recent archives can share a file name and
        // would otherwise get the same ID.
        ImGui::PushID(static_cast<int>(i));
        // A long name wraps as the summary's does; the tooltip has the whole path.
        bool hovered = false;
        if (wrapping_selectable(platform::to_utf8(recent[i].filename()).c_str(), false, &hovered)) chosen = recent[i];
        if (hovered) ImGui::SetTooltip("%s", platform::to_utf8(recent[i]).c_str());
        ImGui::PopID();
    }
    // Started after the list, which the open may change.
    if (chosen && !controller.is_busy() && !activate_pending_tab_for(controller, ui, *chosen))
        controller.start_open_archive(*chosen);
}

}  // namespace zedireve::ui
