#include "ui/Layout.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace zedireve::ui {

LayoutMetrics layout_metrics(const ImGuiStyle& style, float font_size) {
    LayoutMetrics m;
    m.scale = font_size / kBaseFontSize;
    m.font_size = font_size;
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
    return io.FontDefault ? io.FontDefault : (io.Fonts->Fonts.empty() ? nullptr : io.Fonts->Fonts[0]);
}

}  // namespace

LayoutMetrics current_layout_metrics() {
    const ImFont* font = ui_font();
    return layout_metrics(ImGui::GetStyle(), font ? font->FontSize : kBaseFontSize);
}

float ui_text_width(const LayoutMetrics& m, const char* text) {
    const ImFont* font = ui_font();
    if (!font) return 0.0f;
    return std::ceil(font->CalcTextSizeA(m.font_size, FLT_MAX, 0.0f, text).x);
}

float button_width(const LayoutMetrics& m, float text_width) { return text_width + 2.0f * m.frame_padding_x; }

float sized_button_width(const LayoutMetrics& m, float at_scale_1, float text_width) {
    return std::max(m.px(at_scale_1), button_width(m, text_width));
}

bool sized_button(const char* label, float at_scale_1) {
    const float text = ImGui::CalcTextSize(label, nullptr, true).x;
    return ImGui::Button(label, ImVec2(sized_button_width(current_layout_metrics(), at_scale_1, text), 0.0f));
}

float checkbox_width(const LayoutMetrics& m, float text_width) {
    return text_width > 0.0f ? m.frame_height + m.inner_spacing_x + text_width : m.frame_height;
}

float combo_width(const LayoutMetrics& m, float at_scale_1, float widest_item) {
    // The preview text sits after the frame padding and stops at the arrow
    // button, a square of the frame's height.
    return std::max(m.px(at_scale_1), widest_item + 2.0f * m.frame_padding_x + m.frame_height);
}

float field_width(float available, float trailing, float preferred, float minimum) {
    return std::max(minimum, std::min(preferred, available - trailing));
}

float tab_bar_width(const LayoutMetrics& m, std::span<const float> label_widths, float padding_x) {
    if (label_widths.empty()) return 0.0f;
    const float tabs = static_cast<float>(label_widths.size());
    float width = (tabs - 1.0f) * m.inner_spacing_x + tabs * (1.0f + 2.0f * padding_x);
    for (const float w : label_widths) width += w;
    return width;
}

float tab_padding_x(const LayoutMetrics& m, std::span<const float> label_widths, float available, float least) {
    if (label_widths.empty()) return m.frame_padding_x;
    const float tabs = static_cast<float>(label_widths.size());
    const float fixed = tab_bar_width(m, label_widths, 0.0f);
    const float fitting = std::floor((available - fixed) / (2.0f * tabs));
    return std::clamp(fitting, std::min(least, m.frame_padding_x), m.frame_padding_x);
}

void RowFlow::place(std::size_t i) const {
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
    return static_cast<float>(lines) * m.frame_height + static_cast<float>(lines - 1) * m.spacing_y;
}

float bar_padding_y(const LayoutMetrics& m, float part_height) {
    return m.px(std::max(0.0f, part_height - kBaseFrameHeight) * 0.5f);
}

float bar_height(const LayoutMetrics& m, float part_height, int lines) {
    return lines_height(m, std::max(lines, 1)) + 2.0f * bar_padding_y(m, part_height);
}

float panel_height(const LayoutMetrics& m, float part_height, int lines) {
    return std::max(m.px(part_height), lines_height(m, lines) + 2.0f * m.window_padding_y);
}

bool begin_bar(const char* id, const LayoutMetrics& m, float part_height, int lines) {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(m.window_padding_x, bar_padding_y(m, part_height)));
    const bool open =
        ImGui::BeginChild(id, ImVec2(0.0f, bar_height(m, part_height, lines)), true, ImGuiWindowFlags_NoScrollbar);
    ImGui::PopStyleVar();
    return open;
}

}  // namespace zedireve::ui
