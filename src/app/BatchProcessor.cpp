#include "app/BatchProcessor.h"

// Sections: labels | the backup turn | de-duplication and sub-folder names | one archive |
// the pool (background and synchronous) | summary report.
//
//   start ──> coordinator thread ──> up to 4 item workers ──> execute_single_item
//                 │                      (a core::WorkerPool)
//                 │                      claim i = index++ (list order)
//                 │                      store outcome + counters under mutex
//                 └─ join workers, end flags under mutex, busy = false (last)


#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/ArchiveDocument.h"
#include "app/ArchiveWriteLease.h"
#include "app/BackupManager.h"
#include "app/JsonFile.h"
#include "app/ReportFile.h"
#include "core/ImgArchive.h"
#include "core/ImgFilename.h"
#include "core/Progress.h"
#include "core/WorkerPool.h"
#include "fs/FileOutput.h"
#include "fs/FileReplace.h"
#include "fs/Folders.h"
#include "fs/NameCase.h"
#include "fs/SameFile.h"
#include "platform/Platform.h"

namespace zedireve::app {

namespace stdfs = std::filesystem;
using json = nlohmann::json;

// ---------------------------------------------------------------- labels

const char* batch_operation_label(BatchOperationKind kind) {
    switch (kind) {
        case BatchOperationKind::Validate: return "Batch Validate";
        case BatchOperationKind::Backup: return "Batch Backup";
        case BatchOperationKind::ExportAll: return "Batch Export All";
        case BatchOperationKind::ImportFiles: return "Batch Import Files";
        case BatchOperationKind::ReplaceMatching: return "Batch Replace Matching";
    }
    return "Unknown";
}

const char* batch_status_label(BatchItemStatus status) {
    switch (status) {
        case BatchItemStatus::Pending: return "Pending";
        case BatchItemStatus::Running: return "Running";
        case BatchItemStatus::Succeeded: return "Succeeded";
        case BatchItemStatus::Failed: return "Failed";
        case BatchItemStatus::Canceled: return "Canceled";
    }
    return "Unknown";
}

// ---------------------------------------------------------------- the backup turn

bool BackupTurn::take(const std::atomic<bool>* cancel) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    const bool free = fs::wait_unless_canceled(free_, lock, cancel, [this] { return !taken_; });
    --waiting_;
    if (free) taken_ = true;
    return free;
}

void BackupTurn::give_back() {
    std::lock_guard<std::mutex> lock(mutex_);
    taken_ = false;
    free_.notify_one();
}

std::size_t BackupTurn::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
}

