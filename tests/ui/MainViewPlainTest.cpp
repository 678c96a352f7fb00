// The main view's decisions without a screen: sizes, the selected bytes, the
// health line, enabled states, the shortcut table and the pending-tab check.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>

#include "support/RawImgWriter.h"
#include "ui/MainView.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;

// The unit is picked from the raw byte count, not from the rounded text. So 1048575 bytes, still
// below 1048576, prints as 1024.0 KiB rather than 1.00 MiB. Bytes are whole, KiB take one decimal,
// and MiB and GiB take two. GiB is the largest unit, so the uint64 maximum, 2^64 bytes less one,
// reads as 17179869184.00 GiB.
TEST(MainViewSizes, FormatBytesShort) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"},
        {1048576, "1.00 MiB"},
        {1073741823, "1024.00 MiB"},
        {1073741824, "1.00 GiB"},
        {std::numeric_limits<std::uint64_t>::max(), "17179869184.00 GiB"},
    };
    // The byte count goes into the failure message so that a failing row can be told apart from
    // the others.
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_bytes_short(bytes), text) << bytes;
}

// The centre of a line of 1384 pixels (1400 less the root padding) is 758
// with the panels at their default 270 and 340.
TEST(MainViewSizes, SidePanelsGiveWayToTheCentreDownToTheirLeast) {
    // With these defaults the centre of the 1384-pixel line is 1384 - 270 - 340 = 774, less 16 for
    // the gaps beside it, which gives the 758 above. A hidden panel drops its gap too: 1384 - 340
    // - 8 = 1036 leaves 64 pixels short of 1100, and those take the inspector from 340 to 276.
    const LayoutMetrics m;  // scale 1
    struct Case {
        // available is the line's width, and sidebar and inspector are the settings, with 0 for a
        // hidden panel. needed is what the centre asks for, and inspector_least is the inspector's
        // floor, which can rise above its usual 240.
        float available, sidebar, inspector, needed, inspector_least;
        SidePanelWidths expected;
    };
    // Worked row, needed 900: the centre's 758 is 142 short. The sidebar gives at most 70, down to
    // its least of 200, and the inspector gives the other 72, so 340 - 72 = 268. The 916.4 row is
    // first rounded up to 917, so it is 159 short: 70 from the sidebar and 89 from the inspector,
    // leaving 251.
    const Case cases[] = {
        {1384, 270, 340, 700, 240, {270, 340}},     // the centre holds it: the settings
        {1384, 270, 340, 758, 240, {270, 340}},
        {1384, 270, 340, 800, 240, {228, 340}},     // the sidebar gives first
        {1384, 270, 340, 900, 240, {200, 268}},     // then the inspector
        {1384, 270, 340, 916.4f, 240, {200, 251}},  // in whole pixels: 917
        {1384, 270, 340, 928, 240, {200, 240}},     // both at their least
        {1384, 270, 340, 929, 240, {200, 240}},     // still short: they stay there, the table scrolls
        {1384, 450, 520, 2000, 240, {200, 240}},
        {1384, 270, 340, 2000, 288, {200, 288}},    // the inspector's least from its tab labels
        {1384, 270, 250, 0, 288, {270, 288}},       // and never less, whatever its setting
        {1384, 0, 340, 1100, 240, {0, 276}},        // a hidden sidebar gives nothing and takes no room
        {1384, 270, 0, 1150, 240, {226, 0}},
        {1384, 210, 250, 928, 240, {200, 240}},
        {800, 270, 340, 2000, 240, {200, 240}},
        {1000, 270, 340, 0, 240, {270, 340}},       // without a table the centre keeps its least of 280
        {800, 270, 340, 0, 240, {200, 304}},
        {600, 270, 340, 0, 240, {200, 240}},        // even that cannot: the root window scrolls
    };
    for (const Case& c : cases) {
        const SidePanelWidths w =
            side_panel_widths(m, c.available, c.sidebar, c.inspector, c.needed, c.inspector_least);
        EXPECT_FLOAT_EQ(w.sidebar, c.expected.sidebar) << c.available << " " << c.needed;
        EXPECT_FLOAT_EQ(w.inspector, c.expected.inspector) << c.available << " " << c.needed;
    }
    // At scale 1.5 the least are 300 and 360 pixels; the result stays at scale 1.
    LayoutMetrics big;
    // The scale multiplies the settings and the least widths, but spacing_x is set on its own, so
    // both are given here. The widths that come back are in unscaled units.
    big.scale = 1.5f;
    big.spacing_x = 12.0f;
    // At scale 1.5 the sidebar is 405 pixels and the inspector 510, with two gaps of 12 beside the
    // centre.
    const SidePanelWidths w = side_panel_widths(big, 1800, 270, 340, 1000);
    EXPECT_FLOAT_EQ(w.sidebar, 200);  // 405 + 12 + 522 + 1000 = 1939: 139 short, the sidebar gives 105
    // After the sidebar's 105 pixels, 34 of the 139 are still missing. The inspector gives them,
    // which at scale 1 is 34 / 1.5 less than its 340.
    EXPECT_NEAR(w.inspector, 340 - 34.0f / 1.5f, 1e-3);
}

