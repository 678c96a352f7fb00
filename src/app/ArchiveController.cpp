#include "app/ArchiveController.h"

// Sections: construction and tabs; progress and the completion queue; opening
// on this thread; the start gate; the seven tasks.


#include <algorithm>
#include <exception>
#include <unordered_set>
#include <utility>

#include "app/ArchiveWriteLease.h"
#include "core/ImgBuilder.h"
#include "fs/FileLock.h"
#include "fs/RangeReader.h"
#include "fs/SameFile.h"
#include "platform/Platform.h"

namespace zedireve::app {
namespace stdfs = std::filesystem;

namespace {

using platform::file_name_utf8;

AsyncCompletion bare_completion(AsyncTaskKind kind, std::optional<std::size_t> tab_index) {
    AsyncCompletion c;
    c.kind = kind;
    c.tab_index = tab_index;
    return c;
}

// A task that could not start or whose body threw keeps its kind and tab.
const auto fail_task = fail_status<AsyncCompletion>(ArchiveController::kStartFailedMessage,
                                                    ArchiveController::kTaskFailedMessage, "Unknown exception.");

}  // namespace

AsyncCompletion run_task_body(AsyncTaskKind kind, std::optional<std::size_t> tab_index,
                              const std::function<AsyncCompletion()>& body) noexcept {
    return BackgroundRunner<AsyncCompletion>::run_guarded(body, bare_completion(kind, tab_index), fail_task);
}

// ---------------------------------------------------------------------------
// Construction and tabs

ArchiveController::ArchiveController(std::optional<stdfs::path> settings_file_arg)
    : settings_file(settings_file_arg && !settings_file_arg->empty() ? std::move(*settings_file_arg)
                                                                    : platform::get_system_paths().settings_file),
      backup_manager(platform::get_system_paths().backup_dir),
      runner(fail_task) {
    settings = AppSettingsStore::load_or_default(settings_file);
    saved_settings_ = settings;
    if (!settings.backup_directory.empty()) backup_manager.set_backup_directory(settings.backup_directory);
}

void ArchiveController::join_worker() { runner.join(); }

std::optional<std::size_t> ArchiveController::valid_active_tab() const {
    if (active_tab && *active_tab < documents.size()) return active_tab;
    return std::nullopt;
}

ArchiveDocument* ArchiveController::active_document() {
    auto index = valid_active_tab();
    return index ? documents[*index].get() : nullptr;
}

const ArchiveDocument* ArchiveController::active_document() const {
    auto index = valid_active_tab();
    return index ? documents[*index].get() : nullptr;
}

void ArchiveController::set_active_tab(std::size_t index) {
    if (index < documents.size()) active_tab = index;
}

bool ArchiveController::close_tab(std::size_t index) {
    if (index >= documents.size() || !can_edit_now()) return false;
    documents.erase(documents.begin() + static_cast<std::ptrdiff_t>(index));
    if (index < tab_serials.size()) tab_serials.erase(tab_serials.begin() + static_cast<std::ptrdiff_t>(index));
    if (documents.empty()) {
        active_tab.reset();
    } else if (active_tab && *active_tab >= documents.size()) {
        active_tab = documents.size() - 1;
    }
    return true;
}

std::uint64_t ArchiveController::document_serial(std::size_t index) const {
    return index < documents.size() && index < tab_serials.size() ? tab_serials[index] : 0;
}

std::uint64_t ArchiveController::active_document_serial() const {
    auto index = valid_active_tab();
    return index ? document_serial(*index) : 0;
}

bool ArchiveController::any_unsaved_changes() const {
    for (const auto& document : documents) {
        if (document && document->has_pending_changes()) return true;
    }
    return false;
}

// The workers take copies of what they read on this thread: no task sees the change.
bool ArchiveController::refresh_staged_sizes() {
    bool changed = false;
    for (const auto& document : documents) {
        if (document && document->refresh_staged_sizes()) changed = true;
    }
    return changed;
}

fs::Result<void> ArchiveController::save_settings() {
    fs::Result<AppSettings> written =
        AppSettingsStore::save_changes(saved_settings_, settings, recent_added_, settings_file);
    if (!written.is_ok()) {
        settings_save_failure_ = *written.error;
        return fs::Result<void>::failure(*written.error);  // the changes wait for the next save
    }
    settings.recent_files = std::move(written.value->recent_files);
    saved_settings_ = settings;
    recent_added_.clear();
    settings_save_failure_.reset();
    return fs::Result<void>::success();
}

// A tab's new document is built at a new address before the old one goes.
void ArchiveController::replace_tab_document(std::size_t index, ArchiveDocument&& document) {
    auto fresh = std::make_unique<ArchiveDocument>(std::move(document));
    documents[index].swap(fresh);
    tab_serials.resize(documents.size(), 0);
    tab_serials[index] = next_serial++;
}

void ArchiveController::append_tab(ArchiveDocument&& document) {
    documents.push_back(std::make_unique<ArchiveDocument>(std::move(document)));
    tab_serials.resize(documents.size(), 0);
    tab_serials.back() = next_serial++;
}

// ---------------------------------------------------------------------------
// Progress and the completion queue

void ArchiveController::update_progress(std::string title, std::string detail, std::uint64_t done,
                                        std::uint64_t total) {
    runner.report(title, detail, done, total);
}

// The status bar while a task waits for another writer of `name`, with Cancel.
fs::WaitNotice ArchiveController::told_wait(const std::string& name) {
    return [this, name](fs::WaitingFor whom) {
        update_progress(commit_wait_phase(whom), name, 0, 0);
    };
}

fs::WaitNotice ArchiveController::told_index_wait(const std::string& name) {
    return [this, name](fs::WaitingFor whom) { update_progress(index_wait_text(whom), name, 0, 0); };
}

bool ArchiveController::has_waiting_completions() const { return runner.has_waiting(); }

// Busy is read first: a worker queues its completion before clearing busy, so
// no moment between the two readings escapes both.
bool ArchiveController::has_unsettled_task() const { return is_busy() || has_waiting_completions(); }

TaskProgress ArchiveController::progress_snapshot() const { return runner.progress(); }

std::vector<AsyncCompletion> ArchiveController::poll_completions() {
    std::vector<AsyncCompletion> taken = runner.take_all();
    for (AsyncCompletion& c : taken) {
        // These may have recorded a backup, even when they failed afterwards.
        if (c.kind == AsyncTaskKind::ManualBackup || c.kind == AsyncTaskKind::Commit ||
            c.kind == AsyncTaskKind::RestoreBackup)
            backup_list.invalidate();
        if (!c.success) continue;
        switch (c.kind) {
            case AsyncTaskKind::Open:
            case AsyncTaskKind::Create:
                if (c.document) {
                    auto installed = install_opened(std::move(*c.document), c.kind == AsyncTaskKind::Open, true);
                    c.document.reset();
                    if (!installed.is_ok()) c.fail(*installed.error);
                }
                break;
            case AsyncTaskKind::Commit:
            case AsyncTaskKind::RestoreBackup:
                if (c.document && c.tab_index && *c.tab_index < documents.size()) {
                    replace_tab_document(*c.tab_index, std::move(*c.document));
                    c.document.reset();
                }
                break;
            case AsyncTaskKind::Validate:
                if (c.validation_report && c.tab_index && *c.tab_index < documents.size()) {
                    documents[*c.tab_index]->archive.report = *c.validation_report;
                }
                break;
            case AsyncTaskKind::Export:
            case AsyncTaskKind::ManualBackup:
                break;
        }
    }
    return taken;
}

// ---------------------------------------------------------------------------
// Installing opened documents; opening on this thread

fs::Result<void> ArchiveController::install_opened(ArchiveDocument&& document, bool refuse_unsaved,
                                                     bool recent_when_replacing) {
    // One pass over the tabs, by what the disk said of each archive when it
    // was read: nothing is asked again here. Only a file the disk confirms is
    // a tab's (a link, another spelling it lists); a doubt opens a tab of its own.
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < documents.size() && !found; ++i) {
        if (!fs::surely_same(fs::same_file(documents[i]->disk_facts(), document.disk_facts())))
            continue;
        if (refuse_unsaved && documents[i]->has_pending_changes()) {
            active_tab = i;
            return fs::Result<void>::failure(kOpenWithUnsavedChangesMessage,
                                               platform::to_utf8(document.archive.data.path));
        }
        found = i;
    }
    // Recorded by the path the disk gave, so that recent files compare as text.
    const stdfs::path recent = document.real_path();
    if (found) {
        replace_tab_document(*found, std::move(document));
        active_tab = found;
    } else {
        append_tab(std::move(document));
        active_tab = documents.size() - 1;
    }
    if (recent_when_replacing || !found) {
        settings.add_recent_file(recent);
        recent_added_.push_back(recent);
        save_settings();
    }
    return fs::Result<void>::success();
}