namespace detail {

// ---------------------------------------------------------------- de-duplication and sub-folder names

namespace {

// The stem as one plain folder name: never empty, ".", ".." or more than one component.
std::string safe_subfolder_name(const stdfs::path& archive) {
    const std::string stem = platform::to_utf8(archive.stem());
    if (stem.empty() || stem == "." || stem == ".." || stem.find('/') != std::string::npos) return "archive";
    return stem;
}

}  // namespace

// One file under any name the disk confirms counts once (fs::same_file
// gives Same): a link, another spelling it lists. Where the disk cannot tell,
// both stay: an archive is never left out on a guess, and two rewrites of one
// file would still meet the archive's lease and lock.
std::vector<stdfs::path> deduplicate_paths(const std::vector<stdfs::path>& paths) {
    std::vector<stdfs::path> kept;
    fs::DiskQuestions disk;  // a folder of many archives is listed once
    fs::SameFileSet seen;
    for (const stdfs::path& path : paths) {
        const fs::PathFacts facts = disk.facts(path);
        if (seen.holds_same(facts)) continue;
        seen.insert(facts);
        kept.push_back(path);
    }
    return kept;
}

std::vector<std::string> export_subfolder_names(const std::vector<stdfs::path>& archives) {
    std::vector<std::string> names;
    names.reserve(archives.size());
    // Wide-folded, so that no disk's case rule (exFAT's or NTFS's up-case
    // table, a case-folding folder) joins two of the folders.
    std::set<std::string> taken;
    for (const stdfs::path& archive : archives) {
        const std::string base = safe_subfolder_name(archive);
        std::string name = base;
        for (std::uint64_t n = 2; !taken.insert(fs::wide_fold(name)).second; ++n) {
            name = core::numbered_name(base, {}, n);
        }
        names.push_back(std::move(name));
    }
    return names;
}

// ---------------------------------------------------------------- one archive

namespace {

void fail_with(BatchItemResult& item, const fs::ErrorInfo& error) {
    item.status = BatchItemStatus::Failed;
    item.summary = error.message;
    item.error_detail = error.detail;
}

// A tab's words for an archive changed since it was read speak of the tab
// and its staged changes; an item says it in `batch_words`.
fs::ErrorInfo in_batch_words(const fs::ErrorInfo& error, const char* batch_words) {
    if (error.message != kArchiveChangedMessage) return error;
    fs::ErrorInfo said = error;
    said.message = batch_words;
    return said;
}

void run_validate(const BatchJobSpec& job, const stdfs::path& archive, const std::atomic<bool>* cancel,
                  BatchItemResult& item) {
    core::ValidationOptions options;
    options.verify_payloads = job.verify_reads;
    options.cancel_flag = cancel;
    fs::Result<core::ImgArchive> opened = core::ImgArchive::open(archive, options);
    if (!opened.is_ok()) return fail_with(item, *opened.error);

    const core::ValidationReport& report = opened.value->report;
    const std::string counts =
        "Errors: " + std::to_string(report.error_count) + ", Warnings: " + std::to_string(report.warning_count);
    for (const core::ValidationDiagnostic& d : report.diagnostics) {
        if (d.severity == core::DiagnosticSeverity::Error) {
            item.error_detail = d.message;
            break;
        }
    }
    // Entries past the cancel were never read: no verdict, only how far it got
    // and what it had found by then.
    if (report.canceled) {
        item.status = BatchItemStatus::Canceled;
        item.summary = "Validation canceled after " + std::to_string(report.payload_entries_checked) + " of " +
                       std::to_string(report.parsed_entry_count) + " entries";
        if (report.error_count != 0 || report.warning_count != 0) item.summary += " (" + counts + ")";
        return;
    }
    if (report.error_count != 0) {
        item.status = BatchItemStatus::Failed;
        item.summary = counts;
        return;
    }
    item.status = BatchItemStatus::Succeeded;
    item.summary = "Valid (" + std::to_string(opened.value->data.entries.size()) + " entries, " +
                   std::to_string(report.warning_count) + " warnings)";
}

constexpr const char* kTurnCanceledMessage =
    "Canceled while waiting for another backup of the batch to finish; nothing was written.";

// The backup turn while it lives, once taken.
struct HeldTurn {
    BackupTurn& turn;
    const bool held;
    HeldTurn(BackupTurn& t, const std::atomic<bool>* cancel) : turn(t), held(t.take(cancel)) {}
    ~HeldTurn() {
        if (held) turn.give_back();
    }
    HeldTurn(const HeldTurn&) = delete;
    HeldTurn& operator=(const HeldTurn&) = delete;
};

void cancel_with(BatchItemResult& item, const char* message) {
    item.status = BatchItemStatus::Canceled;
    item.summary = message;
    item.error_detail.clear();
}

void run_backup(const BatchJobSpec& job, const stdfs::path& archive, BackupTurn& backup_turn,
                const std::atomic<bool>* cancel, BatchItemResult& item) {
    const HeldTurn turn(backup_turn, cancel);
    if (!turn.held) return cancel_with(item, kTurnCanceledMessage);
    BackupManager manager(job.backup_dir);
    fs::Result<BackupRecord> made = manager.create_backup(archive, BackupKind::Manual, "Batch backup", cancel);
    if (!made.is_ok() && made.error->canceled) return cancel_with(item, BackupManager::kBackupCanceledMessage);
    if (!made.is_ok()) return fail_with(item, *made.error);
    item.status = BatchItemStatus::Succeeded;
    item.backup_id = made.value->id;
    item.summary = "Backup created: " + item.backup_id;
    // The stricter rights the copy fell back to, said with the success.
    if (!made.value->rights_note.empty()) item.summary += "; " + made.value->rights_note;
}

// Refused, as Batch Validate fails it, for a file that is no IMG VER2
// archive (its signature, header or directory unreadable); the export then
// reads payloads only from the file whose directory it read.
void run_export_all(const BatchJobSpec& job, const stdfs::path& archive, const std::string& subfolder,
                    const std::atomic<bool>* cancel, BatchItemResult& item, const ArchiveExportHooks& hooks) {
    fs::Result<ArchiveDocument> opened = ArchiveDocument::open(archive, core::ValidationOptions{});
    if (!opened.is_ok()) return fail_with(item, *opened.error);
    if (const fs::Result<void> readable = opened.value->check_directory_readable(); !readable.is_ok())
        return fail_with(item, fs::ErrorInfo{kNotAnArchiveExportMessage, readable.error->detail});

    const stdfs::path folder = job.export_dir / platform::from_utf8(subfolder);
    std::error_code ec;
    fs::create_folders(folder, ec);
    if (ec) {
        item.status = BatchItemStatus::Failed;
        item.summary = "Failed to create export subfolder.";
        item.error_detail = fs::system_error_text(ec);
        return;
    }

    // A disk that ignores case may have joined the name with a folder an
    // earlier export left ("Mod" for "MOD"): the summary names what it lists.
    const std::string listed = platform::file_name_utf8(fs::final_path(folder));
    const std::string shown = fs::wide_fold(listed) == fs::wide_fold(subfolder) ? listed : subfolder;

    core::ExtractionOptions options;
    options.overwrite = true;
    options.sanitize_names = false;
    options.cancel_flag = cancel;
    options.staged_sources = job.staged_sources;
    fs::Result<core::ExtractionResult> exported = opened.value->export_all(folder, options, hooks);
    if (!exported.is_ok()) return fail_with(item, in_batch_words(*exported.error, kArchiveChangedBatchExportMessage));

    const core::ExtractionResult& r = *exported.value;
    if (r.canceled) {
        item.status = BatchItemStatus::Canceled;
        item.summary = "Export canceled after " + std::to_string(r.extracted) + " entry(s).";
    } else if (r.failures.empty()) {
        item.status = BatchItemStatus::Succeeded;
        item.summary = "Exported " + std::to_string(r.extracted) + " entry(s) to " + shown;
    } else {
        item.status = BatchItemStatus::Failed;
        item.summary = "Exported " + std::to_string(r.extracted) + ", failed " + std::to_string(r.failures.size());
        item.error_detail = fs::named_reason(r.failures.front().name, r.failures.front().message);
    }
}

// Stages the job's files into `document`; the number of changes, or nothing when
// the item has already been given its outcome.
std::optional<std::uint64_t> stage_changes(const BatchJobSpec& job, ArchiveDocument& document, BatchItemResult& item) {
    const auto staging_failed = [&](const fs::ErrorInfo& error) {
        item.status = BatchItemStatus::Failed;
        item.summary = error.message;
        item.error_detail.clear();
        return std::nullopt;
    };
    if (job.operation == BatchOperationKind::ReplaceMatching) {
        std::uint64_t changes = 0;
        for (const stdfs::path& file : job.input_files) {
            const std::string folded = core::to_ascii_lower(platform::to_utf8(file.filename()));
            std::vector<std::uint64_t> ids;
            for (const DocumentEntry& e : document.entries) {
                if (core::to_ascii_lower(e.name) == folded) ids.push_back(e.id);
            }
            for (std::uint64_t id : ids) {
                fs::Result<void> staged = document.stage_replace(id, file);
                if (!staged.is_ok()) return staging_failed(*staged.error);
                ++changes;
            }
        }
        return changes;
    }
    const DuplicateImportPolicy policy =
        job.duplicate_policy == DuplicateImportPolicy::Ask ? DuplicateImportPolicy::Replace : job.duplicate_policy;
    fs::Result<ImportReport> imported = document.stage_import(job.input_files, policy);
    if (!imported.is_ok()) return staging_failed(*imported.error);
    const ImportReport& report = *imported.value;
    if (!report.rejected.empty()) {
        item.status = BatchItemStatus::Failed;
        item.summary = "Input file rejected: " + report.rejected.front().reason;
        item.error_detail = platform::to_utf8(report.rejected.front().path);
        return std::nullopt;
    }
    return report.added + report.replaced + report.renamed;
}

void run_modify(const BatchJobSpec& job, const stdfs::path& archive, BackupTurn& backup_turn,
                const std::atomic<bool>* cancel, BatchItemResult& item) {
    if (job.input_files.empty()) {
        item.status = BatchItemStatus::Failed;
        item.summary = "No input files specified for batch modification.";
        return;
    }
    fs::Result<ArchiveDocument> opened = ArchiveDocument::open(archive, core::ValidationOptions{});
    if (!opened.is_ok()) return fail_with(item, *opened.error);
    ArchiveDocument& document = *opened.value;
    if (document.archive.report.error_count != 0) {
        item.status = BatchItemStatus::Failed;
        item.summary = "Skipped rebuild: archive has structural validation errors.";
        return;
    }

    const std::optional<std::uint64_t> changes = stage_changes(job, document, item);
    if (!changes) return;
    if (*changes == 0) {
        item.status = BatchItemStatus::Succeeded;
        item.summary = "No matching changes needed (archive untouched).";
        return;
    }

    const auto failed = [&](const fs::ErrorInfo& error) {
        fail_with(item, error);
        if (error.canceled) item.status = BatchItemStatus::Canceled;
    };
    // The lease first, held from before the backup to the replacement: an
    // archive another task is rewriting is refused before it is copied.
    const fs::Result<ArchiveWriteLease> lease = ArchiveWriteLease::acquire(document.real_path(), cancel);
    if (!lease.is_ok()) return failed(*lease.error);
    // Refused before the backup, as the commit refuses it before its own.
    const fs::Result<void> writable = fs::check_archive_writable(document.real_path());
    if (!writable.is_ok()) return failed(*writable.error);

    std::optional<stdfs::path> backup_file;
    std::string backup_note;  // what of the archive's rights the backup could not keep
    if (job.auto_backup) {
        const HeldTurn turn(backup_turn, cancel);
        if (!turn.held) return cancel_with(item, kTurnCanceledMessage);
        BackupManager manager(job.backup_dir);
        fs::Result<BackupRecord> made =
            manager.create_backup(archive, BackupKind::Automatic, "Batch pre-rebuild backup", cancel);
        if (!made.is_ok() && made.error->canceled) return cancel_with(item, BackupManager::kBackupCanceledMessage);
        if (!made.is_ok()) {
            item.status = BatchItemStatus::Failed;
            item.summary = "Pre-rebuild backup failed; the archive was not rebuilt.";
            item.error_detail = made.error->detail.empty() ? made.error->message
                                                           : made.error->message + " (" + made.error->detail + ")";
            return;
        }
        item.backup_id = made.value->id;
        backup_file = made.value->backup_file_path;
        backup_note = made.value->rights_note;
    }

    core::BuildOptions options;
    options.cancel_flag = cancel;
    fs::Result<CommitResult> committed = document.commit_rebuild(nullptr, false, options, &*lease.value);
    if (!committed.is_ok()) {
        failed(in_batch_words(*committed.error, kArchiveChangedBatchRebuildMessage));
        // The commit made no backup of its own: the batch's is named beside what the rebuild left.
        const std::string& said = committed.error->message;
        if ((said == kRebuildKeptMessage || said == kRebuildReplacedAnywayMessage || said == kRebuildGoneMessage) &&
            backup_file)
            item.error_detail += "; the archive as it was before is backed up: " + platform::to_utf8(*backup_file);
        return;
    }
    item.status = BatchItemStatus::Succeeded;
    item.summary = "Rebuilt (" + std::to_string(*changes) + " change(s))";
    // The stricter rights the archive and its backup fell back to, said with the success.
    const std::string note = with_backup_note(committed.value->rights_note, backup_note);
    if (!note.empty()) item.summary += "; " + note;
}

}  // namespace

BatchItemResult execute_single_item(const BatchJobSpec& job, const stdfs::path& archive,
                                    const std::string& export_subfolder, BackupTurn& backup_turn,
                                    const std::atomic<bool>* cancel) {
    return execute_single_item_with(job, archive, export_subfolder, backup_turn, cancel, {});
}

BatchItemResult execute_single_item_with(const BatchJobSpec& job, const stdfs::path& archive,
                                         const std::string& export_subfolder, BackupTurn& backup_turn,
                                         const std::atomic<bool>* cancel, const ArchiveExportHooks& export_hooks) {
    BatchItemResult item;
    item.archive = archive;
    if (cancel != nullptr && cancel->load()) {
        item.status = BatchItemStatus::Canceled;
        item.summary = "Canceled before execution.";
        return item;
    }
    switch (job.operation) {
        case BatchOperationKind::Validate:
            run_validate(job, archive, cancel, item);
            return item;
        case BatchOperationKind::Backup:
            run_backup(job, archive, backup_turn, cancel, item);
            return item;
        case BatchOperationKind::ExportAll:
            run_export_all(job, archive, export_subfolder, cancel, item, export_hooks);
            return item;
        case BatchOperationKind::ImportFiles:
        case BatchOperationKind::ReplaceMatching:
            run_modify(job, archive, backup_turn, cancel, item);
            return item;
    }
    item.status = BatchItemStatus::Failed;
    item.summary = "Unsupported batch operation.";
    return item;
}

// ---------------------------------------------------------------- the pool

namespace {

// Workers for n archives when w are asked for: one for 0 or 1 archives or w = 0, else min(w, n, 4).
std::size_t worker_count_for(std::size_t archives, std::uint64_t requested) {
    if (archives <= 1 || requested == 0) return 1;
    std::uint64_t n = std::min<std::uint64_t>(requested, archives);
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, 4));
}