// The status bar is twice the font size passed in and the progress bar twelve times it. The
// explorer panel takes 36 less than the height it is given, but never less than 180. Beside a
// shown inspector the centre gets the width less the inspector and one gap of 8, as in 1000 - 340
// - 8 = 652, and never less than 280.
TEST(MainViewSizes, PanelsAndEmptyCard) {
    const LayoutMetrics m;  // scale 1
    EXPECT_FLOAT_EQ(status_bar_height(15.0f), 30.0f);
    EXPECT_FLOAT_EQ(status_bar_height(22.5f), 45.0f);  // scale 1.5
    EXPECT_FLOAT_EQ(status_progress_width(15.0f), 180.0f);
    EXPECT_FLOAT_EQ(explorer_panel_height(m, 600), 564);
    EXPECT_FLOAT_EQ(explorer_panel_height(m, 216), 180);
    EXPECT_FLOAT_EQ(explorer_panel_height(m, 100), 180);  // overflows; the root window scrolls

    EXPECT_FLOAT_EQ(center_panel_width(m, 1000, false, 340), 1000);  // inspector hidden: whole width
    EXPECT_FLOAT_EQ(center_panel_width(m, 1000, true, 340), 652);
    EXPECT_FLOAT_EQ(center_panel_width(m, 500, true, 340), 280);     // too narrow: the centre keeps 280

    // Only width and both offsets are read from expected; the height is checked against 250 in
    // every row.
    struct Case { float w, h; EmptyCardPlacement expected; };
    // At 1000 by 800 the card is 520 wide, centred at (1000 - 520) / 2 = 240, and its top sits at
    // 0.38 of the height left after 260. At 500 wide it shrinks to 460, leaving 20 on each side,
    // and in both short rows the top offset is 40.
    const Case cases[] = {
        {1000, 800, {520, 250, 240, (800 - 260) * 0.38f}},
        {500, 200, {460, 250, 20, 40}},   // narrow and short
        {560, 300, {520, 250, 20, 40}},
    };
    for (const Case& c : cases) {
        const EmptyCardPlacement p = empty_card_placement(m, c.w, c.h);
        EXPECT_FLOAT_EQ(p.width, c.expected.width) << c.w;
        EXPECT_FLOAT_EQ(p.height, 250);
        EXPECT_FLOAT_EQ(p.offset_x, c.expected.offset_x) << c.w;
        EXPECT_FLOAT_EQ(p.offset_y, c.expected.offset_y) << c.h;
    }
}

