// Shortcut keys as read from the GUI library: once per press, letters by
// keyboard layout, nothing while a popup is open.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "MainViewFixture.h"
#include "RunnerKeys.h"
#include "support/FakeZenity.h"
#include "support/HeadlessGui.h"
#include "ui/MainView.h"

namespace zedireve::ui {
namespace {

// Key names of a layout: the US names with some keys swapped.
struct Layout {
    std::map<int, std::string> names;
    explicit Layout(std::map<int, std::string> changes) {
        for (int k = GLFW_KEY_A; k <= GLFW_KEY_Z; ++k) names[k] = std::string(1, static_cast<char>('a' + k - GLFW_KEY_A));
        names[GLFW_KEY_SEMICOLON] = ";";
        for (auto& [k, n] : changes) names[k] = n;
    }
    KeyNameLookup lookup() const {
        return [this](int key) -> const char* {
            auto it = names.find(key);
            return it == names.end() ? nullptr : it->second.c_str();
        };
    }
};

struct LookupGuard {
    ~LookupGuard() { set_key_name_lookup(nullptr); }
};

TEST(MainViewKeys, LettersFollowTheLayout) {
    LookupGuard guard;
    const Layout azerty({{GLFW_KEY_Q, "a"}, {GLFW_KEY_A, "q"}, {GLFW_KEY_W, "z"}, {GLFW_KEY_Z, "w"},
                         {GLFW_KEY_SEMICOLON, "m"}, {GLFW_KEY_M, ","}});
    const Layout qwertz({{GLFW_KEY_Y, "z"}, {GLFW_KEY_Z, "y"}});
    const Layout none({});

    struct Case { const Layout* layout; char letter; int key; };
    const Case cases[] = {
        {&azerty, 'z', GLFW_KEY_W}, {&azerty, 'w', GLFW_KEY_Z}, {&azerty, 'a', GLFW_KEY_Q},
        {&azerty, 'm', GLFW_KEY_SEMICOLON}, {&azerty, 'o', GLFW_KEY_O},
        {&qwertz, 'z', GLFW_KEY_Y}, {&qwertz, 'y', GLFW_KEY_Z}, {&qwertz, 's', GLFW_KEY_S},
        {&none, 'z', GLFW_KEY_Z},
    };
    for (const Case& c : cases) {
        set_key_name_lookup(c.layout->lookup());
        EXPECT_EQ(key_for_letter(c.letter), c.key) << c.letter;
    }
    set_key_name_lookup([](int) -> const char* { return nullptr; });  // no names at all: US positions
    EXPECT_EQ(key_for_letter('w'), GLFW_KEY_W);
}

TEST(MainViewKeys, HeldKeyFiresOnceAndAzertyZUndoes) {
    LookupGuard guard;
    const Layout azerty({{GLFW_KEY_W, "z"}, {GLFW_KEY_Z, "w"}});
    set_key_name_lookup(azerty.lookup());
    test::HeadlessGui gui;
    std::vector<ShortcutInput> seen;
    auto read = [&] { seen.push_back(read_shortcut_input()); };

    gui.set_ctrl(true);
    gui.set_key(GLFW_KEY_W, true);  // the key labelled Z on AZERTY
    for (int i = 0; i < 40; ++i) gui.frame(read);  // long enough for key repeat
    gui.set_key(GLFW_KEY_W, false);
    gui.frame(read);

    int fired = 0;
    for (const ShortcutInput& in : seen) {
        EXPECT_FALSE(in.is_pressed(ShortcutKey::W));
        fired += in.is_pressed(ShortcutKey::Z);
    }
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(seen.front().ctrl);
    EXPECT_TRUE(seen.front().is_pressed(ShortcutKey::Z));

    // Without Ctrl the letters are not read; F5 is.
    seen.clear();
    gui.set_ctrl(false);
    gui.set_key(GLFW_KEY_W, true);
    gui.set_key(GLFW_KEY_F5, true);
    gui.frame(read);
    EXPECT_FALSE(seen.back().is_pressed(ShortcutKey::Z));
    EXPECT_TRUE(seen.back().is_pressed(ShortcutKey::F5));
}

// A key pressed and released between two frames is seen by the next frame,
// once; the backend alone never shows it. Pressed twice before a frame, it is
// seen twice, a frame apart; a release after frames that saw it down shows in
// the next frame, and a release of a key that is not down changes nothing.
TEST(MainViewKeys, AKeyPressedAndReleasedBetweenFramesIsSeenOnce) {
    for (const bool queued : {true, false}) {
        SCOPED_TRACE(queued ? "queued" : "backend alone");
        test::HeadlessGui gui;
        RunnerKeys keys;
        const auto event = [&](int key, int action) {
            if (queued) {
                keys.event(key, action);
            } else {
                test::HeadlessGui::backend_key_event(key, action);
            }
        };
        int pressed = 0;
        const auto count = [&] { pressed += ImGui::IsKeyPressed(GLFW_KEY_F5, false); };
        keys.frame(gui, count);
        event(GLFW_KEY_F5, GLFW_PRESS);
        event(GLFW_KEY_F5, GLFW_RELEASE);
        for (int i = 0; i < 4; ++i) keys.frame(gui, count);
        EXPECT_EQ(pressed, queued ? 1 : 0);
        EXPECT_FALSE(ImGui::GetIO().KeysDown[GLFW_KEY_F5]);
    }

    test::HeadlessGui gui;
    RunnerKeys keys;
    std::vector<bool> seen;
    const auto read = [&] { seen.push_back(ImGui::IsKeyPressed(GLFW_KEY_F5, false)); };
    keys.event(GLFW_KEY_F5, GLFW_PRESS);
    keys.event(GLFW_KEY_F5, GLFW_RELEASE);
    keys.event(GLFW_KEY_F5, GLFW_PRESS);  // down again before the frame, and held
    for (int i = 0; i < 4; ++i) keys.frame(gui, read);
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false}));
    EXPECT_TRUE(ImGui::GetIO().KeysDown[GLFW_KEY_F5]);
    keys.event(GLFW_KEY_F5, GLFW_RELEASE);
    keys.event(GLFW_KEY_F6, GLFW_RELEASE);
    keys.event(GLFW_KEY_F5, GLFW_REPEAT);
    keys.frame(gui, read);
    EXPECT_FALSE(ImGui::GetIO().KeysDown[GLFW_KEY_F5]);
    EXPECT_FALSE(ImGui::GetIO().KeysDown[GLFW_KEY_F6]);
    EXPECT_TRUE(keys.queue.waiting.empty());
}

