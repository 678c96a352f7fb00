/*
 * Gathers the state of a smoke run into a SmokeReport and turns it into text. read_gl_driver_info
 * reads the driver's strings and then the pending error code. make_smoke_report combines that with
 * the loader, the model and texture views, the localization and the controller's documents.
 * format_smoke_report writes the fields as key=value lines in a fixed order, with the optional
 * groups only when they are set, and write_smoke_report saves that text through an atomic write.
 */
#include "ui/SmokeReport.h"

#include "app/Localization.h"
#include "fs/FileOutput.h"
#include "platform/Platform.h"
#include "render/GlLoader.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {
namespace {

std::string gl_string(GLenum name) {
    // glGetString returns null when it has nothing to give; that case becomes "unknown" instead of
    // building a std::string from a null pointer.
    const GLubyte* text = glGetString(name);
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string("unknown");
}

void line(std::string& out, const char* key, const std::string& value) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
}

// Numbers go through std::to_string in decimal and then the string overload, so every line ends
// the same way.
void line(std::string& out, const char* key, std::uint64_t value) { line(out, key, std::to_string(value)); }

// Flags are written as "1" and "0" so a reader can parse them as numbers.
const char* flag(bool value) { return value ? "1" : "0"; }

}  // namespace

GlDriverInfo read_gl_driver_info() {
    GlDriverInfo info;
    info.vendor = gl_string(GL_VENDOR);
    info.renderer = gl_string(GL_RENDERER);
    info.version = gl_string(GL_VERSION);
    // Read after the three strings, so an error raised by those queries shows here; glGetError is
    // called once, so with several pending flags only one is reported.
    info.error = static_cast<std::uint32_t>(glGetError());
    return info;
}

SmokeReport make_smoke_report(const GlDriverInfo& gl, const app::ArchiveController& controller,
                              const BenchModules& modules, const FontBundle& fonts) {
    SmokeReport r;
    r.gl = gl;
    r.gl_loader_ok = render::gl::is_gl_ready();
    const render::DffRenderer& renderer = modules.dff_bench.renderer;
    r.dff_renderer_ok = renderer.initialized;
    // Both the framebuffer and its colour texture must be nonzero names; a zero in either makes
    // the flag 0.
    r.dff_fbo_ok = renderer.fbo.framebuffer != 0 && renderer.fbo.color_texture != 0;
    r.dff_has_model = !renderer.meshes.empty();
    if (const std::optional<app::LoadedDffSession>& session = modules.dff_bench.session) {
        // The texture count starts at zero and counts only bindings marked resolved; a model with
        // 3 bindings of which 2 resolved reports 2.
        SmokeModelCounts counts{session->model.total_vertices, session->model.total_triangles, 0};
        for (const auto& [name, binding] : session->texture_bindings) {
            if (binding.resolved) ++counts.resolved_textures;
        }
        r.model = counts;
    }
    // Without a dictionary this stays empty, so the txd line is left out rather than written as 0.
    if (modules.txd_bench.dictionary) r.txd_loaded_textures = modules.txd_bench.dictionary->textures.size();

    app::LocalizationManager& loc = ui::loc();
    r.locale = loc.current_language();
    r.requested_locale = loc.requested_language();
    r.sample_explorer = loc.tr("workspace.explorer");
    r.sample_settings = loc.tr("modal.settings.title");
    r.fonts = fonts.description;

    r.open_tabs = controller.documents.size();
    // Without an active document `active` stays empty and no active_archive group is written;
    // open_tabs still counts every document.
    if (const app::ArchiveDocument* doc = controller.active_document()) {
        r.active = SmokeActiveArchive{platform::to_utf8(doc->archive.data.path), doc->entries.size(),
                                      doc->archive.report.error_count};
    }
    return r;
}

std::string format_smoke_report(const SmokeReport& r) {
    std::string out;
    // The status line comes first and is the same in every report, whatever the flags below say.
    line(out, "status", "SMOKE_TEST_OK");
    line(out, "gl_vendor", r.gl.vendor);
    line(out, "gl_renderer", r.gl.renderer);
    line(out, "gl_version", r.gl.version);
    line(out, "gl_loader_ok", flag(r.gl_loader_ok));
    line(out, "dff_renderer_ok", flag(r.dff_renderer_ok));
    line(out, "dff_fbo_ok", flag(r.dff_fbo_ok));
    line(out, "dff_has_model", flag(r.dff_has_model));
    if (r.model) {
        line(out, "dff_vertices", r.model->vertices);
        line(out, "dff_triangles", r.model->triangles);
        line(out, "dff_resolved_textures", r.model->resolved_textures);
    }
    if (r.txd_loaded_textures) line(out, "txd_loaded_textures", *r.txd_loaded_textures);
    // The GL error follows the optional model and dictionary lines, so its position in the text
    // depends on which of those groups are present.
    line(out, "gl_error", r.gl.error);
    line(out, "locale", r.locale);
    line(out, "requested_locale", r.requested_locale);
    line(out, "sample_explorer", r.sample_explorer);
    line(out, "sample_settings", r.sample_settings);
    line(out, "fonts", r.fonts);
    line(out, "open_tabs", r.open_tabs);
    if (r.active) {
        line(out, "active_archive", r.active->path);
        line(out, "active_entries", r.active->entries);
        line(out, "validation_errors", r.active->validation_errors);
    }
    return out;
}

bool write_smoke_report(const std::filesystem::path& path, const std::string& text) {
    // Only the status of the result is returned; any error text it carries is not passed on to the
    // caller.
    return fs::write_file_atomically(path, text, ".txt.tmp",
                                       {"Failed to create smoke report file.", "Failed to write smoke report file.",
                                        false, "Failed to save smoke report file."})
        .is_ok();
}

}  // namespace zedireve::ui
