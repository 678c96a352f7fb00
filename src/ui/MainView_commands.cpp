// Command surfaces of the main window: enabled states, the menu bar, the
// explorer's toolbar and the archive tabs.

#include "ui/MainView.h"

#include <imgui.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/ArchiveController.h"
#include "app/Localization.h"
#include "platform/Platform.h"
#include "ui/AppRunner.h"
#include "ui/EntryCommands.h"
#include "ui/ExplorerTable.h"
#include "ui/Icons.h"
#include "ui/Layout.h"
#include "ui/Theme.h"
#include "ui/UiState.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {

// Collects everything the menu and toolbar states depend on into one value. With a null document,
// has_document, pending, can_undo and can_redo keep CommandContext's defaults, so callers need not
// check the document themselves.
CommandContext command_context(const app::ArchiveDocument* document, bool busy, bool has_active_tab,
                               std::size_t selected_count) {
    CommandContext c;
    c.busy = busy;
    c.has_active_tab = has_active_tab;
    c.selected_count = selected_count;
    if (document) {
        c.has_document = true;
        c.pending = document->has_pending_changes();
        // The history cursor sits between entries: with 3 entries and cursor 2 both undo and redo
        // are possible, at cursor 3 only undo, at cursor 0 only redo.
        c.can_undo = document->history.cursor > 0;
        c.can_redo = document->history.cursor < document->history.entries.size();
    }
    return c;
}

// Busy here is the inverse of can_edit_now, so anything that forbids editing also disables the
// busy-gated commands; render_menu_bar and render_toolbar pass their own busy flag instead.
CommandContext command_context(const app::ArchiveController& controller, std::size_t selected_count) {
    return command_context(controller.active_document(), !controller.can_edit_now(), controller.active_tab.has_value(),
                           selected_count);
}

// ready means a document exists and nothing is running. Open, New and Settings only need idleness;
// Exit and Open Backups are always enabled. Replace and Rename need exactly one selected entry,
// while Export Selected and Delete need at least one.
MenuStates menu_states(const CommandContext& c) {
    const bool ready = c.has_document && !c.busy;
    MenuStates m;
    m.open = !c.busy;
    m.new_archive = !c.busy;
    m.rebuild_save = ready && c.pending;
    m.close_tab = !c.busy && c.has_active_tab;
    m.settings = !c.busy;
    m.exit = true;
    m.undo = ready && c.can_undo;
    m.redo = ready && c.can_redo;
    // Select All and the compare hand-off need a document but not idleness, so they stay usable
    // while a task runs.
    m.select_all = c.has_document;
    m.import = ready;
    m.export_selected = ready && c.selected_count > 0;
    m.export_all = ready;
    m.replace = ready && c.selected_count == 1;
    m.rename = ready && c.selected_count == 1;
    m.remove = ready && c.selected_count > 0;
    m.validate = ready;
    m.validate_full = ready;
    m.manual_backup = ready;
    m.open_backups = true;
    m.send_compare_shown = c.has_document;
    return m;
}

// Unlike the menu, Rebuild keeps its accent while busy: the pending-change highlight stays visible
// on a disabled button. Open, New and Settings have no state here because toolbar_items always
// draws them enabled and run_tool_action checks busy for them.
ToolbarStates toolbar_states(const CommandContext& c) {
    ToolbarStates t;
    t.rebuild_accent = c.has_document && c.pending;
    t.rebuild = t.rebuild_accent && !c.busy;
    t.group = c.has_document && !c.busy;
    t.import = t.group;
    t.export_selected = t.group && c.selected_count > 0;
    t.replace = t.group && c.selected_count == 1;
    t.rename = t.group && c.selected_count == 1;
    t.remove = t.group && c.selected_count > 0;
    t.undo = t.group && c.can_undo;
    t.redo = t.group && c.can_redo;
    t.validate = t.group;
    t.backup = t.group;
    return t;
}

}  // namespace zedireve::ui

// ---- Shared commands -------------------------------------------------------

