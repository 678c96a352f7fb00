// The explorer table.
//   selection rules      clicks, Ctrl+A, move keys, context menu
//   previews and texts   badge, icons, byte sizes
//   sizes                filter row, column widths from what they show
//   drawing              filter row, table, rows, context menu
// Commands chosen in a context menu run after the table has ended: they can
// replace the entry list that the rows are drawn from.

#include "ui/ExplorerTable.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <string>

#include "app/Localization.h"
#include "ui/EntryCommands.h"
#include "ui/Icons.h"
#include "ui/MainView.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {
namespace {

// Id of the entry at a position of visible_rows; none when either index is stale.
std::optional<std::uint64_t> visible_id(const UiState& ui, const std::vector<app::DocumentEntry>& entries,
                                        std::size_t row) {
    // visible_rows holds positions into `entries`, not ids. A list computed before the entries
    // changed can point past either vector, so both bounds are checked before anything is read.
    if (row >= ui.visible_rows.size()) return std::nullopt;
    const std::size_t position = ui.visible_rows[row];
    if (position >= entries.size()) return std::nullopt;
    return entries[position].id;
}

}  // namespace

// ---------------------------------------------------------------------------
// Selection rules

void apply_row_click(UiState& ui, const std::vector<app::DocumentEntry>& entries, std::size_t row, bool ctrl,
                     bool shift) {
    // The clicked row is resolved first. A stale row leaves the selection, the anchor and the
    // origin (last_clicked_row) untouched.
    const std::optional<std::uint64_t> id = visible_id(ui, entries, row);
    if (!id) return;
    // A range needs an origin. Without last_clicked_row, a Shift click falls through to the plain
    // or Ctrl rules below.
    if (shift && ui.last_clicked_row) {
        if (!ctrl) ui.selected_ids.clear();
        // The range is inclusive either way round. For example, an origin at row 7 and a click on
        // row 3 select rows 3 to 7, which is five rows.
        const std::size_t first = std::min(*ui.last_clicked_row, row);
        const std::size_t last = std::max(*ui.last_clicked_row, row);
        // The size bound covers an origin left over from a longer row list. Stale positions inside
        // the range are skipped by visible_id rather than ending the loop.
        for (std::size_t r = first; r <= last && r < ui.visible_rows.size(); ++r) {
            if (const std::optional<std::uint64_t> in_range = visible_id(ui, entries, r)) {
                ui.selected_ids.insert(*in_range);
            }
        }
        // Only the anchor moves. last_clicked_row keeps its value, so further Shift clicks keep
        // extending from the same origin.
        ui.anchor_entry_id = *id;
        return;
    }
    if (!ctrl) {
        ui.selected_ids = {*id};
        ui.anchor_entry_id = *id;
    } else if (ui.selected_ids.erase(*id) == 0) {
        ui.selected_ids.insert(*id);
        ui.anchor_entry_id = *id;
    }
    // Every click that is not a Shift range sets the origin, including a Ctrl click that
    // deselects.
    ui.last_clicked_row = row;
}

void select_all_visible(UiState& ui, const std::vector<app::DocumentEntry>& entries, SelectAllAnchor anchor) {
    // The selection is rebuilt from the visible rows only, so selected entries hidden by the
    // filter drop out of it.
    ui.selected_ids.clear();
    for (std::size_t r = 0; r < ui.visible_rows.size(); ++r) {
        if (const std::optional<std::uint64_t> id = visible_id(ui, entries, r)) ui.selected_ids.insert(*id);
    }
    // With Keep, the anchor may still name an entry that is not among the visible rows.
    if (anchor == SelectAllAnchor::Keep) return;
    // With no rows, or a stale first row, the anchor is left as it was.
    if (const std::optional<std::uint64_t> first = visible_id(ui, entries, 0)) ui.anchor_entry_id = *first;
}

