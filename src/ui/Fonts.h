#pragma once
// The program's fonts: UI, heading and fixed-width text, icons merged into the
// first two, loaded once into the GUI font atlas.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

struct ImFont;

namespace zedireve::ui {

struct FontBundle {
    ImFont* regular = nullptr;   // body text, the GUI default font; icons merged
    ImFont* semibold = nullptr;  // headings; icons merged; regular when unusable
    ImFont* mono = nullptr;      // offsets, sizes, paths, hashes; regular when unusable
    std::string description;     // which files were loaded, e.g. "UI=Inter-Regular.ttf;..."
};

// Where the font files are looked for; a fallback serves when its asset file is unusable.
struct FontSources {
    std::filesystem::path ui;                // "fonts/Inter-Regular.ttf"
    std::filesystem::path heading;           // "fonts/Inter-SemiBold.ttf"
    std::filesystem::path mono;              // "fonts/JetBrainsMono-Regular.ttf"
    std::filesystem::path icons;             // "fonts/fa-solid-900.ttf"; no fallback
    std::filesystem::path ui_fallback;       // system font
    std::filesystem::path heading_fallback;  // system font
    std::filesystem::path mono_fallback;     // system font
};

// The asset files beside the executable and the system's fallback fonts
// (Segoe UI, Segoe UI Semibold and Consolas on Windows; DejaVu on Linux).
FontSources default_font_sources();

// Clears the GUI font atlas and fills it from default_font_sources() at
// content_scale x ui_scale (each counts when above 0.5), then builds it.
// Needs a GUI context; the bundle's fonts live as long as the context.
FontBundle load_application_fonts(float content_scale, float ui_scale);
FontBundle load_application_fonts(const FontSources& sources, float content_scale, float ui_scale);

// True when the bytes start like an OpenType font (TrueType or CFF outlines, or
// a collection's first font) whose table directory and every table it names lie
// inside the bytes. Nothing beyond that is checked.
bool font_bytes_plausible(std::span<const std::uint8_t> bytes);

}  // namespace zedireve::ui
