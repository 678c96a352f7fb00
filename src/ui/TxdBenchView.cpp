// The texture bench's state: installing dictionaries, thumbnails across frames,
// the preview texture, loads, card clicks and the export.

#include "ui/TxdBenchView.h"

#include "app/Localization.h"
#include "platform/Platform.h"
#include "ui/UiState.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {
using core::rw::TxdMipLevel;
using core::rw::TxdTexture;

void TxdBenchView::set_dictionary(std::shared_ptr<const core::rw::TxdDictionary> txd) {
    dictionary = std::move(txd);
    // The old thumbnails belong to the previous dictionary's textures. Dropping them and putting
    // next_thumbnail back to 0 makes upload_pending_thumbnails walk the new dictionary from its
    // first texture.
    thumbnails.clear();
    next_thumbnail = 0;
    selected_textures.clear();
    // Focus and level go back to 0, so rebuild_preview_gpu_texture never indexes past the new
    // dictionary. With a null or empty dictionary, its focus check returns before indexing.
    focused_texture = 0;
    mip_level = 0;
    if (dictionary) {
        // The thumbnails themselves are uploaded over the next frames.
        thumbnails.resize(dictionary->textures.size());
        // Texture 0 starts selected, so Export selected is enabled right after a load.
        // draw_toolbar disables that button only on an empty selection.
        if (!dictionary->textures.empty()) selected_textures.insert(0);
    }
    // This also runs when txd is null. The preview is released first, so an image from the old
    // dictionary never stays on screen.
    rebuild_preview_gpu_texture();
}

void TxdBenchView::rebuild_preview_gpu_texture() {
    // Releasing first means every early return below leaves the preview empty. draw_preview then
    // shows the cannot-render text for a focused texture.
    preview.release();
    if (!dictionary || focused_texture >= dictionary->textures.size()) return;
    const TxdTexture& texture = dictionary->textures[focused_texture];
    if (!texture.is_supported || texture.mips.empty()) return;
    // A level chosen on another texture falls back to the base level rather than reading past
    // mips.
    if (mip_level >= texture.mips.size()) mip_level = 0;
    const TxdMipLevel& level = texture.mips[mip_level];
    // RGBA, and any mode other than RGB or Alpha, uploads the stored level directly. Only those
    // two modes need the converted copy.
    if (channel_mode != kTxdChannelRgb && channel_mode != kTxdChannelAlpha) {
        preview.upload_mip(level, filter_mode, false);
        return;
    }
    const std::vector<std::uint8_t> pixels = make_preview_pixels(level, channel_mode);
    // An empty conversion (a zero side, or a buffer that is not width x height x 4) leaves the
    // preview released.
    if (pixels.empty()) return;
    preview.upload_rgba8(level.width, level.height, pixels.data(), filter_mode, false);
}

std::size_t TxdBenchView::upload_pending_thumbnails(std::size_t budget_bytes) {
    // Uploads happen only with one thumbnail slot per texture, which keeps thumbnails[i] below in
    // range.
    if (!dictionary || thumbnails.size() != dictionary->textures.size()) return 0;
    // With the default 1 MiB budget, four 256 x 256 base levels (262144 bytes each) fill a batch
    // exactly. A single 512 x 512 level (1048576 bytes) is a whole batch.
    const ThumbnailBatch batch = plan_thumbnail_batch(*dictionary, next_thumbnail, budget_bytes);
    for (std::size_t i = next_thumbnail; i < batch.end; ++i) {
        const TxdTexture& texture = dictionary->textures[i];
        // Textures the plan passed over keep id 0. thumbnail_pending then reports them as not
        // waiting, and their cards show the unsupported label.
        if (thumbnail_upload_bytes(texture) == 0) continue;
        thumbnails[i].upload_mip(texture.mips.front(), render::TextureFilterMode::Linear, false);
    }
    // Moving past the whole batch, skipped textures included, lets the next frame start where this
    // one stopped.
    next_thumbnail = batch.end;
    return batch.bytes;
}

bool TxdBenchView::thumbnail_pending(std::size_t index) const {
    // Indices below next_thumbnail were already uploaded or passed over. At or after it, only a
    // texture that can upload counts as waiting.
    if (!dictionary || index >= dictionary->textures.size() || index < next_thumbnail) return false;
    return thumbnail_upload_bytes(dictionary->textures[index]) != 0;
}

