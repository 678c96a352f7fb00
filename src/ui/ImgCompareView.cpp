// The comparison workspace.
//   plain functions   row filter, visible rows, run button, kind keys
//   drawing           top panel, counts line, filters, result table, detail pane
//   reports           JSON and text exports through the save dialog

#include "ui/ImgCompareView.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <string>
#include <utility>

#include "app/ArchiveController.h"
#include "app/Localization.h"
#include "core/ImgFilename.h"
#include "platform/Platform.h"
#include "ui/Fonts.h"
#include "ui/Icons.h"
#include "ui/Layout.h"
#include "ui/Theme.h"
#include "ui/UiState.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {

namespace stdfs = std::filesystem;
using core::CompareDiffKind;

// ---------------------------------------------------------------------------
// Plain functions

bool compare_filter_keeps(int kind_filter, CompareDiffKind kind) {
    // Index 0, and any value outside 1 to 6, keeps every row. Index 1 drops only Unchanged rows,
    // and each of 2 to 6 keeps a single kind; filter 4, for example, keeps only Modified rows.
    switch (kind_filter) {
        case 1: return kind != CompareDiffKind::Unchanged;
        case 2: return kind == CompareDiffKind::Added;
        case 3: return kind == CompareDiffKind::Removed;
        case 4: return kind == CompareDiffKind::Modified;
        case 5: return kind == CompareDiffKind::MetadataDiff;
        case 6: return kind == CompareDiffKind::Ambiguous;
        default: return true;
    }
}

// Returns indices into result.entries in result order, not copies. The table and the selection
// both use these entry indices, so a selected entry stays selected when the search or filter
// changes.
std::vector<std::size_t> visible_compare_rows(const core::ArchiveComparisonResult& result, std::string_view search,
                                              int kind_filter) {
    // The search is a substring match that ignores ASCII case. The needle is lowered once here and
    // each name is lowered per row, so "TXD" finds "car.txd". An empty search keeps every name.
    const std::string needle = core::to_ascii_lower(search);
    std::vector<std::size_t> rows;
    // Reserving for the case where every entry passes avoids regrowth.
    rows.reserve(result.entries.size());
    for (std::size_t i = 0; i < result.entries.size(); ++i) {
        const core::CompareEntryResult& row = result.entries[i];
        if (!compare_filter_keeps(kind_filter, row.status)) continue;
        if (!needle.empty() && core::to_ascii_lower(row.name).find(needle) == std::string::npos) continue;
        rows.push_back(i);
    }
    return rows;
}

// Each path is tested through its UTF-8 form. An empty path on either side, or a running
// comparison, disables the run button.
bool compare_run_enabled(bool busy, const stdfs::path& path_a, const stdfs::path& path_b) {
    return !busy && !platform::to_utf8(path_a).empty() && !platform::to_utf8(path_b).empty();
}

// These are localization keys. Unchanged, and any kind not listed, maps to the unchanged key.
const char* compare_diff_key(CompareDiffKind kind) {
    switch (kind) {
        case CompareDiffKind::Added: return "compare.diff.added";
        case CompareDiffKind::Removed: return "compare.diff.removed";
        case CompareDiffKind::Modified: return "compare.diff.modified";
        case CompareDiffKind::MetadataDiff: return "compare.diff.metadata";
        case CompareDiffKind::Ambiguous: return "compare.diff.ambiguous";
        default: return "compare.diff.unchanged";
    }
}

// ---------------------------------------------------------------------------
// Drawing