TEST(MainViewSizes, SelectedBytesCountDeletedAndStagedEntries) {
    // Sizes here are in 2048-byte units, as the expected totals show: 2 becomes 4096. A staged
    // size is in bytes and is counted instead of both sizes.
    auto entry = [](std::uint64_t id, std::uint16_t streaming, std::uint16_t archive) {
        app::DocumentEntry e;
        e.id = id;
        e.streaming_size = streaming;
        e.archive_size = archive;
        return e;
    };
    std::vector<app::DocumentEntry> entries = {
        entry(1, 9, 2),   // archive size wins: 4096
        entry(2, 3, 0),   // streaming size when the archive size is 0: 6144
        entry(3, 7, 5),   // staged: its staged size, 100
        entry(4, 1, 0),   // Deleted, still counted: 2048
        entry(5, 50, 50), // not selected
    };
    entries[2].has_staged_file = true;
    entries[2].staged_size = 100;
    entries[2].change_state = app::EntryChangeState::Replaced;
    entries[3].change_state = app::EntryChangeState::Deleted;

    // Deleted entries still count, and the archive size is taken over the streaming size unless it
    // is 0. Ids not among the entries, such as 99, add nothing, so an empty or stale selection
    // gives 0.
    EXPECT_EQ(selected_bytes(entries, {1, 2, 3, 4}), 4096u + 6144u + 100u + 2048u);
    EXPECT_EQ(selected_bytes(entries, {}), 0u);
    EXPECT_EQ(selected_bytes(entries, {99}), 0u);  // stale id
    EXPECT_EQ(format_bytes_short(selected_bytes(entries, {})), "0 B");
}

// Only the worst level present is reported, with that level's count: errors win over warnings.
// Info findings never change the level or the count.
TEST(MainViewSidebar, HealthLine) {
    struct Case { std::uint64_t errors, warnings, infos; HealthLevel level; std::uint64_t count; };
    const Case cases[] = {
        {3, 5, 1, HealthLevel::Errors, 3},   // errors hide the warnings
        {0, 5, 0, HealthLevel::Warnings, 5},
        {0, 0, 4, HealthLevel::Valid, 0},    // info only
        {0, 0, 0, HealthLevel::Valid, 0},
    };
    for (const Case& c : cases) {
        core::ValidationReport report;
        report.error_count = c.errors;
        report.warning_count = c.warnings;
        report.info_count = c.infos;
        const HealthLine line = health_line(report);
        EXPECT_EQ(line.level, c.level) << c.errors << "/" << c.warnings;
        EXPECT_EQ(line.count, c.count) << c.errors << "/" << c.warnings;
    }
}

// The enabled items, by name, in declaration order.
std::string enabled(const MenuStates& m) {
    std::ostringstream out;
    const std::pair<const char*, bool> items[] = {
        {"open", m.open}, {"new", m.new_archive}, {"rebuild", m.rebuild_save}, {"close", m.close_tab},
        {"settings", m.settings}, {"exit", m.exit}, {"undo", m.undo}, {"redo", m.redo},
        {"select_all", m.select_all}, {"import", m.import}, {"export", m.export_selected},
        {"export_all", m.export_all}, {"replace", m.replace}, {"rename", m.rename}, {"delete", m.remove},
        {"validate", m.validate}, {"validate_full", m.validate_full}, {"backup", m.manual_backup},
        {"backups", m.open_backups}, {"compare", m.send_compare_shown},
    };
    // Every enabled name is followed by a space, so each expected string ends in one, and an empty
    // string means nothing is enabled.
    for (const auto& [name, on] : items) if (on) out << name << ' ';
    return out.str();
}

// The same listing for the toolbar. accent is read apart from rebuild, so it can be on while
// rebuild is off, as in the busy row.
std::string enabled(const ToolbarStates& t) {
    std::ostringstream out;
    const std::pair<const char*, bool> items[] = {
        {"rebuild", t.rebuild}, {"accent", t.rebuild_accent}, {"group", t.group}, {"import", t.import},
        {"export", t.export_selected}, {"replace", t.replace}, {"rename", t.rename}, {"delete", t.remove},
        {"undo", t.undo}, {"redo", t.redo}, {"validate", t.validate}, {"backup", t.backup},
    };
    for (const auto& [name, on] : items) if (on) out << name << ' ';
    return out.str();
}

