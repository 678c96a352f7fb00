#pragma once
// Sizes of the views from the font and the style. A size in pixels that the
// views were designed at is that size at interface scale 1; on screen it is
// multiplied by the scale (LayoutMetrics::px) or derived from the frame and
// text metrics, so fonts and panels grow together.
//   metrics   the scale, frame height, paddings and spacings of the style
//   widths    a button, check box or combo wide enough for its text; a field
//             that gives way to what follows it
//   lines     items flowing over lines, bars and panels as high as their lines
//   window    the main window's parts: root padding, bars, the explorer's
//             panels beside each other above the status bar, the least window

#include <cstddef>
#include <span>
#include <vector>

struct ImGuiStyle;

namespace zedireve::ui {

inline constexpr float kBaseFontSize = 15.0f;     // the UI font at interface scale 1
inline constexpr float kBaseFrameHeight = 27.0f;  // a frame at scale 1: the font and 2 x 6 of padding

struct LayoutMetrics {
    float scale = 1.0f;              // interface scale: the UI font's size over kBaseFontSize
    float font_size = 15.0f;         // a line of text
    float frame_height = 27.0f;      // a button, text box or combo
    float frame_padding_x = 10.0f;   // between a frame's edge and its text
    float spacing_x = 8.0f;          // between items on a line
    float spacing_y = 6.0f;          // between lines
    float inner_spacing_x = 6.0f;    // between a check box or slider and its label
    float window_padding_x = 10.0f;  // inside a child window
    float window_padding_y = 10.0f;
    float cell_padding_x = 8.0f;     // inside a table cell, each side
    float scrollbar_size = 11.0f;

    // A size given at scale 1, at this scale.
    float px(float at_scale_1) const { return at_scale_1 * scale; }
};

// The metrics of a style with a UI font of `font_size` pixels.
LayoutMetrics layout_metrics(const ImGuiStyle& style, float font_size);
// The metrics of the GUI library's style and default font; also outside a frame.
LayoutMetrics current_layout_metrics();
// The width of all of `text` in that font at the metrics' size, in whole
// pixels as a frame measures it; also outside a frame.
float ui_text_width(const LayoutMetrics& m, const char* text);

// ---- Widths -----------------------------------------------------------------

// A button around a text of `text_width`.
float button_width(const LayoutMetrics& m, float text_width);
// A button `at_scale_1` pixels wide at this scale, or wider for its text.
float sized_button_width(const LayoutMetrics& m, float at_scale_1, float text_width);
// Draws that button for `label` ("text###id" measures the text); true when clicked.
bool sized_button(const char* label, float at_scale_1);
// A check box with its label; a label of width 0 leaves the box alone.
float checkbox_width(const LayoutMetrics& m, float text_width);
// A combo box of `at_scale_1` pixels, widened to show its widest item whole.
float combo_width(const LayoutMetrics& m, float at_scale_1, float widest_item);
// A text box that gives way to `trailing` (what follows it on the line): as
// wide as `preferred` when that fits, never narrower than `minimum`.
float field_width(float available, float trailing, float preferred, float minimum);

// The horizontal frame padding of a tab bar's tabs, labels `label_widths`
// wide, in `available` pixels: the style's where they fit, else as much as
// lets them fit, never less than `least`; the bar shortens what still does
// not fit. A tab is its label, the padding on both sides and one pixel; the
// inner spacing stands between tabs.
float tab_padding_x(const LayoutMetrics& m, std::span<const float> label_widths, float available, float least);
// The width of those tabs, whole, with `padding_x` on both sides of each label.
float tab_bar_width(const LayoutMetrics& m, std::span<const float> label_widths, float padding_x);

// ---- Lines ------------------------------------------------------------------

// Items placed left to right with `spacing` between them; an item that would
// cross `available` starts a new line. The first item always starts line 1.
struct RowFlow {
    std::vector<bool> starts_line;  // per item: it begins a line
    int lines = 0;                  // lines used; 0 without items

