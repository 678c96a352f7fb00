// Drawing of the texture bench, once per frame while it is the active workspace:
//   render          pending request, completions, thumbnail uploads, layout
//   toolbar         open, search, size bucket, order, export format and buttons
//   card grid       count line and cards, clipped by rows of two
//   preview pane    controls, background, image or the cannot-render text
//   inspector       the focused texture's details and the dictionary's warnings
//   export status   a running export's progress and Cancel

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cstdint>
#include <span>

#include "app/ArchiveController.h"
#include "app/Localization.h"
#include "core/rw/RwStream.h"
#include "platform/Platform.h"
#include "ui/Fonts.h"
#include "ui/Layout.h"
#include "ui/MainView.h"
#include "ui/Theme.h"
#include "ui/TxdBenchView.h"
#include "ui/UiState.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {
using core::rw::TxdTexture;

namespace {

// Icon-font glyphs as UTF-8 bytes, drawn before the Open button's text and the loading line.
constexpr const char* kGlyphFolderOpen = "\xEF\x81\xBC";  // U+F07C
constexpr const char* kGlyphSync = "\xEF\x80\xA1";        // U+F021

// Pixels at interface scale 1.
constexpr float kUnsupportedLabelX = 12.0f;  // inside the card
constexpr float kUnsupportedLabelY = 38.0f;
constexpr float kChannelWidth = 85.0f;       // preview controls
constexpr float kBackgroundWidth = 100.0f;
constexpr float kFilterWidth = 95.0f;
constexpr float kZoomWidth = 110.0f;
constexpr float kMipWidth = 135.0f;
constexpr float kCannotRenderInset = 16.0f;  // the cannot-render text from the image area's corner
// Background of a selected card; unselected cards use the raised surface colour.
const ImVec4 kSelectedCardColor(0.18f, 0.27f, 0.42f, 1.0f);
constexpr float kCheckerCell = 16.0f;  // background cells, in pixels at every scale

// ImGui takes the OpenGL texture name as an opaque id. Widening through intptr_t gives a
// well-formed integer-to-pointer cast.
ImTextureID texture_id(const render::GpuTexture& texture) {
    return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(texture.id));
}

// A combo over translated item keys; true when the choice changed.
bool translated_combo(const char* id, int* value, std::span<const char* const> keys) {
    app::LocalizationManager& loc = ui::loc();
    // Room for eight labels; the key lists passed here have five items at most.
    const char* items[8] = {};
    int count = 0;
    for (const char* key : keys) items[count++] = loc.tr_c(key);
    return ImGui::Combo(id, value, items, count);
}

// The widest of the texts, or of the texts of locale keys when `translated`.
float widest_text(std::span<const char* const> texts, bool translated) {
    float widest = 0.0f;
    for (const char* text : texts) {
        // Lets combos grow to fit their longest item in the current language, whatever the fixed
        // default width.
        widest = std::max(widest, ImGui::CalcTextSize(translated ? loc().tr_c(text) : text).x);
    }
    return widest;
}

void draw_background(int style, ImVec2 p, ImVec2 a) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 end(p.x + a.x, p.y + a.y);
    // Styles 1 and 2 fill the area with one colour; every other value draws the checker.
    if (style == 1) {
        dl->AddRectFilled(p, end, IM_COL32(0x14, 0x16, 0x1B, 0xFF));
        return;
    }
    if (style == 2) {
        dl->AddRectFilled(p, end, IM_COL32(0xE6, 0xEA, 0xF0, 0xFF));
        return;
    }
    // An empty area draws no checker and pushes no clip rect.
    if (a.x <= 0.0f || a.y <= 0.0f) return;
    // The last row and column of cells run past the area when its sides are not multiples of 16;
    // the clip rect trims them.
    dl->PushClipRect(p, end, true);
    for (float y = 0.0f; y < a.y; y += kCheckerCell) {
        for (float x = 0.0f; x < a.x; x += kCheckerCell) {
            // Cell column plus cell row decides the colour. Even sums take the darker grey: cell
            // (1,0) is lighter and (1,1) darker, alternating like a chessboard.
            const int parity = static_cast<int>(x / kCheckerCell) + static_cast<int>(y / kCheckerCell);
            const ImU32 color = parity % 2 == 0 ? IM_COL32(0x24, 0x27, 0x2E, 0xFF) : IM_COL32(0x34, 0x38, 0x42, 0xFF);
            dl->AddRectFilled(ImVec2(p.x + x, p.y + y), ImVec2(p.x + x + kCheckerCell, p.y + y + kCheckerCell), color);
        }
    }
    dl->PopClipRect();
}