fs::Result<void> ArchiveController::open_archive_sync(const stdfs::path& archive) {
    core::ValidationOptions options;
    options.verify_payloads = settings.verify_payloads_on_open;
    auto opened = ArchiveDocument::open(archive, options);
    if (!opened.is_ok()) return fs::Result<void>::failure(*opened.error);
    // A path already in a tab replaces it without touching the recent files.
    return install_opened(std::move(*opened.value), true, false);
}

// ---------------------------------------------------------------------------
// The start gate

// A request while a task runs is ignored.
void ArchiveController::launch(AsyncTaskKind kind, std::optional<std::size_t> tab_index,
                               const std::function<TaskBody()>& prepare) {
    // Set once the gate lets the task in: a refused start leaves the running task's.
    runner.start(bare_completion(kind, tab_index), [this, kind, &prepare] {
        running_kind_ = kind;
        return prepare();
    });
}

// ---------------------------------------------------------------------------
// The tasks

// Fills a completion from the result of an open or a create.
AsyncCompletion ArchiveController::document_completion(AsyncTaskKind kind, fs::Result<ArchiveDocument> opened,
                                                        std::string status) {
    AsyncCompletion c = bare_completion(kind, std::nullopt);
    if (!opened.is_ok()) {
        c.fail(*opened.error);
        return c;
    }
    c.success = true;
    c.message = std::move(status);
    c.detail = opened.value->open_note;  // rights a new archive could not keep
    c.kept_note = opened.value->kept_note;
    c.document.emplace(std::move(*opened.value));
    return c;
}

