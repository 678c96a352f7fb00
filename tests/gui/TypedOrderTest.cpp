// Typing and pointing through the runner's own GLFW callbacks (the key,
// character, cursor, mouse-button and scroll callbacks it registers on its window)
// into its GUI frames (gui_frame, which draws nothing), the events of each
// sequence split over frames in every way: all between two frames, each in a
// frame of its own, and every split between. Chords act exactly once, text
// comes out as typed and a tap selects the row it lands on, whatever frames
// the events fall in; a burst of typing shows in one frame; the wheel
// scrolls where and when it was turned.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/Localization.h"
#include "support/BackgroundTasks.h"
#include "support/FakeZenity.h"
#include "support/HeadlessGui.h"
#include "support/RawImgWriter.h"
#include "ui/AppRunner.h"
#include "ui/MainView.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;
using test::HeadlessGui;

// One event: a key pressed or released, a character, the pointer moved, its
// left button pressed or released, or the wheel turned.
struct Typed {
    int key = -1;  // GLFW key; -1 for a character or the pointer
    int action = GLFW_PRESS;
    unsigned int character = 0;
    bool button = false;        // the left button
    std::optional<ImVec2> move;  // the pointer to this place
    int wheel = 0;               // the wheel turned down this many notches
};
using Typing = std::vector<Typed>;

Typed key_event(int key, int action) {
    Typed t;
    t.key = key;
    t.action = action;
    return t;
}
Typed down(int key) { return key_event(key, GLFW_PRESS); }
Typed up(int key) { return key_event(key, GLFW_RELEASE); }
Typed character(char c) {
    Typed t;
    t.character = static_cast<unsigned char>(c);
    return t;
}
Typed button_event(int action) {
    Typed t;
    t.action = action;
    t.button = true;
    return t;
}
Typed press() { return button_event(GLFW_PRESS); }
Typed release() { return button_event(GLFW_RELEASE); }
Typed move_to(ImVec2 place) {
    Typed t;
    t.move = place;
    return t;
}
Typed wheel_down() {
    Typed t;
    t.wheel = 1;
    return t;
}

constexpr int kCtrl = GLFW_KEY_LEFT_CONTROL;
constexpr int kShift = GLFW_KEY_LEFT_SHIFT;
constexpr int kBackspace = GLFW_KEY_BACKSPACE;

// The key that types `c` (a-z, A-Z with Shift, 0-9, '.' and ' ').
int key_of(char c) {
    if (c >= 'a' && c <= 'z') return GLFW_KEY_A + (c - 'a');
    if (c >= 'A' && c <= 'Z') return GLFW_KEY_A + (c - 'A');
    if (c >= '0' && c <= '9') return GLFW_KEY_0 + (c - '0');
    if (c == '.') return GLFW_KEY_PERIOD;
    if (c == ' ') return GLFW_KEY_SPACE;
    ADD_FAILURE() << "no key for " << c;
    return GLFW_KEY_UNKNOWN;
}

// `text` as a keyboard types it, each letter its key down, its character and
// its key up, a capital inside Shift's down and up; '\b' is a Backspace down
// and up. Without keys, the letters are their characters alone.
Typing typed(const std::string& text, bool with_keys) {
    Typing t;
    for (const char c : text) {
        const bool capital = c >= 'A' && c <= 'Z';
        if (c == '\b') {
            t.push_back(down(kBackspace));
            t.push_back(up(kBackspace));
        } else if (with_keys) {
            if (capital) t.push_back(down(kShift));
            t.push_back(down(key_of(c)));
            t.push_back(character(c));
            t.push_back(up(key_of(c)));
            if (capital) t.push_back(up(kShift));
        } else {
            t.push_back(character(c));
        }
    }
    return t;
}

