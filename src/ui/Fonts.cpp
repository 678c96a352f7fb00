#include "ui/Fonts.h"

#include <imgui.h>

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "fs/WholeFile.h"
#include "platform/Platform.h"

namespace zedireve::ui {
namespace stdfs = std::filesystem;
namespace {

constexpr float kUiSize = 15.0f;
constexpr float kHeadingSize = 16.0f;
constexpr float kMonoAndIconSize = 13.5f;
constexpr std::uint64_t kMaxFontFileBytes = 64u << 20;

// The default range (U+0020-U+00FF) joined with Latin Extended-A (U+0100-U+017F)
// and U+2013-U+2026. The atlas keeps pointers to these lists.
const ImWchar kGlyphRanges[] = {0x0020, 0x017F, 0x2013, 0x2026, 0};
const ImWchar kIconRanges[] = {0xE005, 0xF8FF, 0};

std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}

bool is_sfnt_tag(std::uint32_t tag) {
    return tag == 0x00010000u || tag == 0x4F54544Fu /* OTTO */ || tag == 0x74727565u /* true */;
}

// The table directory at `at` and every table it names lie inside the bytes.
bool sfnt_plausible(std::span<const std::uint8_t> b, std::size_t at) {
    const std::size_t size = b.size();
    if (at > size || size - at < 12 || !is_sfnt_tag(read_u32(b, at))) return false;
    const std::size_t tables = (std::size_t{b[at + 4]} << 8) | b[at + 5];
    if (tables == 0 || tables > (size - at - 12) / 16) return false;
    for (std::size_t i = 0; i < tables; ++i) {
        const std::size_t record = at + 12 + 16 * i;
        const std::uint32_t offset = read_u32(b, record + 8);
        const std::uint32_t length = read_u32(b, record + 12);
        if (offset > size || length > size - offset) return false;
    }
    return true;
}

// The whole file when it is a regular file of plausible font bytes.
std::optional<std::vector<std::uint8_t>> read_usable_font(const stdfs::path& path) {
    if (path.empty()) return std::nullopt;
    fs::WholeFile file = fs::read_whole_file(path, kMaxFontFileBytes);
    if (!file.ok() || !font_bytes_plausible(file.bytes)) return std::nullopt;
    return std::move(file.bytes);
}

// Adds a font from bytes; the atlas takes a copy that it frees itself.
ImFont* add_font(const std::vector<std::uint8_t>& bytes, float size, const ImFontConfig& config,
                 const ImWchar* ranges) {
    void* copy = IM_ALLOC(bytes.size());
    std::memcpy(copy, bytes.data(), bytes.size());
    return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(copy, static_cast<int>(bytes.size()), size, &config, ranges);
}

// Merges the icon glyphs into the font added last; nothing without an icon file.
void merge_fontawesome(const std::optional<std::vector<std::uint8_t>>& icons, float size) {
    if (!icons) return;
    ImFontConfig config;
    config.MergeMode = true;
    config.PixelSnapH = true;
    config.GlyphOffset = ImVec2(0.0f, 0.5f);
    config.GlyphMinAdvanceX = 1.15f * size;  // icons share one width
    add_font(*icons, size, config, kIconRanges);
}

std::string file_name_of(const stdfs::path& path) { return platform::to_utf8(path.filename()); }

// The asset file when usable, else the fallback when usable.
std::optional<std::vector<std::uint8_t>> usable_font(const stdfs::path& asset, const stdfs::path& fallback,
                                                     stdfs::path& chosen) {
    for (const stdfs::path& candidate : {asset, fallback}) {
        if (auto bytes = read_usable_font(candidate)) {
            chosen = candidate;
            return bytes;
        }
    }
    return std::nullopt;
}

}  // namespace

bool font_bytes_plausible(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12) return false;
    if (read_u32(bytes, 0) != 0x74746366u /* ttcf */) return sfnt_plausible(bytes, 0);
    // A collection: the first font is the one the atlas reads.
    const std::uint32_t version = read_u32(bytes, 4);
    if ((version != 0x00010000u && version != 0x00020000u) || read_u32(bytes, 8) == 0 || bytes.size() < 16) {
        return false;
    }
    return sfnt_plausible(bytes, read_u32(bytes, 12));
}

FontSources default_font_sources() {
    FontSources s;
    s.ui = platform::resolve_asset_path("fonts/Inter-Regular.ttf");
    s.heading = platform::resolve_asset_path("fonts/Inter-SemiBold.ttf");
    s.mono = platform::resolve_asset_path("fonts/JetBrainsMono-Regular.ttf");
    s.icons = platform::resolve_asset_path("fonts/fa-solid-900.ttf");
    const platform::SystemFonts system = platform::system_fallback_fonts();
    s.ui_fallback = system.ui;
    s.heading_fallback = system.heading;
    s.mono_fallback = system.mono;
    return s;
}

FontBundle load_application_fonts(float content_scale, float ui_scale) {
    return load_application_fonts(default_font_sources(), content_scale, ui_scale);
}

FontBundle load_application_fonts(const FontSources& sources, float content_scale, float ui_scale) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    atlas->Clear();

    float scale = content_scale > 0.5f ? content_scale : 1.0f;  // NaN counts as 1
    if (ui_scale > 0.5f) scale *= ui_scale;
    const float icon_size = kMonoAndIconSize * scale;

    stdfs::path ui_path, heading_path, mono_path;
    const auto ui_bytes = usable_font(sources.ui, sources.ui_fallback, ui_path);
    const auto heading_bytes = usable_font(sources.heading, sources.heading_fallback, heading_path);
    const auto mono_bytes = usable_font(sources.mono, sources.mono_fallback, mono_path);
    const auto icon_bytes = read_usable_font(sources.icons);

    FontBundle bundle;
    const ImFontConfig text_config;
    if (ui_bytes) {
        bundle.regular = add_font(*ui_bytes, kUiSize * scale, text_config, kGlyphRanges);
        bundle.description = "UI=" + file_name_of(ui_path);
    } else {
        bundle.regular = atlas->AddFontDefault();
        bundle.description = "UI=Default";
    }
    merge_fontawesome(icon_bytes, icon_size);

    bundle.semibold = bundle.regular;
    if (heading_bytes) {
        bundle.semibold = add_font(*heading_bytes, kHeadingSize * scale, text_config, kGlyphRanges);
        merge_fontawesome(icon_bytes, icon_size);
        bundle.description += ";SemiBold=" + file_name_of(heading_path);
    }
    bundle.mono = bundle.regular;
    if (mono_bytes) {
        bundle.mono = add_font(*mono_bytes, icon_size, text_config, kGlyphRanges);
        bundle.description += ";Mono=" + file_name_of(mono_path);
    }
    if (icon_bytes) bundle.description += ";Icons=FontAwesome6";

    ImGui::GetIO().FontDefault = bundle.regular;
    if (!atlas->Build()) {
        // A file that passed the checks but still does not load (a missing table):
        // the built-in font alone keeps the program drawing.
        atlas->Clear();
        bundle.regular = bundle.semibold = bundle.mono = atlas->AddFontDefault();
        bundle.description = "UI=Default";
        ImGui::GetIO().FontDefault = bundle.regular;
        atlas->Build();
    }
    return bundle;
}

}  // namespace zedireve::ui