void move_current_row(UiState& ui, const std::vector<app::DocumentEntry>& entries, int step) {
    const std::size_t n = ui.visible_rows.size();
    if (n == 0) return;
    std::ptrdiff_t start = 0;
    // The anchor's row is found by a linear scan. An unset anchor, or one not among the visible
    // rows, starts the move from row 0, so Down then lands on row 1.
    if (ui.anchor_entry_id) {
        for (std::size_t r = 0; r < n; ++r) {
            if (visible_id(ui, entries, r) == ui.anchor_entry_id) {
                start = static_cast<std::ptrdiff_t>(r);
                break;
            }
        }
    }
    // The target is clamped to the list. For example, 20 rows, the anchor on row 10 and PageDown
    // (+15) give 25, which clamps to row 19; PageUp from row 3 gives -12, which clamps to row 0.
    const std::ptrdiff_t target = std::clamp<std::ptrdiff_t>(start + step, 0, static_cast<std::ptrdiff_t>(n) - 1);
    const std::optional<std::uint64_t> id = visible_id(ui, entries, static_cast<std::size_t>(target));
    // If the target position is stale, the selection, anchor and origin stay as they were.
    if (!id) return;
    ui.selected_ids = {*id};
    ui.anchor_entry_id = *id;
    ui.last_clicked_row = static_cast<std::size_t>(target);
}

void select_for_context_menu(UiState& ui, std::uint64_t id) {
    // Right-clicking a row that is already selected keeps the whole selection and the anchor, so
    // the menu's commands act on all of it. Rename and Replace then act on the anchor, which need
    // not be the row clicked.
    if (ui.selected_ids.contains(id)) return;
    ui.selected_ids = {id};
    ui.anchor_entry_id = id;
}

// ---------------------------------------------------------------------------
// Previews and row texts

bool can_preview(const app::DocumentEntry& entry) {
    // The Deleted check comes first, so a deleted DFF or TXD cannot be previewed.
    if (entry.change_state == app::EntryChangeState::Deleted) return false;
    return entry.category == core::FileCategory::Dff || entry.category == core::FileCategory::Txd;
}

bool request_preview(UiState& ui, const app::DocumentEntry& entry) {
    if (!can_preview(entry)) return false;
    // can_preview admits only DFF and TXD, so the else branch always handles a TXD entry.
    if (entry.category == core::FileCategory::Dff) {
        ui.dff_preview_request = entry.id;
        ui.active_workspace = Workspace::DffBench;
    } else {
        ui.txd_preview_request = entry.id;
        ui.active_workspace = Workspace::TxdBench;
    }
    return true;
}

StatusBadge status_badge(const app::DocumentEntry& entry, const app::EntrySeverityMap& severities) {
    // The change state outranks diagnostics. For example, a Replaced entry that has an error
    // diagnostic still shows the Replaced badge.
    switch (entry.change_state) {
        case app::EntryChangeState::Added: return {"+", "explorer.status.added", ThemeColor::Success};
        case app::EntryChangeState::Replaced: return {icon::kRotate, "explorer.status.replaced", ThemeColor::Warning};
        case app::EntryChangeState::Renamed: return {icon::kPen, "explorer.status.renamed", ThemeColor::Info};
        case app::EntryChangeState::Deleted: return {icon::kTrash, "explorer.status.deleted", ThemeColor::Error};
        // Only Clean entries go on to the diagnostic lookup below.
        case app::EntryChangeState::Clean: break;
    }
    // The severity map is keyed by original index. An entry with no original index cannot be
    // looked up, so it gets the muted "clean" badge rather than "ok".
    if (!entry.original_index) return {icon::kCircleCheck, "explorer.status.clean", ThemeColor::TextMuted};
    const auto found = severities.find(*entry.original_index);
    // An indexed entry with no diagnostic gets the success-coloured "ok" badge.
    if (found == severities.end()) return {icon::kCircleCheck, "explorer.status.ok", ThemeColor::Success};
    switch (found->second) {
        case core::DiagnosticSeverity::Error: return {icon::kCircleXmark, "explorer.status.error", ThemeColor::Error};
        case core::DiagnosticSeverity::Warning: return {icon::kWarning, "explorer.status.warn", ThemeColor::Warning};
        // Any severity other than Error and Warning is shown as info.
        default: return {icon::kCircleInfo, "explorer.status.info", ThemeColor::Info};
    }
}

const char* category_icon(core::FileCategory category) {
    // Ifp and Scm share a glyph, and every other category gets the generic file glyph.
    switch (category) {
        case core::FileCategory::Dff: return icon::kCube;
        case core::FileCategory::Txd: return icon::kImage;
        case core::FileCategory::Col: return icon::kLayerGroup;
        case core::FileCategory::Ifp:
        case core::FileCategory::Scm: return icon::kFileCode;
        default: return icon::kFileLines;
    }
}

// ---------------------------------------------------------------------------
// Sizes

