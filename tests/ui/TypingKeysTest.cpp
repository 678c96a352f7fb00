// Keys typed into a text box of the main view: the keys text editing uses edit
// the text and leave the archive alone; the other shortcuts still act.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RunnerKeys.h"
#include "support/FakeZenity.h"
#include "ui/MainViewFixture.h"

namespace zedireve::ui {
namespace {

using test::HeadlessGui;

// What a key must not change: the entries, the history and the selection.
struct ArchiveState {
    std::vector<std::pair<std::string, app::EntryChangeState>> entries;
    bool can_undo = false;
    bool can_redo = false;
    std::unordered_set<std::uint64_t> selected;
    std::optional<std::uint64_t> anchor;

    bool operator==(const ArchiveState&) const = default;
};

class TypingKeys : public MainViewFixture {
protected:
    void SetUp() override {
        set_key_name_lookup([](int) -> const char* { return nullptr; });  // letters at their US keys
        open(app::doctest::write_archive(dir / "a.img", {"road1.dff", "road2.txd", "road3.col"}));
        frame();
        const app::ArchiveDocument& doc = *controller.active_document();
        // Something to undo and something to redo.
        ASSERT_TRUE(controller.stage_delete_active({doc.entries[2].id}).is_ok());
        ASSERT_TRUE(controller.stage_rename_active(doc.entries[1].id, "road9.txd").is_ok());
        ASSERT_TRUE(controller.undo_active());
        ui.selected_ids = {doc.entries[0].id};
        ui.anchor_entry_id = doc.entries[0].id;
        ui.visible_rows_dirty = true;
        frame();
    }
    void TearDown() override { set_key_name_lookup(nullptr); }

