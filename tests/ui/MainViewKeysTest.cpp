// Shortcut keys as read from the GUI library: once per press, letters by
// keyboard layout, nothing while a popup is open.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <map>

#include "support/HeadlessGui.h"
#include "ui/AppRunner.h"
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

// Key events through the runner's key callback path: the backend's step, then the latch.
struct KeyEvents {
    ShortPressLatch latch;
    void operator()(int key, int action) {
        test::HeadlessGui::backend_key_event(key, action);
        hold_short_press(latch, ImGui::GetIO(), key, action);
    }
    // One frame as the runner draws it: the held keys go up after it.
    void frame(test::HeadlessGui& gui, const test::HeadlessGui::Draw& draw) {
        gui.frame(draw);
        let_go_held_keys(latch, ImGui::GetIO());
    }
};

// A Ctrl+S whose four events all come between two frames is seen in the next
// frame, once; without the latch it is never seen. A key pressed, released and
// pressed again before a frame stays down.
TEST(MainViewKeys, AKeyPressedAndReleasedBetweenFramesIsSeenOnce) {
    LookupGuard guard;
    set_key_name_lookup([](int) -> const char* { return nullptr; });
    for (const bool latched : {true, false}) {
        SCOPED_TRACE(latched ? "latched" : "backend alone");
        test::HeadlessGui gui;
        KeyEvents events;
        const auto event = [&](int key, int action) {
            if (latched) {
                events(key, action);
            } else {
                test::HeadlessGui::backend_key_event(key, action);
            }
        };
        std::vector<ShortcutInput> seen;
        const auto read = [&] { seen.push_back(read_shortcut_input()); };
        events.frame(gui, read);
        event(GLFW_KEY_LEFT_CONTROL, GLFW_PRESS);
        event(GLFW_KEY_S, GLFW_PRESS);
        event(GLFW_KEY_S, GLFW_RELEASE);
        event(GLFW_KEY_LEFT_CONTROL, GLFW_RELEASE);
        for (int i = 0; i < 4; ++i) events.frame(gui, read);

        int fired = 0;
        for (const ShortcutInput& in : seen) fired += in.ctrl && in.is_pressed(ShortcutKey::S);
        EXPECT_EQ(fired, latched ? 1 : 0);
        if (latched) {
            EXPECT_TRUE(seen[1].ctrl && seen[1].is_pressed(ShortcutKey::S));
        }
        EXPECT_FALSE(ImGui::GetIO().KeysDown[GLFW_KEY_S]);
        EXPECT_FALSE(ImGui::GetIO().KeyCtrl);
    }

    test::HeadlessGui gui;
    KeyEvents events;
    events(GLFW_KEY_F5, GLFW_PRESS);
    events(GLFW_KEY_F5, GLFW_RELEASE);
    events(GLFW_KEY_F5, GLFW_PRESS);  // down again before the frame: held by the hand now
    events.frame(gui, {});
    events.frame(gui, {});
    EXPECT_TRUE(ImGui::GetIO().KeysDown[GLFW_KEY_F5]);
    events(GLFW_KEY_F5, GLFW_RELEASE);  // seen by two frames: up at once
    EXPECT_FALSE(ImGui::GetIO().KeysDown[GLFW_KEY_F5]);
}

// A key held over many frames repeats in the GUI as it does without the latch.
TEST(MainViewKeys, AHeldKeyRepeatsAsBefore) {
    std::vector<int> repeats;
    for (const bool latched : {true, false}) {
        test::HeadlessGui gui;
        KeyEvents events;
        int pressed = 0;
        const auto count = [&] { pressed += ImGui::IsKeyPressed(GLFW_KEY_DOWN, true); };
        if (latched) {
            events(GLFW_KEY_DOWN, GLFW_PRESS);
        } else {
            test::HeadlessGui::backend_key_event(GLFW_KEY_DOWN, GLFW_PRESS);
        }
        for (int i = 0; i < 60; ++i) events.frame(gui, count);
        events(GLFW_KEY_DOWN, GLFW_RELEASE);
        for (int i = 0; i < 3; ++i) events.frame(gui, count);
        repeats.push_back(pressed);
    }
    EXPECT_GT(repeats[0], 5);
    EXPECT_EQ(repeats[0], repeats[1]);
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