Typing joined(std::initializer_list<Typing> parts) {
    Typing all;
    for (const Typing& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A split of n events over frames: bit i set ends a frame after event i
// (i < n - 1). 0 is all in one frame, kEachAlone each in a frame of its own.
using Split = std::uint64_t;
constexpr Split kEachAlone = ~Split{0};

bool ends_frame(Split split, std::size_t event) {
    return split == kEachAlone || (event < 64 && ((split >> event) & 1) != 0);
}

std::vector<Split> every_split(std::size_t events) {
    std::vector<Split> all(Split{1} << (events - 1));
    for (Split s = 0; s < all.size(); ++s) all[s] = s;
    return all;
}

// A typed sequence, the splits it is tried in, and what it gives.
struct TypedRun {
    Typing typing;
    std::vector<Split> splits;
    std::string text;  // in the search box
    int dialogs = 0;   // file dialogs opened
};

// `count` seeded random splits of a sequence of `events` events.
std::vector<Split> random_splits(std::size_t events, int count) {
    std::mt19937 random(54);
    std::vector<Split> splits;
    for (int i = 0; i < count; ++i) splits.push_back(random() & ((Split{1} << (events - 1)) - 1));
    return splits;
}

std::string key_name(int key) {
    switch (key) {
        case kCtrl: return "Ctrl";
        case kShift: return "Shift";
        case kBackspace: return "BackSpace";
        case GLFW_KEY_ENTER: return "Enter";
        case GLFW_KEY_F2: return "F2";
        case GLFW_KEY_PERIOD: return ".";
        default: break;
    }
    if (key >= GLFW_KEY_A && key <= GLFW_KEY_Z) return std::string(1, static_cast<char>('A' + key - GLFW_KEY_A));
    if (key >= GLFW_KEY_0 && key <= GLFW_KEY_9) return std::string(1, static_cast<char>('0' + key - GLFW_KEY_0));
    return std::to_string(key);
}

// "Ctrl+ O+ | Ctrl- O-": the events, "|" between frames.
std::string describe(const Typing& typing, Split split) {
    std::string text;
    for (std::size_t i = 0; i < typing.size(); ++i) {
        const Typed& t = typing[i];
        if (t.move) {
            text += "move(" + std::to_string(static_cast<int>(t.move->x)) + "," +
                    std::to_string(static_cast<int>(t.move->y)) + ")";
        } else if (t.button) {
            text += t.action == GLFW_PRESS ? "press" : "release";
        } else if (t.wheel != 0) {
            text += "wheel";
        } else {
            text += t.key < 0 ? "'" + std::string(1, static_cast<char>(t.character)) + "'"
                              : key_name(t.key) + (t.action == GLFW_PRESS ? "+" : "-");
        }
        if (i + 1 < typing.size()) text += ends_frame(split, i) ? " | " : " ";
    }
    return text;
}

// The archive and the runner started on it, with its callbacks.
class TypedOrder : public ::testing::Test {
protected:
    test::ScratchDir dir;
    AppRuntime app;
    GLFWkeyfun on_key = nullptr;
    GLFWcharfun on_char = nullptr;
    GLFWcursorposfun on_cursor = nullptr;
    GLFWmousebuttonfun on_button = nullptr;
    GLFWscrollfun on_scroll = nullptr;
    int frames_drawn = 0;

    void SetUp() override {
        const stdfs::path archive = dir / "weapons.img";
        test::RawImg img;
        std::uint8_t seed = 1;
        for (const char* name : {"bomb.dff", "brassknuckle.txd", "colt45.dff", "knife.col"})
            img.entry(name, 1, test::pattern_bytes(100, seed++));
        test::write_raw_img(archive, img);
        AppLaunchOptions options;
        options.settings_file = dir / "settings.json";
        options.open_path = archive;
        ASSERT_EQ(start_application(app, options), kExitOk) << "run this test under xvfb-run";
        ASSERT_TRUE(test::frames_until([&] { return run_frame(app); },
                                       [&] { return app.controller->active_document() != nullptr; }));
        on_key = glfwSetKeyCallback(app.window, nullptr);
        glfwSetKeyCallback(app.window, on_key);
        on_char = glfwSetCharCallback(app.window, nullptr);
        glfwSetCharCallback(app.window, on_char);
        on_cursor = glfwSetCursorPosCallback(app.window, nullptr);
        glfwSetCursorPosCallback(app.window, on_cursor);
        on_button = glfwSetMouseButtonCallback(app.window, nullptr);
        glfwSetMouseButtonCallback(app.window, on_button);
        on_scroll = glfwSetScrollCallback(app.window, nullptr);
        glfwSetScrollCallback(app.window, on_scroll);
        ASSERT_NE(on_key, nullptr);
        ASSERT_NE(on_char, nullptr);
        ASSERT_NE(on_cursor, nullptr);
        ASSERT_NE(on_button, nullptr);
        ASSERT_NE(on_scroll, nullptr);
        app.ui->toasts.clear();
    }
    void TearDown() override { shutdown_application(app); }

    app::ArchiveDocument& doc() { return *app.controller->active_document(); }
    // A frame of the runner that draws nothing: its events are the ones sent.
    void frame() {
        gui_frame(app);
        ++frames_drawn;
    }
    void send(const Typed& t) {
        if (t.move) {
            on_cursor(app.window, t.move->x, t.move->y);
        } else if (t.button) {
            on_button(app.window, GLFW_MOUSE_BUTTON_LEFT, t.action, 0);
        } else if (t.wheel != 0) {
            on_scroll(app.window, 0.0, -t.wheel);
        } else if (t.key >= 0) {
            on_key(app.window, t.key, 0, t.action, 0);
        } else {
            on_char(app.window, t.character);
        }
    }
    // The events of `typing` between frames as `split` says, then frames until
    // every event is shown and three more; `after_frame` runs after each.
    void type(const Typing& typing, Split split, const std::function<void()>& after_frame = {}) {
        for (std::size_t i = 0; i < typing.size(); ++i) {
            send(typing[i]);
            if (i + 1 == typing.size() || ends_frame(split, i)) {
                frame();
                if (after_frame) after_frame();
            }
        }
        for (int settle = 0; settle < 3 || !app.user_data.input.waiting.empty(); ++settle) {
            ASSERT_LT(settle, 200) << "the input queue does not empty";
            frame();
            if (after_frame) after_frame();
        }
        const ImGuiIO& io = ImGui::GetIO();
        for (int key = 0; key < static_cast<int>(std::size(io.KeysDown)); ++key) ASSERT_FALSE(io.KeysDown[key]) << key;
        ASSERT_FALSE(io.KeyCtrl);
        ASSERT_FALSE(io.KeyShift);
        ASSERT_FALSE(io.MouseDown[0]);
    }

    static ImGuiID search_box() {
        return HeadlessGui::item_id("##MainRootWindow/##CenterExplorer", "##SearchEntries");
    }
    // An empty search box with the keyboard.
    void empty_search_box() {
        ImGui::ClearActiveID();
        app.ui->entry_filter.search.clear();
        app.ui->visible_rows_dirty = true;
        app.ui->focus_search_request = true;
        for (int i = 0; i < 3; ++i) frame();
        ASSERT_EQ(GImGui->ActiveId, search_box());
    }

    // The items hovered along the line from `from` to `to`, a frame a point
    // `step` apart: each run of one item, with the place in its middle.
    struct Hovered {
        ImGuiID id = 0;
        ImVec2 first, last;
        ImVec2 middle() const { return ImVec2((first.x + last.x) * 0.5f, (first.y + last.y) * 0.5f); }
    };
    std::vector<Hovered> hovered_along(ImVec2 from, ImVec2 to, float step) {
        std::vector<Hovered> runs;
        const float length = std::hypot(to.x - from.x, to.y - from.y);
        for (float d = 0.0f; d <= length; d += step) {
            const ImVec2 at(from.x + (to.x - from.x) * d / length, from.y + (to.y - from.y) * d / length);
            send(move_to(at));
            frame();
            const ImGuiID id = GImGui->HoveredId;
            if (id == 0) continue;
            if (runs.empty() || runs.back().id != id) runs.push_back({id, at, at});
            runs.back().last = at;
        }
        return runs;
    }
    // The middles of the `rows` rows of the table drawn in the child window
    // `table`, top to bottom, found down its middle below the header's items.
    // The child window in which the table `table` draws its rows.
    static ImGuiWindow* table_window(const std::string& table) {
        ImGuiWindow* window = nullptr;
        for (ImGuiWindow* w : GImGui->Windows) {
            if (std::string(w->Name).find("/" + table + "_") != std::string::npos) window = w;
        }
        return window;
    }
    std::vector<ImVec2> row_places(const std::string& table, std::size_t rows) {
        frame();
        const ImGuiWindow* window = table_window(table);
        if (!window) {
            ADD_FAILURE() << "no table " << table;
            return {};
        }
        const ImRect r = window->Rect();
        const float x = r.Min.x + r.GetWidth() * 0.4f;
        const std::vector<Hovered> runs = hovered_along(ImVec2(x, r.Min.y + 1.0f), ImVec2(x, r.Max.y - 1.0f), 2.0f);
        if (runs.size() <= rows) {
            ADD_FAILURE() << runs.size() << " items down " << table << " for " << rows << " rows and a header";
            return {};
        }
        std::vector<ImVec2> places;
        for (std::size_t i = runs.size() - rows; i < runs.size(); ++i) places.push_back(runs[i].middle());
        return places;
    }
    // The pointer rests at `place`, seen there by two frames; a double-click
    // counts however long frames take, and no click before counts toward one.
    void rest_pointer(ImVec2 place) {
        send(move_to(place));
        frame();
        frame();
        ImGuiIO& io = ImGui::GetIO();
        io.MouseDoubleClickTime = 1e9f;
        io.MouseClickedTime[0] = -1e12;
    }
};

// Every ordered choice of three rows: the row selected before, the row the
// pointer rests on, the row tapped.
struct RowChoice {
    std::size_t selected, resting, tapped;
};
std::vector<RowChoice> every_row_choice(std::size_t rows) {
    std::vector<RowChoice> all;
    for (std::size_t s = 0; s < rows; ++s) {
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t t = 0; t < rows; ++t) {
                if (s != r && s != t && r != t) all.push_back({s, r, t});
            }
        }
    }
    return all;
}