namespace zedireve::ui {
namespace {

void mark_rows_dirty_if(bool changed, UiState& ui) {
    if (changed) ui.visible_rows_dirty = true;
}

}  // namespace

// refresh_staged_sizes reports whether any staged size changed, and only then are the rows
// rebuilt. The backup choice is reset from the settings on every request, so a choice made in an
// earlier, dismissed dialog does not carry over.
void request_commit(app::ArchiveController& controller, UiState& ui) {
    // The dialog and the rows show what the commit will store now.
    mark_rows_dirty_if(controller.refresh_staged_sizes(), ui);
    ui.open_commit_modal = true;
    ui.commit_backup_first = controller.settings.auto_backup_before_commit;
}

void request_settings(app::ArchiveController& controller, UiState& ui) {
    ui.settings_draft = controller.settings;
    ui.open_settings_modal = true;
}

// undo_active and redo_active report whether anything changed; the rows are marked dirty only
// then.
void undo_active(app::ArchiveController& controller, UiState& ui) { mark_rows_dirty_if(controller.undo_active(), ui); }

void redo_active(app::ArchiveController& controller, UiState& ui) { mark_rows_dirty_if(controller.redo_active(), ui); }

// An out-of-range index, or a controller that cannot edit now, makes this a silent no-op. A tab
// with pending changes is not closed here: its index is recorded and the unsaved-changes modal
// decides.
void close_tab_or_ask(app::ArchiveController& controller, UiState& ui, std::size_t index) {
    if (index >= controller.documents.size() || !controller.can_edit_now()) return;
    if (controller.documents[index]->has_pending_changes()) {
        ui.pending_close_tab = index;
        ui.exit_after_unsaved = false;  // Discard closes this tab, not the program
        ui.open_unsaved_modal = true;
        return;
    }
    // Computed before close_tab runs, so the comparison is against the active tab as it was before
    // closing.
    const bool was_active = controller.active_tab == index;
    controller.close_tab(index);
    if (was_active) {
        // The selection named entries of the closed document.
        ui.selected_ids.clear();
        ui.anchor_entry_id.reset();
    }
    // The set of documents changed, so the visible rows are rebuilt even when a background tab
    // closed.
    ui.visible_rows_dirty = true;
}

// ---- Menu bar --------------------------------------------------------------

namespace {

// "text###id": the title follows the language, the menu keeps its identity.
bool begin_menu(const char* key, const char* id) { return ImGui::BeginMenu(loc_label(key, id).c_str()); }

bool menu_item(const char* key, const char* shortcut, bool enabled) {
    return ImGui::MenuItem(loc().tr_c(key), shortcut, false, enabled);
}

void draw_file_menu(app::ArchiveController& controller, UiState& ui, void* native_window, const MenuStates& m,
                    bool& exit_requested) {
    // ImGui requires EndMenu only when BeginMenu returned true, hence the early return for a
    // closed menu.
    if (!begin_menu("menu.file", "###MenuFile")) return;
    if (menu_item("menu.file.open", "Ctrl+O", m.open)) open_archive_prompt(controller, ui, native_window);
    if (menu_item("menu.file.new", "Ctrl+N", m.new_archive)) create_archive_prompt(controller, ui, native_window);
    ImGui::Separator();
    if (menu_item("menu.file.rebuild_save", "Ctrl+S", m.rebuild_save)) request_commit(controller, ui);
    // m.close_tab already requires an active tab, but the optional is still checked before it is
    // dereferenced.
    if (menu_item("menu.file.close_tab", "Ctrl+W", m.close_tab) && controller.active_tab)
        close_tab_or_ask(controller, ui, *controller.active_tab);
    ImGui::Separator();
    if (menu_item("menu.file.settings", nullptr, m.settings)) request_settings(controller, ui);
    // As the window's close button: unsaved changes ask first.
    if (menu_item("menu.file.exit", nullptr, m.exit) &&
        handle_close_request(/*smoke_test=*/false, controller.any_unsaved_changes(), controller.commit_running(),
                             ui))
        exit_requested = true;
    ImGui::EndMenu();
}

void draw_edit_menu(app::ArchiveController& controller, UiState& ui, const MenuStates& m) {
    if (!begin_menu("menu.edit", "###MenuEdit")) return;
    if (menu_item("menu.edit.undo", "Ctrl+Z", m.undo)) undo_active(controller, ui);
    if (menu_item("menu.edit.redo", "Ctrl+Y", m.redo)) redo_active(controller, ui);
    ImGui::Separator();
    const app::ArchiveDocument* doc = controller.active_document();
    // The document check guards the pointer even though m.select_all already requires a document;
    // the current anchor is kept.
    if (menu_item("menu.edit.select_all", "Ctrl+A", m.select_all) && doc) select_all_visible(ui, doc->entries, SelectAllAnchor::Keep);
    ImGui::EndMenu();
}

void draw_entries_menu(app::ArchiveController& controller, UiState& ui, void* native_window, const MenuStates& m) {
    if (!begin_menu("menu.entries", "###MenuEntries")) return;
    if (menu_item("menu.entries.import", "Ctrl+I", m.import)) import_files_prompt(controller, ui, native_window);
    if (menu_item("menu.entries.export_selected", "Ctrl+E", m.export_selected))
        trigger_export_entries(controller, ui, native_window, false);
    if (menu_item("menu.entries.export_all", nullptr, m.export_all))
        trigger_export_entries(controller, ui, native_window, true);
    ImGui::Separator();
    if (menu_item("menu.entries.replace", nullptr, m.replace)) trigger_replace_selected(controller, ui, native_window);
    if (menu_item("menu.entries.rename", "F2", m.rename)) trigger_rename_selected(controller, ui);
    if (menu_item("menu.entries.delete", "Del", m.remove)) trigger_delete_selected(controller, ui);
    ImGui::EndMenu();
}

void draw_tools_menu(app::ArchiveController& controller, UiState& ui, const MenuStates& m) {
    if (!begin_menu("menu.tools", "###MenuTools")) return;
    // Both validate items use the same call: false for the quick check, true for the full one.
    if (menu_item("menu.tools.validate", "F5", m.validate)) controller.start_validate_active(false);
    if (menu_item("menu.tools.validate_full", nullptr, m.validate_full)) controller.start_validate_active(true);
    ImGui::Separator();
    if (menu_item("menu.tools.manual_backup", nullptr, m.manual_backup))
        controller.start_manual_backup_active("Manual backup from menu");
    if (menu_item("menu.tools.open_backups", nullptr, m.open_backups))
        platform::open_directory_in_file_manager(controller.backup_manager.backup_dir);
    const app::ArchiveDocument* doc = controller.active_document();
    // The item is left out rather than disabled when there is no document. Choosing it hands the
    // active archive's path to the compare workspace and switches to that workspace.
    if (m.send_compare_shown && doc && menu_item("menu.tools.send_compare", nullptr, true)) {
        ui.compare_preset_path = doc->archive.data.path;
        ui.active_workspace = Workspace::ImgCompare;
    }
    ImGui::EndMenu();
}

void draw_view_menu(app::ArchiveController& controller, UiState& ui) {
    if (!begin_menu("menu.view", "###MenuView")) return;
    struct View {
        const char* key;
        Workspace workspace;
    };
    // The workspace items carry no enabled state or check mark; each click just switches the
    // active workspace.
    static constexpr View kViews[] = {
        {"workspace.explorer", Workspace::Explorer},     {"workspace.dff_bench", Workspace::DffBench},
        {"workspace.txd_bench", Workspace::TxdBench},    {"workspace.img_compare", Workspace::ImgCompare},
        {"workspace.batch", Workspace::Batch},
    };
    for (const View& v : kViews) {
        if (ImGui::MenuItem(loc().tr_c(v.key))) ui.active_workspace = v.workspace;
    }
    ImGui::Separator();
    app::AppSettings& settings = controller.settings;
    // The current value is shown as a check mark. Each click flips it and saves the settings at
    // once, so the choice survives a restart.
    if (ImGui::MenuItem(loc().tr_c("menu.view.sidebar"), nullptr, settings.show_sidebar)) {
        settings.show_sidebar = !settings.show_sidebar;
        controller.save_settings();
    }
    if (ImGui::MenuItem(loc().tr_c("menu.view.inspector"), nullptr, settings.show_inspector)) {
        settings.show_inspector = !settings.show_inspector;
        controller.save_settings();
    }
    ImGui::EndMenu();
}

void draw_help_menu(UiState& ui) {
    if (!begin_menu("menu.help", "###MenuHelp")) return;
    if (ImGui::MenuItem(loc().tr_c("menu.help.about"))) ui.open_about_modal = true;
    ImGui::EndMenu();
}

}  // namespace

// BeginMenuBar returning false means no bar this frame and no EndMenuBar. The states are computed
// once, before any menu runs, so a command chosen in one menu changes the enabled states only from
// the next frame.
void render_menu_bar(app::ArchiveController& controller, UiState& ui, void* native_window, bool busy,
                     bool& exit_requested) {
    if (!ImGui::BeginMenuBar()) return;
    const MenuStates m = menu_states(
        command_context(controller.active_document(), busy, controller.active_tab.has_value(), ui.selected_ids.size()));
    draw_file_menu(controller, ui, native_window, m, exit_requested);
    draw_edit_menu(controller, ui, m);
    draw_entries_menu(controller, ui, native_window, m);
    draw_tools_menu(controller, ui, m);
    draw_view_menu(controller, ui);
    draw_help_menu(ui);
    ImGui::EndMenuBar();
}

// ---- Toolbar ---------------------------------------------------------------
// One list of items drawn as buttons on the bar and, for those that do not
// fit, as items of the overflow menu at its end.

namespace {

// None serves both as the separator item and as "nothing clicked" in the drawing functions.
enum class ToolAction : std::uint8_t {
    None, Open, New, Rebuild, Import, Export, Replace, Rename, Delete, Undo, Redo, Validate, Backup, Settings,
};

// One toolbar entry, holding both the label drawn on the bar and the label used in the overflow
// menu.
struct ToolItem {
    ToolAction action = ToolAction::None;  // None: a group separator "|"
    std::string label;        // on the bar: glyph, one space, text and fixed id; or the glyph alone
    std::string menu_label;   // in the overflow menu: glyph, one space and a text
    bool enabled = true;      // drawn enabled; Open, New and settings act only when not busy
    bool accent = false;      // accent colours (Rebuild with pending changes)
    const char* tip_key = nullptr;  // tooltip on the bar, also while disabled
};

// Glyph, one space, the text, then the fixed id.
std::string tool_label(const char* glyph, const std::string& text, const char* id) {
    // For example, a glyph, the text "Open" and the id "###TbOpen" give "<glyph> Open###TbOpen".
    // ImGui shows the part before ### and hashes only the id, so the button stays the same widget
    // when the language changes.
    return std::string(glyph) + " " + text + id;
}

ToolItem labelled(ToolAction action, const char* glyph, const std::string& text, const char* id, bool enabled) {
    // The menu label carries no id, so a popup item is identified by its visible text.
    return {action, tool_label(glyph, text, id), std::string(glyph) + " " + text, enabled, false, nullptr};
}

// The "|" label is also what render_toolbar measures for the separator's width; enabled only greys
// it.
ToolItem separator(bool enabled) { return {ToolAction::None, "|", "", enabled, false, nullptr}; }

// An icon-only button; its tooltip names it in the menu.
ToolItem icon_only(ToolAction action, const char* glyph, const char* tip_key, bool enabled) {
    // The bar label is the glyph alone, with no ### id, so the button's id comes from the glyph.
    // The tooltip text stands in for the missing label in the overflow menu.
    return {action, glyph, std::string(glyph) + " " + loc().tr(tip_key), enabled, false, tip_key};
}

// The order is fixed: Open, New, Rebuild, a separator, the five entry commands, a separator, then
// Undo, Redo, Validate, Backup and Settings, 15 items in all. The overflow menu always takes a
// tail of this list.
std::vector<ToolItem> toolbar_items(const app::ArchiveDocument* doc, const ToolbarStates& t) {
    app::LocalizationManager& l = loc();
    // doc is dereferenced only when rebuild_accent is set, which requires has_document and so a
    // non-null doc. With 3 pending changes, for example, the counted text is used with count "3".
    const std::string rebuild_text =
        t.rebuild_accent
            ? l.trf("toolbar.rebuild_save_count", {{"count", std::to_string(doc->pending_change_count())}})
            : l.tr("toolbar.rebuild_save");
    ToolItem rebuild = labelled(ToolAction::Rebuild, icon::kFloppyDisk, rebuild_text, "###TbRebuild", t.rebuild);
    rebuild.accent = t.rebuild_accent;
    return {
        labelled(ToolAction::Open, icon::kFolderOpen, l.tr("toolbar.open"), "###TbOpen", true),
        labelled(ToolAction::New, icon::kFileCirclePlus, l.tr("toolbar.new"), "###TbNew", true),
        std::move(rebuild),
        separator(true),
        labelled(ToolAction::Import, icon::kFileImport, l.tr("toolbar.import"), "###TbImport", t.import),
        labelled(ToolAction::Export, icon::kFileExport, l.tr("toolbar.export"), "###TbExport", t.export_selected),
        labelled(ToolAction::Replace, icon::kRotate, l.tr("toolbar.replace"), "###TbReplace", t.replace),
        labelled(ToolAction::Rename, icon::kPen, l.tr("toolbar.rename"), "###TbRename", t.rename),
        labelled(ToolAction::Delete, icon::kTrash, l.tr("toolbar.delete"), "###TbDelete", t.remove),
        separator(t.group),  // the second "|" belongs to the group
        icon_only(ToolAction::Undo, icon::kUndo, "toolbar.undo_tip", t.undo),
        icon_only(ToolAction::Redo, icon::kRedo, "toolbar.redo_tip", t.redo),
        labelled(ToolAction::Validate, icon::kValidate, l.tr("toolbar.validate"), "###TbVal", t.validate),
        labelled(ToolAction::Backup, icon::kHistory, l.tr("toolbar.backup"), "###TbBkp", t.backup),
        icon_only(ToolAction::Settings, icon::kGear, "toolbar.settings_tip", true),
    };
}

// Runs once per frame, after the bar is finished. Open, New and Settings are always drawn enabled,
// so busy is checked here for them. The other actions rely on their button or menu item having
// been disabled.
void run_tool_action(ToolAction action, app::ArchiveController& controller, UiState& ui, void* native_window,
                     bool busy) {
    switch (action) {
        case ToolAction::None: return;
        case ToolAction::Open:
            if (!busy) open_archive_prompt(controller, ui, native_window);
            return;
        case ToolAction::New:
            if (!busy) create_archive_prompt(controller, ui, native_window);
            return;
        case ToolAction::Rebuild: request_commit(controller, ui); return;
        case ToolAction::Import: import_files_prompt(controller, ui, native_window); return;
        case ToolAction::Export: trigger_export_entries(controller, ui, native_window, false); return;
        case ToolAction::Replace: trigger_replace_selected(controller, ui, native_window); return;
        case ToolAction::Rename: trigger_rename_selected(controller, ui); return;
        case ToolAction::Delete: trigger_delete_selected(controller, ui); return;
        case ToolAction::Undo: undo_active(controller, ui); return;
        case ToolAction::Redo: redo_active(controller, ui); return;
        case ToolAction::Validate: controller.start_validate_active(false); return;
        case ToolAction::Backup: controller.start_manual_backup_active("Manual toolbar backup"); return;
        case ToolAction::Settings:
            if (!busy) request_settings(controller, ui);
            return;
    }
}

// One item on the bar; returns its action when clicked.
ToolAction draw_tool_item(const ToolItem& item) {
    // A separator is dimmed text, never clickable; its enabled flag only greys it further.
    if (item.action == ToolAction::None) {
        ImGui::BeginDisabled(!item.enabled);
        ImGui::TextDisabled("|");
        ImGui::EndDisabled();
        return ToolAction::None;
    }
    // Two colours are pushed here and popped together after the button, keeping ImGui's style
    // stack balanced.
    if (item.accent) {
        ImGui::PushStyleColor(ImGuiCol_Button, theme_color(ThemeColor::Accent));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, theme_color(ThemeColor::AccentHover));
    }
    ImGui::BeginDisabled(!item.enabled);
    const bool clicked = ImGui::Button(item.label.c_str());
    ImGui::EndDisabled();
    if (item.accent) ImGui::PopStyleColor(2);
    // AllowWhenDisabled lets a disabled button, such as Undo with no history, still show its
    // tooltip; the hover test refers to the button just drawn.
    if (item.tip_key && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", loc().tr_c(item.tip_key));
    return clicked ? item.action : ToolAction::None;
}

// The items that did not fit, as a menu; a separator stands between groups.
ToolAction draw_overflow_menu(std::span<const ToolItem> items) {
    ToolAction chosen = ToolAction::None;
    // The ### id keeps the ellipsis button's identity apart from the glyph.
    if (ImGui::Button((std::string(icon::kEllipsis) + "###TbMore").c_str())) ImGui::OpenPopup("##ToolbarMore");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", loc().tr_c("toolbar.more_tip"));
    // Below the button, its right edge on the button's.
    ImGui::SetNextWindowPos(ImGui::GetItemRectMax(), ImGuiCond_Appearing, ImVec2(1.0f, 0.0f));
    // A closed popup returns None at once, without the EndPopup that only an open popup needs.
    if (!ImGui::BeginPopup("##ToolbarMore")) return chosen;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ToolItem& item = items[i];
        if (item.action == ToolAction::None) {
            // A separator at the head of the hidden items is skipped so the menu never opens with
            // a line. For example, if the hidden items start at the second "|" (index 9 of the
            // list), the menu begins with Undo.
            if (i > 0) ImGui::Separator();
        } else if (ImGui::MenuItem(item.menu_label.c_str(), nullptr, false, item.enabled)) {
            chosen = item.action;
        }
    }
    ImGui::EndPopup();
    return chosen;
}

}  // namespace

