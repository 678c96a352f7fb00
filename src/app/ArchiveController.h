#pragma once
// The archive controller: the open archives (one per tab), the live settings,
// the backup folder, and one background worker at a time.
//
//   start_*          user-interface thread: start gate, copies, new worker
//   worker           reports through update_progress, ends with its one completion
//   poll_completions user-interface thread, once per frame: installs the results
//
// Tab identity: every document installed in a tab gets a new serial number;
// the user interface compares serials, never addresses, to notice a new document.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/AppSettings.h"
#include "app/ArchiveDocument.h"
#include "app/BackgroundRunner.h"
#include "app/BackupListCache.h"
#include "app/BackupManager.h"
#include "core/ImgExtractor.h"
#include "core/ImgValidator.h"
#include "fs/FileLock.h"
#include "fs/Result.h"
#include "fs/SameFile.h"

namespace zedireve::app {

enum class AsyncTaskKind : std::uint8_t {
    Open = 1,
    Create = 2,
    Commit = 3,
    Export = 4,
    Validate = 5,
    ManualBackup = 6,
    RestoreBackup = 7,
};

// The result of one task; moved from the worker into the queue and out of it.
struct AsyncCompletion : TaskStatus {
    AsyncTaskKind kind{};                                   // the task that produced it
    std::optional<std::size_t> tab_index;                   // the tab the result belongs to
    std::optional<ArchiveDocument> document;                // a freshly opened document
    std::optional<CommitResult> commit_result;              // result of a commit
    std::optional<core::ExtractionResult> extraction_result;  // result of an export
    std::optional<core::ValidationReport> validation_report;  // result of a validation
    std::optional<BackupRecord> backup_record;              // the backup of a manual backup
    std::string kept_note;                                  // an open: copies of the archive found beside it

    AsyncCompletion() = default;
    AsyncCompletion(AsyncCompletion&&) = default;
    AsyncCompletion& operator=(AsyncCompletion&&) = default;
    AsyncCompletion(const AsyncCompletion&) = delete;
    AsyncCompletion& operator=(const AsyncCompletion&) = delete;
};

// Runs a worker body and turns anything it throws into a failure completion of
// that kind and tab, so no task can end without its completion.
AsyncCompletion run_task_body(AsyncTaskKind kind, std::optional<std::size_t> tab_index,
                              const std::function<AsyncCompletion()>& body) noexcept;

// The open archives and their background tasks. Destroying the controller
// cancels a running task and joins it.
class ArchiveController final {
public:
    // Messages of the controller's own failures.
    static constexpr const char* kStartFailedMessage = "Failed to start background task.";
    static constexpr const char* kTaskFailedMessage = "Background task failed unexpectedly.";
    static constexpr const char* kOpenWithUnsavedChangesMessage =
        "Archive is already open with unsaved changes; commit or discard them before opening it again. Discard all "
        "changes in the inspector's History tab also reads it again from disk.";
    // A check of a tab whose file is no longer the one it read.
    static constexpr const char* kTabFileChangedMessage =
        "Archive file changed on disk since the tab read it; nothing was checked. Reopen it to check the file as "
        "it is now (Discard all changes in the inspector's History tab also reads it again from disk).";

    explicit ArchiveController(std::optional<std::filesystem::path> settings_file);
    ArchiveController(const ArchiveController&) = delete;
    ArchiveController& operator=(const ArchiveController&) = delete;
    ArchiveController(ArchiveController&&) = delete;
    ArchiveController& operator=(ArchiveController&&) = delete;

    AppSettings settings;                                      // live settings; user-interface thread only
    std::filesystem::path settings_file;                       // the settings file in use
    BackupManager backup_manager;                              // backup store on the settings' folder
    BackupListCache backup_list;                               // what the inspector lists of it
    std::vector<std::unique_ptr<ArchiveDocument>> documents;   // open archives, in tab order
    std::optional<std::size_t> active_tab;                     // index into documents