FilterRowLayout filter_row_layout(const LayoutMetrics& m, float available, float clear_width, float showing_width) {
    FilterRowLayout row;
    // This is the least the two boxes can take together, scaled to the interface.
    const float least_boxes = m.px(kMinSearchWidth + kMinExtFilterWidth);
    // Between the search box, the extension box, Clear and the showing text.
    float room = available - clear_width - showing_width - 3.0f * m.spacing_x;
    // At scale 1 with spacing 8, available 400, Clear 60 and showing text 150: room =
    // 400-60-150-24 = 166, which is below 120+70 = 190. The text therefore moves below, and room
    // becomes 400-60-16 = 324 with two gaps left.
    if (room < least_boxes) {
        row.showing_below = true;
        room = available - clear_width - 2.0f * m.spacing_x;
    }
    // The search box is sized first, given the extension box's preferred width. The extension box
    // is then sized against the search width chosen here.
    row.search_width = field_width(room, m.px(kExtFilterWidth), m.px(kSearchWidth), m.px(kMinSearchWidth));
    row.ext_width = field_width(room, row.search_width, m.px(kExtFilterWidth), m.px(kMinExtFilterWidth));
    return row;
}

LayoutMetrics explorer_table_metrics(const LayoutMetrics& m) {
    LayoutMetrics table = m;
    // The metrics are a copy with only the cell padding changed. That padding is scaled and
    // rounded to a whole pixel.
    table.cell_padding_x = std::round(m.px(kExplorerCellPaddingX));
    return table;
}

float explorer_column_width(const LayoutMetrics& m, float header_width, float widest_text) {
    // The header's text ends where its sort arrow begins: the arrow's width
    // (ImGui's, 0.65 of the font and the frame padding) in from the cell's
    // outer edge, which lies a cell padding beyond the column's width.
    const float arrow = std::floor(m.font_size * 0.65f + m.frame_padding_x);
    // For example, font 16 and frame padding 4 give an arrow of floor(10.4+4) = 14. A header of 60
    // with cell padding 4 then needs 60+14-4 = 70, which beats a widest text of 50, so the column
    // is 70.
    return std::ceil(std::max(widest_text, header_width + arrow - m.cell_padding_x));
}

float explorer_table_width(const LayoutMetrics& m, float fixed_widths, int shown_columns) {
    // Each shown column is padded on both sides. Borders are one between each pair of columns plus
    // the two outer ones, and there are never fewer than the two outer ones.
    const float padding = 2.0f * m.cell_padding_x * static_cast<float>(shown_columns);
    const float borders = static_cast<float>(std::max(shown_columns - 1, 0)) + 2.0f;
    // Example: eight columns with padding 4 give 64 of padding and 9 of borders. With fixed widths
    // of 500 and Filename's 200, that is ceil(773) = 773.
    return std::ceil(fixed_widths + m.px(kMinFilenameWidth) + padding + borders);
}

// ---------------------------------------------------------------------------
// Drawing

namespace {

struct ColumnSpec {
    const char* key;     // header text
    const char* id;      // fixed identity across languages
    ImGuiTableColumnFlags flags;
    float weight;        // stretch weight; fixed columns take their width from what they show
    // Passed to ImGui as the column's user id and read back as this enum in apply_sort_specs.
    app::EntrySortColumn sort;
};

// The context menu's choice, applied once the table has ended.
enum class RowAction : std::uint8_t { None, Preview, Export, Replace, Rename, Delete };

struct PendingAction {
    RowAction action = RowAction::None;
    std::uint64_t entry_id = 0;  // the row the menu belongs to
};

// A text box over a std::string; the string grows as the text does.
bool input_text_with_hint(const char* id, const char* hint, std::string& text) {
    // ImGui calls this with the resize event. The string's length is set to the edited text's
    // length, and ImGui is handed the string's buffer again, which may have moved.
    auto resize = [](ImGuiInputTextCallbackData* data) {
        if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
            auto* str = static_cast<std::string*>(data->UserData);
            str->resize(static_cast<std::size_t>(data->BufTextLen));
            data->Buf = str->data();
        }
        return 0;
    };
    // The buffer size counts the terminating null that std::string keeps after its characters,
    // beyond its capacity.
    return ImGui::InputTextWithHint(id, hint, text.data(), text.capacity() + 1, ImGuiInputTextFlags_CallbackResize,
                                    resize, &text);
}