// An open on the worker whose payload pass, if any, reports under its own
// title and detail and stops on a cancel request.
fs::Result<ArchiveDocument> ArchiveController::open_on_worker(const stdfs::path& archive, bool verify_payloads,
                                                                const char* title, const char* detail) {
    core::ValidationOptions options;
    options.verify_payloads = verify_payloads;
    options.progress = [this, title, detail](std::uint64_t current, std::uint64_t total, std::string_view) {
        update_progress(title, detail, current, total);
    };
    options.cancel_flag = runner.cancel_flag();
    return ArchiveDocument::open(archive, options);
}

void ArchiveController::start_open_archive(const stdfs::path& archive) {
    launch(AsyncTaskKind::Open, std::nullopt, [&]() -> TaskBody {
        return [this, archive = archive, verify = settings.verify_payloads_on_open]() {
            const std::string name = file_name_utf8(archive);
            update_progress("Opening archive", name, 0, 0);
            return document_completion(
                AsyncTaskKind::Open,
                open_on_worker(archive, verify, "Verifying payload readability", "Checking entry sectors"),
                "Opened " + name);
        };
    });
}

void ArchiveController::start_create_archive(const stdfs::path& archive) {
    launch(AsyncTaskKind::Create, std::nullopt, [&]() -> TaskBody {
        return [this, archive = archive]() {
            const std::string name = file_name_utf8(archive);
            update_progress("Creating archive", name, 0, 1);
            return document_completion(AsyncTaskKind::Create,
                                       ArchiveDocument::create_new(archive, runner.cancel_flag(), told_wait(name)),
                                       "Created empty archive " + name);
        };
    });
}

