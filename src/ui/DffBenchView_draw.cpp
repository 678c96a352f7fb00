// One frame of the DFF workspace:
//   take the preview request -> collect completions -> toolbar -> viewport (image,
//   then camera input, then overlay) | information panel (lighting, model details)

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/ArchiveController.h"
#include "app/Localization.h"
#include "core/ImgFilename.h"
#include "core/rw/RwStream.h"
#include "platform/Platform.h"
#include "ui/DffBenchView.h"
#include "ui/Icons.h"
#include "ui/Layout.h"
#include "ui/Theme.h"
#include "ui/UiState.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {
namespace {

// The bullet that starts each line in draw_diagnostics.
constexpr const char* kBullet = "\xE2\x80\xA2";  // U+2022

// The viewport's overlay texts, in pixels at interface scale 1 from the image's corner.
constexpr float kLoadingInset = 14.0f;
// Also the left inset of the last error, which shares the prompt's left edge.
constexpr float kPromptInset = 18.0f;
constexpr float kErrorTop = 42.0f;         // the last error, below the prompt
constexpr float kHintInset = 12.0f;        // the controls hint, from the left
constexpr float kHintFromBottom = 24.0f;   // and from the bottom

// Each pixel of orbit drag turns the camera this many degrees; a 100 px drag to the right gives
// drag_x = -45.
constexpr float kOrbitDegreesPerPixel = 0.45f;

// "text###id": the text shows, the id stays when the language changes.
std::string label(const char* icon, std::string_view key, const char* id) {
    // Example: icon null, key translating to "Grid", id "DffGrid" gives "Grid###DffGrid"; with an
    // icon the glyph and a space come first. ImGui hashes only what follows ###, so the widget
    // keeps its state across languages.
    std::string out;
    if (icon) out.append(icon).append(" ");
    out.append(loc().tr(key)).append("###").append(id);
    return out;
}

// Pushes `font`, or the current font again when the bundle lacks it, so every push pops.
void push_font_or_current(ImFont* font) { ImGui::PushFont(font ? font : ImGui::GetFont()); }

// The colour is pushed and popped around this one text only. TextUnformatted prints the string as
// is, so a '%' inside an error message is not read as a format directive.
void text_coloured(ThemeColor slot, const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, theme_color(slot));
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopStyleColor();
}

// Runs once per frame and consumes the pending request. The request is cleared whether or not a
// document was active, so it never carries over to a later frame.
void take_preview_request(DffBenchView& view, app::ArchiveController& controller, UiState& ui) {
    if (!ui.dff_preview_request) return;
    // A running load makes the loader drop this start: the request is lost, not queued.
    if (const app::ArchiveDocument* document = controller.active_document()) {
        view.loader.start_load_dff_from_document(*document, *ui.dff_preview_request);
    }
    ui.dff_preview_request.reset();
}

// The toolbar's texts in the current language.
struct ToolbarTexts {
    // Built by label(), so the visible text and its ###id live in one string.
    std::string open;                     // "text###id" labels keep their ids
    std::string load_txd;
    // Plain C strings, because data() is handed straight to ImGui::Combo as its item list.
    std::array<const char*, 4> modes{};   // render mode items, in DffRenderMode order
    std::array<std::string, 4> checks;    // grid, axes, cull, center
    std::string fit;
    std::string reset;
    // The swatch shows the viewport's own dark colour, so alone it reads as an
    // empty button: a label before it names it (before, so that it does not
    // read as a check box).
    const char* background = "";
};

// Rebuilt on every frame by draw_toolbar, so a language switch shows on the next frame.
ToolbarTexts toolbar_texts() {
    app::LocalizationManager& loc = ui::loc();
    ToolbarTexts t;
    t.open = label(icon::kFolderOpen, "dff.open_btn", "DffOpen");
    t.load_txd = label(icon::kImage, "dff.load_txd_btn", "DffLoadTxd");
    t.modes = {loc.tr_c("dff.mode.textured"), loc.tr_c("dff.mode.solid"), loc.tr_c("dff.mode.wireframe"),
               loc.tr_c("dff.mode.materials")};
    t.checks = {label(nullptr, "dff.grid", "DffGrid"), label(nullptr, "dff.axes", "DffAxes"),
                label(nullptr, "dff.cull", "DffCull"), label(nullptr, "dff.center", "DffCenter")};
    t.fit = label(nullptr, "dff.fit", "DffFit");
    t.reset = label(nullptr, "dff.reset_cam", "DffResetCam");
    t.background = loc.tr_c("dff.background");
    return t;
}