void recompute_rows(UiState& ui, const app::ArchiveDocument& document, const app::EntrySeverityMap& severities) {
    // Every row index in the file, including last_clicked_row, is a position in this list.
    // Recomputing it does not touch the selection, the anchor or the origin.
    ui.visible_rows = app::filter_and_sort_entries(document.entries, severities, ui.entry_filter);
}

void draw_filter_row(app::LocalizationManager& loc, UiState& ui, const app::ArchiveDocument& document) {
    const LayoutMetrics m = current_layout_metrics();
    const ImVec2 padding(m.px(kFilterRowPaddingX), m.px(kFilterRowPaddingY));
    // The showing text is built before drawing because its width decides the layout.
    const std::string showing = loc.trf("explorer.showing", {{"visible", std::to_string(ui.visible_rows.size())},
                                                             {"total", std::to_string(document.entries.size())}});
    // The Clear button's width is its label plus twice the frame padding that is pushed below. The
    // estimate therefore matches the button actually drawn.
    const float clear_width = ImGui::CalcTextSize(loc.tr_c("common.clear")).x + 2.0f * padding.x;
    const FilterRowLayout row = filter_row_layout(m, ImGui::GetContentRegionAvail().x, clear_width,
                                                  ImGui::CalcTextSize(showing.c_str()).x);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
    // The focus request is consumed here, so the search box takes keyboard focus only once per
    // request.
    if (ui.focus_search_request) {
        ImGui::SetKeyboardFocusHere();
        ui.focus_search_request = false;
        ui.text_box_focusing = true;
    }
    ImGui::SetNextItemWidth(row.search_width);
    // Edits only mark the rows dirty. render_explorer_table recomputes them at the start of the
    // next frame, before any rows are drawn.
    if (input_text_with_hint("##SearchEntries", loc.tr_c("explorer.search_hint"), ui.entry_filter.search)) {
        ui.visible_rows_dirty = true;
    }
    ImGui::SameLine();
    ImGui::SetNextItemWidth(row.ext_width);
    if (input_text_with_hint("##ExtFilter", loc.tr_c("explorer.ext_hint"), ui.entry_filter.extension)) {
        ui.visible_rows_dirty = true;
    }
    ImGui::SameLine();
    if (ImGui::Button(loc.tr_c("common.clear"))) {
        ui.entry_filter.search.clear();
        ui.entry_filter.extension.clear();
        // Clear also resets the quick filter, which has no box in this row.
        ui.entry_filter.quick_filter = app::EntryQuickFilter::All;
        ui.visible_rows_dirty = true;
    }
    // When showing_below is set, no SameLine is called, so the text starts its own line.
    if (!row.showing_below) ImGui::SameLine();
    ImGui::TextDisabled("%s", showing.c_str());
    ImGui::PopStyleVar();
    ImGui::Spacing();
}

// The order here is the column order. kFilenameColumn and the content array in fixed_column_widths
// both index by it.
constexpr ColumnSpec kColumns[] = {
    {"explorer.col.status", "###ColStatus", ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_PreferSortAscending,
     0.0f, app::EntrySortColumn::Status},
    {"explorer.col.filename", "###ColFilename", ImGuiTableColumnFlags_WidthStretch | ImGuiTableColumnFlags_DefaultSort,
     2.2f, app::EntrySortColumn::Name},
    {"explorer.col.ext", "###ColExt", ImGuiTableColumnFlags_WidthFixed, 0.0f, app::EntrySortColumn::Extension},
    {"explorer.col.type", "###ColType", ImGuiTableColumnFlags_WidthFixed, 0.0f, app::EntrySortColumn::Category},
    {"explorer.col.sector_offset", "###ColOffset", ImGuiTableColumnFlags_WidthFixed, 0.0f,
     app::EntrySortColumn::Offset},
    {"explorer.col.streaming", "###ColStreaming", ImGuiTableColumnFlags_WidthFixed, 0.0f,
     app::EntrySortColumn::StreamingSize},
    {"explorer.col.archive", "###ColArchive", ImGuiTableColumnFlags_WidthFixed, 0.0f,
     app::EntrySortColumn::ArchiveSize},
    {"explorer.col.index", "###ColIndex", ImGuiTableColumnFlags_WidthFixed, 0.0f, app::EntrySortColumn::Id},
};
constexpr int kColumnCount = static_cast<int>(std::size(kColumns));
// Filename is the only stretch column. Its least width comes from kMinFilenameWidth, not from what
// it shows.
constexpr int kFilenameColumn = 1;