BatchSummary fresh_summary(const BatchJobSpec& job, const std::vector<stdfs::path>& kept) {
    BatchSummary summary;
    summary.operation = job.operation;
    summary.total = kept.size();
    summary.items.reserve(kept.size());
    for (const stdfs::path& archive : kept) {
        BatchItemResult item;
        item.archive = archive;
        summary.items.push_back(std::move(item));
    }
    return summary;
}

// One run of the item workers over a kept list, writing outcomes into `summary` under `summary_mutex`.
struct PoolRun {
    const BatchJobSpec& job;
    const std::vector<stdfs::path>& kept;
    const std::vector<std::string>& subfolders;
    const std::atomic<bool>* cancel;
    const BatchItemExecutor& execute;
    std::mutex& summary_mutex;
    BatchSummary& summary;
    bool mark_running;  // background runs show claimed items as Running

    std::atomic<std::size_t> next_index{0};
    BackupTurn backup_turn{};

    // An exception out of an item fails that item alone.
    BatchItemResult run_item(std::size_t i) {
        BatchItemResult item;
        try {
            return execute(job, kept[i], subfolders[i], backup_turn, cancel);
        } catch (const std::exception& e) {
            item.error_detail = e.what();
        } catch (...) {
            item.error_detail = "Unknown exception.";
        }
        item.archive = kept[i];
        item.status = BatchItemStatus::Failed;
        item.summary = "Unexpected error while processing the archive.";
        return item;
    }