// Measures every item, asks toolbar_shown_count how many fit beside the overflow button, draws
// that many on the bar and hands the rest to the overflow menu. If several clicks come in one
// frame, the last one wins.
void render_toolbar(app::ArchiveController& controller, UiState& ui, void* native_window, bool busy) {
    const app::ArchiveDocument* doc = controller.active_document();
    const ToolbarStates t =
        toolbar_states(command_context(doc, busy, controller.active_tab.has_value(), ui.selected_ids.size()));
    const std::vector<ToolItem> items = toolbar_items(doc, t);
    const LayoutMetrics m = current_layout_metrics();

    ImGui::PushStyleColor(ImGuiCol_ChildBg, theme_color(ThemeColor::Surface));
    ToolAction chosen = ToolAction::None;
    if (begin_bar("##Toolbar", m, kToolbarHeight)) {
        std::vector<ToolbarSlot> slots;
        for (const ToolItem& item : items) {
            const bool separator = item.action == ToolAction::None;
            // Passing true hides text after "##", so the "###TbOpen"-style ids are not counted in
            // the width.
            const float text = ImGui::CalcTextSize(item.label.c_str(), nullptr, true).x;
            // Separators take only their text width, while buttons add padding through
            // button_width.
            slots.push_back({separator ? text : button_width(m, text), separator});
        }
        const float overflow_width = button_width(m, ImGui::CalcTextSize(icon::kEllipsis).x);
        const std::size_t shown =
            toolbar_shown_count(slots, ImGui::GetContentRegionAvail().x, m.spacing_x, overflow_width);
        for (std::size_t i = 0; i < shown; ++i) {
            if (i > 0) ImGui::SameLine();
            const ToolAction clicked = draw_tool_item(items[i]);
            if (clicked != ToolAction::None) chosen = clicked;
        }
        // The ellipsis button is drawn only when at least one item did not fit.
        if (shown < items.size()) {
            if (shown > 0) ImGui::SameLine();
            const ToolAction picked = draw_overflow_menu(std::span(items).subspan(shown));
            if (picked != ToolAction::None) chosen = picked;
        }
    }
    // EndChild and PopStyleColor run whether or not begin_bar succeeded, so the push at the top is
    // always matched.
    ImGui::EndChild();
    ImGui::PopStyleColor();
    // The action runs after the bar is closed, so dialogs opened by a command start with ImGui's
    // stacks balanced.
    run_tool_action(chosen, controller, ui, native_window, busy);
}

