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

#include "app/ArchiveController.h"
#include "app/Localization.h"
#include "core/rw/RwStream.h"
#include "platform/Platform.h"
#include "ui/Fonts.h"
#include "ui/MainView.h"
#include "ui/Theme.h"
#include "ui/TxdBenchView.h"
#include "ui/UiState.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {
using core::rw::TxdTexture;

namespace {

constexpr const char* kGlyphFolderOpen = "\xEF\x81\xBC";  // U+F07C
constexpr const char* kGlyphSync = "\xEF\x80\xA1";        // U+F021

constexpr float kToolbarHeight = 44.0f;
constexpr float kGridWidth = 360.0f;
constexpr float kInspectorWidth = 310.0f;
constexpr float kPaneGaps = 16.0f;
constexpr float kMinPaneHeight = 220.0f;
constexpr float kMinPreviewWidth = 240.0f;
const ImVec2 kCardSize(163.0f, 138.0f);
const ImVec2 kThumbSize(145.0f, 82.0f);
const ImVec2 kUnsupportedLabelPos(12.0f, 38.0f);
const ImVec4 kSelectedCardColor(0.18f, 0.27f, 0.42f, 1.0f);
constexpr float kCheckerCell = 16.0f;

ImTextureID texture_id(const render::GpuTexture& texture) {
    return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(texture.id));
}

// A combo over translated item keys; true when the choice changed.
bool translated_combo(const char* id, int* value, std::initializer_list<const char*> keys) {
    app::LocalizationManager& loc = app::Localization::instance();
    const char* items[8] = {};
    int count = 0;
    for (const char* key : keys) items[count++] = loc.tr_c(key);
    return ImGui::Combo(id, value, items, count);
}

void draw_background(int style, ImVec2 p, ImVec2 a) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 end(p.x + a.x, p.y + a.y);
    if (style == 1) {
        dl->AddRectFilled(p, end, IM_COL32(0x14, 0x16, 0x1B, 0xFF));
        return;
    }
    if (style == 2) {
        dl->AddRectFilled(p, end, IM_COL32(0xE6, 0xEA, 0xF0, 0xFF));
        return;
    }
    if (a.x <= 0.0f || a.y <= 0.0f) return;
    dl->PushClipRect(p, end, true);
    for (float y = 0.0f; y < a.y; y += kCheckerCell) {
        for (float x = 0.0f; x < a.x; x += kCheckerCell) {
            const int parity = static_cast<int>(x / kCheckerCell) + static_cast<int>(y / kCheckerCell);
            const ImU32 color = parity % 2 == 0 ? IM_COL32(0x24, 0x27, 0x2E, 0xFF) : IM_COL32(0x34, 0x38, 0x42, 0xFF);
            dl->AddRectFilled(ImVec2(p.x + x, p.y + y), ImVec2(p.x + x + kCheckerCell, p.y + y + kCheckerCell), color);
        }
    }
    dl->PopClipRect();
}

const std::string& yes_no(bool flag) {
    return app::Localization::instance().tr(flag ? "common.yes" : "common.no");
}

}  // namespace

// --- toolbar ---

