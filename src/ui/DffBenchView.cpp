/*
 * Makes DFF models current in the bench, either loaded on this thread or delivered by the loader's
 * completions. Making a model current stores the session, clears last_error, uploads it to the
 * renderer and refits the camera. Completions can also attach a texture dictionary to the current
 * model and re-resolve its textures. shutdown releases the renderer before the session.
 */
#include "ui/DffBenchView.h"

#include <utility>
#include <vector>

#include "app/Localization.h"
#include "ui/UiState.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {
namespace {

// The model of a load, or the failure's message in `last_error`.
bool take_loaded(DffBenchView& view, fs::Result<app::LoadedDffSession>&& loaded) {
    // A result with no value and no error also fails, leaving last_error empty.
    if (!loaded.value || loaded.error) {
        view.last_error = loaded.error ? loaded.error->message : std::string();
        return false;
    }
    view.make_current(std::move(*loaded.value));
    return true;
}

}  // namespace

void DffBenchView::fit_camera() { renderer.fit_camera(camera, view_settings); }

void DffBenchView::make_current(app::LoadedDffSession&& loaded) {
    // The session is stored before upload_session, so the renderer works from the stored copy, not
    // from the moved-from argument.
    session = std::move(loaded);
    last_error.clear();
    renderer.upload_session(*session);
    fit_camera();
}

bool DffBenchView::open_file_sync(const std::filesystem::path& path) {
    return take_loaded(*this, app::AssetLoader::load_dff_from_file_sync(path, {}));
}

bool DffBenchView::open_from_document_sync(const app::ArchiveDocument& document, std::uint64_t entry_id) {
    return take_loaded(*this, app::AssetLoader::load_dff_from_document_sync(document, entry_id, {}));
}

void DffBenchView::handle_loader_completions(UiState& ui) {
    app::LocalizationManager& loc = ui::loc();
    for (app::AssetLoadCompletion& done : loader.poll_completions()) {
        if (!done.success) {
            last_error = done.message;
            // last_error copies the message before it is moved into the toast; swapping the two
            // lines would leave last_error empty.
            ui.push_toast(std::move(done.message), std::move(done.detail), true, kToastSeconds);
            continue;
        }
        switch (done.kind) {
            case app::AssetLoadKind::Dff: {
                // A success that carries no session keeps the current model.
                if (!done.session) break;
                make_current(std::move(*done.session));
                ui.push_toast(loc.tr("toast.dff_loaded"), session->model.source_name, false, kToastSeconds);
                break;
            }
            case app::AssetLoadKind::ModelTxd: {
                // A dictionary that arrives when no model is loaded is dropped.
                if (!done.txd || !session) break;
                // The new dictionary is placed ahead of those already attached, then the bindings
                // are resolved again over the whole list.
                session->txds.insert(session->txds.begin(), done.txd);
                app::AssetLoader::resolve_dff_textures(*session);
                // Without a context nothing was uploaded, so there is nothing to refresh.
                if (renderer.initialized) renderer.refresh_textures(*session);
                ui.push_toast(loc.tr("toast.txd_attached"), done.txd->source_name, false, kToastSeconds);
                break;
            }
            case app::AssetLoadKind::Txd:
                break;  // the texture workspace's kind
        }
    }
}

void DffBenchView::render_smoke_frame(int width, int height) { renderer.render(width, height, camera, view_settings); }

void DffBenchView::shutdown() {
    // GL objects are freed first, while the session they were uploaded from still exists.
    renderer.shutdown();
    session.reset();
}

}  // namespace zedireve::ui