bool TxdBenchView::install_loaded(fs::Result<app::SharedTxd> loaded) {
    if (!loaded.is_ok()) {
        // A failure with no error object leaves last_error empty, so the grid shows only its
        // prompt.
        last_error = loaded.error ? loaded.error->message : std::string();
        return false;
    }
    last_error.clear();
    set_dictionary(std::move(*loaded.value));
    return true;
}

bool TxdBenchView::open_file_sync(const std::filesystem::path& path) {
    return install_loaded(app::AssetLoader::load_txd_from_file_sync(path));
}

bool TxdBenchView::open_from_document_sync(const app::ArchiveDocument& document, std::uint64_t entry_id) {
    return install_loaded(app::AssetLoader::load_txd_from_document_sync(document, entry_id));
}

void TxdBenchView::handle_loader_completions(UiState& ui) {
    // A failed completion is reported whatever its kind, before the kind is checked.
    for (app::AssetLoadCompletion& done : loader.poll_completions()) {
        if (!done.success) {
            last_error = done.message;
            ui.push_toast(done.message, done.detail, true, kToastSeconds);
            continue;
        }
        // Successful loads of another kind, or without a dictionary, are dropped silently.
        if (done.kind != app::AssetLoadKind::Txd || !done.txd) continue;
        last_error.clear();
        set_dictionary(done.txd);
        // dictionary is non-null here, because done.txd was checked above and has just been
        // installed.
        ui.push_toast(loc().tr("toast.txd_loaded"), dictionary->source_name, false, kToastSeconds);
    }
}

void TxdBenchView::click_card(std::size_t index, bool ctrl) {
    // A plain click makes this card the whole selection. With Ctrl, erase returns 0 when the index
    // was not selected, and only then is it inserted, so a selected card is toggled off.
    if (!ctrl) {
        selected_textures = {index};
    } else if (!selected_textures.erase(index)) {
        selected_textures.insert(index);
    }
    // Focus follows the click even when Ctrl has just removed the card from the selection.
    focused_texture = index;
    mip_level = 0;
    rebuild_preview_gpu_texture();
}

void TxdBenchView::shutdown() {
    thumbnails.clear();
    // With no thumbnail slots, upload_pending_thumbnails returns 0 until a dictionary is installed
    // again.
    next_thumbnail = 0;
    preview.release();
    dictionary.reset();
}

void TxdBenchView::export_textures(bool all, void* native_window, UiState& ui) {
    (void)ui;  // the toast comes with the completion, on a later frame
    // The dictionary shown when the export starts, whatever a later frame installs.
    const std::shared_ptr<const core::rw::TxdDictionary> txd = dictionary;
    // Nothing opens while an export runs; the toolbar also disables both export buttons then.
    if (!txd || exporter.is_busy()) return;
    app::LocalizationManager& loc = ui::loc();
    std::optional<std::filesystem::path> folder =
        platform::pick_folder_dialog(native_window, loc.tr(all ? "txd.export_all_dialog" : "txd.export_sel_dialog"));
    if (!folder) return;
    // export_format holds the format combo's index, cast straight to the exporter's enum.
    const auto format = static_cast<core::rw::ImageExportFormat>(export_format);
    // The plan reads the selection, focus and level as they stand once the folder is chosen. The
    // exporter gets its own shared pointer to the dictionary.
    exporter.start_export(txd, plan_texture_export(*txd, all, selected_textures, focused_texture, mip_level, format),
                          std::move(*folder), format);
}

void TxdBenchView::handle_export_completion(UiState& ui) {
    std::optional<app::TextureExportCompletion> done = exporter.poll_completion();
    // Polled on every frame from render; it does nothing until the worker has finished.
    if (!done) return;
    // A failed run gets a plain error toast. A finished or canceled run gets the task toast built
    // by texture_export_toast.
    if (!done->success) {
        ui.push_toast(std::move(done->message), std::move(done->detail), true, kToastSeconds);
        return;
    }
    ExportToast toast = texture_export_toast(done->outcome, done->extension);
    ui.push_task_toast(std::move(toast.title), std::move(toast.message), toast.canceled, toast.is_error,
                       kToastSeconds);
}

}  // namespace zedireve::ui