    ArchiveDocument* active_document();
    const ArchiveDocument* active_document() const;
    void set_active_tab(std::size_t index);
    // Removes tab `index` without asking about its changes; false, and nothing
    // changes, for an index out of range or while the edit gate is closed.
    bool close_tab(std::size_t index);

    // Serial of the document in a tab: changes whenever the tab gets a new
    // document, never repeats in a run; 0 for an index out of range.
    std::uint64_t document_serial(std::size_t index) const;
    // Serial of the active tab's document; 0 when there is none.
    std::uint64_t active_document_serial() const;

    bool any_unsaved_changes() const;
    // Every open document sizes its staged files again
    // (ArchiveDocument::refresh_staged_sizes); true when any entry changed.
    bool refresh_staged_sizes();
    bool is_busy() const { return runner.is_busy(); }
    // Whether the running task is a commit: staged changes are being written.
    bool commit_running() const { return runner.is_busy() && running_kind_.load() == AsyncTaskKind::Commit; }
    // Finished tasks whose results poll_completions has not installed yet.
    bool has_waiting_completions() const;
    // A task runs, or a finished one waits to install its results. Edits staged
    // now would be lost under a commit's or restore's reloaded document, and a
    // tab closed now would shift the tab its results go to.
    bool has_unsettled_task() const;
    // Every task stops at a cancel request: at its next item, copy step or
    // wait for another writer, and before it replaces a file.
    void cancel_current_task() { runner.cancel(); }
    // Writes what this window changed in the live settings since it last read
    // or wrote settings_file over what the file holds now, so that another
    // window's saves stay (AppSettingsStore::save_changes); the live recent
    // files become the file's. A failed save keeps the changes for the next
    // one, and its failure until take_settings_save_failure: callers may
    // ignore the result, the interface tells it.
    fs::Result<void> save_settings();
    // The failure of the last save_settings, when it failed and nothing was
    // saved since; given once.
    std::optional<fs::ErrorInfo> take_settings_save_failure() { return std::exchange(settings_save_failure_, {}); }

    // Worker side.
    void update_progress(std::string title, std::string detail, std::uint64_t done, std::uint64_t total);
    // Progress that says whom a task waits for while it waits for another writer of `name`.
    fs::WaitNotice told_wait(const std::string& name);
    // The same for a wait for another writer of the backup index.
    fs::WaitNotice told_index_wait(const std::string& name);

    TaskProgress progress_snapshot() const;
    std::vector<AsyncCompletion> poll_completions();

    fs::Result<void> open_archive_sync(const std::filesystem::path& archive);
    void join_worker();

    // Background tasks; each result arrives later through poll_completions.
    void start_open_archive(const std::filesystem::path& archive);
    void start_create_archive(const std::filesystem::path& archive);
    void start_validate_active(bool verify_payloads);
    void start_export_active(std::vector<std::uint64_t> entry_ids, bool all, const std::filesystem::path& target_folder);
    void start_manual_backup_active(const std::string& note);
    void start_restore_backup(const BackupRecord& record, std::optional<std::size_t> tab_index);
    // Why start_restore_backup would refuse `record` for the tab, asked of the
    // disk now, so that a refusal comes before the user confirms: the record
    // must name the tab's archive by its own directory entry. Nothing when
    // the restore may go ahead, or when there is no such tab.
    std::optional<fs::ErrorInfo> restore_refusal(const BackupRecord& record,
                                                   std::optional<std::size_t> tab_index) const;
    void start_commit_active(bool backup_first);

    // ---- Edits of the open documents (ArchiveController_edits.cpp) ---------
    // The edit gate: whether the documents and tabs may change now (staging,
    // undo, redo, discard, closing a tab) and a commit or restore may start.
    // Closed while a task runs or a finished one waits for poll_completions: a
    // commit or restore installs a reloaded document over whatever was staged
    // meanwhile, and a tab closed meanwhile shifts the tab its results go to.
    bool can_edit_now() const;