namespace {

void draw_toolbar(TxdBenchView& view, UiState& ui, void* native_window, bool busy) {
    app::LocalizationManager& loc = app::Localization::instance();
    ImGui::PushStyleColor(ImGuiCol_ChildBg, theme_color(ThemeColor::Surface));
    ImGui::BeginChild("##TxdToolbar", ImVec2(0.0f, kToolbarHeight), true, ImGuiWindowFlags_NoScrollbar);

    const std::string open_label = std::string(kGlyphFolderOpen) + " " + loc.tr("txd.open_btn") + "###TxdOpen";
    if (ImGui::Button(open_label.c_str()) && !busy) {
        const std::vector<platform::FileFilterSpec> filters = {{"RenderWare TXD (*.txd)", "*.txd"},
                                                               {"All Files (*.*)", "*.*"}};
        if (auto path = platform::open_file_dialog(native_window, loc.tr("txd.open_dialog"), filters)) {
            view.loader.start_load_txd_from_file(*path, false);
        }
    }
    ImGui::SameLine();
    ImGui::SetNextItemWidth(190.0f);
    ImGui::InputTextWithHint("##TxdSearch", loc.tr_c("txd.search_hint"), &view.search);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(115.0f);
    translated_combo("##DimFilter", &view.dimension_filter,
                     {"txd.dim.all", "txd.dim.le64", "txd.dim.128", "txd.dim.256", "txd.dim.ge512"});
    ImGui::SameLine();
    ImGui::SetNextItemWidth(120.0f);
    translated_combo("##TxdSort", &view.sort_mode, {"txd.sort.disk", "txd.sort.name", "txd.sort.size"});
    ImGui::SameLine();
    ImGui::TextDisabled("|");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(75.0f);
    const char* formats[] = {"PNG", "TGA", "BMP"};
    ImGui::Combo("##ExpFmt", &view.export_format, formats, 3);

    // One export at a time.
    const bool can_export = view.dictionary && !view.dictionary->textures.empty() && !view.exporter.is_busy();
    ImGui::SameLine();
    ImGui::BeginDisabled(!can_export || view.selected_textures.empty());
    const std::string sel_label = loc.tr("txd.export_selected") + "###TxdExpSel";
    if (ImGui::Button(sel_label.c_str())) view.export_textures(false, native_window, ui);
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::BeginDisabled(!can_export);
    const std::string all_label = loc.tr("txd.export_all") + "###TxdExpAll";
    if (ImGui::Button(all_label.c_str())) view.export_textures(true, native_window, ui);
    ImGui::EndDisabled();

    ImGui::EndChild();
    ImGui::PopStyleColor();
}

// --- card grid ---

void draw_card(TxdBenchView& view, std::size_t index) {
    app::LocalizationManager& loc = app::Localization::instance();
    const TxdTexture& texture = view.dictionary->textures[index];
    const bool selected = view.selected_textures.contains(index);
    ImGui::PushID(static_cast<int>(index));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, selected ? kSelectedCardColor : theme_color(ThemeColor::SurfaceRaised));
    ImGui::BeginChild("##ThumbCard", kCardSize, true, ImGuiWindowFlags_NoScrollbar);
    const render::GpuTexture* thumb = index < view.thumbnails.size() ? &view.thumbnails[index] : nullptr;
    if (thumb && thumb->id != 0) {
        ImGui::Image(texture_id(*thumb), kThumbSize, ImVec2(0, 0), ImVec2(1, 1));
    } else {
        ImGui::Dummy(kThumbSize);
        if (!view.thumbnail_pending(index)) {
            // Still waiting shows an empty box; only a texture that cannot upload is labelled.
            ImGui::SetCursorPos(kUnsupportedLabelPos);
            ImGui::TextColored(theme_color(ThemeColor::Warning), "%s", loc.tr_c("txd.unsupported"));
        }
    }
    ImGui::TextUnformatted(texture.name.empty() ? loc.tr_c("common.unnamed") : texture.name.c_str());
    ImGui::TextDisabled("%ux%u  %s", static_cast<unsigned>(texture.width), static_cast<unsigned>(texture.height),
                        texture.format_name.c_str());
    ImGui::EndChild();
    // The card as one item: a click on its image or text lands here.
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) view.click_card(index, ImGui::GetIO().KeyCtrl);
    ImGui::PopStyleColor();
    ImGui::PopID();
}