namespace {

// Pixels at interface scale 1.
constexpr float kTopPanelHeight = 118.0f;   // the two archive rows and the run row
// This is a minimum; top_panel_layout widens it when a translated label plus spacing is longer.
constexpr float kFieldOffset = 95.0f;       // path fields start this far into a row
constexpr float kPathFieldWidth = 430.0f;   // where the row has room
constexpr float kMinPathFieldWidth = 160.0f;  // and at the least, before the buttons wrap
constexpr float kRunWidth = 190.0f;
constexpr float kProgressWidth = 180.0f;
constexpr float kSearchWidth = 240.0f;
constexpr float kFilterWidth = 160.0f;
constexpr float kMinTableHeight = 140.0f;
// Subtracted, together with kDetailGap, from the remaining height when the table is sized.
constexpr float kDetailHeight = 130.0f;     // left below the table for the detail pane
constexpr float kDetailGap = 8.0f;
constexpr float kStatusColumnWidth = 110.0f;
constexpr float kSizeColumnWidth = 125.0f;
constexpr float kMetaColumnWidth = 165.0f;

// Passing true stops measuring at "##", so ID suffixes such as "###CmpRun" add no width to a
// label.
float text_width(const std::string& text) { return ImGui::CalcTextSize(text.c_str(), nullptr, true).x; }

// Removed and Ambiguous share the error colour, and Unchanged and unlisted kinds are muted. These
// colours match the ones draw_counts uses for each kind.
ThemeColor diff_color(CompareDiffKind kind) {
    switch (kind) {
        case CompareDiffKind::Added: return ThemeColor::Success;
        case CompareDiffKind::Removed: return ThemeColor::Error;
        case CompareDiffKind::Modified: return ThemeColor::Warning;
        case CompareDiffKind::MetadataDiff: return ThemeColor::Info;
        case CompareDiffKind::Ambiguous: return ThemeColor::Error;
        default: return ThemeColor::TextMuted;
    }
}

const char* localized_compare_diff(CompareDiffKind kind) { return loc().tr_c(compare_diff_key(kind)); }

// The monospace font around a scope, when there is one.
class MonoFont {
public:
    // fonts.mono can be null. In that case nothing is pushed and the destructor pops nothing,
    // which keeps the GUI font stack balanced.
    explicit MonoFont(const FontBundle& fonts) : font_(fonts.mono) {
        if (font_) ImGui::PushFont(font_);
    }
    ~MonoFont() {
        if (font_) ImGui::PopFont();
    }
    // Copying is deleted because a copy would pop the font a second time.
    MonoFont(const MonoFont&) = delete;
    MonoFont& operator=(const MonoFont&) = delete;

private:
    ImFont* font_;
};

// A path field that writes back only on an edit, so bytes that are not UTF-8
// survive until typed over.
void path_field(const char* id, std::filesystem::path& path, float width) {
    std::string text = platform::to_utf8(path);
    ImGui::SetNextItemWidth(width);
    if (ImGui::InputText(id, &text)) path = platform::from_utf8(text);
}

// Describes one report format: the dialog title key, the suggested name, the file filter, the
// writer and the success toast key. export_report handles both formats through this one struct.
struct ReportKind {
    const char* title_key;
    const char* default_name;
    platform::FileFilterSpec filter;
    fs::Result<void> (*write)(const core::ArchiveComparisonResult&, const std::filesystem::path&);
    const char* ok_key;
};

const ReportKind kJsonReport{"compare.export_json_title", "img_compare_report.json",
                             {"JSON Files (*.json)", "*.json"}, &app::CompareService::export_report_json,
                             "toast.cmp_json_ok"};
const ReportKind kTextReport{"compare.export_txt_title", "img_compare_report.txt",
                             {"Text Files (*.txt)", "*.txt"}, &app::CompareService::export_report_text,
                             "toast.cmp_txt_ok"};

// Cancelling the dialog yields no target, so nothing is written and no toast is shown. A failed
// write shows the writer's own error message in an error toast.
void export_report(const ReportKind& kind, const core::ArchiveComparisonResult& result, UiState& ui,
                   void* native_window) {
    const auto target = platform::save_file_dialog(native_window, loc().tr(kind.title_key), kind.default_name,
                                                   {kind.filter});
    if (!target) return;
    const fs::Result<void> written = kind.write(result, *target);
    if (written.is_ok()) {
        ui.push_toast(loc().tr(kind.ok_key), platform::to_utf8(target->filename()), false, kToastSeconds);
    } else {
        ui.push_toast(loc().tr("toast.cmp_export_failed"), written.error->message, true, kToastSeconds);
    }
}

void side_size_cell(const core::CompareSideInfo& side, const FontBundle& fonts) {
    MonoFont mono(fonts);
    // A side missing from its archive shows a disabled dash instead of a size.
    if (side.present) {
        // The cast makes the argument match %llu whatever integer type size_bytes has.
        ImGui::Text("%llu", static_cast<unsigned long long>(side.size_bytes));
    } else {
        ImGui::TextDisabled("-");
    }
}

// format carries one %s, which receives either the hash or the localized not-present text.
void sha_line(const char* format, const core::CompareSideInfo& side) {
    ImGui::Text(format, side.present ? side.sha256.c_str() : loc().tr_c("common.not_present"));
}

// Step 1: the archive the Tools menu sent goes to A; B stays.
void take_preset(ImgCompareView& view, UiState& ui) {
    if (!ui.compare_preset_path) return;
    // Moving the path out and then resetting the preset consumes it. A is therefore set only on
    // the frame the preset arrives, and later edits to A are not overwritten.
    view.path_a = std::move(*ui.compare_preset_path);
    ui.compare_preset_path.reset();
}

// Step 2: a finished comparison; a failed one clears the previous result.
void take_completion(ImgCompareView& view, UiState& ui) {
    // A value comes back only when a comparison has finished since the last poll, so the toast
    // below is pushed once.
    std::optional<app::CompareCompletion> done = view.service.poll_completion();
    if (!done) return;
    // A cancelled run is reported as a success whose result has canceled set. Its toast is marked
    // as cancelled, and its partial result is still kept below.
    const bool canceled = done->success && done->result && done->result->canceled;
    ui.push_task_toast(done->message, done->detail, canceled, !done->success, kToastSeconds);
    if (done->success && done->result) {
        view.result = std::move(*done->result);
    } else {
        view.result.reset();
    }
    // Any completion clears the selection, because the old index referred to the previous result's
    // entries.
    view.selected_index.reset();
}

// Holds everything that differs between rows A and B: the localization keys, the widget IDs and a
// member pointer to the path. This lets one loop draw both rows.
struct SideRow {
    const char* text_key;
    const char* field_id;
    const char* browse_key;
    const char* browse_id;
    const char* select_key;
    const char* active_key;
    const char* active_id;
    // view.*path selects path_a or path_b of the view.
    std::filesystem::path ImgCompareView::*path;
};
constexpr SideRow kSides[] = {
    {"compare.archive_a", "##CompA", "compare.browse_a", "###CmpBrowseA", "compare.select_a", "compare.use_active_a",
     "###CmpActiveA", &ImgCompareView::path_a},
    {"compare.archive_b", "##CompB", "compare.browse_b", "###CmpBrowseB", "compare.select_b", "compare.use_active_b",
     "###CmpActiveB", &ImgCompareView::path_b},
};

// Where the top panel's items go this frame; its height follows from the lines.
struct TopPanelLayout {
    // Measured from the start of the row, and shared by both rows so the two fields line up.
    float field_x = 0.0f;            // start of the path fields, from the row's start
    float field_width[2] = {};       // per archive row
    RowFlow sides[2];                // label and field, browse, use active
    RowFlow run;                     // run, progress, cancel, exports
    // The total line count across the three rows, which draw_top_panel passes to panel_height for
    // the child's height.
    int lines() const { return sides[0].lines + sides[1].lines + run.lines; }
};

// The run row's items, in drawing order.
struct RunRowItems {
    bool progress = false;  // busy with a known total
    bool cancel = false;    // busy
    bool exports = false;   // idle with a result
};

RunRowItems run_row_items(const ImgCompareView& view, bool busy, const app::TaskProgress& progress) {
    // Progress requires total > 0, so the division in draw_run_row never has a zero denominator.
    // Exports require both an idle service and a stored result.
    return {busy && progress.total > 0, busy, !busy && view.result.has_value()};
}

// The "###CmpRun" suffix keeps the button's ID fixed while the icon and the translated text vary.
std::string run_label() { return std::string(icon::kValidate) + " " + loc().tr("compare.run") + "###CmpRun"; }


// Widths are measured before anything is drawn so that flow_items can decide where lines wrap. The
// items must appear in the same order and under the same conditions as draw_archive_rows and
// draw_run_row place them.
TopPanelLayout top_panel_layout(const LayoutMetrics& m, float available, bool has_active, const RunRowItems& run) {
    TopPanelLayout layout;
    // field_x is the larger of the scaled offset and the wider label plus spacing. At scale 1,
    // with labels of 80 and 110 px and spacing 8, that gives max(95, 118) = 118.
    layout.field_x = std::max(m.px(kFieldOffset), std::max(text_width(loc().tr(kSides[0].text_key)),
                                                           text_width(loc().tr(kSides[1].text_key))) +
                                                      m.spacing_x);
    for (int i = 0; i < 2; ++i) {
        const SideRow& side = kSides[i];
        const float browse = button_width(m, text_width(loc_label(side.browse_key, side.browse_id)));
        // The use-active button exists only while a document is open. Its width counts only then,
        // matching the check on active in draw_archive_rows.
        const float active = has_active ? button_width(m, text_width(loc_label(side.active_key, side.active_id))) : 0.0f;
        const float trailing = m.spacing_x + browse + (has_active ? m.spacing_x + active : 0.0f);
        layout.field_width[i] =
            field_width(available - layout.field_x, trailing, m.px(kPathFieldWidth), m.px(kMinPathFieldWidth));
        // Item 0 is the label and field together, measured from the row start. Browse is flow item
        // 1 and use active is item 2, the numbers that draw_archive_rows passes to place.
        std::vector<float> widths = {layout.field_x + layout.field_width[i], browse};
        if (has_active) widths.push_back(active);
        layout.sides[i] = flow_items(widths, available, m.spacing_x);
    }
    // The order of pushes here must equal the order in which draw_run_row advances its item
    // counter.
    std::vector<float> widths = {sized_button_width(m, kRunWidth, text_width(run_label()))};
    if (run.progress) widths.push_back(m.px(kProgressWidth));
    if (run.cancel) widths.push_back(button_width(m, text_width(loc().tr("common.cancel"))));
    if (run.exports) {
        widths.push_back(button_width(m, text_width(loc_label("compare.export_json", "###CmpExpJson"))));
        widths.push_back(button_width(m, text_width(loc_label("compare.export_txt", "###CmpExpTxt"))));
    }
    layout.run = flow_items(widths, available, m.spacing_x);
    return layout;
}

// Rows A and B of the top panel: label, path field, browse, use active.
void draw_archive_rows(ImgCompareView& view, const app::ArchiveController& controller, bool busy,
                       void* native_window, const TopPanelLayout& layout) {
    app::LocalizationManager& l = loc();
    // GetCursorStartPos makes field_x a position inside the child, so SameLine puts both fields at
    // the same x.
    const float field_x = ImGui::GetCursorStartPos().x + layout.field_x;
    const app::ArchiveDocument* active = controller.active_document();
    const std::vector<platform::FileFilterSpec> img_filter = {{"IMG Archives (*.img)", "*.img"}};

    for (int i = 0; i < 2; ++i) {
        const SideRow& side = kSides[i];
        const RowFlow& flow = layout.sides[i];
        // A reference into the view, so typed edits, dialog picks and the active path all write
        // straight to path_a or path_b.
        std::filesystem::path& path = view.*side.path;
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(l.tr_c(side.text_key));
        ImGui::SameLine(field_x);
        path_field(side.field_id, path, layout.field_width[i]);
        flow.place(1);
        // The button is still drawn while a task runs, but its click is ignored then, so no dialog
        // opens mid-comparison.
        if (ImGui::Button(loc_label(side.browse_key, side.browse_id).c_str()) && !busy) {
            if (auto chosen = platform::open_file_dialog(native_window, l.tr(side.select_key), img_filter))
                path = std::move(*chosen);
        }
        if (active) {
            flow.place(2);
            if (ImGui::Button(loc_label(side.active_key, side.active_id).c_str()) && !busy)
                path = active->archive.data.path;
        }
    }
}

// Row 3 of the top panel: run, then progress and cancel, or the report exports.
void draw_run_row(ImgCompareView& view, UiState& ui, bool busy, void* native_window, const RowFlow& flow,
                  const RunRowItems& items, const app::TaskProgress& progress) {
    app::LocalizationManager& l = loc();
    const LayoutMetrics m = current_layout_metrics();
    const bool can_run = compare_run_enabled(busy, view.path_a, view.path_b);
    std::size_t item = 0;
    // place(i) positions item i according to the wrap decisions made in top_panel_layout.
    flow.place(item++);
    // The accent colour and the disabled scope each open and close around the run button only.
    ImGui::PushStyleColor(ImGuiCol_Button, theme_color(ThemeColor::Accent));
    ImGui::BeginDisabled(!can_run);
    if (sized_button(run_label().c_str(), kRunWidth))
        view.service.start_compare(view.path_a, view.path_b);
    ImGui::EndDisabled();
    ImGui::PopStyleColor();
    if (items.progress) {
        flow.place(item++);
        // items.progress holds only when total > 0. For example, done 250 of total 1000 fills a
        // quarter of the bar.
        const double fraction = static_cast<double>(progress.done) / static_cast<double>(progress.total);
        ImGui::ProgressBar(static_cast<float>(fraction), ImVec2(m.px(kProgressWidth), 0.0f));
    }
    if (items.cancel) {
        flow.place(item++);
        if (ImGui::Button(l.tr_c("common.cancel"))) view.service.cancel();
    }
    if (items.exports) {
        flow.place(item++);
        // Exports appear only while idle with a result, so *view.result exists in both handlers.
        if (ImGui::Button(loc_label("compare.export_json", "###CmpExpJson").c_str()))
            export_report(kJsonReport, *view.result, ui, native_window);
        flow.place(item++);
        if (ImGui::Button(loc_label("compare.export_txt", "###CmpExpTxt").c_str()))
            export_report(kTextReport, *view.result, ui, native_window);
    }
}

// Step 4: the panel of the two archives and the run row, as high as its lines.
void draw_top_panel(ImgCompareView& view, const app::ArchiveController& controller, UiState& ui, bool busy,
                    void* native_window) {
    const LayoutMetrics m = current_layout_metrics();
    // Progress is read only while busy. When idle, a zeroed value leaves the bar out through
    // run_row_items.
    const app::TaskProgress progress = busy ? view.service.progress_snapshot() : app::TaskProgress{};
    const RunRowItems run = run_row_items(view, busy, progress);
    // The layout is computed from the outer region before BeginChild, so the child's left and
    // right padding are subtracted up front.
    const float available = ImGui::GetContentRegionAvail().x - 2.0f * m.window_padding_x;
    // The layout gets the same busy state and run items as the drawing, which keeps the widths and
    // the placed items in step.
    const TopPanelLayout layout = top_panel_layout(m, available, controller.active_document() != nullptr, run);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, theme_color(ThemeColor::Surface));
    // The height follows the wrapped line count, so buttons pushed onto extra lines still fit
    // inside the panel.
    ImGui::BeginChild("##CompareTop", ImVec2(0.0f, panel_height(m, kTopPanelHeight, layout.lines())), true);
    draw_archive_rows(view, controller, busy, native_window, layout);
    draw_run_row(view, ui, busy, native_window, layout.run, run, progress);
    ImGui::EndChild();
    ImGui::PopStyleColor();
}

