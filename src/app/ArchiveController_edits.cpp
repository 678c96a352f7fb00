// Edits of the open documents, behind the controller's one edit gate.

#include "app/ArchiveController.h"

namespace zedireve::app {

// The gate is open only when no task runs and no finished task waits for poll_completions, so
// staging, undo, redo, discard and closing a tab never overlap a task whose results reference the
// tabs.
bool ArchiveController::can_edit_now() const { return !has_unsettled_task(); }

namespace {

// Why an edit of `document` is refused now; null when it may go ahead.
const char* edit_refusal(const ArchiveController& controller, const ArchiveDocument* document) {
    // The gate is checked before the document, so while a task is unsettled the refusal is
    // kEditsWaitMessage even when no archive is open.
    if (!controller.can_edit_now()) return ArchiveController::kEditsWaitMessage;
    if (!document) return ArchiveController::kNoActiveDocumentMessage;
    return nullptr;
}

}  // namespace

fs::Result<ImportReport> ArchiveController::stage_import_active(const std::vector<std::filesystem::path>& files,
                                                                  DuplicateImportPolicy policy) {
    ArchiveDocument* document = active_document();
    // A refusal is a failure whose detail is empty; the document's own result passes through
    // unchanged.
    if (const char* refused = edit_refusal(*this, document)) return fs::Result<ImportReport>::failure(refused, "");
    return document->stage_import(files, policy);
}

fs::Result<void> ArchiveController::stage_replace_active(std::uint64_t id, const std::filesystem::path& file) {
    ArchiveDocument* document = active_document();
    if (const char* refused = edit_refusal(*this, document)) return fs::Result<void>::failure(refused, "");
    return document->stage_replace(id, file);
}

fs::Result<void> ArchiveController::stage_rename_active(std::uint64_t id, const std::string& new_name) {
    ArchiveDocument* document = active_document();
    if (const char* refused = edit_refusal(*this, document)) return fs::Result<void>::failure(refused, "");
    return document->stage_rename(id, new_name);
}

fs::Result<std::uint64_t> ArchiveController::stage_delete_active(const std::vector<std::uint64_t>& ids) {
    ArchiveDocument* document = active_document();
    if (const char* refused = edit_refusal(*this, document)) return fs::Result<std::uint64_t>::failure(refused, "");
    return document->stage_delete(ids);
}

bool ArchiveController::undo_active() {
    ArchiveDocument* document = active_document();
    // The short-circuit keeps a null document from being dereferenced and means a closed gate
    // reads as "nothing changed".
    return !edit_refusal(*this, document) && document->undo();
}

bool ArchiveController::redo_active() {
    ArchiveDocument* document = active_document();
    return !edit_refusal(*this, document) && document->redo();
}

fs::Result<bool> ArchiveController::discard_active_changes() {
    using R = fs::Result<bool>;
    ArchiveDocument* document = active_document();
    // Unlike staging, a refusal here is a success carrying false, not a failure.
    if (edit_refusal(*this, document)) return R::success(false);
    // The directory in memory no longer describes the file: read it again.
    if (!document->check_unchanged_on_disk().is_ok()) {
        fs::Result<void> reread = reread_tab(*active_tab);
        if (!reread.is_ok()) return R::failure(*reread.error);
        return R::success(true);
    }
    if (!document->has_pending_changes()) return R::success(false);
    document->discard_pending_changes();
    return R::success(true);
}

fs::Result<bool> ArchiveController::reload_changed_tab(std::size_t index) {
    using R = fs::Result<bool>;
    if (!can_edit_now() || index >= documents.size()) return R::success(false);
    const ArchiveDocument& document = *documents[index];
    // A tab with staged changes is never reloaded here, so this path cannot drop edits; an
    // unchanged file needs no reread.
    if (document.has_pending_changes() || document.check_unchanged_on_disk().is_ok()) return R::success(false);
    fs::Result<void> reread = reread_tab(index);
    if (!reread.is_ok()) return R::failure(*reread.error);
    return R::success(true);
}

fs::Result<void> ArchiveController::reread_tab(std::size_t index) {
    fs::Result<ArchiveDocument> reread =
        ArchiveDocument::open(documents[index]->archive.data.path, core::ValidationOptions{});
    if (!reread.is_ok()) return fs::Result<void>::failure(*reread.error);
    // The tab's document is replaced only after the open succeeded, so a failed read leaves the
    // tab as it was.
    replace_tab_document(index, std::move(*reread.value));
    return fs::Result<void>::success();
}

}  // namespace zedireve::app
