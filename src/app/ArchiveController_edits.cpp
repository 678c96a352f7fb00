// Edits of the open documents, behind the controller's one edit gate.

#include "app/ArchiveController.h"

namespace zedireve::app {

bool ArchiveController::can_edit_now() const { return !has_unsettled_task(); }

namespace {

// Why an edit of `document` is refused now; null when it may go ahead.
const char* edit_refusal(const ArchiveController& controller, const ArchiveDocument* document) {
    if (!controller.can_edit_now()) return ArchiveController::kEditsWaitMessage;
    if (!document) return ArchiveController::kNoActiveDocumentMessage;
    return nullptr;
}

}  // namespace

core::Result<ImportReport> ArchiveController::stage_import_active(const std::vector<std::filesystem::path>& files,
                                                                  DuplicateImportPolicy policy) {
    ArchiveDocument* document = active_document();
    if (const char* refused = edit_refusal(*this, document)) return core::Result<ImportReport>::failure(refused, "");
    return document->stage_import(files, policy);
}

core::Result<void> ArchiveController::stage_replace_active(std::uint64_t id, const std::filesystem::path& file) {
    ArchiveDocument* document = active_document();
    if (const char* refused = edit_refusal(*this, document)) return core::Result<void>::failure(refused, "");
    return document->stage_replace(id, file);
}

core::Result<void> ArchiveController::stage_rename_active(std::uint64_t id, const std::string& new_name) {
    ArchiveDocument* document = active_document();
    if (const char* refused = edit_refusal(*this, document)) return core::Result<void>::failure(refused, "");
    return document->stage_rename(id, new_name);
}

core::Result<std::uint64_t> ArchiveController::stage_delete_active(const std::vector<std::uint64_t>& ids) {
    ArchiveDocument* document = active_document();
    if (const char* refused = edit_refusal(*this, document)) return core::Result<std::uint64_t>::failure(refused, "");
    return document->stage_delete(ids);
}

bool ArchiveController::undo_active() {
    ArchiveDocument* document = active_document();
    return !edit_refusal(*this, document) && document->undo();
}

bool ArchiveController::redo_active() {
    ArchiveDocument* document = active_document();
    return !edit_refusal(*this, document) && document->redo();
}

core::Result<bool> ArchiveController::discard_active_changes() {
    using R = core::Result<bool>;
    ArchiveDocument* document = active_document();
    if (edit_refusal(*this, document)) return R::success(false);
    // The directory in memory no longer describes the file: read it again.
    if (!document->check_unchanged_on_disk().is_ok()) {
        core::Result<void> reread = reread_tab(*active_tab);
        if (!reread.is_ok()) return R::failure(*reread.error);
        return R::success(true);
    }
    if (!document->has_pending_changes()) return R::success(false);
    document->discard_pending_changes();
    return R::success(true);
}

core::Result<bool> ArchiveController::reload_changed_tab(std::size_t index) {
    using R = core::Result<bool>;
    if (!can_edit_now() || index >= documents.size()) return R::success(false);
    const ArchiveDocument& document = *documents[index];
    if (document.has_pending_changes() || document.check_unchanged_on_disk().is_ok()) return R::success(false);
    core::Result<void> reread = reread_tab(index);
    if (!reread.is_ok()) return R::failure(*reread.error);
    return R::success(true);
}

core::Result<void> ArchiveController::reread_tab(std::size_t index) {
    core::Result<ArchiveDocument> reread =
        ArchiveDocument::open(documents[index]->archive.data.path, core::ValidationOptions{});
    if (!reread.is_ok()) return core::Result<void>::failure(*reread.error);
    replace_tab_document(index, std::move(*reread.value));
    return core::Result<void>::success();
}

}  // namespace zedireve::app