// The items of the bar in drawing order, each placed by the flow in turn.
struct ToolbarItems {
    // The slots computed by flow_items; its line count also sizes the bar in begin_bar.
    RowFlow flow;
    float mode_width = 0.0f;  // the render mode combo
    // Incremented by each place(). The draw functions must call place() once per item, in the same
    // order the widths were pushed in toolbar_items, or an item lands in another item's slot.
    std::size_t next = 0;     // the item drawn next

    // Hands the current index to the flow, then moves on to the next item.
    void place() { flow.place(next++); }
};

// Open, Load TXD, "|", mode, four check boxes, Fit, Reset, background; a
// narrow window continues them on a second line.
ToolbarItems toolbar_items(const ToolbarTexts& t, const LayoutMetrics& m) {
    // The 'true' argument stops measuring at "##", so the hidden ###id part of a label adds no
    // width.
    const auto text_width = [](const std::string& text) { return ImGui::CalcTextSize(text.c_str(), nullptr, true).x; };
    float widest_mode = 0.0f;
    // The combo is sized for the longest translated mode, so no item is clipped in any language.
    for (const char* mode : t.modes) widest_mode = std::max(widest_mode, ImGui::CalcTextSize(mode).x);
    ToolbarItems items;
    items.mode_width = combo_width(m, kDffRenderModeWidth, widest_mode);
    // Eleven widths in drawing order: Open, Load TXD, the "|" separator, the mode combo, four
    // check boxes, Fit, Reset, background. The draw functions make exactly eleven place() calls.
    std::vector<float> widths = {button_width(m, text_width(t.open)), button_width(m, text_width(t.load_txd)),
                                 ImGui::CalcTextSize("|").x, items.mode_width};
    for (const std::string& check : t.checks) widths.push_back(checkbox_width(m, text_width(check)));
    widths.push_back(button_width(m, text_width(t.fit)));
    widths.push_back(button_width(m, text_width(t.reset)));
    widths.push_back(checkbox_width(m, ImGui::CalcTextSize(t.background).x));  // label and square
    // The usable width is the content region less the window padding on both sides.
    items.flow = flow_items(widths, ImGui::GetContentRegionAvail().x - 2.0f * m.window_padding_x, m.spacing_x);
    return items;
}

// Open a model (not while a load runs) and attach a dictionary to it; then the "|".
void draw_file_buttons(DffBenchView& view, bool busy, void* native_window, const ToolbarTexts& t,
                       ToolbarItems& items) {
    app::LocalizationManager& loc = ui::loc();
    items.place();
    // The button is still drawn while a load runs, but its click is dropped rather than queued.
    if (ImGui::Button(t.open.c_str()) && !busy) {
        const std::optional<std::filesystem::path> path = platform::open_file_dialog(
            native_window, loc.tr("dff.open_dialog"), {{"RenderWare DFF (*.dff)", "*.dff"}, {"All Files (*.*)", "*.*"}});
        if (path) view.loader.start_load_dff_from_file(*path);
    }
    items.place();
    // A dictionary needs a loaded model to attach to, and cannot be started during another load.
    ImGui::BeginDisabled(!view.session || busy);
    if (ImGui::Button(t.load_txd.c_str())) {
        const std::optional<std::filesystem::path> path = platform::open_file_dialog(
            native_window, loc.tr("dff.load_txd_dialog"),
            {{"RenderWare TXD (*.txd)", "*.txd"}, {"All Files (*.*)", "*.*"}});
        if (path) view.loader.start_load_txd_from_file(*path, true);
    }
    ImGui::EndDisabled();
    items.place();
    // A dimmed separator that takes its own slot in the flow, like any other item.
    ImGui::TextDisabled("|");
}

