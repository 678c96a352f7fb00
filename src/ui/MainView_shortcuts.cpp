// Keyboard shortcuts of the main window.
//
// Letters follow the keyboard layout: GLFW names keys by their US position,
// so on AZERTY the key labelled Z is GLFW_KEY_W. Each letter is resolved to
// the key whose layout name is that letter.
//
// Order of tests (first match acts, one action per frame):
//   popup open              -> nothing
//   Ctrl held: O N S I F E W Z(no Shift) Y|Shift+Z, each with its condition
//   then, Ctrl held or not: F2, Delete (not while typing), F5
//
// While a text box has the keyboard, the keys text editing uses (undo and
// redo, F2, Delete) are the text box's; Ctrl+O, N, S, I, F, E, W and F5 still act.

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <cctype>

#include "app/ArchiveController.h"
#include "ui/EntryCommands.h"
#include "ui/MainView.h"
#include "ui/UiState.h"

namespace zedireve::ui {
namespace {

KeyNameLookup& key_name_lookup() {
    static KeyNameLookup lookup;
    return lookup;
}

const char* key_name(int key) {
    const KeyNameLookup& lookup = key_name_lookup();
    if (lookup) return lookup(key);
    return glfwGetKeyName(key, 0);
}

bool names_letter(int key, char letter) {
    const char* name = key_name(key);
    return name && name[0] != '\0' && name[1] == '\0' &&
           std::tolower(static_cast<unsigned char>(name[0])) == letter;
}

}  // namespace

void set_key_name_lookup(KeyNameLookup lookup) { key_name_lookup() = std::move(lookup); }

int key_for_letter(char letter) {
    letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    const int positional = GLFW_KEY_A + (letter - 'a');
    if (names_letter(positional, letter)) return positional;
    // The printable keys: GLFW_KEY_SPACE .. GLFW_KEY_GRAVE_ACCENT and the two "world" keys.
    for (int key = GLFW_KEY_SPACE; key <= GLFW_KEY_GRAVE_ACCENT; ++key) {
        if (names_letter(key, letter)) return key;
    }
    for (int key = GLFW_KEY_WORLD_1; key <= GLFW_KEY_WORLD_2; ++key) {
        if (names_letter(key, letter)) return key;
    }
    return positional;
}

ShortcutInput read_shortcut_input() {
    const ImGuiIO& io = ImGui::GetIO();
    ShortcutInput in;
    in.ctrl = io.KeyCtrl;
    in.shift = io.KeyShift;
    in.text_input = io.WantTextInput;
    in.popup_open = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
    if (in.ctrl) {
        constexpr std::pair<ShortcutKey, char> kLetters[] = {
            {ShortcutKey::O, 'o'}, {ShortcutKey::N, 'n'}, {ShortcutKey::S, 's'},
            {ShortcutKey::I, 'i'}, {ShortcutKey::F, 'f'}, {ShortcutKey::E, 'e'},
            {ShortcutKey::W, 'w'}, {ShortcutKey::Z, 'z'}, {ShortcutKey::Y, 'y'},
        };
        for (const auto& [shortcut, letter] : kLetters) {
            if (ImGui::IsKeyPressed(key_for_letter(letter), false)) in.press(shortcut);
        }
    }
    if (ImGui::IsKeyPressed(GLFW_KEY_F2, false)) in.press(ShortcutKey::F2);
    if (ImGui::IsKeyPressed(GLFW_KEY_DELETE, false)) in.press(ShortcutKey::Delete);
    if (ImGui::IsKeyPressed(GLFW_KEY_F5, false)) in.press(ShortcutKey::F5);
    return in;
}

ShortcutAction resolve_shortcut(const ShortcutInput& in, const CommandContext& c) {
    if (in.popup_open) return ShortcutAction::None;
    const bool ready = !c.busy && c.has_document;
    if (in.ctrl) {
        struct Row {
            bool pressed;
            bool condition;
            ShortcutAction action;
        };
        const Row rows[] = {
            {in.is_pressed(ShortcutKey::O), !c.busy, ShortcutAction::OpenArchive},
            {in.is_pressed(ShortcutKey::N), !c.busy, ShortcutAction::CreateArchive},
            {in.is_pressed(ShortcutKey::S), ready && c.pending, ShortcutAction::Commit},
            {in.is_pressed(ShortcutKey::I), ready, ShortcutAction::ImportFiles},
            {in.is_pressed(ShortcutKey::F), c.has_document, ShortcutAction::FocusSearch},
            {in.is_pressed(ShortcutKey::E), ready, ShortcutAction::ExportSelected},
            {in.is_pressed(ShortcutKey::W), !c.busy && c.has_active_tab, ShortcutAction::CloseTab},
            {in.is_pressed(ShortcutKey::Z) && !in.shift, ready && !in.text_input, ShortcutAction::Undo},
            {in.is_pressed(ShortcutKey::Y) || (in.is_pressed(ShortcutKey::Z) && in.shift), ready && !in.text_input,
             ShortcutAction::Redo},
        };
        for (const Row& row : rows) {
            if (row.pressed && row.condition) return row.action;
        }
    }
    if (in.is_pressed(ShortcutKey::F2) && !in.text_input && ready) return ShortcutAction::Rename;
    if (in.is_pressed(ShortcutKey::Delete) && !in.text_input && ready) return ShortcutAction::Delete;
    if (in.is_pressed(ShortcutKey::F5) && ready) return ShortcutAction::Validate;
    return ShortcutAction::None;
}

void handle_shortcuts(app::ArchiveController& controller, UiState& ui, void* native_window) {
    const ShortcutInput input = read_shortcut_input();
    const CommandContext context = command_context(controller, ui.selected_ids.size());
    switch (resolve_shortcut(input, context)) {
        case ShortcutAction::None:
            break;
        case ShortcutAction::OpenArchive:
            open_archive_prompt(controller, ui, native_window);
            break;
        case ShortcutAction::CreateArchive:
            create_archive_prompt(controller, ui, native_window);
            break;
        case ShortcutAction::Commit:
            request_commit(controller, ui);
            break;
        case ShortcutAction::FocusSearch:
            ui.focus_search_request = true;
            break;
        case ShortcutAction::CloseTab:
            if (controller.active_tab) close_tab_or_ask(controller, ui, *controller.active_tab);
            break;
        case ShortcutAction::Undo:
            undo_active(controller, ui);
            break;
        case ShortcutAction::Redo:
            redo_active(controller, ui);
            break;
        case ShortcutAction::Validate:
            controller.start_validate_active(false);
            break;
        case ShortcutAction::ImportFiles:
            import_files_prompt(controller, ui, native_window);
            break;
        case ShortcutAction::ExportSelected:
            trigger_export_entries(controller, ui, native_window, false);
            break;
        case ShortcutAction::Rename:
            trigger_rename_selected(controller, ui);
            break;
        case ShortcutAction::Delete:
            trigger_delete_selected(controller, ui);
            break;
    }
}

}  // namespace zedireve::ui
