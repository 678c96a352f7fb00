// File prompts of the main view (open, create, import) and the card shown
// while no archive is active.

#include "ui/MainView.h"

#include <imgui.h>

#include "app/ArchiveController.h"
#include "app/Localization.h"
#include "fs/SameFile.h"
#include "platform/Platform.h"
#include "ui/EntryCommands.h"
#include "ui/Fonts.h"
#include "ui/Icons.h"
#include "ui/Theme.h"
#include "ui/UiState.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {

// Returns the first tab with pending changes whose file is surely the one at path. It compares
// file facts from the disk, not path strings, and a match that is only likely does not count. Tabs
// without changes, and null entries, are skipped.
std::optional<std::size_t> find_pending_tab_for_path(
    const std::vector<std::unique_ptr<app::ArchiveDocument>>& documents, const std::filesystem::path& path) {
    std::optional<fs::PathFacts> asked;  // the disk is asked once, and only when a tab has changes
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const app::ArchiveDocument* doc = documents[i].get();
        if (!doc || !doc->has_pending_changes()) continue;
        if (!asked) asked = fs::DiskQuestions().facts(path);
        if (fs::surely_same(fs::same_file(doc->disk_facts(), *asked))) return i;
    }
    return std::nullopt;
}

}  // namespace zedireve::ui

namespace zedireve::ui {
namespace {

const std::vector<platform::FileFilterSpec>& img_filters() {
    static const std::vector<platform::FileFilterSpec> filters = {{"IMG Archives (*.img)", "*.img"},
                                                                   {"All Files (*.*)", "*.*"}};
    return filters;
}

}  // namespace

// Returns true after switching to the matching tab and showing a toast, so the caller stops
// instead of opening or creating that file again. Returns false when no tab with pending changes
// holds the file.
bool activate_pending_tab_for(app::ArchiveController& controller, UiState& ui, const std::filesystem::path& path) {
    const std::optional<std::size_t> tab = find_pending_tab_for_path(controller.documents, path);
    if (!tab) return false;
    controller.set_active_tab(*tab);
    ui.push_toast(loc().tr("toast.already_open_pending"), platform::to_utf8(path.filename()), true, kToastSeconds);
    return true;
}

void open_archive_prompt(app::ArchiveController& controller, UiState& ui, void* native_window) {
    // The busy check comes before the dialog, so no file dialog appears while a task runs.
    if (controller.is_busy()) return;
    const std::optional<std::filesystem::path> path =
        platform::open_file_dialog(native_window, loc().tr("dialog.open_img.title"), img_filters());
    // A cancelled dialog gives no path and ends the prompt. A file already open with unsaved
    // changes brings that tab forward instead.
    if (!path || activate_pending_tab_for(controller, ui, *path)) return;
    controller.start_open_archive(*path);
}

// Same flow as opening, but through a save dialog that proposes "new_archive.img".
void create_archive_prompt(app::ArchiveController& controller, UiState& ui, void* native_window) {
    if (controller.is_busy()) return;
    const std::optional<std::filesystem::path> path =
        platform::save_file_dialog(native_window, loc().tr("dialog.new_img.title"), "new_archive.img", img_filters());
    // Creating overwrites the file before the new document replaces the tab.
    if (!path || activate_pending_tab_for(controller, ui, *path)) return;
    controller.start_create_archive(*path);
}

void import_files_prompt(app::ArchiveController& controller, UiState& ui, void* native_window) {
    // Importing needs an idle controller and an active document to receive the files.
    if (controller.is_busy() || !controller.active_document()) return;
    static const std::vector<platform::FileFilterSpec> filters = {
        {"GTA Assets (*.dff;*.txd;*.col;*.ifp;*.ipl;*.ide)", "*.dff;*.txd;*.col;*.ifp;*.ipl;*.ide"},
        {"All Files (*.*)", "*.*"}};
    const std::vector<std::filesystem::path> files =
        platform::open_files_dialog(native_window, loc().tr("dialog.import.title"), filters);
    // An empty list, as from a cancelled dialog, imports nothing.
    if (!files.empty()) trigger_import_files(controller, ui, files);
}

// Draws a card placed by empty_card_placement, offset from the current cursor. A missing semibold
// font leaves the title in the current font.
void render_empty_state(app::ArchiveController& controller, UiState& ui, void* native_window, const FontBundle& fonts) {
    app::LocalizationManager& l10n = loc();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const LayoutMetrics m = current_layout_metrics();
    const EmptyCardPlacement card = empty_card_placement(m, avail.x, avail.y);
    const ImVec2 cursor = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(cursor.x + card.offset_x, cursor.y + card.offset_y));

    ImGui::PushStyleColor(ImGuiCol_ChildBg, theme_color(ThemeColor::SurfaceRaised));
    if (ImGui::BeginChild("##EmptyStateCard", ImVec2(card.width, card.height), true)) {
        if (fonts.semibold) ImGui::PushFont(fonts.semibold);
        ImGui::Text("%s  %s", icon::kDatabase, l10n.tr_c("empty.title"));
        if (fonts.semibold) ImGui::PopFont();
        ImGui::Spacing();
        ImGui::TextWrapped("%s", l10n.tr_c("empty.body"));
        ImGui::Spacing();
        ImGui::Separator();
        ImGui::Spacing();

        // Only the Open button gets the accent colours; they are popped before the Create button
        // is drawn.
        ImGui::PushStyleColor(ImGuiCol_Button, theme_color(ThemeColor::Accent));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, theme_color(ThemeColor::AccentHover));
        const std::string open_label = std::string(icon::kFolderOpen) + "  " + l10n.tr("empty.open_btn");
        const float open_width = sized_button_width(m, kEmptyOpenWidth, ImGui::CalcTextSize(open_label.c_str()).x);
        const bool open_clicked = ImGui::Button(open_label.c_str(), ImVec2(open_width, m.px(kEmptyButtonHeight)));
        ImGui::PopStyleColor(2);
        // The busy check here means a click while a task runs does nothing and opens no dialog.
        if (open_clicked && !controller.is_busy()) open_archive_prompt(controller, ui, native_window);

        ImGui::SameLine();
        const std::string create_label = std::string(icon::kFileCirclePlus) + "  " + l10n.tr("empty.create_btn");
        const ImVec2 create_size(sized_button_width(m, kEmptyCreateWidth, ImGui::CalcTextSize(create_label.c_str()).x),
                                 m.px(kEmptyButtonHeight));
        if (ImGui::Button(create_label.c_str(), create_size) && !controller.is_busy())
            create_archive_prompt(controller, ui, native_window);
        ImGui::Spacing();
        ImGui::TextDisabled("%s", l10n.tr_c("empty.shortcuts"));
    }
    // EndChild runs even when BeginChild returned false, as ImGui requires for child windows.
    ImGui::EndChild();
    ImGui::PopStyleColor();
}

}  // namespace zedireve::ui
