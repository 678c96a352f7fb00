// The dark theme: its sizes at several UI scales and its colour table.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "GuiContext.h"
#include "ui/Theme.h"

namespace zedireve::ui {
namespace {

// Checks that apply_modern_dark_theme sets the style's sizes from a fixed base scaled by the UI
// scale, and its colours from theme_palette(). Sizes gathers twelve metrics that sizes_of copies
// out of an ImGuiStyle in field order, and expect_sizes compares two of them one field at a time.
// Each test opens its own GuiContext so that ImGui::GetStyle() has a live context to read and
// write.
struct Sizes {
    float window_padding, frame_padding_x, frame_padding_y, frame_rounding, item_spacing_x, item_spacing_y;
    float cell_padding_y, indent, scrollbar, window_rounding, grab_rounding, tab_rounding;
};

Sizes sizes_of(const ImGuiStyle& s) {
    return {s.WindowPadding.x, s.FramePadding.x, s.FramePadding.y, s.FrameRounding, s.ItemSpacing.x,
            s.ItemSpacing.y,   s.CellPadding.y,  s.IndentSpacing, s.ScrollbarSize, s.WindowRounding,
            s.GrabRounding,    s.TabRounding};
}

void expect_sizes(const Sizes& got, const Sizes& want, const char* label) {
    // The struct is read as twelve floats in a row, so every field must stay a float and sizes_of
    // must fill them in the same order.
    const float* g = &got.window_padding;
    const float* w = &want.window_padding;
    for (std::size_t i = 0; i < sizeof(Sizes) / sizeof(float); ++i) EXPECT_FLOAT_EQ(g[i], w[i]) << label << " #" << i;
}

TEST(Theme, SizesFollowTheUiScaleWithinItsBounds) {
    test::GuiContext gui;
    // Scales outside the bounds, here 0.5, 3.0 and NaN, all give these same sizes as 1.0.
    const Sizes unscaled{10, 10, 6, 5, 8, 6, 5, 18, 11, 6, 4, 5};
    // The library's whole-style scaling floors each size: 7.5 -> 7, 16.5 -> 16.
    const Sizes at_1_5{15, 15, 9, 7, 12, 9, 7, 27, 16, 9, 6, 7};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float scale;
        Sizes expected;
        const char* label;
    } cases[] = {
        {1.0f, unscaled, "1.0"}, {1.5f, at_1_5, "1.5"}, {0.5f, unscaled, "0.5"},
        {3.0f, unscaled, "3.0"}, {nan, unscaled, "NaN"},
    };
    for (const auto& c : cases) {
        apply_modern_dark_theme(c.scale);
        expect_sizes(sizes_of(ImGui::GetStyle()), c.expected, c.label);
        // Borders are not scaled.
        EXPECT_FLOAT_EQ(ImGui::GetStyle().WindowBorderSize, 1.0f) << c.label;
        EXPECT_FLOAT_EQ(ImGui::GetStyle().TabBorderSize, 0.0f) << c.label;
    }
    // Twice gives the same style as once: nothing accumulates.
    apply_modern_dark_theme(1.5f);
    // If the second call scaled the current style instead of starting over, a padding of 10 would
    // become 22 rather than 15.
    apply_modern_dark_theme(1.5f);
    expect_sizes(sizes_of(ImGui::GetStyle()), at_1_5, "1.5 twice");
}

TEST(Theme, ColoursComeFromThePalette) {
    test::GuiContext gui;
    ImGuiStyle& style = ImGui::GetStyle();
    style.Colors[ImGuiCol_PlotLines] = ImVec4(1, 0, 1, 1);  // an earlier change is undone
    apply_modern_dark_theme(1.0f);
    const ImVec4* palette = theme_palette();
    const auto same = [](const ImVec4& a, const ImVec4& b) {
        return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
    };
    EXPECT_TRUE(same(style.Colors[ImGuiCol_WindowBg], palette[static_cast<int>(ThemeColor::Background)]));
    EXPECT_TRUE(same(style.Colors[ImGuiCol_TabActive], palette[static_cast<int>(ThemeColor::SurfaceRaised)]));
    EXPECT_TRUE(same(style.Colors[ImGuiCol_TabUnfocused], palette[static_cast<int>(ThemeColor::Background)]));
    const ImVec4 accent = palette[static_cast<int>(ThemeColor::Accent)];
    // Header active takes the accent's colour but its own alpha of 0.45, where the palette entry
    // has 1.0.
    EXPECT_TRUE(same(style.Colors[ImGuiCol_HeaderActive], ImVec4(accent.x, accent.y, accent.z, 0.45f)));
    // The result equals a default ImGuiStyle's colour and not the magenta set above, so the theme
    // starts from defaults before it writes its own colours.
    EXPECT_TRUE(same(style.Colors[ImGuiCol_PlotLines], ImGuiStyle().Colors[ImGuiCol_PlotLines]));
    EXPECT_EQ(style.WindowMenuButtonPosition, ImGuiDir_None);
    // Every palette colour is opaque and #121418 is the background.
    for (int i = 0; i < static_cast<int>(ThemeColor::Count); ++i) EXPECT_EQ(palette[i].w, 1.0f) << i;
    const ImVec4 bg = palette[0];
    // lround(channel * 255) turns each float channel back into its byte value.
    EXPECT_EQ(std::lround(bg.x * 255), 0x12);
    EXPECT_EQ(std::lround(bg.y * 255), 0x14);
    EXPECT_EQ(std::lround(bg.z * 255), 0x18);
}

}  // namespace
}  // namespace zedireve::ui