// Step 5: nothing compared yet.
void draw_empty_prompt() {
    ImGui::Spacing();
    ImGui::TextDisabled("%s", loc().tr_c("compare.empty_prompt"));
}

// Step 6: counts of the whole result, whatever the filter; a narrow window
// continues them on the next line.
void draw_counts(const core::ArchiveComparisonResult& r) {
    app::LocalizationManager& l = loc();
    // The order here drives both the text and the colour arrays below.
    const std::pair<const char*, std::uint64_t> counts[] = {
        {"compare.unchanged", r.unchanged}, {"compare.added", r.added},       {"compare.removed", r.removed},
        {"compare.modified", r.modified},   {"compare.metadata", r.metadata_diff}, {"compare.ambiguous", r.ambiguous},
    };
    // Each colour matches its count by position, and matches diff_color for the same kind.
    const ThemeColor count_colors[] = {ThemeColor::TextMuted, ThemeColor::Success, ThemeColor::Error,
                                       ThemeColor::Warning,   ThemeColor::Info,    ThemeColor::Error};
    // texts[0] is the prefix with both entry totals. texts[1] to texts[6] are the counts, which
    // are flow items i + 1 in the loop below.
    std::vector<std::string> texts = {l.trf("compare.counts_prefix", {{"a", std::to_string(r.archive_a_entries)},
                                                                       {"b", std::to_string(r.archive_b_entries)}})};
    for (const auto& [key, count] : counts) texts.push_back(l.trf(key, {{"count", std::to_string(count)}}));
    std::vector<float> widths;
    for (const std::string& text : texts) widths.push_back(ImGui::CalcTextSize(text.c_str()).x);
    const RowFlow flow = flow_items(widths, ImGui::GetContentRegionAvail().x, ImGui::GetStyle().ItemSpacing.x);

    // The prefix is flow item 0, drawn at the start of the line without a placement.
    ImGui::TextUnformatted(texts[0].c_str());
    for (std::size_t i = 0; i < std::size(counts); ++i) {
        flow.place(i + 1);
        ImGui::TextColored(theme_color(count_colors[i]), "%s", texts[i + 1].c_str());
    }
}