    ArchiveState state() const {
        ArchiveState s;
        const app::ArchiveDocument& doc = *controller.active_document();
        for (const app::DocumentEntry& e : doc.entries) s.entries.emplace_back(e.name, e.change_state);
        const CommandContext c = command_context(&doc, false, true, 0);
        s.can_undo = c.can_undo;
        s.can_redo = c.can_redo;
        s.selected = ui.selected_ids;
        s.anchor = ui.anchor_entry_id;
        return s;
    }
    static ImGuiID search_box() {
        return HeadlessGui::item_id("##MainRootWindow/##CenterExplorer", "##SearchEntries");
    }
    void focus_search() {
        ui.focus_search_request = true;
        frame();
        frame();
        ASSERT_EQ(GImGui->ActiveId, search_box());
    }
    void press(int key, bool ctrl, bool shift) {
        gui.set_ctrl(ctrl);
        gui.set_shift(shift);
        gui.press_key(key, draw());
        gui.set_ctrl(false);
        gui.set_shift(false);
    }
    static bool any_popup_open() { return !GImGui->OpenPopupStack.empty(); }
};

TEST_F(TypingKeys, EditingKeysChangeTheTextAndNotTheArchive) {
    // The table has had the keyboard before the search box takes it.
    ImGuiWindow* table = nullptr;
    for (ImGuiWindow* w : GImGui->Windows) {
        if (std::string(w->Name).find("/##ArchiveExplorerTable_") != std::string::npos) table = w;
    }
    ASSERT_NE(table, nullptr);
    const float row = ImGui::GetFrameHeight();
    gui.click(ImVec2(table->Rect().Min.x + 40.0f, table->Rect().Min.y + row * 1.5f), draw());
    ASSERT_EQ(GImGui->NavWindow, table);
    const ArchiveState before = state();
    focus_search();
    ImGui::GetIO().AddInputCharactersUTF8("road");
    frame();
    ASSERT_EQ(ui.entry_filter.search, "road");

    struct Step {
        const char* name;
        int key;
        bool ctrl;
        bool shift;
        const char* text;  // the search text after the key
    };
    const Step steps[] = {
        {"Left", GLFW_KEY_LEFT, false, false, "road"},
        {"Delete", GLFW_KEY_DELETE, false, false, "roa"},
        {"Ctrl+Z", GLFW_KEY_Z, true, false, "road"},
        {"Ctrl+Y", GLFW_KEY_Y, true, false, "roa"},
        {"Ctrl+Shift+Z", GLFW_KEY_Z, true, true, "roa"},
        {"F2", GLFW_KEY_F2, false, false, "roa"},
        {"Ctrl+A", GLFW_KEY_A, true, false, "roa"},
        {"Ctrl+C", GLFW_KEY_C, true, false, "roa"},
        {"Ctrl+X", GLFW_KEY_X, true, false, ""},
        {"Ctrl+V", GLFW_KEY_V, true, false, "roa"},
        // Last: Down may take the keyboard to the next item, as navigation does.
        {"Up", GLFW_KEY_UP, false, false, "roa"},
        {"Down", GLFW_KEY_DOWN, false, false, "roa"},
    };
    for (const Step& step : steps) {
        press(step.key, step.ctrl, step.shift);
        frame();
        EXPECT_EQ(ui.entry_filter.search, step.text) << step.name;
        EXPECT_TRUE(state() == before) << step.name;
        EXPECT_FALSE(any_popup_open()) << step.name;
        if (step.key != GLFW_KEY_DOWN) {
            EXPECT_EQ(GImGui->ActiveId, search_box()) << step.name;
        }
    }
}

TEST_F(TypingKeys, ShortcutsTextEditingDoesNotUseStillAct) {
    test::FakeZenity zenity(dir.path, "", 1);  // the native dialogs are cancelled
    struct Case {
        const char* name;
        int key;
        const char* popup;  // the dialog it raises, or null for a native one
    };
    const Case cases[] = {
        {"Ctrl+O", GLFW_KEY_O, nullptr},
        {"Ctrl+N", GLFW_KEY_N, nullptr},
        {"Ctrl+S", GLFW_KEY_S, "###CommitModal"},
        {"Ctrl+W", GLFW_KEY_W, "###UnsavedModal"},
    };
    for (const Case& c : cases) {
        zenity.reset();
        focus_search();
        ImGui::GetIO().AddInputCharactersUTF8("r");
        frame();
        press(c.key, true, false);
        frame();
        if (c.popup) {
            EXPECT_TRUE(HeadlessGui::drawn_last_frame(c.popup)) << c.name;
            gui.frame([&] {
                ImGui::ClosePopupToLevel(0, false);
                draw()();
            });
        } else {
            EXPECT_TRUE(zenity.ran()) << c.name;
        }
        ui.entry_filter.search.clear();
    }
    EXPECT_EQ(controller.documents.size(), 1u);
}

// Keys pressed and released between two frames, through the runner's key
// path: a short Backspace in the search box deletes one character, a held one
// goes on deleting; a short Ctrl+Z outside it undoes one step.
TEST_F(TypingKeys, ShortPressesActOnceAndHeldKeysRepeat) {
    RunnerKeys keys;
    const auto event = [&](int key, int action) { keys.event(key, action); };
    const auto frames = [&](int count) {
        for (int i = 0; i < count; ++i) keys.frame(gui, draw());
    };
    focus_search();
    ImGui::GetIO().AddInputCharactersUTF8("road1");
    frames(1);
    ASSERT_EQ(ui.entry_filter.search, "road1");
    event(GLFW_KEY_BACKSPACE, GLFW_PRESS);
    event(GLFW_KEY_BACKSPACE, GLFW_RELEASE);
    frames(3);
    EXPECT_EQ(ui.entry_filter.search, "road");
    event(GLFW_KEY_BACKSPACE, GLFW_PRESS);
    frames(40);  // two thirds of a second: past the repeat delay
    event(GLFW_KEY_BACKSPACE, GLFW_RELEASE);
    frames(2);
    EXPECT_EQ(ui.entry_filter.search, "");

    // Out of the search box: Escape gives the keyboard back.
    event(GLFW_KEY_ESCAPE, GLFW_PRESS);
    event(GLFW_KEY_ESCAPE, GLFW_RELEASE);
    frames(3);
    ASSERT_FALSE(ImGui::GetIO().WantTextInput);
    const app::ArchiveDocument& doc = *controller.active_document();
    ASSERT_TRUE(controller.redo_active());
    ASSERT_EQ(doc.history.cursor, 2u);
    event(GLFW_KEY_LEFT_CONTROL, GLFW_PRESS);
    event(GLFW_KEY_Z, GLFW_PRESS);
    event(GLFW_KEY_Z, GLFW_RELEASE);
    event(GLFW_KEY_LEFT_CONTROL, GLFW_RELEASE);
    frames(4);
    EXPECT_EQ(doc.history.cursor, 1u);
}

}  // namespace
}  // namespace zedireve::ui