void draw_grid(TxdBenchView& view, bool busy) {
    app::LocalizationManager& loc = app::Localization::instance();
    if (busy) {
        ImGui::TextColored(theme_color(ThemeColor::AccentHover), "%s %s", kGlyphSync, loc.tr_c("txd.loading"));
        return;
    }
    if (!view.dictionary) {
        ImGui::TextDisabled("%s", loc.tr_c("txd.empty_prompt"));
        if (!view.last_error.empty()) {
            ImGui::TextColored(theme_color(ThemeColor::Error), "%s", view.last_error.c_str());
        }
        return;
    }
    const std::vector<std::size_t> visible =
        build_visible_textures(*view.dictionary, view.search, view.dimension_filter, view.sort_mode);
    const std::string showing = loc.trf("txd.showing", {{"visible", std::to_string(visible.size())},
                                                        {"total", std::to_string(view.dictionary->textures.size())}});
    ImGui::TextDisabled("%s", showing.c_str());
    ImGui::Separator();

    // Two cards a row; only the rows in sight are submitted.
    const int rows = static_cast<int>((visible.size() + 1) / 2);
    ImGuiListClipper clipper;
    clipper.Begin(rows, kCardSize.y + ImGui::GetStyle().ItemSpacing.y);
    while (clipper.Step()) {
        for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
            const std::size_t first = static_cast<std::size_t>(row) * 2;
            draw_card(view, visible[first]);
            if (first + 1 < visible.size()) {
                ImGui::SameLine();
                draw_card(view, visible[first + 1]);
            }
        }
    }
}

// --- preview pane ---

bool has_focus(const TxdBenchView& view) {
    return view.dictionary && view.focused_texture < view.dictionary->textures.size();
}

void draw_preview_controls(TxdBenchView& view) {
    const char* channels[] = {"RGBA", "RGB", "Alpha"};
    ImGui::SetNextItemWidth(85.0f);
    if (ImGui::Combo("##Chan", &view.channel_mode, channels, 3)) view.rebuild_preview_gpu_texture();
    ImGui::SameLine();
    ImGui::SetNextItemWidth(100.0f);
    translated_combo("##BgStyle", &view.background_style, {"txd.bg.checker", "txd.bg.dark", "txd.bg.light"});
    ImGui::SameLine();
    ImGui::SetNextItemWidth(95.0f);
    int filter = static_cast<int>(view.filter_mode);
    if (translated_combo("##Filter", &filter, {"txd.filter.linear", "txd.filter.nearest"})) {
        view.filter_mode = static_cast<render::TextureFilterMode>(filter);
        view.preview.set_filter(view.filter_mode);
    }
    ImGui::SameLine();
    const std::string fit_label = app::Localization::instance().tr("txd.fit") + "###TxdFit";
    ImGui::Checkbox(fit_label.c_str(), &view.fit_to_view);
    if (!view.fit_to_view) {
        ImGui::SameLine();
        ImGui::SetNextItemWidth(110.0f);
        ImGui::SliderFloat("##Zoom", &view.zoom, 0.25f, 8.0f, "%.2fx", ImGuiSliderFlags_AlwaysClamp);
    }
    if (has_focus(view)) {
        const TxdTexture& texture = view.dictionary->textures[view.focused_texture];
        if (!texture.mips.empty()) {
            ImGui::SameLine();
            ImGui::SetNextItemWidth(135.0f);
            const std::size_t shown = view.mip_level < texture.mips.size() ? view.mip_level : 0;
            if (ImGui::BeginCombo("##MipSel", mip_label(shown, texture.mips[shown]).c_str())) {
                for (std::size_t i = 0; i < texture.mips.size(); ++i) {
                    const bool current = i == view.mip_level;
                    ImGui::PushID(static_cast<int>(i));
                    if (ImGui::Selectable(mip_label(i, texture.mips[i]).c_str(), current)) {
                        view.mip_level = i;
                        view.rebuild_preview_gpu_texture();
                    }
                    ImGui::PopID();
                }
                ImGui::EndCombo();
            }
        }
    }
}

void draw_preview(TxdBenchView& view) {
    draw_preview_controls(view);
    ImGui::Separator();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 a = ImGui::GetContentRegionAvail();
    draw_background(view.background_style, p, a);
    if (view.preview.id != 0) {
        const PreviewPlacement place =
            place_preview_image(view.preview.width, view.preview.height, a.x, a.y, view.fit_to_view, view.zoom);
        ImGui::SetCursorScreenPos(ImVec2(p.x + place.x, p.y + place.y));
        ImGui::Image(texture_id(view.preview), ImVec2(place.w, place.h), ImVec2(0, 0), ImVec2(1, 1));
    } else if (has_focus(view)) {
        const TxdTexture& texture = view.dictionary->textures[view.focused_texture];
        ImGui::SetCursorScreenPos(ImVec2(p.x + 16.0f, p.y + 16.0f));
        const std::string text =
            app::Localization::instance().trf("txd.cannot_render", {{"reason", texture.unsupported_reason}});
        ImGui::TextColored(theme_color(ThemeColor::Warning), "%s", text.c_str());
    }
}