// Step 7: search and kind filter.
void draw_filters(ImgCompareView& view) {
    app::LocalizationManager& l = loc();
    const LayoutMetrics m = current_layout_metrics();
    // The widest translated entry is passed to combo_width, so the combo is sized from the text of
    // the current language.
    const char* filter_items[kCompareFilterCount];
    float widest = 0.0f;
    for (int i = 0; i < kCompareFilterCount; ++i) {
        filter_items[i] = l.tr_c(kCompareFilterKeys[i]);
        widest = std::max(widest, ImGui::CalcTextSize(filter_items[i]).x);
    }
    const float filter_width = combo_width(m, kFilterWidth, widest);
    const float widths[] = {m.px(kSearchWidth), filter_width};
    const RowFlow flow = flow_items(widths, ImGui::GetContentRegionAvail().x, m.spacing_x);
    ImGui::SetNextItemWidth(m.px(kSearchWidth));
    ImGui::InputTextWithHint("##CmpSearch", l.tr_c("compare.search_hint"), &view.search);
    flow.place(1);
    ImGui::SetNextItemWidth(filter_width);
    // The last argument lets the popup show every entry without scrolling. The chosen index goes
    // straight into kind_filter, which compare_filter_keeps reads on the next build of the rows.
    ImGui::Combo("##CmpFilter", &view.kind_filter, filter_items, kCompareFilterCount, kCompareFilterCount);
}

