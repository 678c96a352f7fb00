#pragma once
// The explorer table: the active archive's entries, filtered and sorted, with
// a status badge per row, mouse and keyboard selection, previews and a
// context menu of entry commands. It keeps no state of its own: the filter,
// the visible rows and the selection live in UiState.
//
// The plain functions below hold the rules; the drawing applies them.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/ArchiveController.h"
#include "app/EntryFilter.h"
#include "ui/Fonts.h"
#include "ui/Layout.h"
#include "ui/Theme.h"
#include "ui/UiState.h"

namespace zedireve::ui {

// Rows moved by PageUp and PageDown.
constexpr int kPageRows = 15;

// ---- Selection ------------------------------------------------------------
// `entries` is the document's list that ui.visible_rows was computed from;
// positions outside either are skipped.

// A click on the row at `row` (a position in visible_rows), with Ctrl and
// Shift as held:
//   Shift, last_clicked_row set  range last_clicked_row..row, added with Ctrl,
//                                else replacing; anchor = row; origin kept
//   no Ctrl                      the row alone; anchor = row; origin = row
//   Ctrl, row selected           deselected; anchor kept; origin = row
//   Ctrl, row not selected       added; anchor = row; origin = row
void apply_row_click(UiState& ui, const std::vector<app::DocumentEntry>& entries, std::size_t row, bool ctrl,
                     bool shift);

// Every visible row; the origin stays. Ctrl+A makes the first one the anchor,
// the Edit menu's item leaves the anchor as it is.
enum class SelectAllAnchor : bool { FirstRow, Keep };
void select_all_visible(UiState& ui, const std::vector<app::DocumentEntry>& entries,
                        SelectAllAnchor anchor = SelectAllAnchor::FirstRow);

// Down (+1), Up (-1), PageDown (+kPageRows), PageUp (-kPageRows): from the
// anchor's position when it is visible, else from row 0, clamped to the rows;
// the target row alone becomes the selection, the anchor and the origin.
void move_current_row(UiState& ui, const std::vector<app::DocumentEntry>& entries, int step);

// A right click: an entry outside the selection becomes the selection alone
// and the anchor; the origin stays.
void select_for_context_menu(UiState& ui, std::uint64_t id);

// ---- Previews ---------------------------------------------------------------

// A DFF or TXD entry not marked Deleted (the loader ignores Deleted entries).
bool can_preview(const app::DocumentEntry& entry);

// Sets the bench's request and switches to it when the entry can be
// previewed; returns whether it did.
bool request_preview(UiState& ui, const app::DocumentEntry& entry);

// ---- Row texts ----------------------------------------------------------------

struct StatusBadge {
    const char* icon = "";       // UTF-8 glyph of the icon font, or "+"
    const char* label_key = "";  // locale key of the label
    ThemeColor colour = ThemeColor::Text;
};

// The change state decides; Clean entries show their worst diagnostic.
StatusBadge status_badge(const app::DocumentEntry& entry, const app::EntrySeverityMap& severities);

// Glyph shown before an entry's name.
const char* category_icon(core::FileCategory category);

// ---- Drawing ------------------------------------------------------------------

// ---- Sizes, in pixels at interface scale 1 -------------------------------------

// The Filename column never gets narrower: where the area cannot hold it and
// the fixed columns, the table scrolls sideways instead.
constexpr float kMinFilenameWidth = 200.0f;
// The explorer's cells are padded less than other tables', so that its eight
// columns stand beside both side panels in the default window.
constexpr float kExplorerCellPaddingX = 4.0f;
constexpr float kSearchWidth = 280.0f;      // filter row: search box where it fits
constexpr float kMinSearchWidth = 120.0f;   // and at the least
constexpr float kExtFilterWidth = 115.0f;   // extension box where it fits
constexpr float kMinExtFilterWidth = 70.0f;  // and at the least
constexpr float kFilterRowPaddingX = 8.0f;  // frame padding of the filter row's boxes and button
constexpr float kFilterRowPaddingY = 6.0f;

// The filter row in `available` pixels: the Clear button of `clear_width` always
// follows the two boxes, which give way first (search, then extension); the
// showing text of `showing_width` moves to the next line when the boxes would
// fall below their least.
struct FilterRowLayout {
    float search_width = 0.0f;
    float ext_width = 0.0f;
    bool showing_below = false;  // the showing text starts the next line
};
FilterRowLayout filter_row_layout(const LayoutMetrics& m, float available, float clear_width, float showing_width);

// The metrics the explorer's table is laid out with: its own cell padding.
LayoutMetrics explorer_table_metrics(const LayoutMetrics& m);

// A fixed column that shows its header whole beside the sort arrow, and its
// widest text.
float explorer_column_width(const LayoutMetrics& m, float header_width, float widest_text);

// The table's width at which Filename gets its least: the shown fixed columns,
// the cell padding of every shown column, the borders between them and the two
// outer borders.
float explorer_table_width(const LayoutMetrics& m, float fixed_widths, int shown_columns);

// One frame of the table for the active document; nothing without one.
// `native_window` owns the dialogs of the context menu's commands. The width
// the table needs without sideways scrolling, its vertical scroll bar
// included, goes to `ui.explorer_table_needed` for the next frame's panels.
void render_explorer_table(app::ArchiveController& controller, UiState& ui, void* native_window,
                           const FontBundle& fonts);

}  // namespace zedireve::ui
