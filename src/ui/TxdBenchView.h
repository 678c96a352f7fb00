#pragma once
// The TXD workspace: one texture dictionary as a grid of thumbnail cards, a
// large preview of one texture, an inspector, and the export of textures.
//   TxdBenchView.cpp        dictionary, thumbnails across frames, preview texture,
//                           loads, card clicks, export start and completion
//   TxdBenchView_draw.cpp   toolbar, card grid, preview pane, inspector
//   TxdBenchPlan.h          the plain functions both use

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/AssetLoader.h"
#include "app/TextureExport.h"
#include "core/rw/ImageExporter.h"
#include "core/rw/TxdParser.h"
#include "render/GpuTexture.h"
#include "ui/Layout.h"
#include "ui/TxdBenchPlan.h"

namespace zedireve::app {
class ArchiveController;
class ArchiveDocument;
}  // namespace zedireve::app

namespace zedireve::ui {

struct UiState;
struct FontBundle;

// ---- Sizes, in pixels at interface scale 1 ----------------------------------

constexpr float kTxdToolbarHeight = 44.0f;      // toolbar bar, one line
constexpr float kTxdSearchWidth = 190.0f;       // toolbar: search box
constexpr float kTxdDimFilterWidth = 115.0f;    // size bucket combo
constexpr float kTxdSortWidth = 120.0f;         // order combo
constexpr float kTxdFormatWidth = 75.0f;        // export format combo
constexpr float kTxdGridWidth = 360.0f;         // card grid pane, two cards wide
constexpr float kTxdInspectorWidth = 310.0f;    // inspector pane where the window is wide enough
constexpr float kTxdMinInspectorWidth = 180.0f;  // the least a narrow window leaves it
constexpr float kTxdPaneGaps = 16.0f;           // the two gaps between the panes
constexpr float kTxdMinPreviewWidth = 240.0f;
constexpr float kTxdMinPaneHeight = 220.0f;
constexpr float kTxdCardWidth = 163.0f;
constexpr float kTxdCardHeight = 138.0f;
constexpr float kTxdThumbWidth = 145.0f;
constexpr float kTxdThumbHeight = 82.0f;

struct TxdPaneSizes {
    float grid_width = 0.0f;     // the card grid
    float preview_width = 0.0f;  // the inspector takes the rest of the line
    float height = 0.0f;         // of all three
};
// From the content region left below the toolbar.
TxdPaneSizes txd_pane_sizes(const LayoutMetrics& m, float available_width, float available_height);
// A card: kTxdCardWidth wide, tall enough for its thumbnail and two lines.
ImVec2 txd_card_size(const LayoutMetrics& m);
// The width the three panes need, the inspector at its least.
float txd_min_width(const LayoutMetrics& m);

// Owns GPU textures and a loader thread: neither copied nor moved. Everything
// runs on the user-interface thread with the OpenGL context current.
struct TxdBenchView {
    TxdBenchView() = default;
    TxdBenchView(const TxdBenchView&) = delete;
    TxdBenchView& operator=(const TxdBenchView&) = delete;

    app::AssetLoader loader;                                    // the bench's own background loader
    app::TextureExportService exporter;                         // writes exported images on its worker
    std::shared_ptr<const core::rw::TxdDictionary> dictionary;  // shown; null when none
    std::vector<render::GpuTexture> thumbnails;                 // one per texture; id 0 = none (yet)
    render::GpuTexture preview;                                 // focused texture, chosen level and channels
    std::unordered_set<std::size_t> selected_textures;          // indices selected in the grid
    std::size_t focused_texture = 0;                            // shown in the preview and the inspector
    std::size_t mip_level = 0;                                  // decoded level of the preview
    std::string search;                                         // search box text
    int dimension_filter = kTxdDimAll;                          // size bucket of the grid
    int sort_mode = kTxdSortDisk;                               // grid order
    int channel_mode = kTxdChannelRgba;                         // preview channels
    int background_style = 0;                                   // 0 checker, 1 dark, 2 light
    render::TextureFilterMode filter_mode = render::TextureFilterMode::Linear;  // preview sampling
    bool fit_to_view = true;                                    // scale the preview to the pane
    float zoom = 1.0f;                                          // preview scale without fit, 0.25 to 8
    int export_format = static_cast<int>(core::rw::ImageExportFormat::Png);  // format of exported images
    std::string last_error;                                     // message of the last failed load
    std::size_t next_thumbnail = 0;                             // first texture whose thumbnail waits

    // Installs a dictionary (or none): thumbnails wait for later frames, texture 0
    // is selected and focused, the preview is rebuilt. The view's choices stay.
    void set_dictionary(std::shared_ptr<const core::rw::TxdDictionary> txd);
    // Uploads the focused texture's chosen level in the channel mode; empty when it cannot.
    void rebuild_preview_gpu_texture();
    // Synchronous loads; false (with last_error set) leaves the view as it was.
    bool open_file_sync(const std::filesystem::path& path);
    bool open_from_document_sync(const app::ArchiveDocument& document, std::uint64_t entry_id);
    // Installs finished background loads and reports them as toasts.
    void handle_loader_completions(UiState& ui);
    // Uploads the next waiting thumbnails within `budget_bytes` (at least one);
    // returns the level-0 bytes uploaded.
    std::size_t upload_pending_thumbnails(std::size_t budget_bytes = kThumbnailFrameBudgetBytes);
    // True while texture i still waits for its thumbnail.
    bool thumbnail_pending(std::size_t index) const;
    // A card click: selects (or with Ctrl toggles) the texture and focuses it at level 0.
    void click_card(std::size_t index, bool ctrl);
    // Releases every GPU object and the dictionary; pending thumbnails are dropped.
    void shutdown();

    // Draws the workspace for one frame.
    void render(app::ArchiveController& controller, UiState& ui, void* native_window, const FontBundle& fonts);
    // Asks for a folder and starts writing every texture (`all`) or the selected
    // ones on the exporter; nothing while an export runs.
    void export_textures(bool all, void* native_window, UiState& ui);
    // Reports a finished export as its toast.
    void handle_export_completion(UiState& ui);

private:
    // A synchronous load's result: installed, or its message kept in last_error.
    bool install_loaded(fs::Result<app::SharedTxd> loaded);
};

}  // namespace zedireve::ui