// A key held over many frames repeats in the GUI as it does without the queue.
TEST(MainViewKeys, AHeldKeyRepeatsAsBefore) {
    std::vector<int> repeats;
    for (const bool queued : {true, false}) {
        test::HeadlessGui gui;
        RunnerKeys keys;
        int pressed = 0;
        const auto count = [&] { pressed += ImGui::IsKeyPressed(GLFW_KEY_DOWN, true); };
        const auto event = [&](int action) {
            if (queued) {
                keys.event(GLFW_KEY_DOWN, action);
            } else {
                test::HeadlessGui::backend_key_event(GLFW_KEY_DOWN, action);
            }
        };
        event(GLFW_PRESS);
        for (int i = 0; i < 60; ++i) keys.frame(gui, count);
        event(GLFW_RELEASE);
        for (int i = 0; i < 3; ++i) keys.frame(gui, count);
        repeats.push_back(pressed);
    }
    EXPECT_GT(repeats[0], 5);
    EXPECT_EQ(repeats[0], repeats[1]);
}

// Chords typed quickly, their key events split across frames in the orders
// people type them, through the runner's key path into frames of the main
// view: each acts once, in the frame that sees it, and no key stays down.
class QuickChords : public MainViewFixture {
protected:
    void SetUp() override {
        set_key_name_lookup([](int) -> const char* { return nullptr; });  // letters at their US keys
        open(archive("a.img"));
        const app::ArchiveDocument& doc = *controller.active_document();
        // Four steps, two of them undone: room to undo and to redo twice.
        for (std::size_t i = 0; i < 3; ++i)
            ASSERT_TRUE(controller.stage_rename_active(doc.entries[i].id, "n" + std::to_string(i) + ".dat").is_ok());
        ASSERT_TRUE(controller.stage_delete_active({doc.entries[0].id}).is_ok());
        ASSERT_TRUE(controller.undo_active());
        ASSERT_TRUE(controller.undo_active());
    }
    void TearDown() override { set_key_name_lookup(nullptr); }

    std::size_t cursor() const { return controller.active_document()->history.cursor; }
    static bool commit_dialog_shown() { return test::HeadlessGui::drawn_last_frame("###CommitModal"); }
};