// The tab's own directory checked against its file, through one open file
// that is found to be the one the tab read: rows of one file never come
// with findings of another.
void ArchiveController::start_validate_active(bool verify_payloads) {
    const auto tab = valid_active_tab();
    if (!tab) return;
    launch(AsyncTaskKind::Validate, tab, [&]() -> TaskBody {
        const ArchiveDocument& document = *documents[*tab];
        return [this, tab, verify_payloads, data = document.archive.data, real = document.real_path(),
                stamp = document.disk_stamp()]() {
            update_progress("Validating archive", file_name_utf8(data.path), 0, 0);
            AsyncCompletion c = bare_completion(AsyncTaskKind::Validate, tab);
            fs::RangeReader file;
            const fs::Result<fs::FileStamp> as_read = open_archive_as_read(file, real, stamp, data.directory_bytes);
            if (!as_read.is_ok()) {
                if (as_read.error->message == std::string_view(kArchiveChangedMessage)) {
                    c.fail(kTabFileChangedMessage, as_read.error->detail);
                } else {
                    c.fail(*as_read.error);
                }
                return c;
            }
            core::ValidationOptions options;
            options.verify_payloads = verify_payloads;
            options.progress = [this](std::uint64_t current, std::uint64_t total, std::string_view) {
                update_progress("Validating entry payloads", "Reading sectors", current, total);
            };
            options.cancel_flag = runner.cancel_flag();
            const core::ValidationReport report = core::ImgValidator::validate(data, options, &file);
            c.success = true;
            c.message = report.canceled ? "Validation canceled after " +
                                              std::to_string(report.payload_entries_checked) + " of " +
                                              std::to_string(report.parsed_entry_count) + " entries"
                                        : "Validation finished (" + std::to_string(report.error_count) +
                                              " errors, " + std::to_string(report.warning_count) + " warnings)";
            c.validation_report = report;
            return c;
        };
    });
}

namespace {

// Failed items named in an export's detail; the rest are counted.
constexpr std::size_t kExportFailuresNamed = 5;

// The export's status sentence. Failed items make it say how many, and the
// detail names them with their reasons, one a line.
void describe_export(AsyncCompletion& c, const core::ExtractionResult& result) {
    c.message = std::string(result.canceled ? "Export canceled after " : "Exported ") +
                std::to_string(result.extracted) + " of " + std::to_string(result.requested) + " entry(s)";
    if (result.failures.empty()) return;
    c.message += ", " + std::to_string(result.failures.size()) + " failed";
    const std::size_t named = std::min(result.failures.size(), kExportFailuresNamed);
    for (std::size_t i = 0; i < named; ++i) {
        if (i > 0) c.detail += '\n';
        c.detail += fs::named_reason(result.failures[i].name, result.failures[i].message);
    }
    if (named < result.failures.size())
        c.detail += "\nand " + std::to_string(result.failures.size() - named) + " more.";
}

}  // namespace

void ArchiveController::start_export_active(std::vector<std::uint64_t> entry_ids, bool all,
                                            const stdfs::path& target_folder) {
    const auto tab = valid_active_tab();
    if (!tab) return;
    launch(AsyncTaskKind::Export, std::nullopt, [&]() -> TaskBody {
        const ArchiveDocument& document = *documents[*tab];
        // Shown from the start: listing and planning a large export takes seconds before its first entry.
        update_progress("Preparing export", file_name_utf8(document.archive.data.path), 0, 0);
        const std::unordered_set<std::uint64_t> wanted(entry_ids.begin(), entry_ids.end());
        std::vector<core::ExtractionItem> items;
        items.reserve(all ? document.entries.size() : wanted.size());
        for (const DocumentEntry& e : document.entries) {
            if (e.change_state == EntryChangeState::Deleted) continue;
            if (!all && wanted.count(e.id) == 0) continue;
            items.push_back(export_item(e));
        }
        return [this, archive = document.real_path(), stamp = document.disk_stamp(),
                directory = document.archive.data.directory_bytes, items = std::move(items), target = target_folder,
                staged = staged_sources_of(documents)]() {
            AsyncCompletion c = bare_completion(AsyncTaskKind::Export, std::nullopt);
            core::ExtractionOptions options;
            options.overwrite = true;
            options.staged_sources = staged;  // of every tab: no export writes over what a commit will read
            options.sanitize_names = false;
            options.progress = runner.reporter("Exporting entries");
            options.cancel_flag = runner.cancel_flag();
            // Payloads only from the file the tab read, and a change during the export told.
            auto extracted = extract_archive_as_read(archive, stamp, directory, items, target, options);
            if (!extracted.is_ok()) {
                c.fail(*extracted.error);
                return c;
            }
            c.success = true;
            describe_export(c, *extracted.value);
            c.extraction_result = std::move(*extracted.value);
            return c;
        };
    });
}

