/*
 * Turns the GUI library's style and the UI font into LayoutMetrics. From those metrics it derives
 * widths, line flows, bar and panel heights, and the window's sizes. Most functions are arithmetic
 * on the metrics and the scale-1 constants, so they also run outside a frame. RowFlow::place,
 * sized_button and begin_bar draw or place items and need a frame. flow_items decides once which
 * items start a line, and place must then be called before each item, with that item's index.
 */
#include "ui/Layout.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace zedireve::ui {

LayoutMetrics layout_metrics(const ImGuiStyle& style, float font_size) {
    LayoutMetrics m;
    // A 22.5-pixel UI font gives scale 1.5.
    m.scale = font_size / kBaseFontSize;
    m.font_size = font_size;
    // With a 15-pixel font and 6 pixels of vertical frame padding, this is 15 + 12 = 27, matching
    // kBaseFrameHeight.
    m.frame_height = font_size + 2.0f * style.FramePadding.y;
    m.frame_padding_x = style.FramePadding.x;
    m.spacing_x = style.ItemSpacing.x;
    m.spacing_y = style.ItemSpacing.y;
    m.inner_spacing_x = style.ItemInnerSpacing.x;
    m.window_padding_x = style.WindowPadding.x;
    m.window_padding_y = style.WindowPadding.y;
    m.cell_padding_x = style.CellPadding.x;
    m.scrollbar_size = style.ScrollbarSize;
    return m;
}

namespace {

// The UI font, not a font pushed for a moment (monospace, headings).
const ImFont* ui_font() {
    const ImGuiIO& io = ImGui::GetIO();
    // The default font when one is set, else the first loaded font, else null.
    return io.FontDefault ? io.FontDefault : (io.Fonts->Fonts.empty() ? nullptr : io.Fonts->Fonts[0]);
}

}  // namespace

LayoutMetrics current_layout_metrics() {
    const ImFont* font = ui_font();
    // Without any font, the metrics fall back to the base size, that is scale 1.
    return layout_metrics(ImGui::GetStyle(), font ? font->FontSize : kBaseFontSize);
}

float ui_text_width(const LayoutMetrics& m, const char* text) {
    const ImFont* font = ui_font();
    if (!font) return 0.0f;
    // A maximum width of FLT_MAX and a wrap width of 0 measure one unwrapped line, rounded up to
    // whole pixels. The result is 0 when no font is loaded.
    return std::ceil(font->CalcTextSizeA(m.font_size, FLT_MAX, 0.0f, text).x);
}

float button_width(const LayoutMetrics& m, float text_width) { return text_width + 2.0f * m.frame_padding_x; }

float sized_button_width(const LayoutMetrics& m, float at_scale_1, float text_width) {
    return std::max(m.px(at_scale_1), button_width(m, text_width));
}

bool sized_button(const char* label, float at_scale_1) {
    // Passing true hides the text after "##", so "Save###save" is measured as "Save".
    const float text = ImGui::CalcTextSize(label, nullptr, true).x;
    return ImGui::Button(label, ImVec2(sized_button_width(current_layout_metrics(), at_scale_1, text), 0.0f));
}

float checkbox_width(const LayoutMetrics& m, float text_width) {
    // For a 27-pixel frame, 6 pixels of inner spacing and a 50-pixel label, this gives 83; an
    // empty label gives 27.
    return text_width > 0.0f ? m.frame_height + m.inner_spacing_x + text_width : m.frame_height;
}

float combo_width(const LayoutMetrics& m, float at_scale_1, float widest_item) {
    // The preview text sits after the frame padding and stops at the arrow
    // button, a square of the frame's height.
    return std::max(m.px(at_scale_1), widest_item + 2.0f * m.frame_padding_x + m.frame_height);
}

float field_width(float available, float trailing, float preferred, float minimum) {
    // Example: with 300 available, 100 trailing, 250 preferred and a minimum of 120, the result is
    // min(250, 200) = 200. The minimum wins even when it overruns `available`.
    return std::max(minimum, std::min(preferred, available - trailing));
}

float tab_bar_width(const LayoutMetrics& m, std::span<const float> label_widths, float padding_x) {
    if (label_widths.empty()) return 0.0f;
    const float tabs = static_cast<float>(label_widths.size());
    // For labels of 60 and 70 with a padding of 10 and an inner spacing of 6, this gives 6 + 2 ×
    // 21 + 130 = 178.
    float width = (tabs - 1.0f) * m.inner_spacing_x + tabs * (1.0f + 2.0f * padding_x);
    for (const float w : label_widths) width += w;
    return width;
}

float tab_padding_x(const LayoutMetrics& m, std::span<const float> label_widths, float available, float least) {
    if (label_widths.empty()) return m.frame_padding_x;
    const float tabs = static_cast<float>(label_widths.size());
    const float fixed = tab_bar_width(m, label_widths, 0.0f);
    // Four labels totalling 240 with an inner spacing of 6 need 18 + 4 + 240 = 262 without
    // padding. In 300 pixels that leaves floor(38 / 8) = 4 pixels per side.
    const float fitting = std::floor((available - fixed) / (2.0f * tabs));
    // The lower bound is the smaller of `least` and the style's padding. So a `least` above the
    // style's padding yields the style's padding, and the bar may overflow.
    return std::clamp(fitting, std::min(least, m.frame_padding_x), m.frame_padding_x);
}

void RowFlow::place(std::size_t i) const {
    // An index past the flow's items gets no SameLine, so it starts its own line.
    if (i < starts_line.size() && !starts_line[i]) ImGui::SameLine();
}