// The render mode and the four check boxes of the view settings.
void draw_view_options(DffBenchView& view, const ToolbarTexts& t, ToolbarItems& items) {
    render::DffViewSettings& settings = view.view_settings;
    items.place();
    // Combo edits an int while render_mode is a byte, so a copy is edited. It is written back only
    // when the user picks another item, which is always an index from 0 to 3.
    int mode = settings.render_mode;
    ImGui::SetNextItemWidth(items.mode_width);
    if (ImGui::Combo("##RenderMode", &mode, t.modes.data(), static_cast<int>(t.modes.size())))
        settings.render_mode = static_cast<std::uint8_t>(mode);
    items.place();
    ImGui::Checkbox(t.checks[0].c_str(), &settings.show_grid);
    items.place();
    ImGui::Checkbox(t.checks[1].c_str(), &settings.show_axes);
    items.place();
    ImGui::Checkbox(t.checks[2].c_str(), &settings.cull_back_faces);
    items.place();
    // The target follows the model's placement, so a change re-fits.
    if (ImGui::Checkbox(t.checks[3].c_str(), &settings.center_model)) view.fit_camera();
}

void draw_camera_buttons(DffBenchView& view, const ToolbarTexts& t, ToolbarItems& items) {
    items.place();
    if (ImGui::Button(t.fit.c_str())) view.fit_camera();
    items.place();
    if (ImGui::Button(t.reset.c_str())) {
        // Returns every camera field to its default, then frames the model again.
        view.camera = render::OrbitCamera{};
        view.fit_camera();
    }
}

// The background's label and colour square, one tooltip over both.
void draw_background_colour(render::DffViewSettings& settings, const ToolbarTexts& t, const LayoutMetrics& m,
                            ToolbarItems& items) {
    items.place();
    // Lowers the label's baseline to match the colour square's frame, so the two sit on one line.
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(t.background);
    // Must be read now: IsItemHovered always refers to the last item, and the colour square comes
    // next.
    const bool label_hovered = ImGui::IsItemHovered();
    ImGui::SameLine(0.0f, m.inner_spacing_x);
    // NoInputs leaves only the square and its picker; the three floats of settings.background are
    // edited in place.
    ImGui::ColorEdit3("##BgCol", settings.background.data(), ImGuiColorEditFlags_NoInputs);
    // "%s" keeps a '%' in the translated tip from being read as a format directive.
    if (label_hovered || ImGui::IsItemHovered()) ImGui::SetTooltip("%s", loc().tr_c("dff.bg_tip"));
}

void draw_toolbar(DffBenchView& view, bool busy, void* native_window) {
    // Metrics, texts and item slots are recomputed each frame, so scale, language and window width
    // changes apply at once.
    const LayoutMetrics m = current_layout_metrics();
    const ToolbarTexts texts = toolbar_texts();
    ToolbarItems items = toolbar_items(texts, m);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, theme_color(ThemeColor::Surface));
    // The bar receives the number of lines the flow needed, so a narrow window gets a taller bar.
    begin_bar("##DffToolbar", m, kDffToolbarHeight, items.flow.lines);
    draw_file_buttons(view, busy, native_window, texts, items);
    draw_view_options(view, texts, items);
    draw_camera_buttons(view, texts, items);
    draw_background_colour(view.view_settings, texts, m, items);
    ImGui::EndChild();
    ImGui::PopStyleColor();
}