void ArchiveController::start_manual_backup_active(const std::string& note) {
    const auto tab = valid_active_tab();
    if (!tab) return;
    launch(AsyncTaskKind::ManualBackup, std::nullopt, [&]() -> TaskBody {
        const ArchiveDocument& document = *documents[*tab];
        return [this, name = file_name_utf8(document.archive.data.path), archive = document.real_path(),
                folder = backup_manager.backup_dir, note = note]() {
            update_progress("Creating manual backup", name, 0, 1);
            AsyncCompletion c = bare_completion(AsyncTaskKind::ManualBackup, std::nullopt);
            BackupManager backups(folder);
            auto made =
                backups.create_backup(archive, BackupKind::Manual, note, runner.cancel_flag(), told_index_wait(name));
            if (!made.is_ok()) {
                c.fail(*made.error);
                return c;
            }
            c.success = true;
            c.message = "Manual backup created: " + made.value->id;
            c.detail = made.value->rights_note;  // the stricter rights the copy fell back to
            c.backup_record = std::move(*made.value);
            return c;
        };
    });
}

namespace {

// Why a restore of `record` into a tab whose archive is the file `tab_real`
// is refused: the record must name that file's directory entry, under any
// spelling of it. The same file under another entry is a hard link, whose
// rename would leave the tab's name with its old bytes.
std::optional<fs::ErrorInfo> tab_restore_refusal(const BackupRecord& record, const stdfs::path& tab_real) {
    fs::DiskQuestions disk;
    const fs::Sameness entry = disk.same_entry(record.original_archive_path, tab_real);
    if (fs::surely_same(entry)) return std::nullopt;
    std::string recorded = platform::to_utf8(record.original_archive_path);
    if (entry == fs::Sameness::Unknown)
        return fs::ErrorInfo{BackupManager::kRecordedPathUnconfirmedMessage, std::move(recorded)};
    // Both names of the file: the recorded one and the tab's own.
    if (fs::surely_same(disk.same_file(record.original_archive_path, tab_real)))
        return fs::ErrorInfo{BackupManager::kTabIsAnotherNameMessage,
                               recorded + "; this tab: " + platform::to_utf8(tab_real)};
    return fs::ErrorInfo{BackupManager::kRecordedPathMismatchMessage, std::move(recorded)};
}

}  // namespace

std::optional<fs::ErrorInfo> ArchiveController::restore_refusal(const BackupRecord& record,
                                                                  std::optional<std::size_t> tab_index) const {
    if (!tab_index || *tab_index >= documents.size() || !documents[*tab_index]) return std::nullopt;
    return tab_restore_refusal(record, documents[*tab_index]->real_path());
}

// Restore into a tab: refused as tab_restore_refusal says (asked again here,
// the disk may have changed since the user confirmed), and the tab reopens
// under the name it shows.
void ArchiveController::start_restore_backup(const BackupRecord& record, std::optional<std::size_t> tab_index) {
    launch(AsyncTaskKind::RestoreBackup, tab_index, [&]() -> TaskBody {
        std::optional<stdfs::path> tab_path;  // the name the tab shows
        std::optional<stdfs::path> tab_real;  // the file it names
        if (tab_index && *tab_index < documents.size()) {
            tab_path = documents[*tab_index]->archive.data.path;
            tab_real = documents[*tab_index]->real_path();
        }
        return [this, record = record, tab_index, tab_path, tab_real, folder = backup_manager.backup_dir]() {
            update_progress("Restoring backup", record.id, 0, 1);
            AsyncCompletion c = bare_completion(AsyncTaskKind::RestoreBackup, tab_index);
            if (const auto refused = tab_real ? tab_restore_refusal(record, *tab_real) : std::nullopt) {
                c.fail(*refused);
                return c;
            }
            const fs::Result<stdfs::path> place = BackupManager::restore_destination(record, stdfs::path());
            if (!place.is_ok()) {
                c.fail(*place.error);
                return c;
            }
            // The restore replaces the archive: no rebuild of it may run meanwhile, here or in another program.
            const std::string name = file_name_utf8(*place.value);
            auto lease = ArchiveWriteLease::acquire(*place.value, runner.cancel_flag(), told_wait(name));
            if (!lease.is_ok()) {
                c.fail(*lease.error);
                return c;
            }
            auto lock = lock_archive_for_writing(*place.value, runner.cancel_flag(), told_wait(name));
            if (!lock.is_ok()) {
                c.fail(*lock.error);
                return c;
            }
            update_progress("Restoring backup", record.id, 0, 1);
            BackupManager backups(folder);
            std::string rights_note;
            auto restored = backups.restore_backup(record, stdfs::path(), runner.cancel_flag(), &rights_note,
                                                   told_index_wait(name));
            lock.value->release();
            { const ArchiveWriteLease let_go = std::move(*lease.value); }
            if (!restored.is_ok()) {
                c.fail(*restored.error);
                return c;
            }
            c.success = true;
            c.message = "Restored backup " + record.id;
            c.detail = rights_note;  // the stricter rights the restored archive fell back to
            if (tab_index) {
                auto reopened =
                    ArchiveDocument::open(tab_path ? *tab_path : record.original_archive_path, core::ValidationOptions{});
                if (reopened.is_ok()) c.document.emplace(std::move(*reopened.value));
            }
            return c;
        };
    });
}

