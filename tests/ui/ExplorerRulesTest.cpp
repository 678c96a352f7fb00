// The explorer's plain rules: selection by clicks and keys, the status badge,
// previews and the byte sizes of a row.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ui/ExplorerTable.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {
namespace {

using Ids = std::set<std::uint64_t>;
using Rows = std::vector<std::size_t>;

// Twelve entries, ids 101..112 at positions 0..11.
std::vector<app::DocumentEntry> twelve_entries() {
    // Default-constructed entries with only the id set, so the selection rules under test see
    // nothing but ids and positions.
    std::vector<app::DocumentEntry> entries(12);
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].id = 101 + i;
    return entries;
}

// Displayed in reverse: row r shows position 11 - r, id 112 - r.
const Rows kReversed = {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
// With kReversed, row r shows position 11 - r, whose id is 101 + (11 - r) = 112 - r; for example,
// row 2 shows position 9, which holds id 110.
std::uint64_t id_at_row(std::size_t row) { return 112 - row; }

// Picks which of the three selection functions a case drives; the fields of the other operations
// are left at 0 or false.
enum class Op { Click, SelectAll, Move };

// One row of the selection table: the state before, the operation, and the state expected after
// it.
struct SelectionCase {
    const char* name;
    Rows visible;                       // visible_rows
    Ids selected;                       // before
    // anchor is an entry id, while last is a row index into visible, and a shift range starts from
    // last. In "shift range downwards", last is 1 and the click is on row 3, so rows 1..3 replace
    // r(9). The anchor moves to r(3) while last stays 1.
    std::optional<std::uint64_t> anchor;
    std::optional<std::size_t> last;
    Op op;
    std::size_t row;  // Click
    bool ctrl;        // Click
    bool shift;       // Click
    int step;         // Move
    Ids want_selected;
    std::optional<std::uint64_t> want_anchor;
    std::optional<std::size_t> want_last;
};

// In "shift from a stale origin skips missing rows", only rows 0..2 exist, last is 7 and the click
// is on row 1. The range 1..7 keeps just rows 1 and 2, which are ids 102 and 103, and the anchor
// becomes row 1's id 102.
TEST(ExplorerRules, SelectionByClicksAndKeys) {
    const auto r = id_at_row;
    // Moves start from the anchor's current row when it is visible ("down from a visible anchor"
    // goes from r(2) to r(3) and ignores last 7). They start from row 0 when the anchor is hidden
    // or absent, so page down from no anchor clamps at r(11).
    const SelectionCase cases[] = {
        {"plain click replaces", kReversed, {101, 105}, 105, 3, Op::Click, 2, false, false, 0, {r(2)}, r(2), 2},
        {"ctrl adds and anchors", kReversed, {r(0)}, r(0), 0, Op::Click, 4, true, false, 0, {r(0), r(4)}, r(4), 4},
        {"ctrl on the anchor keeps it the anchor", kReversed, {r(1), r(3)}, r(3), 3, Op::Click, 3, true, false, 0,
         {r(1)}, r(3), 3},
        {"shift range downwards", kReversed, {r(9)}, r(1), 1, Op::Click, 3, false, true, 0, {r(1), r(2), r(3)}, r(3),
         1},
        {"shift range upwards", kReversed, {}, r(4), 4, Op::Click, 2, false, true, 0, {r(2), r(3), r(4)}, r(2), 4},
        {"ctrl+shift adds the range", kReversed, {r(9)}, r(5), 5, Op::Click, 6, true, true, 0, {r(9), r(5), r(6)},
         r(6), 5},
        // After a re-sort the range runs between positions, over whatever rows are there now.
        {"shift range after a re-sort", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {}, 112, 1, Op::Click, 3, false,
         true, 0, {102, 103, 104}, 104, 1},
        {"shift without origin is a plain click", kReversed, {r(0), r(1)}, r(1), std::nullopt, Op::Click, 5, false,
         true, 0, {r(5)}, r(5), 5},
        {"ctrl+shift without origin is a ctrl click", kReversed, {r(0)}, r(0), std::nullopt, Op::Click, 5, true, true,
         0, {r(0), r(5)}, r(5), 5},
        {"shift from a stale origin skips missing rows", {0, 1, 2}, {}, std::nullopt, 7, Op::Click, 1, false, true, 0,
         {102, 103}, 102, 7},
        {"click beyond the rows does nothing", {0, 1}, {101}, 101, 0, Op::Click, 5, false, false, 0, {101}, 101, 0},
        // Ctrl+A: hidden selected entries leave the selection; the origin stays.
        {"select all", kReversed, {999}, std::nullopt, 4, Op::SelectAll, 0, false, false, 0,
         {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112}, r(0), 4},
        {"down without anchor", kReversed, {}, std::nullopt, std::nullopt, Op::Move, 0, false, false, 1, {r(1)}, r(1),
         1},
        {"down from a filtered-out anchor", {0, 1, 2}, {112}, 112, 2, Op::Move, 0, false, false, 1, {102}, 102, 1},
        {"down from a visible anchor", kReversed, {r(2), r(7)}, r(2), 7, Op::Move, 0, false, false, 1, {r(3)}, r(3),
         3},
        {"down with a single row", {4}, {}, std::nullopt, std::nullopt, Op::Move, 0, false, false, 1, {105}, 105, 0},
        {"down clamped at the end", kReversed, {}, r(11), 11, Op::Move, 0, false, false, 1, {r(11)}, r(11), 11},
        {"up without anchor", kReversed, {}, std::nullopt, std::nullopt, Op::Move, 0, false, false, -1, {r(0)}, r(0),
         0},
        {"up clamped at the start", kReversed, {}, r(0), 0, Op::Move, 0, false, false, -1, {r(0)}, r(0), 0},
        {"page down without anchor", kReversed, {}, std::nullopt, std::nullopt, Op::Move, 0, false, false, kPageRows,
         {r(11)}, r(11), 11},
        {"page down from row 10 of 12", kReversed, {}, r(10), 10, Op::Move, 0, false, false, kPageRows, {r(11)},
         r(11), 11},
        {"page up from row 3", kReversed, {}, r(3), 3, Op::Move, 0, false, false, -kPageRows, {r(0)}, r(0), 0},
        {"move with no rows", {}, {101}, 101, 0, Op::Move, 0, false, false, 1, {101}, 101, 0},
    };
    const std::vector<app::DocumentEntry> entries = twelve_entries();
    for (const SelectionCase& c : cases) {
        // A fresh UiState per case, so no selection or anchor carries over from the previous case.
        UiState ui;
        ui.visible_rows = c.visible;
        ui.selected_ids.insert(c.selected.begin(), c.selected.end());
        ui.anchor_entry_id = c.anchor;
        ui.last_clicked_row = c.last;
        switch (c.op) {
            case Op::Click: apply_row_click(ui, entries, c.row, c.ctrl, c.shift); break;
            case Op::SelectAll: select_all_visible(ui, entries); break;
            case Op::Move: move_current_row(ui, entries, c.step); break;
        }
        // selected_ids is unordered, so it is copied into a std::set before being compared with
        // the ordered expectation.
        EXPECT_EQ(Ids(ui.selected_ids.begin(), ui.selected_ids.end()), c.want_selected) << c.name;
        EXPECT_EQ(ui.anchor_entry_id, c.want_anchor) << c.name;
        EXPECT_EQ(ui.last_clicked_row, c.want_last) << c.name;
    }
}

// A right-click inside the selection keeps it as it is. Outside the selection, it replaces the
// selection with that entry and makes it the anchor, leaving last_clicked_row untouched.
TEST(ExplorerRules, ContextMenuSelectsAnUnselectedRowAlone) {
    UiState ui;
    ui.selected_ids = {1, 2};
    ui.anchor_entry_id = 2;
    ui.last_clicked_row = 4;
    select_for_context_menu(ui, 1);  // inside the selection: nothing changes
    EXPECT_EQ(ui.selected_ids.size(), 2u);
    EXPECT_EQ(ui.anchor_entry_id, 2u);
    select_for_context_menu(ui, 7);
    EXPECT_EQ(ui.selected_ids, (std::unordered_set<std::uint64_t>{7}));
    EXPECT_EQ(ui.anchor_entry_id, 7u);
    EXPECT_EQ(ui.last_clicked_row, 4u);
}

// The change state decides the badge first. Only Clean entries look up their original_index slot
// in the severity map. A Clean entry without a slot is "clean", and a slot missing from the map (3
// here) reads as "ok".
TEST(ExplorerRules, BadgeByChangeStateThenWorstDiagnostic) {
    using S = app::EntryChangeState;
    using D = core::DiagnosticSeverity;
    // Keyed by original_index slot, not by entry id.
    const app::EntrySeverityMap severities = {{0, D::Error}, {1, D::Warning}, {2, D::Info}};
    struct Case {
        S state;
        std::optional<std::uint32_t> slot;
        const char* key;
        ThemeColor colour;
    };
    const Case cases[] = {
        {S::Added, std::nullopt, "explorer.status.added", ThemeColor::Success},
        {S::Replaced, 1, "explorer.status.replaced", ThemeColor::Warning},
        {S::Renamed, 0, "explorer.status.renamed", ThemeColor::Info},
        {S::Deleted, 0, "explorer.status.deleted", ThemeColor::Error},  // its errors do not show
        {S::Clean, std::nullopt, "explorer.status.clean", ThemeColor::TextMuted},
        {S::Clean, 0, "explorer.status.error", ThemeColor::Error},
        {S::Clean, 1, "explorer.status.warn", ThemeColor::Warning},
        {S::Clean, 2, "explorer.status.info", ThemeColor::Info},
        {S::Clean, 3, "explorer.status.ok", ThemeColor::Success},
    };
    for (const Case& c : cases) {
        app::DocumentEntry e;
        e.change_state = c.state;
        e.original_index = c.slot;
        const StatusBadge badge = status_badge(e, severities);
        EXPECT_STREQ(badge.label_key, c.key) << c.key;
        EXPECT_EQ(badge.colour, c.colour) << c.key;
    }
    // Checks the icon on its own, with an empty severity map, since the change state alone decides
    // an Added badge.
    app::DocumentEntry added;
    added.change_state = S::Added;
    EXPECT_STREQ(status_badge(added, {}).icon, "+");
}

// Only Dff and Txd entries that are not Deleted are handed to a bench; a Replaced dictionary still
// is.
TEST(ExplorerRules, OnlyLiveModelsAndDictionariesArePreviewed) {
    using S = app::EntryChangeState;
    using C = core::FileCategory;
    struct Case {
        C category;
        S state;
        std::optional<Workspace> bench;  // none: no request
    };
    const Case cases[] = {
        {C::Dff, S::Clean, Workspace::DffBench}, {C::Txd, S::Replaced, Workspace::TxdBench},
        {C::Dff, S::Deleted, std::nullopt},      {C::Txd, S::Deleted, std::nullopt},
        {C::Col, S::Clean, std::nullopt},        {C::Other, S::Added, std::nullopt},
    };
    for (const Case& c : cases) {
        app::DocumentEntry e;
        e.id = 42;
        e.category = c.category;
        e.change_state = c.state;
        UiState ui;
        // request_preview returns whether it made a request.
        EXPECT_EQ(request_preview(ui, e), c.bench.has_value());
        // Without a request, the workspace stays at the UiState default, Explorer.
        EXPECT_EQ(ui.active_workspace, c.bench.value_or(Workspace::Explorer));
        EXPECT_EQ(ui.dff_preview_request, c.bench == Workspace::DffBench ? std::optional<std::uint64_t>(42) : std::nullopt);
        EXPECT_EQ(ui.txd_preview_request, c.bench == Workspace::TxdBench ? std::optional<std::uint64_t>(42) : std::nullopt);
    }
}

// A staged file's size counts in bytes. Otherwise archive_size, if nonzero, or else streaming_size
// counts in 2048-byte sectors; for example, a streaming_size of 3 gives 6144.
TEST(ExplorerRules, EntryBytesFromStagedFileElseArchiveElseStreamingSize) {
    app::DocumentEntry e;
    EXPECT_EQ(entry_byte_size(e), 0u);  // both size fields 0
    e.streaming_size = 3;
    EXPECT_EQ(entry_byte_size(e), 3u * 2048);
    e.archive_size = 65535;
    EXPECT_EQ(entry_byte_size(e), 65535ull * 2048);
    e.has_staged_file = true;
    e.staged_size = 5;
    EXPECT_EQ(entry_byte_size(e), 5u);
}

}  // namespace
}  // namespace zedireve::ui