// Three exclusive states: loading, no model (prompt plus the last error if any), and loaded
// (controls hint). Every position is an offset from p, the image's top-left corner, scaled with
// m.px.
void draw_viewport_overlay(const DffBenchView& view, bool busy, ImVec2 p, int image_height) {
    app::LocalizationManager& loc = ui::loc();
    const LayoutMetrics m = current_layout_metrics();
    if (busy) {
        ImGui::SetCursorScreenPos(ImVec2(p.x + m.px(kLoadingInset), p.y + m.px(kLoadingInset)));
        ImGui::TextColored(theme_color(ThemeColor::AccentHover), "%s %s", icon::kRotate, loc.tr_c("dff.loading"));
    } else if (!view.session) {
        ImGui::SetCursorScreenPos(ImVec2(p.x + m.px(kPromptInset), p.y + m.px(kPromptInset)));
        ImGui::TextDisabled("%s", loc.tr_c("dff.empty_prompt"));
        if (!view.last_error.empty()) {
            ImGui::SetCursorScreenPos(ImVec2(p.x + m.px(kPromptInset), p.y + m.px(kErrorTop)));
            text_coloured(ThemeColor::Error, loc.trf("dff.last_error", {{"error", view.last_error}}));
        }
    } else {
        // Measured from the image's height, not the panel's, so the hint sits on the image's
        // bottom edge.
        const float bottom = p.y + static_cast<float>(image_height);
        ImGui::SetCursorScreenPos(ImVec2(p.x + m.px(kHintInset), bottom - m.px(kHintFromBottom)));
        ImGui::TextDisabled("%s", loc.tr_c("dff.controls_hint"));
    }
}

void draw_viewport(DffBenchView& view, bool busy, const DffPanelSizes& sizes) {
    ImGui::PushStyleColor(ImGuiCol_ChildBg, theme_color(ThemeColor::Background));
    // The mouse wheel zooms the camera, so the child must neither scroll nor show a scrollbar.
    ImGui::BeginChild("##DffViewportPanel", ImVec2(sizes.viewport_width, sizes.height), true,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // Never smaller than 64 x 64, even in a collapsed panel.
    const DffImageSize image = dff_image_size(avail.x, avail.y);

    // Read before initialize() may flip it, so the branch below can tell a renderer that started
    // on this very frame.
    const bool was_initialized = view.renderer.initialized;
    // Thanks to the short-circuit, initialize() runs only while the renderer is not yet
    // initialized; on failure the GL error text takes the image's place.
    if (!was_initialized && !view.renderer.initialize()) {
        text_coloured(ThemeColor::Error, loc().trf("dff.gl_error", {{"error", view.renderer.last_error}}));
    } else {
        // A model that arrived while the renderer could not start was never uploaded.
        if (!was_initialized && view.session) {
            view.renderer.upload_session(*view.session);
            view.fit_camera();
        }
        // Draws into the framebuffer at the image's size, before the Image call below shows that
        // framebuffer's colour texture.
        view.renderer.render(image.width, image.height, view.camera, view.view_settings);
        // Taken before the Image call, so it is the image's top-left corner, which the overlay is
        // positioned from.
        const ImVec2 p = ImGui::GetCursorScreenPos();
        // GL textures start at the bottom row: flip vertically.
        ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(view.renderer.fbo.color_texture)),
                     ImVec2(static_cast<float>(image.width), static_cast<float>(image.height)), ImVec2(0, 1),
                     ImVec2(1, 0));
        // This frame's image is drawn: the change shows next frame.
        apply_camera_command(view.camera, camera_command(read_viewport_mouse(ImGui::IsItemHovered())), image.height);
        // Drawn after the image by moving the cursor back over it, so the texts lie on top of the
        // picture.
        draw_viewport_overlay(view, busy, p, image.height);
    }
    ImGui::EndChild();
    ImGui::PopStyleColor();
}