    // Refusals of the edits below.
    static constexpr const char* kEditsWaitMessage = "Another archive task is running; try again when it finishes.";
    static constexpr const char* kNoActiveDocumentMessage = "No archive is open.";

    // The staging operations of the active document behind the gate: refused
    // with kEditsWaitMessage while it is closed, kNoActiveDocumentMessage
    // without an active document; otherwise the document's own result.
    fs::Result<ImportReport> stage_import_active(const std::vector<std::filesystem::path>& files,
                                                   DuplicateImportPolicy policy);
    fs::Result<void> stage_replace_active(std::uint64_t id, const std::filesystem::path& file);
    fs::Result<void> stage_rename_active(std::uint64_t id, const std::string& new_name);
    fs::Result<std::uint64_t> stage_delete_active(const std::vector<std::uint64_t>& ids);
    // Undo and redo of the active document; true when something changed,
    // false also while the gate is closed.
    bool undo_active();
    bool redo_active();
    // Drops every staged change of the active document. When its archive
    // changed on disk since it was read, the tab gets a new document read
    // again from the file (directory only), with or without staged changes.
    // True when something changed; false while the gate is closed or there is
    // nothing to discard; a failure, with nothing changed, when the file can
    // no longer be read.
    fs::Result<bool> discard_active_changes();
    // Reads tab `index` again when its archive changed on disk since it was
    // read and it has no pending changes: what a batch that rewrote the file
    // leaves. True when the tab got a new document; false while the gate is
    // closed, for an index out of range, a tab with pending changes or a file
    // unchanged; a failure, with nothing changed, when the file can no longer be read.
    fs::Result<bool> reload_changed_tab(std::size_t index);

private:
    friend struct detail::RunnerAccess;
    using TaskBody = std::function<AsyncCompletion()>;

    std::optional<std::size_t> valid_active_tab() const;
    // The start gate of the runner, then `prepare` (the copies, on this thread)
    // and its body on a new worker. A failure of either queues a failure
    // completion of that kind and tab and clears busy.
    void launch(AsyncTaskKind kind, std::optional<std::size_t> tab_index, const std::function<TaskBody()>& prepare);
    static AsyncCompletion document_completion(AsyncTaskKind kind, fs::Result<ArchiveDocument> opened,
                                               std::string status);
    fs::Result<ArchiveDocument> open_on_worker(const std::filesystem::path& archive, bool verify_payloads,
                                                 const char* title, const char* detail);

    // Installs an opened or created document in the first tab of the same
    // file (fs::same_file of the documents' disk_facts: Same), else in
    // a new tab, and makes it active. A
    // new tab always goes to the recent files; a replaced one only with
    // `recent_when_replacing`. With `refuse_unsaved`, a tab of the same file
    // with pending changes is kept, made active, and the install fails.
    fs::Result<void> install_opened(ArchiveDocument&& document, bool refuse_unsaved, bool recent_when_replacing);
    void replace_tab_document(std::size_t index, ArchiveDocument&& document);
    // Tab `index` gets a new document read again from its archive (directory only).
    fs::Result<void> reread_tab(std::size_t index);
    void append_tab(ArchiveDocument&& document);

    AppSettings saved_settings_;              // the live settings as this window last read or wrote the file
    std::vector<std::filesystem::path> recent_added_;  // archives recorded in the recent files since, oldest first
    std::optional<fs::ErrorInfo> settings_save_failure_;  // the last save's failure, until taken or a save succeeds
    std::vector<std::uint64_t> tab_serials;   // parallel to documents
    std::uint64_t next_serial = 1;
    std::atomic<AsyncTaskKind> running_kind_{AsyncTaskKind::Open};  // the kind of the task started last
    // Busy and cancel flags, progress, completion queue and worker; last, so
    // that it stops before anything its task uses goes away.
    BackgroundRunner<AsyncCompletion> runner;
};
ZEDIREVE_RUNNER_IS_LAST(ArchiveController);

}  // namespace zedireve::app
