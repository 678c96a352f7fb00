#pragma once
// The DFF workspace: one model drawn into an off-screen viewport, with a
// toolbar, orbit-camera input and an information panel.
//
//   DffBenchView.cpp        the session: synchronous opens, loader completions,
//                           smoke frame, shutdown
//   DffBenchView_draw.cpp   the frame: preview request, toolbar, viewport and
//                           camera input, information panel
//   plain functions below   panel and image sizes, mouse-to-camera mapping, the
//                           material colour line

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/AssetLoader.h"
#include "render/DffRenderer.h"
#include "render/OrbitCamera.h"
#include "ui/Fonts.h"
#include "ui/Layout.h"

namespace zedireve::app {
class ArchiveController;
class ArchiveDocument;
}  // namespace zedireve::app

namespace zedireve::ui {

struct UiState;

// Pixels at interface scale 1.
constexpr float kDffToolbarHeight = 44.0f;     // toolbar bar, one line
constexpr float kDffRenderModeWidth = 120.0f;  // render mode combo
constexpr float kDffInfoPanelWidth = 350.0f;   // the information panel's share of the width
constexpr float kDffPanelGap = 8.0f;           // and the gap before it
constexpr float kDffMinViewportWidth = 240.0f;
constexpr float kDffMinPanelHeight = 220.0f;

struct DffPanelSizes {
    float viewport_width = 0.0f;  // the information panel takes the rest of the row
    float height = 0.0f;          // of both panels
};
// From the content region left below the toolbar: at least 240 wide, 220 high.
DffPanelSizes dff_panel_sizes(const LayoutMetrics& m, float available_width, float available_height);
// The width below which the information panel loses its share.
float dff_min_width(const LayoutMetrics& m);

struct DffImageSize {
    int width = 0;
    int height = 0;
};
// The viewport image from the child's content region: truncated, at least 64 a side.
DffImageSize dff_image_size(float available_width, float available_height);

// One GUI frame's mouse over the viewport image.
struct ViewportMouse {
    bool hovered = false;          // the pointer is over the image
    float wheel = 0.0f;            // vertical wheel steps, up positive
    bool left_dragging = false;    // each past the GUI's drag threshold
    bool right_dragging = false;
    bool middle_dragging = false;
    bool shift = false;            // Shift held this frame
    float dx = 0.0f;               // this frame's pointer movement, pixels
    float dy = 0.0f;
};
// The current GUI frame's mouse state; `hovered` as the caller found it.
ViewportMouse read_viewport_mouse(bool hovered);

enum class CameraDrag : std::uint8_t { None, Orbit, Pan };

struct CameraCommand {
    float zoom_steps = 0.0f;              // 0: no zoom
    CameraDrag drag = CameraDrag::None;
    float drag_x = 0.0f;                  // Orbit: yaw change in degrees; Pan: pixels
    float drag_y = 0.0f;                  // Orbit: pitch change in degrees; Pan: pixels
};
// Wheel zooms; a left drag orbits (pans with Shift); a right or middle drag pans.
CameraCommand camera_command(const ViewportMouse& mouse);
void apply_camera_command(render::OrbitCamera& camera, const CameraCommand& command, int viewport_height);

// The information panel's line on flag 0x40: which text, and how many of the
// model's geometries multiply their material colour in.
struct MaterialColourLine {
    const char* key = nullptr;   // "dff.mat_color.all", "dff.mat_color.none" or "dff.mat_color.some"
    std::size_t modulated = 0;   // geometries with the flag set
    std::size_t geometries = 0;  // all geometries of the model
};
MaterialColourLine material_colour_line(const core::rw::DffModel& model);

// Owns a loader thread and GL names: never copied or moved. Every operation
// runs on the user-interface thread with the OpenGL context current.
struct DffBenchView {
    app::AssetLoader loader;                      // its Dff and ModelTxd completions land here
    render::DffRenderer renderer;                 // draws into its own framebuffer
    render::OrbitCamera camera;                   // viewport camera
    render::DffViewSettings view_settings;        // toolbar and lighting choices
    std::optional<app::LoadedDffSession> session; // the model shown, its dictionaries and bindings
    std::string last_error;                       // message of the last failed model load

    // Load on this thread; false (model kept, last_error set) on failure. No toast.
    bool open_file_sync(const std::filesystem::path& path);
    bool open_from_document_sync(const app::ArchiveDocument& document, std::uint64_t entry_id);
    // Drains the loader: models become current, dictionaries are attached, failures toast.
    void handle_loader_completions(UiState& ui);
    void render_smoke_frame(int width, int height);
    // Frees every GL object and drops the model; call while the context exists.
    void shutdown();
    // One frame of the workspace.
    void render(app::ArchiveController& controller, UiState& ui, void* native_window, const FontBundle& fonts);

    // Yaw -35, pitch 22 and a distance that frames the uploaded model.
    void fit_camera();
    void make_current(app::LoadedDffSession&& loaded);
};

}  // namespace zedireve::ui