// Three light sliders at the top of the information panel. They are shown with or without a model,
// so the light can be set before a model is loaded.
void draw_lighting(render::DffViewSettings& settings) {
    app::LocalizationManager& loc = ui::loc();
    ImGui::TextDisabled("%s", loc.tr_c("dff.lighting"));
    // The panel's width less the widest label: each label shows right of its slider.
    float label_width = 0.0f;
    for (const char* key : {"dff.azimuth", "dff.elevation", "dff.ambient"}) {
        label_width = std::max(label_width, ImGui::CalcTextSize(loc.tr_c(key)).x);
    }
    // ImGui reads a negative item width as "up to the right edge, less this much". Subtracting the
    // inner spacing leaves room for the gap ImGui puts between a slider and its label.
    const float width = -(label_width + ImGui::GetStyle().ItemInnerSpacing.x);
    ImGui::SetNextItemWidth(width);
    ImGui::SliderFloat(label(nullptr, "dff.azimuth", "DffAzimuth").c_str(), &settings.light_azimuth_degrees, -180.0f,
                       180.0f, "%.0f deg");
    ImGui::SetNextItemWidth(width);
    ImGui::SliderFloat(label(nullptr, "dff.elevation", "DffElevation").c_str(), &settings.light_elevation_degrees,
                       -89.0f, 89.0f, "%.0f deg");
    ImGui::SetNextItemWidth(width);
    ImGui::SliderFloat(label(nullptr, "dff.ambient", "DffAmbient").c_str(), &settings.ambient, 0.05f, 0.9f, "%.2f");
    ImGui::Separator();
}

void draw_model_summary(const core::rw::DffModel& model, const FontBundle& fonts) {
    app::LocalizationManager& loc = ui::loc();
    push_font_or_current(fonts.semibold);
    // A wrap position of 0 wraps at the window's right edge, so a long source name breaks onto
    // several lines instead of being clipped.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(model.source_name.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopFont();
    ImGui::TextDisabled("%s", loc.trf("dff.rw_meta", {{"ver", core::rw::format_rw_version(model.rw_version)},
                                                      {"size", std::to_string(model.file_size_bytes)}})
                                  .c_str());
    ImGui::TextUnformatted(loc.trf("dff.geom_mats", {{"geoms", std::to_string(model.geometries.size())},
                                                     {"mats", std::to_string(model.total_materials)}})
                               .c_str());
    ImGui::TextUnformatted(loc.trf("dff.verts_tris", {{"verts", std::to_string(model.total_vertices)},
                                                      {"tris", std::to_string(model.total_triangles)}})
                               .c_str());
    if (model.bounds.valid) {
        // Example: min (-1, 0, 0) and max (1, 2, 0.5) print as "2.00 x 2.00 x 0.50"; snprintf
        // truncates anything past 127 characters.
        char size[128];
        std::snprintf(size, sizeof size, "%.2f x %.2f x %.2f", model.bounds.max.x - model.bounds.min.x,
                      model.bounds.max.y - model.bounds.min.y, model.bounds.max.z - model.bounds.min.z);
        // The size is set in the mono font when the bundle has one, the current font otherwise.
        push_font_or_current(fonts.mono);
        ImGui::TextUnformatted(loc.trf("dff.bounds", {{"bounds", size}}).c_str());
        ImGui::PopFont();
    }
    // The message key and its counts come from material_colour_line, defined below.
    const MaterialColourLine line = material_colour_line(model);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(loc.trf(line.key, {{"count", std::to_string(line.modulated)},
                                              {"geoms", std::to_string(line.geometries)}})
                               .c_str());
    ImGui::PopTextWrapPos();
}

void draw_texture_references(const app::LoadedDffSession& session, const FontBundle& fonts) {
    app::LocalizationManager& loc = ui::loc();
    const core::rw::DffModel& model = session.model;
    ImGui::Spacing();
    push_font_or_current(fonts.semibold);
    ImGui::TextUnformatted(loc.trf("dff.tex_refs", {{"count", std::to_string(model.texture_names.size())}}).c_str());
    ImGui::PopFont();
    ImGui::Separator();
    if (model.texture_names.empty()) {
        ImGui::TextDisabled("%s", loc.tr_c("dff.no_tex_refs"));
        return;
    }
    for (const std::string& name : model.texture_names) {
        // Bindings are looked up by the lower-cased name, so a reference matches whatever case the
        // model wrote it in; the list still shows the name as written.
        const auto found = session.texture_bindings.find(core::to_ascii_lower(name));
        // A binding that exists but is not resolved is shown as missing, the same as no binding at
        // all.
        if (found != session.texture_bindings.end() && found->second.resolved) {
            ImGui::TextColored(theme_color(ThemeColor::Success), "%s %s", icon::kCircleCheck, name.c_str());
            ImGui::SameLine();
            ImGui::TextDisabled("(%s)", found->second.txd_name.c_str());
        } else {
            ImGui::TextColored(theme_color(ThemeColor::Warning), "%s %s (%s)", icon::kWarning, name.c_str(),
                               loc.tr_c("dff.missing_tex"));
        }
    }
}