const std::string& yes_no(bool flag) { return loc().tr(flag ? "common.yes" : "common.no"); }

}  // namespace

// --- toolbar ---

namespace {

// The key order matches TxdDimensionFilter, so the combo's index is the filter value itself.
const char* const kDimKeys[] = {"txd.dim.all", "txd.dim.le64", "txd.dim.128", "txd.dim.256", "txd.dim.ge512"};
// Same order as TxdSortMode, so the index is sort_mode.
const char* const kSortKeys[] = {"txd.sort.disk", "txd.sort.name", "txd.sort.size"};
const char* const kFormats[] = {"PNG", "TGA", "BMP"};
// Same order as TxdChannelMode: 0 RGBA, 1 RGB, 2 Alpha.
const char* const kChannels[] = {"RGBA", "RGB", "Alpha"};
// Same order as background_style: 0 checker, 1 dark, 2 light.
const char* const kBackgroundKeys[] = {"txd.bg.checker", "txd.bg.dark", "txd.bg.light"};
const char* const kFilterKeys[] = {"txd.filter.linear", "txd.filter.nearest"};

void draw_toolbar(TxdBenchView& view, UiState& ui, void* native_window, bool busy) {
    app::LocalizationManager& loc = ui::loc();
    const LayoutMetrics m = current_layout_metrics();
    // The ###TxdOpen suffix keeps the widget ID fixed while the visible, translated label changes
    // with the language.
    const std::string open_label = std::string(kGlyphFolderOpen) + " " + loc.tr("txd.open_btn") + "###TxdOpen";
    const std::string sel_label = loc.tr("txd.export_selected") + "###TxdExpSel";
    const std::string all_label = loc.tr("txd.export_all") + "###TxdExpAll";
    // Passing true measures only the visible part, without the ### ID suffix.
    const auto button = [&m](const std::string& text) {
        return button_width(m, ImGui::CalcTextSize(text.c_str(), nullptr, true).x);
    };

    // Open, search, size, order, "|", format, the two exports; a narrow
    // window continues them on a second line.
    const float dim_width = combo_width(m, kTxdDimFilterWidth, widest_text(kDimKeys, true));
    const float sort_width = combo_width(m, kTxdSortWidth, widest_text(kSortKeys, true));
    const float format_width = combo_width(m, kTxdFormatWidth, widest_text(kFormats, false));
    const float widths[] = {button(open_label), m.px(kTxdSearchWidth), dim_width,    sort_width,
                            ImGui::CalcTextSize("|").x, format_width, button(sel_label), button(all_label)};
    // Each place call below follows the order of widths, item by item, so a new toolbar item needs
    // its width at the same index.
    const RowFlow flow = flow_items(widths, ImGui::GetContentRegionAvail().x - 2.0f * m.window_padding_x, m.spacing_x);

    ImGui::PushStyleColor(ImGuiCol_ChildBg, theme_color(ThemeColor::Surface));
    begin_bar("##TxdToolbar", m, kTxdToolbarHeight, flow.lines);
    std::size_t item = 0;

    flow.place(item++);
    // The click still registers while a load runs; only the dialog and a new load are held back
    // until the loader is idle.
    if (ImGui::Button(open_label.c_str()) && !busy) {
        const std::vector<platform::FileFilterSpec> filters = {{"RenderWare TXD (*.txd)", "*.txd"},
                                                               {"All Files (*.*)", "*.*"}};
        if (auto path = platform::open_file_dialog(native_window, loc.tr("txd.open_dialog"), filters)) {
            // The file loads in the background, and handle_loader_completions installs it on a
            // later frame.
            view.loader.start_load_txd_from_file(*path, false);
        }
    }
    flow.place(item++);
    ImGui::SetNextItemWidth(m.px(kTxdSearchWidth));
    ImGui::InputTextWithHint("##TxdSearch", loc.tr_c("txd.search_hint"), &view.search);
    flow.place(item++);
    ImGui::SetNextItemWidth(dim_width);
    translated_combo("##DimFilter", &view.dimension_filter, kDimKeys);
    flow.place(item++);
    ImGui::SetNextItemWidth(sort_width);
    translated_combo("##TxdSort", &view.sort_mode, kSortKeys);
    flow.place(item++);
    ImGui::TextDisabled("|");
    flow.place(item++);
    ImGui::SetNextItemWidth(format_width);
    // export_format is read only when an export starts, so a change during an export applies to
    // the next one.
    ImGui::Combo("##ExpFmt", &view.export_format, kFormats, 3);

    // One export at a time.
    const bool can_export = view.dictionary && !view.dictionary->textures.empty() && !view.exporter.is_busy();
    flow.place(item++);
    // Export selected also needs a non-empty selection. Ctrl-clicking every selected card off
    // leaves it disabled.
    ImGui::BeginDisabled(!can_export || view.selected_textures.empty());
    if (ImGui::Button(sel_label.c_str())) view.export_textures(false, native_window, ui);
    ImGui::EndDisabled();
    flow.place(item++);
    ImGui::BeginDisabled(!can_export);
    if (ImGui::Button(all_label.c_str())) view.export_textures(true, native_window, ui);
    ImGui::EndDisabled();

    // Closes the bar's child window before its background colour is popped.
    ImGui::EndChild();
    ImGui::PopStyleColor();
}

// --- card grid ---

void draw_card(TxdBenchView& view, std::size_t index, const LayoutMetrics& m) {
    app::LocalizationManager& loc = ui::loc();
    const ImVec2 thumb_size(m.px(kTxdThumbWidth), m.px(kTxdThumbHeight));
    const TxdTexture& texture = view.dictionary->textures[index];
    const bool selected = view.selected_textures.contains(index);
    // The texture index scopes the card's IDs, so each card's ##ThumbCard child is distinct.
    ImGui::PushID(static_cast<int>(index));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, selected ? kSelectedCardColor : theme_color(ThemeColor::SurfaceRaised));
    ImGui::BeginChild("##ThumbCard", txd_card_size(m), true, ImGuiWindowFlags_NoScrollbar);
    // A texture without a slot is drawn like one whose thumbnail has not uploaded yet.
    const render::GpuTexture* thumb = index < view.thumbnails.size() ? &view.thumbnails[index] : nullptr;
    if (thumb && thumb->id != 0) {
        ImGui::Image(texture_id(*thumb), thumb_size, ImVec2(0, 0), ImVec2(1, 1));
    } else {
        ImGui::Dummy(thumb_size);
        // With no image, this is false when the upload walk has already passed the texture or when
        // it has no decoded level.
        if (!view.thumbnail_pending(index)) {
            // Still waiting shows an empty box; only a texture that cannot upload is labelled.
            ImGui::SetCursorPos(ImVec2(m.px(kUnsupportedLabelX), m.px(kUnsupportedLabelY)));
            ImGui::TextColored(theme_color(ThemeColor::Warning), "%s", loc.tr_c("txd.unsupported"));
        }
    }
    ImGui::TextUnformatted(texture.name.empty() ? loc.tr_c("common.unnamed") : texture.name.c_str());
    // Dimensions are widened to unsigned to match %u.
    ImGui::TextDisabled("%ux%u  %s", static_cast<unsigned>(texture.width), static_cast<unsigned>(texture.height),
                        texture.format_name.c_str());
    ImGui::EndChild();
    // The card as one item: a click on its image or text lands here.
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) view.click_card(index, ImGui::GetIO().KeyCtrl);
    ImGui::PopStyleColor();
    ImGui::PopID();
}

