#pragma once
// The one dark theme: a fixed palette and the GUI style built from it.

#include <cstdint>

struct ImVec4;

namespace zedireve::ui {

// Slots of the palette, in table order.
enum class ThemeColor : std::uint8_t {
    Background = 0,
    Surface,
    SurfaceRaised,
    SurfaceHover,
    Border,
    Text,
    TextMuted,
    TextDisabled,
    Accent,
    AccentHover,
    AccentActive,
    Success,
    Warning,
    Error,
    Info,
    Count,
};

// The first of the palette's colours; index it with a ThemeColor. Never changes.
const ImVec4* theme_palette();

// Replaces the current GUI style with the dark theme; sizes are scaled by
// ui_scale when it lies in (0.5, 2.5], otherwise left unscaled. Needs a GUI context.
void apply_modern_dark_theme(float ui_scale);

}  // namespace zedireve::ui