void draw_loaded_dictionaries(const app::LoadedDffSession& session) {
    if (session.txds.empty()) return;
    app::LocalizationManager& loc = ui::loc();
    ImGui::Spacing();
    ImGui::TextDisabled("%s", loc.tr_c("dff.loaded_txds"));
    for (const app::SharedTxd& txd : session.txds) {
        // Null dictionary entries are skipped, not listed.
        if (!txd) continue;
        ImGui::BulletText("%s", loc.trf("dff.txd_entry_count", {{"name", txd->source_name},
                                                                 {"count", std::to_string(txd->textures.size())}})
                                    .c_str());
    }
}

void draw_diagnostics(const app::LoadedDffSession& session, const FontBundle& fonts) {
    const std::vector<core::rw::DffWarning>& model_warnings = session.model.warnings;
    // The section appears only when the model or the texture lookup produced at least one warning.
    if (model_warnings.empty() && session.texture_warnings.empty()) return;
    ImGui::Spacing();
    push_font_or_current(fonts.semibold);
    text_coloured(ThemeColor::Warning,
                  loc().trf("dff.diagnostics",
                            {{"count", std::to_string(model_warnings.size() + session.texture_warnings.size())}}));
    ImGui::PopFont();
    ImGui::Separator();
    // Long warnings wrap at the panel's edge.
    ImGui::PushTextWrapPos(0.0f);
    for (const core::rw::DffWarning& w : model_warnings) {
        // Severity 0 is drawn in the warning colour, any other value in the error colour.
        ImGui::TextColored(theme_color(w.severity == 0 ? ThemeColor::Warning : ThemeColor::Error), "%s %s", kBullet,
                           w.message.c_str());
    }
    for (const std::string& w : session.texture_warnings) {
        // Texture warnings always take the info colour, whatever their text.
        ImGui::TextColored(theme_color(ThemeColor::Info), "%s %s", kBullet, w.c_str());
    }
    ImGui::PopTextWrapPos();
}

void draw_info_panel(DffBenchView& view, const FontBundle& fonts, float height) {
    ImGui::PushStyleColor(ImGuiCol_ChildBg, theme_color(ThemeColor::Surface));
    // Width 0 lets the panel take what is left of the row to the right of the viewport.
    ImGui::BeginChild("##DffInfoPanel", ImVec2(0, height), true);
    push_font_or_current(fonts.semibold);
    ImGui::TextUnformatted(loc().tr_c("dff.inspector_title"));
    ImGui::PopFont();
    ImGui::Separator();
    draw_lighting(view.view_settings);
    if (!view.session) {
        ImGui::TextDisabled("%s", loc().tr_c("dff.no_model"));
    } else {
        draw_model_summary(view.session->model, fonts);
        draw_texture_references(*view.session, fonts);
        draw_loaded_dictionaries(*view.session);
        draw_diagnostics(*view.session, fonts);
    }
    ImGui::EndChild();
    ImGui::PopStyleColor();
}

}  // namespace

// The viewport gets the width left after the info panel and the gap, never less than the scaled
// minimum. The height is never below its scaled minimum either. The info panel then takes the rest
// of the row.
DffPanelSizes dff_panel_sizes(const LayoutMetrics& m, float available_width, float available_height) {
    return {std::max(m.px(kDffMinViewportWidth), available_width - m.px(kDffInfoPanelWidth + kDffPanelGap)),
            std::max(m.px(kDffMinPanelHeight), available_height)};
}

// The three widths are summed first and scaled once.
float dff_min_width(const LayoutMetrics& m) { return m.px(kDffMinViewportWidth + kDffPanelGap + kDffInfoPanelWidth); }