// ---- Archive tabs ----------------------------------------------------------

void render_archive_tabs(app::ArchiveController& controller, UiState& ui, bool busy) {
    // With no documents no tab bar is drawn at all. The scroll policy keeps many tabs on one row.
    if (controller.documents.empty()) return;
    constexpr ImGuiTabBarFlags kFlags = ImGuiTabBarFlags_AutoSelectNewTabs | ImGuiTabBarFlags_FittingPolicyScroll;
    if (!ImGui::BeginTabBar("##ArchiveTabs", kFlags)) return;
    for (std::size_t i = 0; i < controller.documents.size(); ++i) {
        const app::ArchiveDocument& doc = *controller.documents[i];
        // The marker is part of the id: a tab that gains or loses it is a new tab.
        std::string label = platform::to_utf8(doc.archive.data.path.filename());
        if (doc.has_pending_changes()) label += " *";
        label += "##tab_" + std::to_string(i);
        bool open = true;
        // SetSelected is applied every frame to the controller's active tab, so the controller,
        // not the tab bar, decides which tab is shown.
        const ImGuiTabItemFlags flags = controller.active_tab == i ? ImGuiTabItemFlags_SetSelected : 0;
        const bool shown = ImGui::BeginTabItem(label.c_str(), &open, flags);
        // A click, never the selection state: a tab whose marker changed is new
        // and may be selected for a frame without a click.
        const bool clicked = ImGui::IsItemClicked();
        if (shown) ImGui::EndTabItem();
        if (clicked) controller.set_active_tab(i);
        // A close click while busy is ignored, and since open starts as true each frame, the tab
        // simply stays.
        if (!open && !busy) {
            // Read before closing: once the tab is closed, doc may no longer name a live document.
            const bool closes = !doc.has_pending_changes();
            close_tab_or_ask(controller, ui, i);
            if (closes) break;  // the remaining tabs reappear next frame
        }
    }
    ImGui::EndTabBar();
}

}  // namespace zedireve::ui