using ColumnWidths = std::array<float, kColumnCount>;

// The widest of `texts` in the current font.
float widest(std::initializer_list<std::string> texts) {
    float w = 0.0f;
    for (const std::string& t : texts) w = std::max(w, ImGui::CalcTextSize(t.c_str()).x);
    return w;
}

// What each fixed column shows at its widest: every badge, extension and
// category; in the monospace columns offsets of 7 digits, streaming sizes of 4
// digits with their byte text, archive sizes and indices of 5 digits.
// Filename's entry holds its least.
ColumnWidths fixed_column_widths(app::LocalizationManager& loc, const LayoutMetrics& m, const FontBundle& fonts) {
    float badge_label = 0.0f;
    // All nine badge labels are measured in the current language, so the column fits whichever
    // label a row shows.
    for (const char* key : {"explorer.status.added", "explorer.status.replaced", "explorer.status.renamed",
                            "explorer.status.deleted", "explorer.status.clean", "explorer.status.error",
                            "explorer.status.warn", "explorer.status.info", "explorer.status.ok"}) {
        badge_label = std::max(badge_label, ImGui::CalcTextSize(loc.tr_c(key)).x);
    }
    // The badge follows the row's selectable on its line.
    const std::string badge_icon = std::string(icon::kCircleCheck) + " ";
    // spacing_x is the SameLine gap between the row's selectable and the badge.
    const float status = m.spacing_x + ImGui::CalcTextSize(badge_icon.c_str()).x + badge_label;
    const float ext = widest({".dff", ".txd", ".col", ".ifp", ".ipl", ".ide", ".scm", ".dat", ".cfg", ".fxp", ".cut"});
    float type = 0.0f;
    // Each category value from 0 through Other is measured by its translated label.
    for (int c = 0; c <= static_cast<int>(core::FileCategory::Other); ++c) {
        type = std::max(type, ImGui::CalcTextSize(localized_category_label(static_cast<core::FileCategory>(c))).x);
    }
    // The monospace columns are measured in the font they are drawn with in draw_row.
    if (fonts.mono) ImGui::PushFont(fonts.mono);
    // A staged entry shows the pending text in place of its offset, so that text is measured too.
    const float offset = widest({"0000000", loc.tr("explorer.pending")});
    const float streaming = widest({"0000 (000.0 KiB)", "0000 (00.00 MiB)"});
    const float archive = widest({"00000"});
    // Entries without an original index show the "new" text in place of "#index".
    const float index = widest({"#00000", loc.tr("explorer.new")});
    if (fonts.mono) ImGui::PopFont();

    // Filename's 0 is a placeholder; the loop below gives that column its least width instead.
    const float content[kColumnCount] = {status, 0.0f, ext, type, offset, streaming, archive, index};
    ColumnWidths widths{};
    for (int i = 0; i < kColumnCount; ++i) {
        // Filename's least width is kept for needed_table_width's first frame. setup_columns
        // passes Filename's weight instead.
        widths[i] = i == kFilenameColumn
                        ? m.px(kMinFilenameWidth)
                        : explorer_column_width(m, ImGui::CalcTextSize(loc.tr_c(kColumns[i].key)).x, content[i]);
    }
    return widths;
}

void setup_columns(app::LocalizationManager& loc, const ColumnWidths& widths) {
    for (int i = 0; i < kColumnCount; ++i) {
        const ColumnSpec& c = kColumns[i];
        // ImGui hashes only what follows "###". The column's identity, and so its saved width,
        // order and visibility, therefore stays the same when the language changes the header
        // text.
        const std::string label = loc.tr(c.key) + c.id;
        // The stretch column is given its weight; the fixed columns are given their measured
        // widths.
        const float width_or_weight = i == kFilenameColumn ? c.weight : widths[i];
        ImGui::TableSetupColumn(label.c_str(), c.flags, width_or_weight, static_cast<ImGuiID>(c.sort));
    }
}