// Commit on the worker, from copies taken at the start:
//   directory read? -> lease -> archive unchanged? -> backup (optional) ->
//   build and verify into a temporary -> archive still unchanged? -> replace -> reopen
// Progress moves through the phases: backup 0/1, rebuild and verification per
// entry, replacement 1/1.
void ArchiveController::start_commit_active(bool backup_first) {
    const auto tab = valid_active_tab();
    if (!tab) return;
    launch(AsyncTaskKind::Commit, tab, [&]() -> TaskBody {
        const ArchiveDocument& document = *documents[*tab];
        // The real file is rebuilt and replaced; the tab reopens the name it shows.
        return [this, tab, backup_first, readable = document.check_directory_readable(),
                plan = document.make_rebuild_plan(), archive = document.archive.data.path,
                real = document.real_path(), stamp = document.disk_stamp(),
                directory = document.archive.data.directory_bytes, pending = document.pending_change_count(),
                folder = backup_manager.backup_dir]() {
            const std::string name = file_name_utf8(archive);
            AsyncCompletion c = bare_completion(AsyncTaskKind::Commit, tab);
            if (!readable.is_ok()) {
                c.fail(*readable.error);
                return c;
            }
            if (!plan.is_ok()) {
                c.fail(*plan.error);
                return c;
            }
            std::optional<BackupManager> backups;
            if (backup_first) backups.emplace(folder);
            CommitSteps steps;
            steps.backups = backups ? &*backups : nullptr;
            steps.backup_reason = "Automatic pre-commit backup (" + std::to_string(pending) + " change(s))";
            steps.backup_failed_message = "Automatic backup failed; rebuild aborted.";
            steps.replace_failed_message = "Failed to replace target archive (original preserved).";
            const fs::WaitNotice waiting = told_wait(name);
            steps.on_phase = [this, &name, &waiting](const char* phase, std::size_t done) {
                if (done != 0) return;
                const std::string_view step = phase;
                if (step == kCommitPhaseBackup) update_progress("Creating pre-commit backup", name, 0, 1);
                if (step == kCommitPhaseReplace) update_progress("Committing rebuilt archive", name, 1, 1);
                if (step == kCommitPhaseWaitTask) waiting(fs::WaitingFor::ThisProgram);
                if (step == kCommitPhaseWaitProgram) waiting(fs::WaitingFor::AnotherProgram);
                if (step == kIndexWaitTaskText || step == kIndexWaitProgramText) update_progress(phase, name, 0, 0);
            };
            core::BuildOptions options;
            options.progress = runner.reporter("Rebuilding IMG archive");
            options.verify_progress = runner.reporter("Verifying rebuilt archive");
            options.cancel_flag = runner.cancel_flag();
            auto committed = commit_plan_to_archive(*plan.value, real, stamp, directory, steps, options);
            if (!committed.is_ok()) {
                c.fail(*committed.error);
                return c;
            }
            CommitResult result = std::move(*committed.value);
            result.archive_path = archive;
            result.build.output_path = archive;
            auto reopened = ArchiveDocument::open(archive, core::ValidationOptions{});
            if (!reopened.is_ok()) {
                c.fail("Rebuild succeeded, but reloading archive failed.", reopened.error->message);
                return c;
            }
            c.success = true;
            c.message = "Rebuilt and verified " + name;
            c.detail = result.rights_note;  // the stricter rights it fell back to, said with the success
            c.commit_result = std::move(result);
            c.document.emplace(std::move(*reopened.value));
            return c;
        };
    });
}

}  // namespace zedireve::app
