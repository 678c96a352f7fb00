#pragma once
// One operation over many archives, in the background.
//   records     BatchOperationKind, BatchItemStatus, BatchJobSpec, BatchItemResult, BatchSummary, labels
//   processor   BatchProcessor: de-duplication, coordinator with up to four item workers,
//               live summary, synchronous run
//   one archive detail::execute_single_item
//   report      BatchProcessor::export_summary_json

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/AppSettings.h"
#include "app/BackgroundRunner.h"
#include "fs/Result.h"

namespace zedireve::app {

enum class BatchOperationKind : std::uint8_t {
    Validate = 0,         // opened and validated
    Backup = 1,           // copied into a verified manual backup
    ExportAll = 2,        // every entry extracted into a sub-folder of the export folder
    ImportFiles = 3,      // the input files imported, then rebuilt
    ReplaceMatching = 4,  // entries named like an input file replaced by it, then rebuilt
};

enum class BatchItemStatus : std::uint8_t {
    Pending = 0,    // not yet claimed by a worker
    Running = 1,    // claimed by a background worker
    Succeeded = 2,  // processed successfully
    Failed = 3,     // processing failed
    Canceled = 4,   // not processed, or stopped, because of a cancel request
};

struct BatchJobSpec {
    BatchOperationKind operation = BatchOperationKind::Validate;  // what every archive undergoes
    std::vector<std::filesystem::path> archives;                  // may hold duplicates
    std::filesystem::path export_dir;                             // ExportAll: one sub-folder per archive
    std::vector<std::filesystem::path> input_files;               // ImportFiles, ReplaceMatching
    std::filesystem::path backup_dir;                             // Backup and automatic pre-rebuild backups
    bool auto_backup = false;                                     // back up before each rebuild
    bool verify_reads = false;                                    // Validate also reads every payload
    DuplicateImportPolicy duplicate_policy = DuplicateImportPolicy::Ask;  // ImportFiles; Ask acts as Replace
    std::uint64_t worker_count = 0;                               // requested item workers
    std::vector<std::filesystem::path> staged_sources;            // ExportAll: files open tabs stage; never written
};

struct BatchItemResult {
    std::filesystem::path archive;                     // as the job lists it (first occurrence)
    BatchItemStatus status = BatchItemStatus::Pending;  // state or outcome
    std::string summary;                               // English outcome sentence; empty until done
    std::string error_detail;                          // detail of a failure
    std::string backup_id;                             // backup made for this archive
};

struct BatchSummary {
    bool running = false;       // set by start, cleared by the coordinator at the end
    bool finished = false;      // every worker has stopped
    bool was_canceled = false;  // the cancel flag as it stood at the end
    BatchOperationKind operation = BatchOperationKind::Validate;
    std::uint64_t total = 0;      // archives after de-duplication
    std::uint64_t completed = 0;  // outcomes stored: succeeded + failed + canceled
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
    std::uint64_t canceled = 0;        // items that ended Canceled
    std::vector<BatchItemResult> items;  // de-duplicated input order
};

// English labels in static storage; "Unknown" for values outside the enumerations.
const char* batch_operation_label(BatchOperationKind kind);
const char* batch_status_label(BatchItemStatus status);

// An ExportAll item of a file that is no IMG VER2 archive; the detail is the
// finding that says why (Batch Validate fails such a file too).
inline constexpr const char* kNotAnArchiveExportMessage =
    "Export refused: the file is not a readable IMG VER2 archive (its signature, header or directory could not be "
    "read); nothing was exported.";

// An ExportAll or a rebuilding item whose archive changed on disk after the
// batch read it (kArchiveChangedMessage of a tab, in the batch's words); the
// detail is the archive's path.
inline constexpr const char* kArchiveChangedBatchExportMessage =
    "Archive file changed on disk after the batch read it; nothing was exported. Run the batch again to export it "
    "as it is now.";
inline constexpr const char* kArchiveChangedBatchRebuildMessage =
    "Archive file changed on disk after the batch read it; it was not rebuilt. Run the batch again to rebuild it as "
    "it is now.";

class BatchProcessor;
namespace detail {
struct ArchiveExportHooks;
}  // namespace detail

// One backup of a batch run at a time: a lock whose wait a cancel ends.
class BackupTurn {
public:
    // Waits for the turn: true once this caller has it, false (without it)
    // once `cancel` is set first.
    bool take(const std::atomic<bool>* cancel);
    void give_back();
    // Callers waiting for the turn now (tests).
    std::size_t waiting() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable free_;
    bool taken_ = false;       // a caller has the turn
    std::size_t waiting_ = 0;  // callers in take()
};

namespace detail {

// Runs one archive of a batch: (job, archive, its export sub-folder name, the run's
// backup turn, cancel flag). The processor uses execute_single_item; tests pass their own.
using BatchItemExecutor = std::function<BatchItemResult(const BatchJobSpec&, const std::filesystem::path&,
                                                        const std::string&, BackupTurn&,
                                                        const std::atomic<bool>*)>;

void start_with_executor(BatchProcessor& processor, BatchJobSpec spec, BatchItemExecutor execute);

// How a background batch ended, applied to the summary as the coordinator ends.
struct BatchRunEnd {
    std::string start_failure;  // why no worker ran; empty when the batch ran
};
BatchSummary run_sync_with_executor(const BatchJobSpec& spec, const std::atomic<bool>* cancel,
                                    const BatchItemExecutor& execute);

// First occurrences of the archives in input order; two paths naming one file
// (dot segments, symbolic links, hard links) count once.
std::vector<std::filesystem::path> deduplicate_paths(const std::vector<std::filesystem::path>& paths);

// One export sub-folder name per archive of a run: the archive's stem made safe as a
// single folder name ("archive" when it has none), then "_2", "_3", ... for later
// archives whose name is already taken in the run under fs::wide_fold (names
// that some disk may take for one folder count as taken).
std::vector<std::string> export_subfolder_names(const std::vector<std::filesystem::path>& archives);

// A rebuild (import, replace) takes the archive's write lease before its
// backup, so an archive another task is rewriting is refused before a copy
// of it is made. Every wait for another task (the lease, the archive's lock,
// the backup turn) ends at the cancel flag: the item reads Canceled and
// nothing is written.
BatchItemResult execute_single_item(const BatchJobSpec& job, const std::filesystem::path& archive,
                                    const std::string& export_subfolder, BackupTurn& backup_turn,
                                    const std::atomic<bool>* cancel);
// The same, with tests' steps into an export (ArchiveDocument::export_all's).
BatchItemResult execute_single_item_with(const BatchJobSpec& job, const std::filesystem::path& archive,
                                         const std::string& export_subfolder, BackupTurn& backup_turn,
                                         const std::atomic<bool>* cancel, const ArchiveExportHooks& export_hooks);


}  // namespace detail

// Destroying the processor cancels a running batch and joins every worker.
class BatchProcessor final {
public:
    BatchProcessor();
    BatchProcessor(const BatchProcessor&) = delete;
    BatchProcessor& operator=(const BatchProcessor&) = delete;
    BatchProcessor(BatchProcessor&&) = delete;
    BatchProcessor& operator=(BatchProcessor&&) = delete;

    // Ignored while a batch runs.
    void start(BatchJobSpec spec);
    void cancel();
    BatchSummary snapshot() const;
    // A batch runs: from an accepted start until its summary is finished.
    bool is_busy() const { return runner.is_busy(); }
    void join_coordinator();

    // The same pool on the calling thread; `cancel` may be null.
    static BatchSummary run_sync(const BatchJobSpec& spec, const std::atomic<bool>* cancel);

    static fs::Result<void> export_summary_json(const BatchSummary& summary, const std::filesystem::path& target);

private:
    friend void detail::start_with_executor(BatchProcessor&, BatchJobSpec, detail::BatchItemExecutor);
    friend struct detail::RunnerAccess;
    // The coordinator's end, under the runner's lock: the summary's end flags.
    bool end_batch(detail::BatchRunEnd& end);

    BatchSummary summary;  // the current or last batch; under runner.mutex()
    // Busy and cancel flags and the coordinator thread, whose end is written
    // into the summary, not queued; last, so that it stops before the summary
    // goes away.
    BackgroundRunner<detail::BatchRunEnd> runner;
};
ZEDIREVE_RUNNER_IS_LAST(BatchProcessor);

}  // namespace zedireve::app