    void worker_loop() {
        for (;;) {
            const std::size_t i = next_index.fetch_add(1);
            if (i >= kept.size()) return;
            if (mark_running) {
                std::lock_guard<std::mutex> lock(summary_mutex);
                summary.items[i].status = BatchItemStatus::Running;
            }
            BatchItemResult outcome = run_item(i);
            std::lock_guard<std::mutex> lock(summary_mutex);
            BatchItemResult& stored = summary.items[i];
            stored = std::move(outcome);
            ++summary.completed;
            switch (stored.status) {
                case BatchItemStatus::Succeeded: ++summary.succeeded; break;
                case BatchItemStatus::Failed: ++summary.failed; break;
                case BatchItemStatus::Canceled: ++summary.canceled; break;
                default: break;
            }
        }
    }

    // One item loop on each worker of a pool, which returns once every loop
    // has ended. When no thread can be created the calling thread drains the
    // list itself.
    void run() {
        core::WorkerPool pool(worker_count_for(kept.size(), job.worker_count));
        if (pool.size() == 0) return worker_loop();
        for (std::size_t w = 0; w < pool.size(); ++w) pool.submit([this](std::size_t) { worker_loop(); });
    }
};

}  // namespace

// The coordinator: the item workers over the kept list, then its end.
void start_with_executor(BatchProcessor& processor, BatchJobSpec spec, BatchItemExecutor execute) {
    BackgroundRunner<BatchRunEnd>& runner = processor.runner;
    runner.start(BatchRunEnd{}, [&]() {
        std::vector<stdfs::path> kept = deduplicate_paths(spec.archives);
        std::vector<std::string> subfolders = export_subfolder_names(kept);
        {
            std::lock_guard<std::mutex> lock(runner.mutex());
            processor.summary = fresh_summary(spec, kept);
            processor.summary.running = true;
        }
        return [&processor, &runner, job = std::move(spec), kept = std::move(kept),
                subfolders = std::move(subfolders), execute = std::move(execute)]() {
            PoolRun run{job, kept, subfolders, runner.cancel_flag(), execute, runner.mutex(), processor.summary, true};
            run.run();
            return BatchRunEnd{};
        };
    });
}