// Content width at which the Filename column gets its least: the shown fixed
// columns at their current widths (`widths` until the table exists).
float needed_table_width(ImGuiID table_id, const LayoutMetrics& m, const ColumnWidths& widths) {
    float fixed = 0.0f;
    int shown = 0;
    // Once the table exists, its previous frame's columns reflect the user's resizing and hiding.
    // The ColumnsCount check skips that state if the column count does not match.
    const ImGuiTable* table = ImGui::TableFindByID(table_id);
    if (table && table->ColumnsCount == kColumnCount) {
        for (int i = 0; i < kColumnCount; ++i) {
            const ImGuiTableColumn& column = table->Columns[i];
            // Hidden columns add neither width nor padding and borders.
            if (!column.IsEnabled) continue;
            ++shown;
            // A negative requested width counts as zero.
            if (!(column.Flags & ImGuiTableColumnFlags_WidthStretch)) fixed += std::max(column.WidthRequest, 0.0f);
        }
    } else {
        // Before the table exists, every column is counted as shown at its measured width.
        for (int i = 0; i < kColumnCount; ++i) {
            ++shown;
            if (i != kFilenameColumn) fixed += widths[i];
        }
    }
    return explorer_table_width(m, fixed, shown);
}

// Header clicks (and the first frame's default) become the criteria's sort.
void apply_sort_specs(UiState& ui, const app::ArchiveDocument& document, const app::EntrySeverityMap& severities) {
    ImGuiTableSortSpecs* specs = ImGui::TableGetSortSpecs();
    // The specs are dirty only after a header click, or on the first frame when the default sort
    // is applied.
    if (!specs || !specs->SpecsDirty) return;
    if (specs->SpecsCount > 0) {
        const ImGuiTableColumnSortSpecs& first = specs->Specs[0];
        // The user id set in setup_columns converts back to the sort column.
        ui.entry_filter.sort_column = static_cast<app::EntrySortColumn>(first.ColumnUserID);
        ui.entry_filter.ascending = first.SortDirection == ImGuiSortDirection_Ascending;
        // Rows are recomputed at once so that this frame's rows are drawn in the new order. The
        // dirty flag is cleared because they are now fresh.
        recompute_rows(ui, document, severities);
        ui.visible_rows_dirty = false;
    }
    // The flag is cleared even when no spec is present, so an empty sort is not re-read every
    // frame.
    specs->SpecsDirty = false;
}

void handle_keys(UiState& ui, const std::vector<app::DocumentEntry>& entries) {
    // Keys act only while the explorer's window or one of its children has focus, and only when
    // there are rows.
    if (ui.visible_rows.empty() || !ImGui::IsWindowFocused(ImGuiFocusedFlags_ChildWindows)) return;
    // Ctrl+A fires once per press, without repeat, and uses the default FirstRow anchor.
    if (ImGui::GetIO().KeyCtrl && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_A), false)) {
        select_all_visible(ui, entries);
    }
    const std::pair<ImGuiKey, int> moves[] = {
        {ImGuiKey_DownArrow, 1}, {ImGuiKey_UpArrow, -1}, {ImGuiKey_PageDown, kPageRows}, {ImGuiKey_PageUp, -kPageRows}};
    // At most one move runs per frame, the first pressed key in this order. Held keys repeat.
    for (const auto& [key, step] : moves) {
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), true)) {
            move_current_row(ui, entries, step);
            break;
        }
    }
}

// Items of one row's context menu; the chosen one is recorded, not run.
void draw_context_menu(app::LocalizationManager& loc, const app::ArchiveController& controller, UiState& ui,
                       const app::DocumentEntry& e, PendingAction& pending) {
    // The popup attaches to the last item, the row's selectable, and returns false unless it is
    // open.
    if (!ImGui::BeginPopupContextItem("EntryContextMenu")) return;
    // This runs on every frame the menu is open. After the first frame the row is already
    // selected, so it changes nothing.
    select_for_context_menu(ui, e.id);
    // Enabled as the Entries menu's items are.
    const CommandContext context = command_context(controller, ui.selected_ids.size());
    const MenuStates m = menu_states(context);
    auto item = [&](const char* key, const char* shortcut, bool enabled, RowAction action) {
        // Only the choice and the menu's row are recorded. Commands run after EndTable, because
        // they can replace the entry list being drawn.
        if (ImGui::MenuItem(loc.tr_c(key), shortcut, false, enabled)) pending = {action, e.id};
    };
    if (e.category == core::FileCategory::Dff) {
        // A deleted or busy DFF still shows the item, but disabled.
        item("explorer.ctx.preview_dff", nullptr, !context.busy && can_preview(e), RowAction::Preview);
        ImGui::Separator();
    } else if (e.category == core::FileCategory::Txd) {
        item("explorer.ctx.preview_txd", nullptr, !context.busy && can_preview(e), RowAction::Preview);
        ImGui::Separator();
    }
    item("explorer.ctx.export", "Ctrl+E", m.export_selected, RowAction::Export);
    item("explorer.ctx.replace", nullptr, m.replace, RowAction::Replace);
    item("explorer.ctx.rename", "F2", m.rename, RowAction::Rename);
    ImGui::Separator();
    item("explorer.ctx.delete", "Del", m.remove, RowAction::Delete);
    ImGui::EndPopup();
}