std::string describe(const RowChoice& c) {
    return "row " + std::to_string(c.selected) + " selected, pointer on row " + std::to_string(c.resting) +
           ", tap on row " + std::to_string(c.tapped) + (c.resting < c.tapped ? " (from above)" : " (from below)");
}

// Ctrl+O, Ctrl+S, Ctrl+Z and Shift+Ctrl+Z, their modifiers pressed in either
// order and their keys released in every order, each sequence split over
// frames in every way: each acts exactly once.
TEST_F(TypedOrder, ChordsActOnceWhateverFramesTheirEventsFallIn) {
    enum Action { Open, Commit, Undo, Redo };
    struct Chord {
        const char* name;
        std::vector<int> modifiers;
        char letter;
        Action action;
    };
    const Chord chords[] = {
        {"Ctrl+O", {kCtrl}, 'o', Open},
        {"Ctrl+S", {kCtrl}, 's', Commit},
        {"Ctrl+Z", {kCtrl}, 'z', Undo},
        {"Shift+Ctrl+Z", {kShift, kCtrl}, 'z', Redo},
    };
    // Room to undo and to redo: two renames staged, one undone.
    ASSERT_TRUE(app.controller->stage_rename_active(doc().entries[0].id, "n0.dff").is_ok());
    ASSERT_TRUE(app.controller->stage_rename_active(doc().entries[1].id, "n1.txd").is_ok());
    ASSERT_TRUE(app.controller->undo_active());
    const std::size_t start = doc().history.cursor;

    test::FakeZenity zenity(dir.path, "", 1);  // every file dialog is canceled
    int cases = 0;
    for (const Chord& chord : chords) {
        const int letter = key_for_letter(chord.letter);
        std::vector<int> presses = chord.modifiers;
        std::sort(presses.begin(), presses.end());
        do {
            std::vector<int> releases = presses;
            releases.push_back(letter);
            std::sort(releases.begin(), releases.end());
            do {
                Typing typing;
                for (int m : presses) typing.push_back(down(m));
                typing.push_back(down(letter));
                for (int k : releases) typing.push_back(up(k));
                for (const Split split : every_split(typing.size())) {
                    SCOPED_TRACE(std::string(chord.name) + ": " + describe(typing, split));
                    ++cases;
                    zenity.reset();
                    while (doc().history.cursor > start) ASSERT_TRUE(app.controller->undo_active());
                    while (doc().history.cursor < start) ASSERT_TRUE(app.controller->redo_active());
                    int commit_dialogs = 0;
                    bool shown_before = false;
                    type(typing, split, [&] {
                        const bool shown = HeadlessGui::drawn_last_frame("###CommitModal");
                        commit_dialogs += shown && !shown_before;
                        shown_before = shown;
                    });
                    const int moved = static_cast<int>(doc().history.cursor) - static_cast<int>(start);
                    EXPECT_EQ(zenity.runs(), chord.action == Open ? 1 : 0);
                    EXPECT_EQ(commit_dialogs, chord.action == Commit ? 1 : 0);
                    EXPECT_EQ(moved, chord.action == Undo ? -1 : chord.action == Redo ? 1 : 0);
                    if (shown_before) {
                        ImGui::ActivateItem(HeadlessGui::item_id("###CommitModal", loc().tr_c("common.cancel")));
                        for (int i = 0; i < 3; ++i) frame();
                        ASSERT_FALSE(HeadlessGui::drawn_last_frame("###CommitModal"));
                    }
                    if (HasFailure()) return;
                }
            } while (std::next_permutation(releases.begin(), releases.end()));
        } while (std::next_permutation(presses.begin(), presses.end()));
    }
    // 3 chords x 2 release orders x 8 splits, and 2 press orders x 6 release
    // orders x 32 splits.
    EXPECT_EQ(cases, 3 * 2 * 8 + 2 * 6 * 32);
    RecordProperty("frames", frames_drawn);
}