    // ImGui::SameLine before item `i` unless it begins a line; draws nothing.
    void place(std::size_t i) const;
};
RowFlow flow_items(std::span<const float> widths, float available, float spacing);

// `lines` lines of frames with the spacing between them; 0 lines: 0.
float lines_height(const LayoutMetrics& m, int lines);

// A bar (the switcher, a toolbar): designed `part_height` pixels high for one
// frame, the rest of which is its padding above and below; that padding
// scales, the frames follow the font.
float bar_padding_y(const LayoutMetrics& m, float part_height);
float bar_height(const LayoutMetrics& m, float part_height, int lines = 1);

// A panel of `lines` lines of frames: `part_height` at this scale, or taller
// when its lines and window padding need more.
float panel_height(const LayoutMetrics& m, float part_height, int lines);

// Opens a bar's child window with the bar's vertical padding and a border;
// false when nothing of it shows. Always pair with ImGui::EndChild.
bool begin_bar(const char* id, const LayoutMetrics& m, float part_height, int lines = 1);

// ---- Window -----------------------------------------------------------------
// Pixels at interface scale 1.

inline constexpr int kWindowMinWidth = 1024;  // the least window at scale 1
inline constexpr int kWindowMinHeight = 640;

inline constexpr float kRootPaddingX = 8.0f;         // root window, left and right
inline constexpr float kRootPaddingY = 6.0f;         // root window, top and bottom
inline constexpr float kSwitcherHeight = 38.0f;      // workspace switcher bar
inline constexpr float kToolbarHeight = 44.0f;       // explorer toolbar bar
inline constexpr float kStatusBarGap = 6.0f;         // space above the status bar
inline constexpr float kMinPanelHeight = 180.0f;     // panels never get less, the root window scrolls
inline constexpr float kMinCenterWidth = 280.0f;     // centre panel never gets less
inline constexpr float kInspectorGap = 8.0f;         // reserved beside the inspector's width
inline constexpr float kMinSidebarWidth = 200.0f;    // the least the sidebar gives way to
inline constexpr float kMinInspectorWidth = 240.0f;  // the least the inspector gives way to, or what its tabs need

// The status bar: one line of text, progress bar and Cancel button with half a
// line above and below; 30 pixels high with the 15-pixel font of scale 1.0.
float status_bar_height(float font_size);
// Width of its progress bar: 180 pixels at scale 1.0.
float status_progress_width(float font_size);

// Height of the sidebar, centre and inspector from the height left below the
// tabs, the status bar and the gap above it.
float explorer_panel_height(const LayoutMetrics& m, float remaining_height);
// Width of the centre panel from the width left after the sidebar; the
// inspector's width is given at scale 1 (see side_panel_widths).
float center_panel_width(const LayoutMetrics& m, float available_width, bool show_inspector, float inspector_width);
// The widths at scale 1 that the sidebar and the inspector are drawn at in a
// line of `available_width` pixels: their settings, narrowed (the sidebar
// first, then the inspector) towards kMinSidebarWidth and `inspector_least`
// as far as the centre panel needs to be `centre_needed` pixels wide (whole
// pixels, never less than kMinCenterWidth); what the centre still lacks at
// their least, the table scrolls sideways for. A panel never gets less than
// its least, even where its setting is less; a hidden panel passes and gets 0.
struct SidePanelWidths {
    float sidebar = 0.0f;
    float inspector = 0.0f;
};
SidePanelWidths side_panel_widths(const LayoutMetrics& m, float available_width, float sidebar_width,
                                  float inspector_width, float centre_needed,
                                  float inspector_least = kMinInspectorWidth);

// The smallest window the workspaces fit in, never less than kWindowMinWidth x
// kWindowMinHeight: the explorer with the sidebar and the inspector given way
// to their least (the inspector's `inspector_least` at scale 1) and the centre
// at its least, and the tool workspaces, whose content needs
// `workspaces_least` pixels across.
struct WindowSize {
    int width = 0;
    int height = 0;
};
WindowSize minimum_window_size(const LayoutMetrics& m, float workspaces_least,
                               float inspector_least = kMinInspectorWidth);

}  // namespace zedireve::ui
