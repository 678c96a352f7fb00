#pragma once
// The report of a smoke run: what the driver, the loader, the model renderer,
// the loads, the locale and the fonts showed after the third frame. Lines of
// "key=value", each ended by one LF, in a fixed order; some groups only when
// their subject exists.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/ArchiveController.h"
#include "ui/Fonts.h"
#include "ui/UiState.h"

namespace zedireve::ui {

// The driver's strings ("unknown" when it gives none) and the pending error code.
struct GlDriverInfo {
    std::string vendor = "unknown";
    std::string renderer = "unknown";
    std::string version = "unknown";
    std::uint32_t error = 0;  // glGetError once, after the strings
};

// Reads the three strings, then the error code once. Needs a current context.
GlDriverInfo read_gl_driver_info();

struct SmokeModelCounts {
    std::uint64_t vertices = 0;           // DffModel::total_vertices
    std::uint64_t triangles = 0;          // DffModel::total_triangles
    std::uint64_t resolved_textures = 0;  // bindings whose texture was found
};

struct SmokeActiveArchive {
    std::string path;                    // UTF-8
    std::uint64_t entries = 0;           // every change state
    std::uint64_t validation_errors = 0; // error count of its report
};

struct SmokeReport {
    GlDriverInfo gl;                                   // vendor, renderer, version, error
    bool gl_loader_ok = false;                         // every 3.3 entry point loaded
    bool dff_renderer_ok = false;                      // the model renderer is initialised
    bool dff_fbo_ok = false;                           // framebuffer and colour texture exist
    bool dff_has_model = false;                        // at least one uploaded mesh
    std::optional<SmokeModelCounts> model;             // a model is loaded in the model view
    std::optional<std::uint64_t> txd_loaded_textures;  // a dictionary is shown in the texture view
    std::string locale;                                // current language
    std::string requested_locale;                      // language asked for
    std::string sample_explorer;                       // text of "workspace.explorer"
    std::string sample_settings;                       // text of "modal.settings.title"
    std::string fonts;                                 // the font bundle's description
    std::uint64_t open_tabs = 0;                       // open documents
    std::optional<SmokeActiveArchive> active;          // an archive is active
};

// The report of the program's state; `gl` as read after the third frame.
SmokeReport make_smoke_report(const GlDriverInfo& gl, const app::ArchiveController& controller,
                              const BenchModules& modules, const FontBundle& fonts);

std::string format_smoke_report(const SmokeReport& report);

// Writes `text` as raw bytes through a temporary file beside `path` that
// replaces an existing file (fs::write_file_atomically); false, with
// nothing written, when the file cannot be created or written.
bool write_smoke_report(const std::filesystem::path& path, const std::string& text);

}  // namespace zedireve::ui