BatchSummary run_sync_with_executor(const BatchJobSpec& spec, const std::atomic<bool>* cancel,
                                    const BatchItemExecutor& execute) {
    const std::vector<stdfs::path> kept = deduplicate_paths(spec.archives);
    const std::vector<std::string> subfolders = export_subfolder_names(kept);
    BatchSummary summary = fresh_summary(spec, kept);
    std::mutex summary_mutex;
    PoolRun run{spec, kept, subfolders, cancel, execute, summary_mutex, summary, false};
    run.run();
    summary.finished = true;
    summary.was_canceled = cancel != nullptr && cancel->load();
    return summary;
}

}  // namespace detail

// Items catch their own exceptions, so only the pool's set-up can throw, before
// any worker starts: that batch simply ends. When no coordinator could start,
// every archive fails.
BatchProcessor::BatchProcessor()
    : runner(
          [](detail::BatchRunEnd& end, TaskFailure where, const char* what) {
              if (where == TaskFailure::Start) end.start_failure = what != nullptr ? what : "Unknown exception.";
          },
          [this](detail::BatchRunEnd& end) { return end_batch(end); }) {}

bool BatchProcessor::end_batch(detail::BatchRunEnd& end) {
    if (!end.start_failure.empty()) {
        for (BatchItemResult& item : summary.items) {
            if (item.status != BatchItemStatus::Pending) continue;
            item.status = BatchItemStatus::Failed;
            item.summary = "Failed to start batch worker thread.";
            item.error_detail = end.start_failure;
            ++summary.completed;
            ++summary.failed;
        }
    }
    summary.running = false;
    summary.finished = true;
    summary.was_canceled = runner.cancel_flag()->load();
    return false;
}