// While the loader works, only the loading line is shown, even over a dictionary already
// installed. The cards return once it is idle.
void draw_grid(TxdBenchView& view, bool busy) {
    app::LocalizationManager& loc = ui::loc();
    if (busy) {
        ImGui::TextColored(theme_color(ThemeColor::AccentHover), "%s %s", kGlyphSync, loc.tr_c("txd.loading"));
        return;
    }
    // With no dictionary, the prompt is shown, followed by the last load error if there is one.
    if (!view.dictionary) {
        ImGui::TextDisabled("%s", loc.tr_c("txd.empty_prompt"));
        if (!view.last_error.empty()) {
            ImGui::TextColored(theme_color(ThemeColor::Error), "%s", view.last_error.c_str());
        }
        return;
    }
    // Rebuilt on every frame from the search text, size bucket and order, so each edit shows at
    // once. visible holds dictionary indices in display order.
    const std::vector<std::size_t> visible =
        build_visible_textures(*view.dictionary, view.search, view.dimension_filter, view.sort_mode);
    const std::string showing = loc.trf("txd.showing", {{"visible", std::to_string(visible.size())},
                                                        {"total", std::to_string(view.dictionary->textures.size())}});
    ImGui::TextDisabled("%s", showing.c_str());
    ImGui::Separator();

    // Two cards a row; only the rows in sight are submitted.
    const LayoutMetrics m = current_layout_metrics();
    // Rows of two, rounded up: 5 visible cards give 3 rows, the last holding one card.
    const int rows = static_cast<int>((visible.size() + 1) / 2);
    ImGuiListClipper clipper;
    // Every row is one card height plus vertical spacing; the clipper uses this step to skip rows
    // out of sight.
    clipper.Begin(rows, txd_card_size(m).y + m.spacing_y);
    while (clipper.Step()) {
        for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
            const std::size_t first = static_cast<std::size_t>(row) * 2;
            draw_card(view, visible[first], m);
            // Only an odd count leaves a row's second slot empty, on the last row.
            if (first + 1 < visible.size()) {
                ImGui::SameLine();
                draw_card(view, visible[first + 1], m);
            }
        }
    }
}