// Example: 3 geometries, 2 of them modulating, gives "dff.mat_color.some" with count 2 of 3. A
// model with no geometries has 0 == 0 and so takes the "all" key.
MaterialColourLine material_colour_line(const core::rw::DffModel& model) {
    MaterialColourLine line;
    line.geometries = model.geometries.size();
    for (const core::rw::DffGeometry& g : model.geometries) line.modulated += g.modulate_material_color ? 1 : 0;
    line.key = line.modulated == line.geometries ? "dff.mat_color.all"
               : line.modulated == 0             ? "dff.mat_color.none"
                                                 : "dff.mat_color.some";
    return line;
}

DffImageSize dff_image_size(float available_width, float available_height) {
    // Widths are truncated, not rounded: 30.7 becomes 30, then rises to the 64 floor.
    return {std::max(64, static_cast<int>(available_width)), std::max(64, static_cast<int>(available_height))};
}

// A snapshot of this frame's mouse and Shift state. hovered comes from the caller; draw_viewport
// passes whether the image item is hovered, so input counts only over the image.
ViewportMouse read_viewport_mouse(bool hovered) {
    const ImGuiIO& io = ImGui::GetIO();
    ViewportMouse m;
    m.hovered = hovered;
    m.wheel = io.MouseWheel;
    m.left_dragging = ImGui::IsMouseDragging(ImGuiMouseButton_Left);
    m.right_dragging = ImGui::IsMouseDragging(ImGuiMouseButton_Right);
    m.middle_dragging = ImGui::IsMouseDragging(ImGuiMouseButton_Middle);
    m.shift = io.KeyShift;
    m.dx = io.MouseDelta.x;
    m.dy = io.MouseDelta.y;
    return m;
}

// A mouse not over the image gives the default command, so nothing moves. The wheel zoom applies
// together with any drag. A left drag without Shift orbits. A Shift+left, right or middle drag
// pans by raw pixels. Example orbit: dx = 10, dy = -4 gives drag_x = -4.5, drag_y = -1.8.
CameraCommand camera_command(const ViewportMouse& mouse) {
    CameraCommand c;
    if (!mouse.hovered) return c;
    c.zoom_steps = mouse.wheel;
    if (mouse.left_dragging && !mouse.shift) {
        // Dragging right turns the yaw down; dragging down raises the pitch.
        c.drag = CameraDrag::Orbit;
        c.drag_x = -kOrbitDegreesPerPixel * mouse.dx;
        c.drag_y = kOrbitDegreesPerPixel * mouse.dy;
    } else if (mouse.left_dragging || mouse.right_dragging || mouse.middle_dragging) {
        c.drag = CameraDrag::Pan;
        c.drag_x = mouse.dx;
        c.drag_y = mouse.dy;
    }
    return c;
}

// Zoom and a drag can both apply in one frame; orbit and pan exclude each other. Pan also gets the
// viewport height.
void apply_camera_command(render::OrbitCamera& camera, const CameraCommand& command, int viewport_height) {
    if (command.zoom_steps != 0.0f) camera.zoom(command.zoom_steps);
    if (command.drag == CameraDrag::Orbit) camera.orbit(command.drag_x, command.drag_y);
    if (command.drag == CameraDrag::Pan) camera.pan(command.drag_x, command.drag_y, viewport_height);
}

// busy is read after the request and the completions are handled, so the toolbar and overlay
// already see a load that started or finished this frame.
void DffBenchView::render(app::ArchiveController& controller, UiState& ui, void* native_window,
                          const FontBundle& fonts) {
    take_preview_request(*this, controller, ui);
    handle_loader_completions(ui);
    const bool busy = loader.is_busy();
    draw_toolbar(*this, busy, native_window);
    // Measured after the toolbar, so both panels share the space below it.
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const DffPanelSizes sizes = dff_panel_sizes(current_layout_metrics(), avail.x, avail.y);
    draw_viewport(*this, busy, sizes);
    // Puts the info panel on the viewport's row instead of below it.
    ImGui::SameLine();
    draw_info_panel(*this, fonts, sizes.height);
}

}  // namespace zedireve::ui