// Typed into the search box, in every split: `a b BackSpace c d BackSpace e`
// gives "ace", the letters as characters alone (every split of the nine
// events) and as a keyboard types them, key, character and key (every split
// at the keystrokes' edges, each event alone, and seeded random splits of the
// twenty events); "ab", Ctrl+O and "c" give "abc" and one open dialog (Ctrl+O
// acts from a text box too), whether Ctrl or the letter is let go first
// (every split of the seven events; with the letters' keys, all in one frame,
// each alone and seeded random splits of the thirteen).
TEST_F(TypedOrder, TextInTheSearchBoxComesOutAsTyped) {
    std::vector<TypedRun> runs;
    runs.push_back({typed("ab\bcd\be", false), every_split(9), "ace"});
    TypedRun keyed{typed("ab\bcd\be", true), {0, kEachAlone}, "ace"};
    // Ends of keystrokes: after events 2, 5, 7, 10, 13 and 15.
    const std::size_t ends[] = {2, 5, 7, 10, 13, 15};
    for (Split edges = 1; edges < 64; ++edges) {
        Split split = 0;
        for (std::size_t b = 0; b < 6; ++b) {
            if ((edges >> b) & 1) split |= Split{1} << ends[b];
        }
        keyed.splits.push_back(split);
    }
    for (const Split split : random_splits(keyed.typing.size(), 128)) keyed.splits.push_back(split);
    runs.push_back(std::move(keyed));

    const int o = key_for_letter('o');
    const Typing letter_up_first = {down(kCtrl), down(o), up(o), up(kCtrl)};
    const Typing ctrl_up_first = {down(kCtrl), down(o), up(kCtrl), up(o)};
    for (const Typing& chord : {letter_up_first, ctrl_up_first}) {
        const Typing typing = joined({typed("ab", false), chord, typed("c", false)});
        runs.push_back({typing, every_split(typing.size()), "abc", 1});
    }
    TypedRun chord_keyed{joined({typed("ab", true), ctrl_up_first, typed("c", true)}), {0, kEachAlone}, "abc", 1};
    for (const Split split : random_splits(chord_keyed.typing.size(), 64)) chord_keyed.splits.push_back(split);
    runs.push_back(std::move(chord_keyed));

    test::FakeZenity zenity(dir.path, "", 1);  // every file dialog is canceled
    for (const TypedRun& run : runs) {
        for (const Split split : run.splits) {
            SCOPED_TRACE(describe(run.typing, split));
            empty_search_box();
            zenity.reset();
            type(run.typing, split);
            EXPECT_EQ(app.ui->entry_filter.search, run.text);
            EXPECT_EQ(zenity.runs(), run.dialogs);
            if (HasFailure()) return;
        }
    }
    RecordProperty("frames", frames_drawn);
}