void draw_row(app::LocalizationManager& loc, const app::ArchiveController& controller, UiState& ui,
              const app::ArchiveDocument& document, const app::EntrySeverityMap& severities, const FontBundle& fonts,
              std::size_t row, PendingAction& pending) {
    // The row is added before the stale check, so a stale position still takes up one row and the
    // clipper's row count holds.
    ImGui::TableNextRow();
    const std::size_t position = ui.visible_rows[row];
    if (position >= document.entries.size()) return;  // stale row: drawn empty
    const app::DocumentEntry& e = document.entries[position];
    const bool was_selected = ui.selected_ids.contains(e.id);

    // The mask keeps the id within a non-negative int.
    ImGui::PushID(static_cast<int>(e.id & 0x7FFFFFFFu));
    ImGui::TableSetColumnIndex(0);
    char label[40];
    // "##" hides the text and leaves only the id, which holds the full entry id.
    std::snprintf(label, sizeof label, "##row_%llu", static_cast<unsigned long long>(e.id));
    // NoNav keeps ImGui's keyboard navigation off the rows. Arrow and page keys are handled by
    // handle_keys instead.
    ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
    const bool clicked = ImGui::Selectable(
        label, was_selected, ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowItemOverlap);
    ImGui::PopItemFlag();
    if (clicked) {
        const ImGuiIO& io = ImGui::GetIO();
        apply_row_click(ui, document.entries, row, io.KeyCtrl, io.KeyShift);
    }
    // The double click's first click has already gone through apply_row_click. The preview is only
    // recorded here, and is skipped while the controller is busy.
    if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) && !controller.is_busy() &&
        can_preview(e)) {
        pending = {RowAction::Preview, e.id};
    }
    draw_context_menu(loc, controller, ui, e, pending);
    const StatusBadge badge = status_badge(e, severities);
    // The badge follows the selectable on its line in column 0. Its width in fixed_column_widths
    // includes this gap.
    ImGui::SameLine();
    ImGui::TextColored(theme_color(badge.colour), "%s %s", badge.icon, loc.tr_c(badge.label_key));

    ImGui::TableSetColumnIndex(1);
    const ThemeColor name_colour =
        e.change_state == app::EntryChangeState::Deleted ? ThemeColor::TextDisabled : ThemeColor::Text;
    ImGui::TextColored(theme_color(name_colour), "%s  %s", category_icon(e.category), e.name.c_str());
    ImGui::TableSetColumnIndex(2);
    ImGui::TextUnformatted(e.extension.empty() ? "-" : e.extension.c_str());
    ImGui::TableSetColumnIndex(3);
    ImGui::TextUnformatted(localized_category_label(e.category));

    if (fonts.mono) ImGui::PushFont(fonts.mono);
    ImGui::TableSetColumnIndex(4);
    // A staged file has no sector offset to show yet, so the pending text appears instead.
    if (e.has_staged_file) {
        ImGui::TextDisabled("%s", loc.tr_c("explorer.pending"));
    } else {
        ImGui::Text("%u", static_cast<unsigned>(e.offset_sectors));
    }
    ImGui::TableSetColumnIndex(5);
    ImGui::Text("%u (%s)", static_cast<unsigned>(e.streaming_size), format_bytes_short(entry_byte_size(e)).c_str());
    ImGui::TableSetColumnIndex(6);
    ImGui::Text("%u", static_cast<unsigned>(e.archive_size));
    ImGui::TableSetColumnIndex(7);
    // Entries without an original index are shown as new and disabled.
    if (e.original_index) {
        ImGui::Text("#%u", static_cast<unsigned>(*e.original_index));
    } else {
        ImGui::TextDisabled("%s", loc.tr_c("explorer.new"));
    }
    if (fonts.mono) ImGui::PopFont();
    ImGui::PopID();
}