// --- inspector ---

void draw_inspector(const TxdBenchView& view, const FontBundle& fonts) {
    app::LocalizationManager& loc = app::Localization::instance();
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

    const auto line = [](const std::string& text) { ImGui::TextUnformatted(text.c_str()); };
    line(loc.trf("txd.dimensions", {{"w", std::to_string(t.width)}, {"h", std::to_string(t.height)}}));
    line(loc.trf("txd.format", {{"fmt", t.format_name}}));
    line(loc.trf("txd.platform", {{"id", std::to_string(t.platform_id)}}));
    line(loc.trf("txd.depth", {{"bpp", std::to_string(t.depth)}}));
    line(loc.trf("txd.mipmaps",
                 {{"declared", std::to_string(t.mip_count)}, {"decoded", std::to_string(t.mips.size())}}));
    line(loc.trf("txd.has_alpha", {{"val", yes_no(t.has_alpha)}}));
    line(loc.trf("txd.compressed", {{"val", yes_no(t.is_compressed)}}));
    line(loc.trf("txd.paletted", {{"val", yes_no(t.is_paletted)}}));
    line(loc.trf("txd.cubemap", {{"val", yes_no(t.is_cubemap)}}));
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
            ImGui::TextWrapped("\xE2\x80\xA2 %s%s%s", w.texture_name.c_str(), w.texture_name.empty() ? "" : ": ",
                               w.message.c_str());
        }
    }
}

// --- export status ---

void draw_export_status(app::TextureExportService& exporter) {
    if (begin_status_bar("##TxdStatusBar")) {
        const app::TextureExportProgress progress = exporter.progress_snapshot();
        const std::string title = app::Localization::instance().tr("txd.exporting");
        if (draw_running_task(title, progress.name, progress.done, progress.total)) exporter.cancel();
    }
    end_status_bar();
}

}  // namespace

void TxdBenchView::render(app::ArchiveController& controller, UiState& ui, void* native_window,
                          const FontBundle& fonts) {
    if (ui.txd_preview_request) {
        if (const app::ArchiveDocument* document = controller.active_document()) {
            loader.start_load_txd_from_document(*document, *ui.txd_preview_request, false);
        }
        ui.txd_preview_request.reset();
    }
    handle_loader_completions(ui);
    handle_export_completion(ui);
    upload_pending_thumbnails();
    const bool busy = loader.is_busy();
    const bool exporting = exporter.is_busy();

    draw_toolbar(*this, ui, native_window, busy);

    // While an export runs, its progress and Cancel take a status bar below the panes.
    const float status = exporting ? status_bar_height(ImGui::GetFontSize()) + kStatusBarGap : 0.0f;
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float h = std::max(kMinPaneHeight, avail.y - status);
    const float w = std::max(kMinPreviewWidth, avail.x - kGridWidth - kInspectorWidth - kPaneGaps);

    ImGui::PushStyleColor(ImGuiCol_ChildBg, theme_color(ThemeColor::Surface));
    ImGui::BeginChild("##TxdThumbGrid", ImVec2(kGridWidth, h), true);
    draw_grid(*this, busy);
    ImGui::EndChild();
    ImGui::PopStyleColor();

    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_ChildBg, theme_color(ThemeColor::Background));
    ImGui::BeginChild("##TxdPreviewPane", ImVec2(w, h), true, ImGuiWindowFlags_HorizontalScrollbar);
    draw_preview(*this);
    ImGui::EndChild();
    ImGui::PopStyleColor();

    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_ChildBg, theme_color(ThemeColor::Surface));
    ImGui::BeginChild("##TxdInspector", ImVec2(0.0f, h), true);
    draw_inspector(*this, fonts);
    ImGui::EndChild();
    ImGui::PopStyleColor();

    if (exporting) draw_export_status(exporter);
}

}  // namespace zedireve::ui