TEST_F(QuickChords, ActOnceWhateverFramesTheirEventsFallIn) {
    enum Action { Open, Commit, Undo, Redo };
    struct Event {
        int key;
        int action;
    };
    constexpr int kCtrl = GLFW_KEY_LEFT_CONTROL;
    constexpr int kShift = GLFW_KEY_LEFT_SHIFT;
    constexpr int kDown = GLFW_PRESS;
    constexpr int kUp = GLFW_RELEASE;
    const int o = key_for_letter('o');
    const int s = key_for_letter('s');
    const int z = key_for_letter('z');
    struct Case {
        const char* name;
        std::vector<std::vector<Event>> gaps;  // the events between one frame and the next
        Action action;
        int times;
    };
    const Case cases[] = {
        {"Ctrl+O, all four in one gap", {{{kCtrl, kDown}, {o, kDown}, {o, kUp}, {kCtrl, kUp}}}, Open, 1},
        {"Ctrl a frame early, released with the letter", {{{kCtrl, kDown}}, {{o, kDown}, {o, kUp}, {kCtrl, kUp}}},
         Open, 1},
        {"Ctrl and the letter down in frames of their own, released together",
         {{{kCtrl, kDown}}, {{o, kDown}}, {{o, kUp}, {kCtrl, kUp}}}, Open, 1},
        {"Ctrl let go before the letter", {{{kCtrl, kDown}, {o, kDown}, {kCtrl, kUp}, {o, kUp}}}, Open, 1},
        {"Ctrl+S, all four in one gap", {{{kCtrl, kDown}, {s, kDown}, {s, kUp}, {kCtrl, kUp}}}, Commit, 1},
        {"Ctrl+S, Ctrl a frame early", {{{kCtrl, kDown}}, {{s, kDown}, {s, kUp}, {kCtrl, kUp}}}, Commit, 1},
        {"Shift+Ctrl+Z in one gap",
         {{{kShift, kDown}, {kCtrl, kDown}, {z, kDown}, {z, kUp}, {kCtrl, kUp}, {kShift, kUp}}}, Redo, 1},
        {"Shift+Ctrl a frame early, all released together",
         {{{kShift, kDown}, {kCtrl, kDown}}, {{z, kDown}, {z, kUp}, {kCtrl, kUp}, {kShift, kUp}}}, Redo, 1},
        {"Ctrl+Z twice in two gaps, Ctrl held between",
         {{{kCtrl, kDown}, {z, kDown}, {z, kUp}}, {{z, kDown}, {z, kUp}, {kCtrl, kUp}}}, Undo, 2},
        {"Ctrl+Z held over frames", {{{kCtrl, kDown}, {z, kDown}}, {}, {}, {{z, kUp}, {kCtrl, kUp}}}, Undo, 1},
    };
    test::FakeZenity zenity(dir.path, "", 1);  // every file dialog is canceled
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zenity.reset();
        while (cursor() > 2) ASSERT_TRUE(controller.undo_active());
        while (cursor() < 2) ASSERT_TRUE(controller.redo_active());
        RunnerKeys keys;
        keys.frame(gui, draw());
        int commit_dialogs = 0;
        bool shown_before = false;
        const auto frame_watched = [&] {
            keys.frame(gui, draw());
            const bool shown = commit_dialog_shown();
            commit_dialogs += shown && !shown_before;
            shown_before = shown;
        };
        for (const std::vector<Event>& gap : c.gaps) {
            for (const Event& e : gap) keys.event(e.key, e.action);
            frame_watched();
        }
        for (int i = 0; i < 3; ++i) frame_watched();

        const int moved = static_cast<int>(cursor()) - 2;
        EXPECT_EQ(zenity.runs(), c.action == Open ? c.times : 0);
        EXPECT_EQ(commit_dialogs, c.action == Commit ? c.times : 0);
        EXPECT_EQ(moved, c.action == Undo ? -c.times : c.action == Redo ? c.times : 0);
        for (int key = 0; key < static_cast<int>(std::size(ImGui::GetIO().KeysDown)); ++key)
            EXPECT_FALSE(ImGui::GetIO().KeysDown[key]) << key;
        EXPECT_FALSE(ImGui::GetIO().KeyCtrl);
        EXPECT_FALSE(ImGui::GetIO().KeyShift);
        if (shown_before) {
            gui.frame([&] {
                ImGui::ClosePopupToLevel(0, false);
                draw()();
            });
        }
    }
}

TEST(MainViewKeys, OpenPopupIsSeen) {
    test::HeadlessGui gui;
    bool popup_seen = false;
    gui.frame([&] {
        ImGui::Begin("w");
        ImGui::OpenPopup("menu");
        if (ImGui::BeginPopup("menu")) ImGui::EndPopup();
        ImGui::End();
    });
    gui.frame([&] {
        popup_seen = read_shortcut_input().popup_open;
        ImGui::Begin("w");
        if (ImGui::BeginPopup("menu")) ImGui::EndPopup();
        ImGui::End();
    });
    EXPECT_TRUE(popup_seen);
    gui.frame([&] { popup_seen = read_shortcut_input().popup_open; });
    gui.frame([&] { popup_seen = read_shortcut_input().popup_open; });
    EXPECT_FALSE(popup_seen);  // not kept open, it closes
}

}  // namespace
}  // namespace zedireve::ui