// One row of the result table: the row `index` of the result.
void draw_result_row(ImgCompareView& view, std::size_t index, const FontBundle& fonts) {
    // index is an entry index, not a visible row number, so it compares directly with
    // selected_index.
    const core::CompareEntryResult& row = view.result->entries[index];
    ImGui::TableNextRow();
    // Pushing the entry index keeps widget IDs distinct between rows.
    ImGui::PushID(static_cast<int>(index));

    ImGui::TableSetColumnIndex(0);
    // The selectable has no visible text. SpanAllColumns makes the whole row clickable, and
    // AllowItemOverlap lets the status text drawn after it on the same line sit over it.
    const std::string select_id = "##cmp_" + std::to_string(index);
    if (ImGui::Selectable(select_id.c_str(), view.selected_index == index,
                          ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowItemOverlap))
        view.selected_index = index;
    ImGui::SameLine();
    ImGui::TextColored(theme_color(diff_color(row.status)), "%s", localized_compare_diff(row.status));

    ImGui::TableSetColumnIndex(1);
    ImGui::TextUnformatted(row.name.c_str());
    ImGui::TableSetColumnIndex(2);
    side_size_cell(row.a, fonts);
    ImGui::TableSetColumnIndex(3);
    side_size_cell(row.b, fonts);
    ImGui::TableSetColumnIndex(4);
    {
        MonoFont mono(fonts);
        // Prints A's streaming/archive pair against B's, with 0/0 for a missing side; for example,
        // "0/12 vs 0/14".
        ImGui::Text("%u/%u vs %u/%u", row.a.present ? row.a.streaming_size : 0u, row.a.present ? row.a.archive_size : 0u,
                    row.b.present ? row.b.streaming_size : 0u, row.b.present ? row.b.archive_size : 0u);
    }
    ImGui::TableSetColumnIndex(5);
    ImGui::TextUnformatted(row.detail.c_str());
    ImGui::PopID();
}