// --- preview pane ---

bool has_focus(const TxdBenchView& view) {
    // Focus is valid only while a dictionary is shown and the index lies inside it.
    return view.dictionary && view.focused_texture < view.dictionary->textures.size();
}

void draw_preview_controls(TxdBenchView& view) {
    const LayoutMetrics m = current_layout_metrics();
    const TxdTexture* focused = has_focus(view) ? &view.dictionary->textures[view.focused_texture] : nullptr;
    const bool show_levels = focused && !focused->mips.empty();
    // A level past the focused texture's mips labels level 0, matching the fallback in
    // rebuild_preview_gpu_texture.
    const std::size_t shown = show_levels && view.mip_level < focused->mips.size() ? view.mip_level : 0;
    const std::string level_label = show_levels ? mip_label(shown, focused->mips[shown]) : std::string();
    const std::string fit_label = loc_label("txd.fit", "###TxdFit");

    // Channels, background, filter, fit, zoom (without fit), level; a narrow
    // pane continues them on the next line.
    const float channel_width = combo_width(m, kChannelWidth, widest_text(kChannels, false));
    const float background_width = combo_width(m, kBackgroundWidth, widest_text(kBackgroundKeys, true));
    const float filter_width = combo_width(m, kFilterWidth, widest_text(kFilterKeys, true));
    const float mip_width = combo_width(m, kMipWidth, ImGui::CalcTextSize(level_label.c_str()).x);
    std::vector<float> widths = {channel_width, background_width, filter_width,
                                 checkbox_width(m, ImGui::CalcTextSize(fit_label.c_str(), nullptr, true).x)};
    // The zoom slider and the level combo take a slot only when they will be drawn, so later item
    // indices shift with fit_to_view and show_levels.
    if (!view.fit_to_view) widths.push_back(m.px(kZoomWidth));
    if (show_levels) widths.push_back(mip_width);
    const RowFlow flow = flow_items(widths, ImGui::GetContentRegionAvail().x, m.spacing_x);
    std::size_t item = 0;

    flow.place(item++);
    ImGui::SetNextItemWidth(channel_width);
    // A channel change alters the uploaded pixels and needs a rebuild; a background change only
    // alters drawing.
    if (ImGui::Combo("##Chan", &view.channel_mode, kChannels, 3)) view.rebuild_preview_gpu_texture();
    flow.place(item++);
    ImGui::SetNextItemWidth(background_width);
    translated_combo("##BgStyle", &view.background_style, kBackgroundKeys);
    flow.place(item++);
    ImGui::SetNextItemWidth(filter_width);
    int filter = static_cast<int>(view.filter_mode);
    if (translated_combo("##Filter", &filter, kFilterKeys)) {
        // A new filter is applied to the existing preview texture without uploading it again.
        view.filter_mode = static_cast<render::TextureFilterMode>(filter);
        view.preview.set_filter(view.filter_mode);
    }
    flow.place(item++);
    // The flow counted the slider by the flag before this frame's click.
    const bool zoom_counted = !view.fit_to_view;
    // Suppose fit is on when the frame starts. widths then has no slot for the slider, so
    // unticking fit this frame puts the slider on the checkbox's line with SameLine, and the level
    // combo keeps index 4.
    const std::size_t zoom_item = zoom_counted ? item++ : item;
    ImGui::Checkbox(fit_label.c_str(), &view.fit_to_view);
    if (!view.fit_to_view) {
        if (zoom_counted) {
            flow.place(zoom_item);
        } else {
            ImGui::SameLine();
        }
        ImGui::SetNextItemWidth(m.px(kZoomWidth));
        // AlwaysClamp also holds typed-in values to 0.25 to 8.
        ImGui::SliderFloat("##Zoom", &view.zoom, 0.25f, 8.0f, "%.2fx", ImGuiSliderFlags_AlwaysClamp);
    }
    if (show_levels) {
        flow.place(item++);
        ImGui::SetNextItemWidth(mip_width);
        if (ImGui::BeginCombo("##MipSel", level_label.c_str())) {
            for (std::size_t i = 0; i < focused->mips.size(); ++i) {
                // Marks the level stored in the view, which draws the current level highlighted.
                const bool current = i == view.mip_level;
                // Each level's selectable gets its own ID from its index.
                ImGui::PushID(static_cast<int>(i));
                if (ImGui::Selectable(mip_label(i, focused->mips[i]).c_str(), current)) {
                    view.mip_level = i;
                    // A new level needs new pixels, so the preview is rebuilt at once.
                    view.rebuild_preview_gpu_texture();
                }
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
    }
}

void draw_preview(TxdBenchView& view) {
    draw_preview_controls(view);
    ImGui::Separator();
    // The image area is whatever the pane leaves below the controls and separator.
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 a = ImGui::GetContentRegionAvail();
    draw_background(view.background_style, p, a);
    // id 0 means rebuild_preview_gpu_texture left the preview released.
    if (view.preview.id != 0) {
        const PreviewPlacement place =
            place_preview_image(view.preview.width, view.preview.height, a.x, a.y, view.fit_to_view, view.zoom);
        // Placement offsets are measured from the area's corner, so they are added to its screen
        // position.
        ImGui::SetCursorScreenPos(ImVec2(p.x + place.x, p.y + place.y));
        ImGui::Image(texture_id(view.preview), ImVec2(place.w, place.h), ImVec2(0, 0), ImVec2(1, 1));
    } else if (has_focus(view)) {
        const TxdTexture& texture = view.dictionary->textures[view.focused_texture];
        const float inset = current_layout_metrics().px(kCannotRenderInset);
        ImGui::SetCursorScreenPos(ImVec2(p.x + inset, p.y + inset));
        const std::string text = loc().trf("txd.cannot_render", {{"reason", texture.unsupported_reason}});
        // A wrap position of 0 wraps at the pane's right edge.
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextColored(theme_color(ThemeColor::Warning), "%s", text.c_str());
        ImGui::PopTextWrapPos();
    }
}

// --- inspector ---

void draw_inspector(const TxdBenchView& view, const FontBundle& fonts) {
    app::LocalizationManager& loc = ui::loc();
    // Without a semibold font, the title uses the current font.
    if (fonts.semibold) ImGui::PushFont(fonts.semibold);
    ImGui::TextUnformatted(loc.tr_c("txd.inspector_title"));
    if (fonts.semibold) ImGui::PopFont();
    ImGui::Separator();
    if (!has_focus(view)) {
        ImGui::TextDisabled("%s", loc.tr_c("txd.select_prompt"));
        return;
    }
    const core::rw::TxdDictionary& dict = *view.dictionary;
    const TxdTexture& t = dict.textures[view.focused_texture];

    if (fonts.semibold) ImGui::PushFont(fonts.semibold);
    ImGui::TextWrapped("%s", t.name.c_str());
    if (fonts.semibold) ImGui::PopFont();
    const std::string meta = loc.trf(
        "txd.dict_meta", {{"name", dict.source_name}, {"ver", core::rw::format_rw_version(dict.rw_version)}});
    ImGui::TextDisabled("%s", meta.c_str());
    ImGui::Separator();

    // Every line wraps: a narrow window gives the inspector less than its width.
    ImGui::PushTextWrapPos(0.0f);
    const auto line = [](const std::string& text) { ImGui::TextUnformatted(text.c_str()); };
    line(loc.trf("txd.dimensions", {{"w", std::to_string(t.width)}, {"h", std::to_string(t.height)}}));
    line(loc.trf("txd.format", {{"fmt", t.format_name}}));
    line(loc.trf("txd.platform", {{"id", std::to_string(t.platform_id)}}));
    line(loc.trf("txd.depth", {{"bpp", std::to_string(t.depth)}}));
    // The declared count is shown next to the number of decoded levels, which are the ones the
    // level combo lists.
    line(loc.trf("txd.mipmaps",
                 {{"declared", std::to_string(t.mip_count)}, {"decoded", std::to_string(t.mips.size())}}));
    line(loc.trf("txd.has_alpha", {{"val", yes_no(t.has_alpha)}}));
    line(loc.trf("txd.compressed", {{"val", yes_no(t.is_compressed)}}));
    line(loc.trf("txd.paletted", {{"val", yes_no(t.is_paletted)}}));
    line(loc.trf("txd.cubemap", {{"val", yes_no(t.is_cubemap)}}));
    // The alpha mask line appears only when the texture names a mask.
    if (!t.mask_name.empty()) line(loc.trf("txd.alpha_mask", {{"name", t.mask_name}}));
    if (!t.is_supported) {
        ImGui::Spacing();
        const std::string reason = loc.trf("txd.unsupported_reason", {{"reason", t.unsupported_reason}});
        ImGui::TextColored(theme_color(ThemeColor::Warning), "%s", reason.c_str());
    }
    if (!dict.warnings.empty()) {
        ImGui::Spacing();
        const std::string heading = loc.trf("txd.dict_warnings", {{"count", std::to_string(dict.warnings.size())}});
        ImGui::TextColored(theme_color(ThemeColor::Warning), "%s", heading.c_str());
        ImGui::Separator();
        for (const core::rw::TxdWarning& w : dict.warnings) {
            // A warning without a texture name prints only its message; a named one is prefixed
            // with the name and a colon.
            ImGui::TextWrapped("\xE2\x80\xA2 %s%s%s", w.texture_name.c_str(), w.texture_name.empty() ? "" : ": ",
                               w.message.c_str());
        }
    }
    ImGui::PopTextWrapPos();
}

// --- export status ---

void draw_export_status(app::TextureExportService& exporter) {
    // The end call below runs whichever way begin_status_bar returns.
    if (begin_status_bar("##TxdStatusBar")) {
        const app::TaskProgress progress = exporter.progress_snapshot();
        const std::string title = loc().tr("txd.exporting");
        // draw_running_task returns true on Cancel. The run's result still arrives through
        // handle_export_completion, which marks a canceled run in its toast.
        if (draw_running_task(title, progress.detail, progress.done, progress.total)) exporter.cancel();
    }
    end_status_bar();
}

}  // namespace

TxdPaneSizes txd_pane_sizes(const LayoutMetrics& m, float available_width, float available_height) {
    TxdPaneSizes panes;
    // Two cards and the gap between them, beside the grid's scroll bar.
    const float two_cards = 2.0f * txd_card_size(m).x + m.spacing_x + 2.0f * m.window_padding_x + m.scrollbar_size;
    panes.grid_width = std::max(m.px(kTxdGridWidth), two_cards);
    // The preview takes what the grid, the default inspector width and the gaps leave, but never
    // less than its minimum. The inspector then gets the rest of the line.
    panes.preview_width = std::max(m.px(kTxdMinPreviewWidth),
                                   available_width - panes.grid_width - m.px(kTxdInspectorWidth + kTxdPaneGaps));
    panes.height = std::max(m.px(kTxdMinPaneHeight), available_height);
    return panes;
}

ImVec2 txd_card_size(const LayoutMetrics& m) {
    // Thumbnail, then the name and the size line.
    const float content = m.px(kTxdThumbHeight) + 2.0f * (m.spacing_y + m.font_size);
    return ImVec2(m.px(kTxdCardWidth), std::max(m.px(kTxdCardHeight), content + 2.0f * m.window_padding_y));
}

float txd_min_width(const LayoutMetrics& m) {
    // Zero available size gives the grid at its least. The minimum preview and inspector widths
    // and the gaps are added to it.
    return txd_pane_sizes(m, 0.0f, 0.0f).grid_width + m.px(kTxdMinPreviewWidth + kTxdMinInspectorWidth + kTxdPaneGaps);
}

void TxdBenchView::render(app::ArchiveController& controller, UiState& ui, void* native_window,
                          const FontBundle& fonts) {
    // A request to preview an entry of the active document is used once. It is reset even without
    // an active document, so it is never retried.
    if (ui.txd_preview_request) {
        if (const app::ArchiveDocument* document = controller.active_document()) {
            loader.start_load_txd_from_document(*document, *ui.txd_preview_request, false);
        }
        ui.txd_preview_request.reset();
    }
    // Completions are handled before drawing, so a newly loaded dictionary or a finished export
    // shows on this frame. Thumbnails then upload within the frame budget.
    handle_loader_completions(ui);
    handle_export_completion(ui);
    upload_pending_thumbnails();
    // Read after the completions and once per frame, so every part of this frame draws the same
    // state.
    const bool busy = loader.is_busy();
    const bool exporting = exporter.is_busy();

    draw_toolbar(*this, ui, native_window, busy);

    // While an export runs, its progress and Cancel take a status bar below the panes.
    const LayoutMetrics m = current_layout_metrics();
    // The panes leave room for the status bar only while an export runs.
    const float status = exporting ? status_bar_height(m.font_size) + m.px(kStatusBarGap) : 0.0f;
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const TxdPaneSizes panes = txd_pane_sizes(m, avail.x, avail.y - status);
    const float h = panes.height;

    ImGui::PushStyleColor(ImGuiCol_ChildBg, theme_color(ThemeColor::Surface));
    ImGui::BeginChild("##TxdThumbGrid", ImVec2(panes.grid_width, h), true);
    draw_grid(*this, busy);
    ImGui::EndChild();
    ImGui::PopStyleColor();

    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_ChildBg, theme_color(ThemeColor::Background));
    ImGui::BeginChild("##TxdPreviewPane", ImVec2(panes.preview_width, h), true, ImGuiWindowFlags_HorizontalScrollbar);
    draw_preview(*this);
    ImGui::EndChild();
    ImGui::PopStyleColor();

    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_ChildBg, theme_color(ThemeColor::Surface));
    // Width 0 lets the inspector fill the line left after the grid and the preview.
    ImGui::BeginChild("##TxdInspector", ImVec2(0.0f, h), true);
    draw_inspector(*this, fonts);
    ImGui::EndChild();
    ImGui::PopStyleColor();

    // Uses the exporting value read at the start of the frame, matching the height already
    // reserved for the bar.
    if (exporting) draw_export_status(exporter);
}

}  // namespace zedireve::ui