RowFlow flow_items(std::span<const float> widths, float available, float spacing) {
    RowFlow flow;
    flow.starts_line.reserve(widths.size());
    float x = 0.0f;  // right edge of the line so far
    for (const float w : widths) {
        const bool first = flow.starts_line.empty();
        const bool wraps = !first && x + spacing + w > available;
        if (first || wraps) {
            flow.starts_line.push_back(true);
            ++flow.lines;
            x = w;
        } else {
            flow.starts_line.push_back(false);
            x += spacing + w;
        }
    }
    return flow;
}

float lines_height(const LayoutMetrics& m, int lines) {
    if (lines <= 0) return 0.0f;
    // Three lines of 27-pixel frames with a spacing of 6 take 3 × 27 + 2 × 6 = 93.
    return static_cast<float>(lines) * m.frame_height + static_cast<float>(lines - 1) * m.spacing_y;
}

float bar_padding_y(const LayoutMetrics& m, float part_height) {
    // The toolbar's 44 pixels leave (44 − 27) / 2 = 8.5 pixels above and below at scale 1, scaled
    // with the interface. A part lower than a frame gets 0.
    return m.px(std::max(0.0f, part_height - kBaseFrameHeight) * 0.5f);
}

float bar_height(const LayoutMetrics& m, float part_height, int lines) {
    return lines_height(m, std::max(lines, 1)) + 2.0f * bar_padding_y(m, part_height);
}

float panel_height(const LayoutMetrics& m, float part_height, int lines) {
    return std::max(m.px(part_height), lines_height(m, lines) + 2.0f * m.window_padding_y);
}

bool begin_bar(const char* id, const LayoutMetrics& m, float part_height, int lines) {
    // The padding is pushed before BeginChild and popped right after, because the child takes its
    // padding when it begins; it affects nothing else.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(m.window_padding_x, bar_padding_y(m, part_height)));
    const bool open =
        ImGui::BeginChild(id, ImVec2(0.0f, bar_height(m, part_height, lines)), true, ImGuiWindowFlags_NoScrollbar);
    ImGui::PopStyleVar();
    return open;
}

// ---- Window -----------------------------------------------------------------

float status_bar_height(float font_size) { return 2.0f * font_size; }

float status_progress_width(float font_size) { return 12.0f * font_size; }

float explorer_panel_height(const LayoutMetrics& m, float remaining_height) {
    return std::max(m.px(kMinPanelHeight), remaining_height - status_bar_height(m.font_size) - m.px(kStatusBarGap));
}

float center_panel_width(const LayoutMetrics& m, float available_width, bool show_inspector, float inspector_width) {
    // The inspector's width and its gap are both given at scale 1, so both are scaled together.
    const float reserve = show_inspector ? m.px(inspector_width + kInspectorGap) : 0.0f;
    return std::max(m.px(kMinCenterWidth), available_width - reserve);
}

SidePanelWidths side_panel_widths(const LayoutMetrics& m, float available_width, float sidebar_width,
                                  float inspector_width, float centre_needed, float inspector_least) {
    const float sidebar_least = kMinSidebarWidth;
    // A hidden panel (width 0 or less) stays 0; a shown one is raised to at least its least.
    SidePanelWidths widths{sidebar_width > 0.0f ? std::max(sidebar_width, sidebar_least) : 0.0f,
                           inspector_width > 0.0f ? std::max(inspector_width, inspector_least) : 0.0f};
    const float sidebar = widths.sidebar > 0.0f ? m.px(widths.sidebar) + m.spacing_x : 0.0f;
    const float inspector = widths.inspector > 0.0f ? m.px(widths.inspector + kInspectorGap) : 0.0f;
    // This is measured in pixels: the centre's need, rounded up and never below its least, minus
    // the width the two panels leave it.
    float shortfall =
        std::ceil(std::max(centre_needed, m.px(kMinCenterWidth))) - (available_width - sidebar - inspector);
    // Each gives what it has above its least, in pixels at this scale.
    const auto give_way = [&](float& width, float least) {
        if (shortfall <= 0.0f || width <= 0.0f) return;
        // Example at scale 1.5: a sidebar of 260 with a least of 200 can give 90 pixels. With a
        // shortfall of 60 it gives 60, narrows to 220 and leaves the inspector as it is.
        const float given = std::min(shortfall, m.px(width - least));
        width -= given / m.scale;
        shortfall -= given;
    };
    give_way(widths.sidebar, sidebar_least);
    give_way(widths.inspector, inspector_least);
    return widths;
}

WindowSize minimum_window_size(const LayoutMetrics& m, float workspaces_least, float inspector_least) {
    const float explorer = m.px(kMinSidebarWidth) + m.spacing_x + m.px(kMinCenterWidth) +
                           m.px(std::max(kMinInspectorWidth, inspector_least) + kInspectorGap);
    const float content = std::max(explorer, workspaces_least);
    const float width = content + 2.0f * m.px(kRootPaddingX);
    // Menu bar, switcher, toolbar, tabs, the panels at their least, status bar.
    const float height = 2.0f * m.px(kRootPaddingY) + m.frame_height + bar_height(m, kSwitcherHeight) +
                         bar_height(m, kToolbarHeight) + m.frame_height + 3.0f * m.spacing_y +
                         m.px(kMinPanelHeight) + m.px(kStatusBarGap) + status_bar_height(m.font_size);
    // The fixed minimums are compared as they are, without scaling, so at larger scales the
    // computed size usually wins.
    return {std::max(kWindowMinWidth, static_cast<int>(std::ceil(width))),
            std::max(kWindowMinHeight, static_cast<int>(std::ceil(height)))};
}

}  // namespace zedireve::ui