// Step 9: the visible rows of step 8, through a list clipper.
void draw_result_table(ImgCompareView& view, const std::vector<std::size_t>& rows, const FontBundle& fonts) {
    const ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersOuterH |
                                  ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_BordersOuterV |
                                  ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_ScrollY;
    const LayoutMetrics m = current_layout_metrics();
    // The table takes what remains after reserving room for the detail pane and the gap, but never
    // less than the minimum. At scale 1 with 500 px left, it gets 500 - 138 = 362.
    const float table_height =
        std::max(m.px(kMinTableHeight), ImGui::GetContentRegionAvail().y - m.px(kDetailHeight + kDetailGap));
    // BeginTable returns false when the table is not visible, and EndTable must then not be
    // called, hence the early return.
    if (!ImGui::BeginTable("##CmpTable", 6, flags, ImVec2(0.0f, table_height))) return;
    // Freezes the header row so it stays in view while the rows scroll.
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableSetupColumn(loc_label("compare.col.status", "###CmpColStatus").c_str(), ImGuiTableColumnFlags_WidthFixed,
                            m.px(kStatusColumnWidth));
    // The stretch weights 1.5 and 2.0 split the leftover width 3:4 between the name and detail
    // columns.
    ImGui::TableSetupColumn(loc_label("compare.col.name", "###CmpColName").c_str(), ImGuiTableColumnFlags_WidthStretch,
                            1.5f);
    ImGui::TableSetupColumn(loc_label("compare.col.size_a", "###CmpColA").c_str(), ImGuiTableColumnFlags_WidthFixed,
                            m.px(kSizeColumnWidth));
    ImGui::TableSetupColumn(loc_label("compare.col.size_b", "###CmpColB").c_str(), ImGuiTableColumnFlags_WidthFixed,
                            m.px(kSizeColumnWidth));
    ImGui::TableSetupColumn(loc_label("compare.col.meta", "###CmpColMeta").c_str(), ImGuiTableColumnFlags_WidthFixed,
                            m.px(kMetaColumnWidth));
    ImGui::TableSetupColumn(loc_label("compare.col.detail", "###CmpColDetail").c_str(),
                            ImGuiTableColumnFlags_WidthStretch, 2.0f);
    ImGui::TableHeadersRow();

    // The clipper asks only for the rows in view, which keeps large results cheap to draw; it
    // assumes every row has the same height.
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(rows.size()));
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
            draw_result_row(view, rows[static_cast<std::size_t>(i)], fonts);
    }
    ImGui::EndTable();
}