// F2 on bomb.dff, "gun.dff" and Enter; then F2 on brassknuckle.txd,
// "pistol.dff" and Enter, typed with no gaps: the name's keystrokes after F2's,
// or the first one pressed before F2 is let go, or the name's characters
// alone; split over frames all between two frames, each event in a frame of
// its own, and in every split of the first eight events with the rest between
// two frames. Each opening starts from the whole name, selected, and takes the
// characters typed while it opens: the typed names are staged.
TEST_F(TypedOrder, TwoRenamesStageTheTypedNames) {
    enum Style { AfterF2, RolledOver, CharactersAlone };
    const auto typing_of = [](Style style, const std::string& name) {
        Typing t = typed(name, style != CharactersAlone);
        // F2 down before the name; up before it, or after its first key and character.
        t.insert(t.begin() + (style == RolledOver ? 2 : 0), up(GLFW_KEY_F2));
        t.insert(t.begin(), down(GLFW_KEY_F2));
        t.push_back(down(GLFW_KEY_ENTER));
        t.push_back(up(GLFW_KEY_ENTER));
        return t;
    };
    const char* const style_names[] = {"keystrokes after F2", "rolled over F2", "characters alone"};
    int renames = 0;
    for (const Style style : {AfterF2, RolledOver, CharactersAlone}) {
        std::vector<Split> splits = every_split(8);  // the first seven gaps
        splits.push_back(kEachAlone);
        for (const Split split : splits) {
            SCOPED_TRACE(style_names[style]);
            while (app.controller->undo_active()) {
            }
            const auto rename = [&](std::size_t index, const std::string& name) {
                const std::uint64_t id = doc().entries[index].id;
                app.ui->selected_ids = {id};
                app.ui->anchor_entry_id = id;
                frame();
                const Typing typing = typing_of(style, name);
                SCOPED_TRACE(describe(typing, split));
                type(typing, split);
                EXPECT_FALSE(HeadlessGui::drawn_last_frame("###RenameModal"));
                EXPECT_EQ(doc().entries[index].name, name);
                ++renames;
            };
            rename(0, "gun.dff");
            rename(1, "pistol.dff");
            EXPECT_EQ(doc().entries[2].name, "colt45.dff");
            if (HasFailure()) return;
        }
    }
    EXPECT_EQ(renames, 3 * (128 + 1) * 2);
}

}  // namespace
}  // namespace zedireve::ui