// One flag sets both has_document and has_active_tab, and undo and redo stay off unless passed.
CommandContext context(bool busy, bool doc, bool pending, std::size_t selected, bool undo = false, bool redo = false) {
    CommandContext c;
    c.busy = busy;
    c.has_document = doc;
    c.has_active_tab = doc;
    c.pending = pending;
    c.selected_count = selected;
    c.can_undo = undo;
    c.can_redo = redo;
    return c;
}

// Read across the rows. Busy leaves only exit, select_all, backups and compare in the menu.
// Rebuild needs pending changes, and the toolbar's accent follows pending even while busy. Replace
// and rename need exactly one selected entry, while export and delete take any count above zero.
TEST(MainViewCommands, MenuAndToolbarEnabledStates) {
    struct Case { const char* name; CommandContext c; const char* menu; const char* toolbar; };
    const Case cases[] = {
        {"no document", context(false, false, false, 0), "open new settings exit backups ", ""},
        {"busy with pending and a selection", context(true, true, true, 2, true, true),
         "exit select_all backups compare ", "accent "},
        {"pending, nothing selected", context(false, true, true, 0, true, false),
         "open new rebuild close settings exit undo select_all import export_all validate validate_full backup "
         "backups compare ",
         "rebuild accent group import undo validate backup "},
        {"clean, one selected, redo left", context(false, true, false, 1, false, true),
         "open new close settings exit redo select_all import export export_all replace rename delete validate "
         "validate_full backup backups compare ",
         "group import export replace rename delete redo validate backup "},
        {"two selected", context(false, true, false, 2),
         "open new close settings exit select_all import export export_all delete validate validate_full backup "
         "backups compare ",
         "group import export delete validate backup "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(enabled(menu_states(c.c)), c.menu) << c.name;
        EXPECT_EQ(enabled(toolbar_states(c.c)), c.toolbar) << c.name;
    }
}

// A null document gives no document, whatever the other arguments are.
TEST(MainViewCommands, ContextReadsTheDocumentHistory) {
    EXPECT_FALSE(command_context(nullptr, false, true, 3).has_document);

    core::ImgArchive archive;
    app::ArchiveDocument doc(archive);
    app::DocumentEntry e;
    e.id = 1;
    doc.entries.push_back(e);
    doc.history.push(app::OperationKind::Delete, "one", {}, {});
    doc.history.push(app::OperationKind::Delete, "two", {}, {});
    // With two steps and the cursor between them, one step can be undone and one redone.
    doc.history.cursor = 1;
    CommandContext c = command_context(&doc, true, true, 3);
    EXPECT_TRUE(c.has_document && c.busy && c.can_undo && c.can_redo);
    // Steps done in the history do not make the context pending while no entry is changed. It
    // turns pending once an entry is marked Deleted.
    EXPECT_FALSE(c.pending);
    EXPECT_EQ(c.selected_count, 3u);
    doc.entries[0].change_state = app::EntryChangeState::Deleted;
    // At the end of the history nothing is left to redo.
    doc.history.cursor = 2;
    c = command_context(&doc, false, true, 0);
    EXPECT_TRUE(c.pending && c.can_undo);
    EXPECT_FALSE(c.can_redo);
}

// Each row sets the flags and pressed keys of one ShortcutInput and expects one action back from
// resolve_shortcut.
TEST(MainViewShortcuts, Table) {
    using K = ShortcutKey;
    using A = ShortcutAction;
    struct Case { const char* name; std::vector<K> keys; bool ctrl, shift, typing, popup; CommandContext c; A expected; };
    const CommandContext busy = context(true, true, true, 1, true, true);
    const CommandContext idle_pending = context(false, true, true, 1, true, true);
    const CommandContext idle_clean = context(false, true, false, 1);
    const CommandContext none = context(false, false, false, 0);
    // Rows are tried in the table's order, not in press order. With N pressed before O, Open still
    // wins. A row whose condition fails, such as Ctrl+S with nothing pending, lets the next
    // pressed key act.
    const Case cases[] = {
        // busy: only Ctrl+F acts
        {"busy Ctrl+F", {K::F}, true, false, false, false, busy, A::FocusSearch},
        {"busy Ctrl+O", {K::O}, true, false, false, false, busy, A::None},
        {"busy Ctrl+S", {K::S}, true, false, false, false, busy, A::None},
        {"busy Ctrl+W", {K::W}, true, false, false, false, busy, A::None},
        {"busy Ctrl+Z", {K::Z}, true, false, false, false, busy, A::None},
        {"busy F2", {K::F2}, false, false, false, false, busy, A::None},
        {"busy Delete", {K::Delete}, false, false, false, false, busy, A::None},
        {"busy F5", {K::F5}, false, false, false, false, busy, A::None},
        // undo and redo
        {"Ctrl+Z", {K::Z}, true, false, false, false, idle_pending, A::Undo},
        {"Ctrl+Shift+Z", {K::Z}, true, true, false, false, idle_pending, A::Redo},
        {"Ctrl+Y", {K::Y}, true, false, false, false, idle_pending, A::Redo},
        // plain keys also when Ctrl is held and no Ctrl row acted
        {"Ctrl+F2", {K::F2}, true, false, false, false, idle_clean, A::Rename},
        {"Ctrl+Delete", {K::Delete}, true, false, false, false, idle_clean, A::Delete},
        // typing: F2 and Delete belong to the text field, F5 still validates
        {"typing F2", {K::F2}, false, false, true, false, idle_clean, A::None},
        {"typing Delete", {K::Delete}, false, false, true, false, idle_clean, A::None},
        {"typing F5", {K::F5}, false, false, true, false, idle_clean, A::Validate},
        // typing: undo and redo belong to the text field; what text editing does not use still acts
        {"typing Ctrl+Z", {K::Z}, true, false, true, false, idle_pending, A::None},
        {"typing Ctrl+Y", {K::Y}, true, false, true, false, idle_pending, A::None},
        {"typing Ctrl+Shift+Z", {K::Z}, true, true, true, false, idle_pending, A::None},
        {"typing Ctrl+O", {K::O}, true, false, true, false, idle_pending, A::OpenArchive},
        {"typing Ctrl+N", {K::N}, true, false, true, false, idle_pending, A::CreateArchive},
        {"typing Ctrl+S", {K::S}, true, false, true, false, idle_pending, A::Commit},
        {"typing Ctrl+W", {K::W}, true, false, true, false, idle_pending, A::CloseTab},
        {"typing Ctrl+F", {K::F}, true, false, true, false, idle_pending, A::FocusSearch},
        // an open popup takes everything
        {"popup Ctrl+O", {K::O}, true, false, false, true, none, A::None},
        {"popup Delete", {K::Delete}, false, false, false, true, idle_clean, A::None},
        {"popup F5", {K::F5}, false, false, false, true, idle_clean, A::None},
        // a row whose condition fails lets the next pressed row act
        {"Ctrl+S clean then Ctrl+F", {K::S, K::F}, true, false, false, false, idle_clean, A::FocusSearch},
        {"Ctrl+S pending", {K::S}, true, false, false, false, idle_pending, A::Commit},
        {"Ctrl+O before Ctrl+N", {K::N, K::O}, true, false, false, false, idle_clean, A::OpenArchive},
        // letters need Ctrl
        {"plain O", {K::O}, false, false, false, false, none, A::None},
        // no document
        {"no doc Ctrl+O", {K::O}, true, false, false, false, none, A::OpenArchive},
        {"no doc Ctrl+N", {K::N}, true, false, false, false, none, A::CreateArchive},
        {"no doc Ctrl+I", {K::I}, true, false, false, false, none, A::None},
        {"no doc Ctrl+W", {K::W}, true, false, false, false, none, A::None},
        {"no doc Delete", {K::Delete}, false, false, false, false, none, A::None},
        {"Ctrl+W", {K::W}, true, false, false, false, idle_clean, A::CloseTab},
        {"Ctrl+E", {K::E}, true, false, false, false, idle_clean, A::ExportSelected},
        {"Ctrl+I", {K::I}, true, false, false, false, idle_clean, A::ImportFiles},
    };
    for (const Case& c : cases) {
        ShortcutInput in;
        in.ctrl = c.ctrl;
        in.shift = c.shift;
        in.text_input = c.typing;
        in.popup_open = c.popup;
        // Keys are pressed in the listed order, which is how the Ctrl+O before Ctrl+N row shows
        // that press order does not decide.
        for (K k : c.keys) in.press(k);
        EXPECT_EQ(resolve_shortcut(in, c.c), c.expected) << c.name;
    }
}

// Archives for the pending-tab check: empty archives, one made pending.
struct PendingTabs : ::testing::Test {
    // Every archive, link and directory the checks make lives inside this scratch directory.
    test::ScratchDir dir;
    // Held through unique_ptr so that a reference returned by add stays valid when later adds grow
    // the vector.
    std::vector<std::unique_ptr<app::ArchiveDocument>> docs;

    app::ArchiveDocument& add(const std::string& name, bool pending) {
        auto created = app::ArchiveDocument::create_new(dir / name);
        // A failed create throws with its message, which fails the test that called add.
        if (!created.is_ok()) throw std::runtime_error(created.error->message);
        docs.push_back(std::make_unique<app::ArchiveDocument>(std::move(*created.value)));
        if (pending) {
            // A pending archive gets a small staged import: a file holding "model" is written next
            // to it and staged with the Ask policy for duplicates. If nothing became pending, the
            // fixture throws rather than let the checks run on a clean tab.
            const stdfs::path staged = dir / (name + ".dff");
            std::ofstream(staged, std::ios::binary) << "model";
            auto report = docs.back()->stage_import({staged}, app::DuplicateImportPolicy::Ask);
            if (!docs.back()->has_pending_changes()) throw std::runtime_error("import staged nothing");
        }
        return *docs.back();
    }
};

TEST_F(PendingTabs, SameFileByIdentityOrText) {
    add("clean.img", false);
    add("dirty.img", true);
    add("other.img", true);
    std::error_code ec;
    // The hard link gives the pending archive a second name with different text for the same file.
    stdfs::create_hard_link(dir / "dirty.img", dir / "alias.img", ec);
    ASSERT_FALSE(ec);
    // sub must exist for the sub/.. spellings below to lead back to this directory.
    stdfs::create_directory(dir / "sub", ec);

    EXPECT_EQ(find_pending_tab_for_path(docs, dir / "dirty.img"), 1u);
    EXPECT_EQ(find_pending_tab_for_path(docs, dir / "sub" / ".." / "dirty.img"), 1u);  // other text, same file
    EXPECT_EQ(find_pending_tab_for_path(docs, dir / "alias.img"), 1u);                 // hard link
    EXPECT_EQ(find_pending_tab_for_path(docs, dir / "other.img"), 2u);
    // A clean tab is not reported, so its file can be opened again.
    EXPECT_EQ(find_pending_tab_for_path(docs, dir / "clean.img"), std::nullopt);        // clean tabs reopen
    EXPECT_EQ(find_pending_tab_for_path(docs, dir / "new.img"), std::nullopt);

    // The open archive's file is gone: the same text, or another spelling of
    // its canonical path, still names it, for a create.
    stdfs::remove(dir / "other.img", ec);
    // Once the file is gone, the same text still matches, and so does the sub/.. spelling that
    // resolves to it. sub/other.img is another path and matches nothing.
    EXPECT_EQ(find_pending_tab_for_path(docs, dir / "other.img"), 2u);
    EXPECT_EQ(find_pending_tab_for_path(docs, dir / "sub" / ".." / "other.img"), 2u);
    EXPECT_EQ(find_pending_tab_for_path(docs, dir / "sub" / "other.img"), std::nullopt);
}

}  // namespace
}  // namespace zedireve::ui
