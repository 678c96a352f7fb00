// Command surfaces of the main window: enabled states, the menu bar, the
// explorer's toolbar and the archive tabs.

#include "ui/MainView.h"

namespace zedireve::ui {

CommandContext command_context(const app::ArchiveDocument* document, bool busy, bool has_active_tab,
                               std::size_t selected_count) {
    CommandContext c;
    c.busy = busy;
    c.has_active_tab = has_active_tab;
    c.selected_count = selected_count;
    if (document) {
        c.has_document = true;
        c.pending = document->has_pending_changes();
        c.can_undo = document->history.cursor > 0;
        c.can_redo = document->history.cursor < document->history.entries.size();
    }
    return c;
}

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