void run_pending(app::ArchiveController& controller, UiState& ui, void* native_window, const PendingAction& pending) {
    switch (pending.action) {
        case RowAction::None: return;
        case RowAction::Preview:
            // The entry is looked up again by id, after the table has ended. It is not reached
            // through a reference taken while drawing the rows.
            if (const app::ArchiveDocument* document = controller.active_document()) {
                if (const app::DocumentEntry* e = document->find_by_id(pending.entry_id)) request_preview(ui, *e);
            }
            return;
        // false exports the selection, not every entry.
        case RowAction::Export: trigger_export_entries(controller, ui, native_window, false); return;
        case RowAction::Replace: trigger_replace_selected(controller, ui, native_window); return;
        case RowAction::Rename: trigger_rename_selected(controller, ui); return;
        case RowAction::Delete: trigger_delete_selected(controller, ui); return;
    }
}

}  // namespace

void render_explorer_table(app::ArchiveController& controller, UiState& ui, void* native_window,
                           const FontBundle& fonts) {
    const app::ArchiveDocument* document = controller.active_document();
    if (!document) return;
    app::LocalizationManager& loc = ui::loc();
    // Severities are rebuilt every frame from the archive's report, and rows are sorted and badged
    // with them.
    const app::EntrySeverityMap severities = app::build_entry_severity_map(document->archive.report);

    const bool include_deleted = controller.settings.show_deleted_entries;
    // The settings toggle is copied into the filter, and any change marks the rows dirty.
    if (ui.entry_filter.include_deleted != include_deleted) {
        ui.entry_filter.include_deleted = include_deleted;
        ui.visible_rows_dirty = true;
    }
    if (ui.visible_rows_dirty) {
        recompute_rows(ui, *document, severities);
        ui.visible_rows_dirty = false;
    }

    draw_filter_row(loc, ui, *document);
    const LayoutMetrics m = explorer_table_metrics(current_layout_metrics());
    // Widths are measured every frame, so changes of language or font take effect at once.
    const ColumnWidths widths = fixed_column_widths(loc, m, fonts);

    // Sideways scrolling only when the area cannot hold the fixed columns and
    // Filename's minimum: then the content gets exactly that width and Filename
    // its minimum; otherwise (inner width 0) the columns fit the area. The
    // vertical scrollbar's width is kept aside.
    constexpr ImGuiTableFlags kTableFlags =
        ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable | ImGuiTableFlags_Hideable |
        ImGuiTableFlags_Sortable | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersOuter |
        ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_ScrollX |
        ImGuiTableFlags_ScrollY;
    const char* const table_name = "##ArchiveExplorerTable";
    // The name's id in this window is the id BeginTable will give the table. This lets the
    // previous frame's table be inspected before the table begins.
    const float needed = needed_table_width(ImGui::GetID(table_name), m, widths);
    const float available = ImGui::GetContentRegionAvail().x - m.scrollbar_size;
    // The scroll bar is added back for the panels' next frame.
    ui.explorer_table_needed = needed + m.scrollbar_size;
    // For example, needed 773 and available 700 make the inner width 773, so the table scrolls
    // sideways. With available 800 the inner width is 0 and the columns fit the area.
    const float inner_width = available >= needed ? 0.0f : needed;
    // The table reads the cell padding when it begins, so the push can end right after BeginTable.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(m.cell_padding_x, ImGui::GetStyle().CellPadding.y));
    const bool shown = ImGui::BeginTable(table_name, kColumnCount, kTableFlags, ImVec2(0.0f, 0.0f), inner_width);
    ImGui::PopStyleVar();
    // ImGui allows EndTable only after BeginTable returned true, so a hidden table returns here.
    if (!shown) return;
    setup_columns(loc, widths);
    // The header row stays in place while the rows scroll vertically.
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableHeadersRow();
    // Sorting is applied after the headers and before the rows, so a header click reorders the
    // rows in this same frame.
    apply_sort_specs(ui, *document, severities);
    // Keys are handled before the rows are drawn, so moves show in this same frame.
    handle_keys(ui, document->entries);

    PendingAction pending;
    ImGuiListClipper clipper;
    // The clipper draws only the rows in view, out of all the visible rows.
    clipper.Begin(static_cast<int>(ui.visible_rows.size()));
    while (clipper.Step()) {
        for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
            draw_row(loc, controller, ui, *document, severities, fonts, static_cast<std::size_t>(row), pending);
        }
    }
    clipper.End();
    ImGui::EndTable();
    // Commands run here, after the table has ended, because they can replace the entry list the
    // rows were drawn from.
    run_pending(controller, ui, native_window, pending);
}

}  // namespace zedireve::ui