namespace zedireve::ui {
namespace {

// A tap lands where the pointer was sent at once: the move, the press and the
// release in every split over frames, from every row onto every other with a
// third selected before (from above and from below), plain (and with the
// pointer going back at once), with Ctrl and with Shift held around it; and a
// double-click at a new place, in every split, previews a model or a
// dictionary exactly once. The row tapped is the one selected, so a Delete or
// F2 after it acts on the right entry.
TEST_F(TypedOrder, ATapSelectsTheExplorerRowItLandsOn) {
    const std::size_t n = app.ui->visible_rows.size();
    ASSERT_EQ(n, 4u);
    const std::vector<ImVec2> rows = row_places("##ArchiveExplorerTable", n);
    ASSERT_EQ(rows.size(), n);
    const auto id_of = [&](std::size_t row) { return doc().entries[app.ui->visible_rows[row]].id; };
    const auto category_of = [&](std::size_t row) { return doc().entries[app.ui->visible_rows[row]].category; };

    enum class Held { None, GoBack, Ctrl, Shift };
    const std::vector<RowChoice> choices = every_row_choice(n);
    int cases = 0;
    for (const RowChoice& c : choices) {
        // Modifiers and double-clicks from the next row above and below, with
        // the first other row selected.
        std::size_t first_other = 0;
        while (first_other == c.resting || first_other == c.tapped) ++first_other;
        const bool every_way =
            (c.resting + 1 == c.tapped || c.resting == c.tapped + 1) && c.selected == first_other;
        std::vector<Held> helds = {Held::None, Held::GoBack};
        if (every_way) helds.insert(helds.end(), {Held::Ctrl, Held::Shift});
        for (const Held held : helds) {
            const int modifier = held == Held::Ctrl ? kCtrl : kShift;
            Typing typing = {move_to(rows[c.tapped]), press(), release()};
            if (held == Held::GoBack) typing.push_back(move_to(rows[c.resting]));
            if (held == Held::Ctrl || held == Held::Shift) typing = joined({{down(modifier)}, typing, {up(modifier)}});
            std::unordered_set<std::uint64_t> expected = {id_of(c.tapped)};
            if (held == Held::Ctrl) expected.insert(id_of(c.selected));
            if (held == Held::Shift) {
                for (std::size_t row = std::min(c.selected, c.tapped); row <= std::max(c.selected, c.tapped); ++row)
                    expected.insert(id_of(row));
            }
            for (const Split split : every_split(typing.size())) {
                SCOPED_TRACE(describe(c) + ": " + describe(typing, split));
                ++cases;
                app.ui->selected_ids = {id_of(c.selected)};
                app.ui->anchor_entry_id = id_of(c.selected);
                app.ui->last_clicked_row = c.selected;
                rest_pointer(rows[c.resting]);
                type(typing, split);
                EXPECT_EQ(app.ui->selected_ids, expected);
                EXPECT_EQ(app.ui->anchor_entry_id, std::optional<std::uint64_t>(id_of(c.tapped)));
                EXPECT_EQ(app.ui->active_workspace, Workspace::Explorer);
                if (HasFailure()) return;
            }
        }
        if (!every_way) continue;
        const Typing twice = {move_to(rows[c.tapped]), press(), release(), press(), release()};
        const core::FileCategory category = category_of(c.tapped);
        const Workspace bench = category == core::FileCategory::Dff   ? Workspace::DffBench
                                : category == core::FileCategory::Txd ? Workspace::TxdBench
                                                                      : Workspace::Explorer;
        for (const Split split : every_split(twice.size())) {
            SCOPED_TRACE(describe(c) + ": " + describe(twice, split));
            ++cases;
            app.ui->selected_ids = {id_of(c.selected)};
            rest_pointer(rows[c.resting]);
            int previews = 0;
            type(twice, split, [&] {
                if (app.ui->active_workspace == Workspace::Explorer) return;
                previews += app.ui->active_workspace == bench;
                app.ui->active_workspace = Workspace::Explorer;  // the bench never loads
                app.ui->dff_preview_request.reset();
                app.ui->txd_preview_request.reset();
            });
            EXPECT_EQ(previews, bench == Workspace::Explorer ? 0 : 1);
            EXPECT_EQ(app.ui->selected_ids, std::unordered_set<std::uint64_t>{id_of(c.tapped)});
            if (HasFailure()) return;
        }
    }
    RecordProperty("cases", cases);
    RecordProperty("frames", frames_drawn);
}

// The comparison table's rows, tapped as the explorer's are, and
// double-clicked at a new place: the row tapped is the one inspected.
TEST_F(TypedOrder, ATapSelectsTheComparisonRowItLandsOn) {
    ImgCompareView& compare = app.modules->img_compare;
    core::ArchiveComparisonResult result;
    for (const char* name : {"bomb.dff", "brassknuckle.txd", "colt45.dff", "knife.col"}) {
        core::CompareEntryResult row;
        row.name = name;
        row.status = core::CompareDiffKind::Modified;
        row.a.present = row.b.present = true;
        result.entries.push_back(row);
    }
    compare.result = std::move(result);
    app.ui->active_workspace = Workspace::ImgCompare;
    const std::vector<ImVec2> rows = row_places("##CmpTable", 4);
    ASSERT_EQ(rows.size(), 4u);
    for (const RowChoice& c : every_row_choice(4)) {
        std::vector<Typing> taps = {{move_to(rows[c.tapped]), press(), release()}};
        if (c.resting + 1 == c.tapped || c.resting == c.tapped + 1)
            taps.push_back({move_to(rows[c.tapped]), press(), release(), press(), release()});
        for (const Typing& tap : taps) {
            for (const Split split : every_split(tap.size())) {
                SCOPED_TRACE(describe(c) + ": " + describe(tap, split));
                compare.selected_index = c.selected;
                rest_pointer(rows[c.resting]);
                type(tap, split);
                EXPECT_EQ(compare.selected_index, std::optional<std::size_t>(c.tapped));
                EXPECT_EQ(app.ui->active_workspace, Workspace::ImgCompare);
                if (HasFailure()) return;
            }
        }
    }
}

// A tap and a name typed at once, after the tap or while its button is still
// down, in every split: a tap into the search box gives it the keyboard from
// the press, and every character after it; a tap on a row takes the keyboard
// from the search box, and the characters after the press stay out of it.
TEST_F(TypedOrder, TextTypedAroundATapGoesWhereTheTapLeftTheKeyboard) {
    const ImGuiWindow* centre = HeadlessGui::find_window("##MainRootWindow/##CenterExplorer");
    ASSERT_NE(centre, nullptr);
    const ImRect r = centre->Rect();
    const float x = r.Min.x + ImGui::GetFontSize() * 2.0f;
    std::optional<ImVec2> box;
    for (const Hovered& h : hovered_along(ImVec2(x, r.Min.y + 1.0f), ImVec2(x, r.Min.y + r.GetHeight() * 0.25f), 2.0f))
        if (h.id == search_box()) box = h.middle();
    ASSERT_TRUE(box.has_value());
    const std::vector<ImVec2> rows = row_places("##ArchiveExplorerTable", 4);
    ASSERT_EQ(rows.size(), 4u);
    const std::uint64_t row_id = doc().entries[app.ui->visible_rows[2]].id;

    struct Case {
        Typing typing;
        bool box_first;    // the search box has the keyboard before
        std::string text;  // in the search box after
    };
    std::vector<Case> cases;
    for (const bool with_keys : {false, true}) {
        const Typing name = typed("colt", with_keys);
        cases.push_back({joined({{move_to(*box), press(), release()}, name}), false, "colt"});
        cases.push_back({joined({{move_to(*box), press()}, name, {release()}}), false, "colt"});
        cases.push_back({joined({{move_to(rows[2]), press()}, name, {release()}}), true, ""});
    }
    for (const Case& c : cases) {
        std::vector<Split> splits = every_split(std::min<std::size_t>(c.typing.size(), 8));  // the first seven gaps
        splits.push_back(kEachAlone);
        for (const Split split : splits) {
            SCOPED_TRACE(describe(c.typing, split));
            if (c.box_first) {
                empty_search_box();
            } else {
                ImGui::ClearActiveID();
                app.ui->entry_filter.search.clear();
                app.ui->visible_rows_dirty = true;
            }
            app.ui->selected_ids.clear();
            rest_pointer(ImVec2(r.Max.x - 4.0f, r.Max.y - 4.0f));
            ASSERT_EQ(GImGui->ActiveId == search_box(), c.box_first);
            type(c.typing, split);
            EXPECT_EQ(app.ui->entry_filter.search, c.text);
            EXPECT_EQ(app.ui->selected_ids.contains(row_id), c.box_first);
            if (HasFailure()) return;
        }
    }
}

// Forty characters typed with no gaps, as a keyboard types them (key down,
// character, key up; capitals inside Shift): all in the search box after the
// first frame.
TEST_F(TypedOrder, ABurstOfTypingShowsInOneFrame) {
    const std::string bursts[] = {
        "bombbrassknucklecolt45knife.colweapons12",
        "Bomb Brass Knuckle Colt 45 Knife.col 204",
    };
    for (const std::string& text : bursts) {
        ASSERT_EQ(text.size(), 40u);
        SCOPED_TRACE(text);
        empty_search_box();
        for (const Typed& t : typed(text, true)) send(t);
        frame();
        EXPECT_EQ(app.ui->entry_filter.search, text);
        EXPECT_TRUE(app.user_data.input.waiting.empty());
    }
}

// The wheel turned around a tap on the rows of a long archive's table, in
// every split over frames, from every row onto every other: turned after the
// tap (twice), it scrolls once the tapped row is selected; turned before, the
// tap, or a click where the pointer rests, lands on the row the scroll
// brought under the pointer; turned once the pointer has left the table, the
// table stays, and turned before it leaves, the table scrolls. Turned with
// Ctrl or Shift held, it scrolls no rows. Every split ends as the events
// shown one a frame end.
TEST_F(TypedOrder, TheWheelScrollsWhereAndWhenItWasTurned) {
    const stdfs::path many = dir / "many.img";
    test::RawImg img;
    for (std::uint32_t i = 0; i < 200; ++i)
        img.entry("e" + std::to_string(1000 + i) + ".dat", 1 + i, test::pattern_bytes(100, static_cast<std::uint8_t>(i)));
    test::write_raw_img(many, img);
    app.controller->start_open_archive(many);
    ASSERT_TRUE(test::frames_until([&] { return run_frame(app); }, [&] {
        const app::ArchiveDocument* d = app.controller->active_document();
        return d && d->entries.size() == 200;
    }));
    const std::vector<ImVec2> rows = row_places("##ArchiveExplorerTable", 4);
    ASSERT_EQ(rows.size(), 4u);
    ImGuiWindow* table = table_window("##ArchiveExplorerTable");
    ASSERT_NE(table, nullptr);
    const ImVec2 outside(rows[0].x, table->Rect().Min.y - ImGui::GetFrameHeight());  // above the table

    struct Outcome {
        std::unordered_set<std::uint64_t> selected;
        float scroll = 0.0f;  // the table's
    };
    const auto run = [&](const Typing& typing, Split split, ImVec2 resting) {
        app.ui->selected_ids.clear();
        app.ui->anchor_entry_id.reset();
        ImGui::SetScrollY(table, 0.0f);
        GImGui->WheelingWindow = nullptr;  // no window keeps the wheel from the case before
        rest_pointer(resting);
        type(typing, split);
        return Outcome{app.ui->selected_ids, table->Scroll.y};
    };
    const auto in_every_split = [&](const Typing& typing, ImVec2 resting, const Outcome& reference) {
        for (const Split split : every_split(typing.size())) {
            SCOPED_TRACE(describe(typing, split));
            const Outcome o = run(typing, split, resting);
            EXPECT_EQ(o.selected, reference.selected);
            EXPECT_EQ(o.scroll, reference.scroll);
            if (HasFailure()) return;
        }
    };

    struct Scenario {
        Typing typing;
        bool same_row;  // the row the tap selects without the wheel
        bool scrolls;   // the table
    };
    for (std::size_t resting = 0; resting < rows.size(); ++resting) {
        for (std::size_t tapped = 0; tapped < rows.size(); ++tapped) {
            const Typing tap = {move_to(rows[tapped]), press(), release()};
            const Outcome unscrolled = run(tap, kEachAlone, rows[resting]);
            ASSERT_EQ(unscrolled.selected.size(), 1u);
            ASSERT_EQ(unscrolled.scroll, 0.0f);
            std::vector<Scenario> scenarios;
            if (resting == tapped) {
                scenarios.push_back({{wheel_down(), press(), release()}, false, true});
            } else {
                scenarios.push_back({joined({tap, {wheel_down(), wheel_down()}}), true, true});
                scenarios.push_back({joined({{wheel_down()}, tap}), false, true});
                scenarios.push_back({joined({tap, {move_to(outside), wheel_down()}}), true, false});
            }
            for (const Scenario& c : scenarios) {
                SCOPED_TRACE("pointer on row " + std::to_string(resting) + ": " + describe(c.typing, kEachAlone));
                const Outcome one_a_frame = run(c.typing, kEachAlone, rows[resting]);
                ASSERT_EQ(one_a_frame.selected.size(), 1u);
                EXPECT_EQ(one_a_frame.selected == unscrolled.selected, c.same_row);
                EXPECT_EQ(one_a_frame.scroll > 0.0f, c.scrolls);
                in_every_split(c.typing, rows[resting], one_a_frame);
                if (HasFailure()) return;
            }
        }
    }
    const Typing leaving = {wheel_down(), move_to(outside)};
    const Outcome left = run(leaving, kEachAlone, rows[1]);
    EXPECT_GT(left.scroll, 0.0f);
    in_every_split(leaving, rows[1], left);
    for (const int modifier : {kCtrl, kShift}) {
        const Typing typing = {down(modifier), wheel_down(), up(modifier)};
        SCOPED_TRACE(describe(typing, kEachAlone));
        in_every_split(typing, rows[1], Outcome{});
    }
    RecordProperty("frames", frames_drawn);
}

}  // namespace
}  // namespace zedireve::ui