// Step 10: the selected row's hashes and detail, or the prompt.
void draw_detail_pane(const ImgCompareView& view, const FontBundle& fonts) {
    app::LocalizationManager& l = loc();
    // Called only after render has checked that a result exists.
    const core::ArchiveComparisonResult& r = *view.result;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, theme_color(ThemeColor::Surface));
    // A zero size makes the pane fill whatever height the table left.
    ImGui::BeginChild("##CmpDetail", ImVec2(0.0f, 0.0f), true);
    // The entry is shown only when the index lies inside the current entries; otherwise the prompt
    // is shown.
    if (view.selected_index && *view.selected_index < r.entries.size()) {
        const core::CompareEntryResult& row = r.entries[*view.selected_index];
        ImGui::TextUnformatted(
            l.trf("compare.detail_entry", {{"name", row.name}, {"status", localized_compare_diff(row.status)}})
                .c_str());
        {
            MonoFont mono(fonts);
            sha_line("SHA-256 A: %s", row.a);
            sha_line("SHA-256 B: %s", row.b);
        }
        ImGui::TextDisabled("%s", row.detail.c_str());
    } else {
        ImGui::TextDisabled("%s", l.tr_c("compare.detail_prompt"));
    }
    ImGui::EndChild();
    ImGui::PopStyleColor();
}

}  // namespace

void ImgCompareView::render(app::ArchiveController& controller, UiState& ui, void* native_window,
                            const FontBundle& fonts) {
    // The preset and the completion are taken before busy is read. A comparison that finished this
    // frame therefore shows its result and re-enables the run button in the same frame.
    take_preset(*this, ui);
    take_completion(*this, ui);
    // Every drawing step receives this one value, so the measured layout and the drawn items agree
    // even if the task ends mid-frame.
    const bool busy = service.is_busy();  // one reading for the whole frame
    draw_top_panel(*this, controller, ui, busy, native_window);
    // A failed run also ends here, because take_completion cleared the result.
    if (!result) {
        draw_empty_prompt();
        return;
    }
    draw_counts(*result);
    draw_filters(*this);
    // Rebuilding from search and kind_filter each frame makes edits apply at once with no cached
    // list to keep in sync.
    draw_result_table(*this, visible_compare_rows(*result, search, kind_filter), fonts);  // rows anew every frame
    draw_detail_pane(*this, fonts);
}

}  // namespace zedireve::ui