void BatchProcessor::start(BatchJobSpec spec) {
    detail::start_with_executor(*this, std::move(spec), detail::execute_single_item);
}

void BatchProcessor::cancel() { runner.cancel(); }

BatchSummary BatchProcessor::snapshot() const {
    std::lock_guard<std::mutex> lock(runner.mutex());
    return summary;
}

void BatchProcessor::join_coordinator() { runner.join(); }

BatchSummary BatchProcessor::run_sync(const BatchJobSpec& spec, const std::atomic<bool>* cancel) {
    return detail::run_sync_with_executor(spec, cancel, detail::execute_single_item);
}

// ---------------------------------------------------------------- summary report

namespace {

std::string summary_json_text(const BatchSummary& summary) {
    json items = json::array();
    for (const BatchItemResult& item : summary.items) {
        items.push_back(json{{"archive", platform::to_utf8(item.archive)},
                             {"backup_id", item.backup_id},
                             {"error_detail", item.error_detail},
                             {"status", batch_status_label(item.status)},
                             {"summary", item.summary}});
    }
    const json root{{"canceled", summary.canceled},   {"failed", summary.failed},
                    {"items", std::move(items)},      {"operation", batch_operation_label(summary.operation)},
                    {"succeeded", summary.succeeded}, {"total", summary.total}};
    return json_file_text(root);
}

}  // namespace

fs::Result<void> BatchProcessor::export_summary_json(const BatchSummary& summary, const stdfs::path& target) {
    return write_report_file(target, [&] { return summary_json_text(summary); }, ".json.tmp",
                             {"Failed to open batch report output file.", "Failed to write batch summary JSON.", false,
                              "Failed to save batch summary."});
}

}  // namespace zedireve::app
