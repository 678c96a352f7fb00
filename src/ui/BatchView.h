#pragma once
// The batch workspace: a queue of archives, one operation over all of them on
// the batch processor's workers, a status table and a JSON summary.
//   plain functions   start button, the open-tab check of rewriting batches,
//                     the end toast, what the table lists, the tabs of a batch
//   BatchView         state of the workspace, its frame, and the tabs a
//                     rewriting batch leaves to read again

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/BatchProcessor.h"
#include "fs/SameFile.h"

namespace zedireve::app {
class ArchiveController;
class ArchiveDocument;
}  // namespace zedireve::app

namespace zedireve::ui {

struct UiState;
struct FontBundle;

// Operation combo values (the batch operation kinds).
inline constexpr int kBatchOpValidate = 0;
inline constexpr int kBatchOpBackup = 1;
inline constexpr int kBatchOpExportAll = 2;
inline constexpr int kBatchOpImportFiles = 3;
inline constexpr int kBatchOpReplaceMatching = 4;

// True when no batch runs, the queue has an archive and the operation has what
// it needs: an export folder text for ExportAll, input files for ImportFiles and
// ReplaceMatching.
bool batch_start_enabled(bool running, std::size_t queued, int operation, const std::filesystem::path& export_dir,
                         std::size_t input_files);

// ImportFiles and ReplaceMatching rebuild and replace the archives they process.
bool batch_operation_rewrites(int operation);

// A queued archive that is open in a tab with pending changes.
struct PendingTabClash {
    std::filesystem::path archive;  // the first such archive, as queued
    std::size_t count = 0;          // such archives in the queue, each file once
};

// Queued archives that may be the file (fs::same_file, a doubt counted
// as one) of a tab with pending changes; nothing when there are none.
std::optional<PendingTabClash> find_pending_tab_clash(
    const std::vector<std::filesystem::path>& queue,
    const std::vector<std::unique_ptr<app::ArchiveDocument>>& documents);

// The end-of-batch toast of a finished summary. A batch whose cancel stopped
// archives says so and counts them; one whose cancel came after every archive
// had passed its last cancel point stopped nothing, and reads as finished.
struct BatchDoneToast {
    std::string title;        // "toast.batch_done", or "toast.batch_canceled" when archives were canceled
    std::string message;      // "toast.batch_done_detail" with the succeeded and failed counts, or
                              // "toast.batch_canceled_detail" with the canceled count as well
    bool is_error = false;    // some archive failed
    bool canceled = false;    // archives were canceled: a warning, failed or not
};
BatchDoneToast batch_done_toast(const app::BatchSummary& summary);

// The status table lists the last batch's items while it runs and after it,
// until the queue is changed; then, as before the first start, the queue.
bool batch_table_lists_items(const app::BatchSummary& snapshot, bool queue_edited);

// Tabs whose archive may be the file (fs::same_file, a doubt counted as
// one) of one of `archives`, in tab order.
std::vector<std::size_t> tabs_over_archives(const std::vector<std::filesystem::path>& archives,
                                            const std::vector<std::unique_ptr<app::ArchiveDocument>>& documents);

// The batch workspace; lives as long as the window. Its processor's destructor
// cancels and joins a running batch.
class BatchView {
public:
    app::BatchProcessor processor;                  // batch processor of this workspace
    std::vector<std::filesystem::path> queue;       // archives in the order added; repeats allowed
    std::vector<std::filesystem::path> input_files;  // files of the import and replace operations
    std::filesystem::path export_dir;               // target folder of ExportAll
    int operation = kBatchOpValidate;               // an app::BatchOperationKind value
    int worker_count = 2;                           // requested workers; the processor keeps 1..4
    int duplicate_policy = 1;                       // an app::DuplicateImportPolicy value (Replace)
    bool auto_backup = true;                        // back up each archive before a rebuild
    bool verify_reads = false;                      // validation also reads every payload
    bool completion_toast_shown = false;            // end toast raised for the processor's summary
    bool queue_edited = false;                      // the queue changed since the last start
    bool reload_tabs_pending = false;               // a rewriting batch started; its tabs not yet read again

    // One frame: snapshot, end toast, configuration panel, status table.
    void render(app::ArchiveController& controller, UiState& ui, void* native_window, const FontBundle& fonts);

    // Once a rewriting batch has ended, and the controller's edit gate is
    // open: the tabs without pending changes over its archives that changed
    // on disk are read again, as a restore into a tab does. Called by the
    // main view every frame, whatever workspace it shows.
    void reload_rewritten_tabs(app::ArchiveController& controller, UiState& ui);

private:
    // Start button: refuses a rewriting batch over a tab with pending changes,
    // else clears the end-toast flag and hands a copy of the job to the processor.
    void start(app::ArchiveController& controller, UiState& ui);
};

// The job that Start hands to the processor: a full copy of the view's queue,
// inputs and options, every field whatever the operation.
app::BatchJobSpec build_batch_job(const BatchView& view, const std::filesystem::path& backup_dir);

}  // namespace zedireve::ui
