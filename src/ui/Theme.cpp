/*
 * Builds the program's dark GUI style from a fixed colour palette. kPalette holds one colour per
 * ThemeColor slot in enum order, and slot() looks a colour up and replaces its alpha.
 * apply_modern_dark_theme resets the global style to the library defaults, sets spacing, rounding
 * and border sizes, and maps each library colour role to a palette slot or a literal colour. Sizes
 * are scaled last, so the scale applies to the values set here; theme_palette exposes the table
 * itself.
 */
#include "ui/Theme.h"

#include <imgui.h>

namespace zedireve::ui {
namespace {

// Count is the enum's last member, so its value is the number of slots; the rows below must stay
// in enum order because slot() indexes them by the enum's value.
constexpr int kPaletteSize = static_cast<int>(ThemeColor::Count);

const ImVec4 kPalette[kPaletteSize] = {
    {0.071f, 0.078f, 0.094f, 1.0f},  // Background     #121418
    {0.094f, 0.106f, 0.129f, 1.0f},  // Surface        #181B21
    {0.125f, 0.141f, 0.173f, 1.0f},  // SurfaceRaised  #20242C
    {0.145f, 0.165f, 0.204f, 1.0f},  // SurfaceHover   #252A34
    {0.176f, 0.2f, 0.247f, 1.0f},    // Border         #2D333F
    {0.902f, 0.918f, 0.941f, 1.0f},  // Text           #E6EAF0
    {0.596f, 0.635f, 0.702f, 1.0f},  // TextMuted      #98A2B3
    {0.42f, 0.459f, 0.525f, 1.0f},   // TextDisabled   #6B7586
    {0.231f, 0.51f, 0.965f, 1.0f},   // Accent         #3B82F6
    {0.322f, 0.58f, 1.0f, 1.0f},     // AccentHover    #5294FF
    {0.165f, 0.4f, 0.855f, 1.0f},    // AccentActive   #2A66DA
    {0.133f, 0.773f, 0.369f, 1.0f},  // Success        #22C55E
    {0.961f, 0.62f, 0.043f, 1.0f},   // Warning        #F59E0B
    {0.937f, 0.267f, 0.267f, 1.0f},  // Error          #EF4444
    {0.024f, 0.714f, 0.831f, 1.0f},  // Info           #06B6D4
};

// Indexes by the enum's value, so c must be a real slot, never Count; the given alpha always
// replaces the table's, which is 1 in every row, so slot(Accent, 0.22f) is the accent colour at
// 22% opacity.
ImVec4 slot(ThemeColor c, float alpha = 1.0f) {
    ImVec4 v = kPalette[static_cast<int>(c)];
    v.w = alpha;
    return v;
}

}  // namespace

// Returns the table itself, so callers index it in the same enum order and get the colours the
// theme applies.
const ImVec4* theme_palette() { return kPalette; }

void apply_modern_dark_theme(float ui_scale) {
    ImGuiStyle& style = ImGui::GetStyle();
    // Resetting first means a second call, for instance with a new scale, starts from unscaled
    // sizes instead of scaling sizes that were already scaled.
    style = ImGuiStyle();  // the library's default sizes and dark colours

    style.WindowPadding = ImVec2(10, 10);
    style.WindowRounding = 6;
    style.WindowBorderSize = 1;
    // ImGuiDir_None removes the window menu button from title bars.
    style.WindowMenuButtonPosition = ImGuiDir_None;
    style.ChildRounding = 6;
    style.ChildBorderSize = 1;
    style.PopupRounding = 6;
    style.PopupBorderSize = 1;
    style.FramePadding = ImVec2(10, 6);
    style.FrameRounding = 5;
    style.FrameBorderSize = 1;
    style.ItemSpacing = ImVec2(8, 6);
    style.ItemInnerSpacing = ImVec2(6, 4);
    style.CellPadding = ImVec2(8, 5);
    style.IndentSpacing = 18;
    style.ScrollbarSize = 11;
    style.ScrollbarRounding = 6;
    style.GrabMinSize = 10;
    style.GrabRounding = 4;
    style.TabRounding = 5;
    // Tabs get no border, so the selected tab is told apart by its colours alone.
    style.TabBorderSize = 0;

    using T = ThemeColor;
    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = slot(T::Text);
    c[ImGuiCol_TextDisabled] = slot(T::TextDisabled);
    c[ImGuiCol_WindowBg] = slot(T::Background);
    c[ImGuiCol_ChildBg] = slot(T::Surface);
    c[ImGuiCol_PopupBg] = slot(T::SurfaceRaised);
    c[ImGuiCol_Border] = slot(T::Border);
    // Zero alpha makes the border shadow invisible.
    c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_FrameBg] = slot(T::SurfaceRaised);
    c[ImGuiCol_FrameBgHovered] = slot(T::SurfaceHover);
    // A few roles use literal colours that are not in the palette, so theme_palette does not
    // return them.
    c[ImGuiCol_FrameBgActive] = ImVec4(0.184f, 0.212f, 0.267f, 1.0f);
    c[ImGuiCol_TitleBg] = slot(T::Surface);
    c[ImGuiCol_TitleBgActive] = slot(T::SurfaceHover);
    c[ImGuiCol_TitleBgCollapsed] = slot(T::Surface);
    c[ImGuiCol_MenuBarBg] = slot(T::Surface);
    c[ImGuiCol_ScrollbarBg] = slot(T::Background);
    c[ImGuiCol_ScrollbarGrab] = ImVec4(0.24f, 0.27f, 0.33f, 1.0f);
    c[ImGuiCol_ScrollbarGrabHovered] = ImVec4(0.32f, 0.36f, 0.44f, 1.0f);
    c[ImGuiCol_ScrollbarGrabActive] = slot(T::Accent);
    c[ImGuiCol_CheckMark] = slot(T::AccentHover);
    c[ImGuiCol_SliderGrab] = slot(T::Accent);
    c[ImGuiCol_SliderGrabActive] = slot(T::AccentHover);
    c[ImGuiCol_Button] = slot(T::SurfaceRaised);
    c[ImGuiCol_ButtonHovered] = slot(T::SurfaceHover);
    c[ImGuiCol_ButtonActive] = ImVec4(0.188f, 0.235f, 0.322f, 1.0f);
    // Header roles reuse the accent with rising alpha, 0.22, 0.32 and 0.45, so hovered and pressed
    // rows read as stronger tints of one colour.
    c[ImGuiCol_Header] = slot(T::Accent, 0.22f);
    c[ImGuiCol_HeaderHovered] = slot(T::Accent, 0.32f);
    c[ImGuiCol_HeaderActive] = slot(T::Accent, 0.45f);
    c[ImGuiCol_Separator] = slot(T::Border);
    c[ImGuiCol_SeparatorHovered] = slot(T::Accent);
    c[ImGuiCol_SeparatorActive] = slot(T::AccentHover);
    c[ImGuiCol_ResizeGrip] = slot(T::Accent, 0.25f);
    c[ImGuiCol_ResizeGripHovered] = slot(T::Accent, 0.55f);
    c[ImGuiCol_ResizeGripActive] = slot(T::Accent);
    c[ImGuiCol_TabHovered] = slot(T::SurfaceHover);
    c[ImGuiCol_Tab] = slot(T::Surface);
    c[ImGuiCol_TabActive] = slot(T::SurfaceRaised);        // selected tab
    c[ImGuiCol_TabUnfocused] = slot(T::Background);        // dimmed tab
    c[ImGuiCol_TabUnfocusedActive] = slot(T::Surface);     // dimmed selected tab
    c[ImGuiCol_TableHeaderBg] = slot(T::SurfaceHover);
    c[ImGuiCol_TableBorderStrong] = slot(T::Border);
    c[ImGuiCol_TableBorderLight] = ImVec4(0.155f, 0.176f, 0.216f, 1.0f);
    // Plain rows are transparent and alternate rows get a 2% white overlay, so the striping shows
    // over whichever surface lies behind the table.
    c[ImGuiCol_TableRowBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_TableRowBgAlt] = ImVec4(1.0f, 1.0f, 1.0f, 0.02f);
    c[ImGuiCol_TextSelectedBg] = slot(T::Accent, 0.35f);
    c[ImGuiCol_DragDropTarget] = slot(T::AccentHover);
    c[ImGuiCol_ModalWindowDimBg] = ImVec4(0.03f, 0.04f, 0.06f, 0.65f);

    // NaN fails both comparisons and stays unscaled.
    if (ui_scale > 0.5f && ui_scale <= 2.5f) style.ScaleAllSizes(ui_scale);
}

}  // namespace zedireve::ui
