#include "app/ArchiveDocument.h"
#include "app/FailedReplacement.h"

// What leaves the document for the disk:
//   make_rebuild_plan    entry list -> builder plan (copies, no payload bytes)
//   commit_rebuild       lease, lock, disk check, temporary, backup, build,
//                        disk check, replace, reload
//   export_all/_entries  entry list -> extraction items -> extract_archive_as_read
//
// Commit outcomes:
//   directory unreadable                          archive untouched, nothing made
//   lease busy / lock refused / archive changed   archive untouched, nothing made
//   backup failed                                 archive untouched, temporary removed
//   build failed or canceled                      archive untouched, temporary removed
//   archive cut short while read                  as archive changed (kArchiveChangedMessage)
//   replace failed, archive still the one read    archive untouched, temporary removed
//   replace failed, archive gone/changed/unread   verified rebuild kept (kRebuildKeptMessage)
//   archive gone at the last look                 verified rebuild kept (kRebuildKeptMessage)
//   replace failed, archive now the rebuild       said so (kRebuildReplacedAnywayMessage)
//   replace failed, rebuild gone from its name    said so (kRebuildGoneMessage)
//   reload failed                                 archive replaced, document still the old one
// The looks at the archive and the rebuild are fs/GuardedReplace.h's, the
// words of a failed replacement FailedReplacement.h's.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "app/ArchiveWriteLease.h"
#include "app/ReleaseInBackground.h"
#include "fs/FileLock.h"
#include "fs/FileOutput.h"
#include "fs/FileReplace.h"
#include "fs/GuardedReplace.h"
#include "fs/Identity.h"
#include "fs/Leftovers.h"
#include "fs/LockFile.h"
#include "fs/RangeReader.h"
#include "fs/SameFile.h"
#include "platform/Platform.h"

namespace zedireve::app {

namespace stdfs = std::filesystem;

core::ExtractionItem export_item(const DocumentEntry& e) {
    core::ExtractionItem item;
    item.name = e.name;
    item.from_external = e.has_staged_file;
    item.external_path = e.staged_file;
    item.offset_bytes = e.offset_bytes;
    item.size_bytes = e.has_staged_file ? e.staged_size : e.size_bytes;
    return item;
}

fs::Result<void> ArchiveDocument::check_directory_readable() const {
    const core::ImgArchiveData& data = archive.data;
    if (data.header_complete && data.magic == core::kVer2Magic && !data.directory_truncated)
        return fs::Result<void>::success();
    std::string finding = platform::to_utf8(archive.data.path);
    for (const core::ValidationDiagnostic& d : archive.report.diagnostics) {
        if (d.code == core::DiagnosticCode::HeaderTooSmall || d.code == core::DiagnosticCode::InvalidSignature ||
            d.code == core::DiagnosticCode::DirectoryPastEof) {
            finding = d.message;
            break;
        }
    }
    return fs::Result<void>::failure(kUnreadableDirectoryMessage, finding);
}

fs::Result<core::RebuildPlan> ArchiveDocument::make_rebuild_plan() const {
    core::RebuildPlan plan;
    plan.source_path = real_path_;
    plan.entries.reserve(entries.size());
    for (const DocumentEntry& e : entries) {
        if (e.change_state == EntryChangeState::Deleted) continue;
        core::BuildEntrySpec spec;
        spec.name = e.name;
        spec.raw_name = e.raw_name;
        spec.keep_raw_name = e.keep_raw_name;
        if (e.has_staged_file) {
            spec.from_external = true;
            spec.external_path = e.staged_file;
        } else {
            spec.source_offset = e.offset_bytes;
            spec.source_size = e.size_bytes;
            spec.original_streaming_size = e.streaming_size;
            spec.original_archive_size = e.archive_size;
            spec.keep_size_fields = true;
        }
        plan.entries.push_back(std::move(spec));
    }
    return fs::Result<core::RebuildPlan>::success(std::move(plan));
}

namespace {

std::string message_with_detail(const fs::ErrorInfo& e) {
    return e.detail.empty() ? e.message : e.message + " (" + e.detail + ")";
}

// What a failed replacement of a commit says (FailedReplacement.h).
FailedReplacementWords commit_words(const CommitSteps& steps) {
    return {steps.replace_failed_message.c_str(), kRebuildKeptMessage, kRebuildReplacedAnywayMessage,
            kRebuildGoneMessage, "verified rebuild", "rebuild"};
}

}  // namespace

stdfs::path archive_lock_path(const stdfs::path& archive) { return fs::lock_file_path(archive); }

fs::Result<fs::FileLock> lock_archive_for_writing(const stdfs::path& archive, const std::atomic<bool>* cancel,
                                                          const fs::WaitNotice& notice) {
    using R = fs::Result<fs::FileLock>;
    {
        // Through a short alias, in the path or in the root of the mount it
        // goes through (its lock's key), that no listing resolved.
        const fs::PathFacts facts = fs::DiskQuestions().facts(archive);
        if (facts.exists && !facts.confirmed &&
            (fs::holds_short_alias(facts.final_path) || fs::holds_short_alias(facts.within)))
            return R::failure(kShortNameUnresolvedMessage, platform::to_utf8(archive));
    }
    const stdfs::path lock_file = archive_lock_path(archive);
    fs::FileLock lock = fs::FileLock::acquire(lock_file, kArchiveLockWait,
                                                          fs::FileLock::HolderHere::WaitOut, cancel, notice);
    if (lock.held()) return R::success(std::move(lock));
    if (lock.canceled())
        return fs::canceled_failure<R>(lock.held_here() ? ArchiveWriteLease::kWaitCanceledMessage
                                                          : kArchiveLockWaitCanceledMessage);
    if (lock.busy() && lock.held_here()) return R::failure(kArchiveLockedHereMessage, platform::to_utf8(archive));
    // Another program, or whoever made a file at the lock's name: the user may have to find it.
    if (lock.busy())
        return R::failure(kArchiveLockedMessage,
                          platform::to_utf8(archive) + "; lock file: " + fs::lock_file_text(lock_file));
    return R::failure(kArchiveLockFailedMessage,
                      fs::lock_file_text(lock_file) + ": " + fs::system_error_text(lock.error_number()));
}

namespace {

// The commit's steps, each on the archive's path, in the order they run.
//
// Its two looks at the archive. The first, under the lock, finds the file
// the document read: its directory's bytes decide where its stamp moved
// since, and then the pages kept of it are dropped. The rebuild reads every
// byte it keeps after that look and is verified against what it read, so a
// write before it that kept the directory is in the rebuild, not lost. The
// last look, just before the rename, compares with the stamp the document
// read: a write since moves the last write, the size or, set back, the
// change time, and a layer's pages kept from before it may have been read. Where
// the stamp moved and the size did not, the bytes decide again, read past
// every cache: the directory, and every entry the rebuild took from the
// archive, compared with the rebuild (core::ImgBuilder::source_still_holds);
// and the rebuild takes the archive's rights again as they are then, since
// a moved change time may be a narrowed right. What the edits drop (deleted or
// replaced entries, the space between entries) is not compared: a write
// there changes nothing the rebuild holds, and it is then the edits applied
// to the archive as it stands, as though that write had come just before
// the commit. A digest of the whole file would need a full read at every
// commit to compare with, for bytes no commit keeps.
struct Commit {
    const core::RebuildPlan& plan;
    const stdfs::path& archive;
    const std::optional<fs::FileStamp>& stamp;    // the archive as read
    const std::vector<std::uint8_t>& directory;  // its first bytes as read
    const CommitSteps& steps;
    const core::BuildOptions& options;
    CommitResult result;

    void phase(const char* name, std::size_t done) const {
        if (steps.on_phase) steps.on_phase(name, done);
    }
    fs::WaitNotice told_wait() const {
        return [this](fs::WaitingFor whom) { phase(commit_wait_phase(whom), 0); };
    }

    // The file may be rewritten: it is still the one read (offsets in the
    // plan describe it), and nothing refuses the rename at the end.
    fs::Result<void> check_archive() {
        const fs::TargetFinding found = fs::look_at_target(archive, {true, stamp, directory, {}});
        if (found.look != fs::TargetLook::AsRead) return archive_check_result(archive, found);
        // Its stamp moved since the tab read it: a layer may keep pages of it
        // from before a write under it, which the rebuild must not read.
        if (found.stamp != stamp) fs::drop_cached_pages(archive);
        // Refused now rather than by the rename after a backup and a rebuild.
        return fs::check_archive_writable(archive);
    }

    // The commit's one temporary file, beside the archive, with its rights.
    fs::Result<void> make_temporary(fs::FileOutput& out) {
        if (!out.create(archive, fs::kRebuildSuffix, fs::Creation::PrivateCopy))
            return fs::Result<void>::failure(kTemporaryFailedMessage, platform::to_utf8(out.attempted_path()) +
                                                                          ": " + out.error_text());
        out.keep_permissions_of(archive);
        result.rights_note = out.rights_note();
        return fs::Result<void>::success();
    }

    fs::Result<void> back_up() {
        using R = fs::Result<void>;
        if (!steps.backups) return R::success();
        phase(kCommitPhaseBackup, 0);
        const fs::WaitNotice told_index_wait = [this](fs::WaitingFor whom) { phase(index_wait_text(whom), 0); };
        fs::Result<BackupRecord> backup = steps.backups->create_backup(
            archive, BackupKind::Automatic, steps.backup_reason, options.cancel_flag, told_index_wait);
        if (!backup.is_ok() && backup.error->canceled) return R::failure(*backup.error);
        if (!backup.is_ok()) return R::failure(steps.backup_failed_message, message_with_detail(*backup.error));
        result.backup = std::move(*backup.value);
        result.rights_note = with_backup_note(std::move(result.rights_note), result.backup->rights_note);
        phase(kCommitPhaseBackup, 1);
        return R::success();
    }

    // The guarded replacement: flushed first, so that only the rename
    // follows the last look at the archive (a program whose lock does not
    // reach here, through another mount of the folder, may have written it
    // meanwhile). An archive gone then leaves the rebuild the one copy;
    // another program's rewrite stands.
    fs::Result<void> replace(fs::FileOutput& out) {
        phase(kCommitPhaseReplace, 0);
        // The old archive is freed on a worker once replaced, not inside the rename.
        fs::FileHold old_archive = fs::FileHold::of(archive);
        const fs::HoldsBytesRead rebuild_holds = [this, &out](const stdfs::path&) {
            const fs::Result<core::SourceHolds> same = core::ImgBuilder::source_still_holds(plan, out.temp_path());
            if (!same.is_ok())
                return fs::TargetFinding{fs::TargetLook::Unexaminable, message_with_detail(*same.error), {}, {}};
            if (*same.value == core::SourceHolds::Uncompared)
                return fs::TargetFinding{fs::TargetLook::Changed, {}, fs::TargetChange::Status, {}};
            const bool holds = *same.value == core::SourceHolds::Yes;
            return fs::TargetFinding{holds ? fs::TargetLook::AsRead : fs::TargetLook::Changed, {}, {}, {}};
        };
        const fs::ReplacementOutcome outcome = fs::replace_guarded(out, archive, {true, stamp, directory, rebuild_holds},
                                                                   {"rebuild", true, true, true, true});
        if (outcome.fate == fs::ReplacementFate::Refused) return archive_check_result(archive, outcome.found);
        if (outcome.fate != fs::ReplacementFate::Replaced) {
            const std::optional<stdfs::path> backup_file =
                result.backup ? std::optional<stdfs::path>(result.backup->backup_file_path) : std::nullopt;
            return fs::Result<void>::failure(
                failed_replacement_error(outcome, archive, commit_words(steps), backup_file));
        }
        release_in_background(std::move(old_archive));
        // The rights the rebuild has now: taken again where the archive's status moved.
        result.rights_note =
            with_backup_note(out.rights_note(), result.backup ? result.backup->rights_note : std::string());
        phase(kCommitPhaseReplace, 1);
        return fs::Result<void>::success();
    }
};

}  // namespace

fs::Result<CommitResult> commit_plan_to_archive(const core::RebuildPlan& plan, const stdfs::path& archive_path,
                                                  const std::optional<fs::FileStamp>& stamp,
                                                  const std::vector<std::uint8_t>& directory,
                                                  const CommitSteps& steps, const core::BuildOptions& options) {
    using R = fs::Result<CommitResult>;
    Commit commit{plan, archive_path, stamp, directory, steps, options, {}};
    commit.result.archive_path = archive_path;

    // No other rebuild of this archive in this process may rename over it until this one is done.
    // (Taken where it is kept: a claim moved from forgets that a cancel ended its wait.)
    const fs::ArchiveClaim claim = steps.lease_held ? fs::ArchiveClaim()
                                                    : fs::ArchiveClaim::take(archive_path, options.cancel_flag,
                                                                             commit.told_wait());
    if (!steps.lease_held && !claim.held()) return R::failure(ArchiveWriteLease::refusal(claim, archive_path));
    // Nor may another program, from the check of the file through the
    // replacement. The temporary is made under the lock, and declared after
    // it, so it is gone before the lock is let go on every way out: the
    // clean-up at open leaves temporaries alone while the lock is held.
    const fs::Result<fs::FileLock> lock = lock_archive_for_writing(archive_path, options.cancel_flag, commit.told_wait());
    if (!lock.is_ok()) return R::failure(*lock.error);
    if (const fs::Result<void> checked = commit.check_archive(); !checked.is_ok()) return R::failure(*checked.error);
    fs::FileOutput out;
    if (const fs::Result<void> made = commit.make_temporary(out); !made.is_ok()) return R::failure(*made.error);
    if (const fs::Result<void> saved = commit.back_up(); !saved.is_ok()) return R::failure(*saved.error);

    fs::Result<core::BuildResult> built = core::ImgBuilder::build_into(plan, out, options);
    // Written or cut short while the rebuild read it: the archive changed, and the tab keeps its edits.
    if (!built.is_ok() && built.error->message == std::string_view(core::kSourceChangedDuringBuildMessage))
        return R::failure(kArchiveChangedMessage,
                          fs::named_reason(platform::to_utf8(archive_path),
                                           "written in place while the commit read it (entry " + built.error->detail +
                                               ")"));
    if (!built.is_ok() && built.error->message == std::string_view(core::kSourceEndedMessage))
        return R::failure(kArchiveChangedMessage,
                          fs::named_reason(platform::to_utf8(archive_path),
                                           "shorter than when it was read (it now ends before the payload of " +
                                               built.error->detail + ")"));
    if (!built.is_ok()) return R::failure(*built.error);
    // Proven: a run killed from here on leaves a copy that says so. Left
    // unmarked (the folder refused the rename), it is called unverified, by
    // the open and by a failure that keeps it alike (FailedReplacement.h).
    out.rename_suffix(fs::kRebuildVerifiedSuffix);
    const fs::Result<void> replaced = commit.replace(out);
    if (!replaced.is_ok()) return R::failure(*replaced.error);
    commit.result.build = std::move(*built.value);
    commit.result.build.output_path = archive_path;
    return R::success(std::move(commit.result));
}

fs::Result<CommitResult> ArchiveDocument::commit_rebuild(BackupManager* backups, bool make_backup,
                                                           const core::BuildOptions& options,
                                                           const ArchiveWriteLease* lease) {
    using R = fs::Result<CommitResult>;
    const fs::Result<void> readable = check_directory_readable();
    if (!readable.is_ok()) return R::failure(*readable.error);
    fs::Result<core::RebuildPlan> plan = make_rebuild_plan();
    if (!plan.is_ok()) return R::failure(*plan.error);
    CommitSteps steps;
    steps.lease_held = lease != nullptr;
    if (make_backup) steps.backups = backups;
    steps.backup_reason =
        "Automatic backup before rebuild (" + std::to_string(pending_change_count()) + " staged change(s))";
    steps.backup_failed_message =
        "Pre-rebuild automatic backup failed; commit aborted to keep original archive safe.";
    steps.replace_failed_message =
        "Rebuilt archive was verified, but replacing target file failed (original preserved).";
    steps.on_phase = [&options](const char* phase, std::size_t done) {
        if (options.progress) options.progress(done, 1, phase);
    };
    // The real file is replaced; a link to it stays a link.
    fs::Result<CommitResult> committed =
        commit_plan_to_archive(*plan.value, real_path_, disk_stamp_, archive.data.directory_bytes, steps, options);
    if (!committed.is_ok()) return committed;
    committed.value->archive_path = archive.data.path;
    committed.value->build.output_path = archive.data.path;
    const fs::Result<void> reloaded = reload_from_disk(core::ValidationOptions{});
    if (!reloaded.is_ok())
        return R::failure("Archive committed to disk, but reloading directory failed.", reloaded.error->message);
    return committed;
}

// ---------------------------------------------------------------------------
// Exports

namespace {

// The stamp of the file open as `file`, as read_archive_stamp reads the
// file at `path`: without a file id where the disk keeps none.
std::optional<fs::FileStamp> open_archive_stamp(const fs::RangeReader& file, const stdfs::path& path) {
    fs::FileStamp stamp;
    if (!file.stamp(stamp)) return std::nullopt;
    if (!fs::file_ids_last(path)) stamp.file_id = stamp.file_id_high = 0;
    return stamp;
}

// What an export did, for the detail of a failure that came after it.
std::string export_counts(const core::ExtractionResult& result) {
    std::string text = std::string(result.canceled ? "Export canceled after " : "Exported ") +
                       std::to_string(result.extracted) + " of " + std::to_string(result.requested) + " entry(s)";
    if (!result.failures.empty()) text += ", " + std::to_string(result.failures.size()) + " failed";
    return text;
}

// Whether the archive holds, at each range an export wrote to a file of its
// own, the bytes that file holds: read through `archive` and the file
// (where two items wrote one file, the last); nothing, errno set, where a
// read failed.
std::function<std::optional<bool>(const fs::DiskFile&)> written_entries_held(
    const std::vector<core::ExtractionItem>& items, const core::ExtractionResult& result) {
    return [&items, &result](const fs::DiskFile& archive) -> std::optional<bool> {
        std::unordered_map<stdfs::path::string_type, std::size_t> last;  // each file's last writer
        for (std::size_t i = 0; i < result.written.size(); ++i)
            if (!result.written[i].empty()) last[result.written[i].native()] = i;
        constexpr std::size_t kChunk = 1u << 20;
        std::vector<std::uint8_t> was(kChunk);
        std::vector<std::uint8_t> now(kChunk);
        for (const auto& [name, i] : last) {
            const core::ExtractionItem& item = items[i];
            if (item.from_external) continue;
            fs::RangeReader written;
            if (!written.open(result.written[i])) {
                errno = written.error_number();
                return std::nullopt;
            }
            for (std::uint64_t done = 0; done < item.size_bytes;) {
                const std::size_t step =
                    item.size_bytes - done < kChunk ? static_cast<std::size_t>(item.size_bytes - done) : kChunk;
                errno = 0;
                if (!archive.read_at(item.offset_bytes + done, now.data(), step))
                    return errno != 0 ? std::nullopt : std::optional<bool>(false);
                errno = 0;
                if (!written.read_at(done, was.data(), step))  // written over since: not what this export wrote
                    return errno != 0 ? std::nullopt : std::optional<bool>(false);
                if (std::memcmp(was.data(), now.data(), step) != 0) return false;
                done += step;
            }
        }
        return true;
    };
}

}  // namespace

fs::Result<fs::FileStamp> open_archive_as_read(fs::RangeReader& file, const stdfs::path& archive,
                                               const std::optional<fs::FileStamp>& stamp,
                                               const std::vector<std::uint8_t>& directory) {
    using R = fs::Result<fs::FileStamp>;
    const auto unreadable = [&archive](const std::string& reason) {
        return R::failure(kArchiveReadFailedMessage, platform::to_utf8(archive) + ": " + reason);
    };
    // Not the file read: a look at its name says how, where it can.
    const auto changed = [&] {
        const fs::Result<fs::FileStamp> looked = archive_stamp_as_read(archive, stamp, directory);
        if (!looked.is_ok() && looked.error->message == std::string_view(kArchiveChangedMessage))
            return R::failure(*looked.error);
        return R::failure(kArchiveChangedMessage, platform::to_utf8(archive));
    };
    if (!file.open(archive)) {
        // Gone, or another thing at the name: not the file read.
        if (file.error_number() == ENOENT || file.error_number() == EISDIR || file.error_number() == ENOTSUP)
            return changed();
        return unreadable(fs::system_error_text(file.error_code()));
    }
    if (!stamp) return changed();
    // A change of its status alone since it was read: the bytes decide, and
    // the pages kept of it from before are dropped.
    const std::optional<fs::FileStamp> opened = open_archive_stamp(file, archive);
    if (opened != stamp) {
        const fs::Result<fs::FileStamp> looked = archive_stamp_as_read(archive, stamp, directory);
        if (!looked.is_ok()) return R::failure(*looked.error);
        if (opened != *looked.value) return changed();
        fs::drop_cached_pages(archive);
    }
    std::vector<std::uint8_t> now(directory.size());
    errno = 0;
    if (!file.read_at(0, now.data(), now.size())) {
        if (errno != 0) return unreadable(fs::system_error_text(errno));
        return changed();  // ended first
    }
    if (now != directory) return changed();
    return R::success(*opened);
}

fs::Result<core::ExtractionResult> detail::extract_archive_as_read_with(
    const stdfs::path& archive, const std::optional<fs::FileStamp>& stamp,
    const std::vector<std::uint8_t>& directory, const std::vector<core::ExtractionItem>& items,
    const stdfs::path& target_dir, const core::ExtractionOptions& options, const ArchiveExportHooks& hooks) {
    using R = fs::Result<core::ExtractionResult>;
    const bool reads_archive =
        std::any_of(items.begin(), items.end(), [](const core::ExtractionItem& item) { return !item.from_external; });
    fs::RangeReader file;
    if (hooks.before_check) hooks.before_check();
    if (reads_archive) {
        const fs::Result<fs::FileStamp> as_read = open_archive_as_read(file, archive, stamp, directory);
        if (!as_read.is_ok()) return R::failure(*as_read.error);
    }
    fs::remove_extraction_leftovers(target_dir);
    if (hooks.archive_checked) hooks.archive_checked();
    R extracted = reads_archive
                      ? core::detail::extract_items_with(file, archive, items, target_dir, options, hooks.extraction)
                      : core::detail::extract_items_with(archive, items, target_dir, options, hooks.extraction);
    if (!extracted.is_ok() || !reads_archive) return extracted;
    // Rewritten in place meanwhile, the file may hold other bytes than some of
    // those written; replaced, its name leads to a file the directory does not
    // describe. Where only its stamp moved, the bytes decide: the directory and
    // every entry written, read past any cache.
    const fs::TargetFinding after =
        fs::look_at_target(archive, {true, stamp, directory, archive_holds(written_entries_held(items, *extracted.value))});
    if (after.look != fs::TargetLook::AsRead)
        return R::failure(kArchiveChangedDuringExportMessage,
                          fs::named_reason(platform::to_utf8(archive), export_counts(*extracted.value)));
    return extracted;
}

fs::Result<core::ExtractionResult> extract_archive_as_read(const stdfs::path& archive,
                                                             const std::optional<fs::FileStamp>& stamp,
                                                             const std::vector<std::uint8_t>& directory,
                                                             const std::vector<core::ExtractionItem>& items,
                                                             const stdfs::path& target_dir,
                                                             const core::ExtractionOptions& options) {
    return detail::extract_archive_as_read_with(archive, stamp, directory, items, target_dir, options, {});
}

std::vector<stdfs::path> ArchiveDocument::staged_sources() const {
    std::vector<stdfs::path> files;
    const auto add = [&files](const DocumentEntry& e) {
        if (e.has_staged_file) files.push_back(e.staged_file);
    };
    for (const DocumentEntry& e : entries) add(e);
    for (const HistoryEntry& step : history.entries) {
        for (const EntryEdit& edit : step.changes.edited) {
            add(edit.before);
            add(edit.after);
        }
        for (const EntryRemoval& removal : step.changes.removed) add(removal.entry);
        for (const DocumentEntry& e : step.changes.appended) add(e);
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

std::vector<stdfs::path> staged_sources_of(const std::vector<std::unique_ptr<ArchiveDocument>>& documents) {
    std::vector<stdfs::path> files;
    for (const std::unique_ptr<ArchiveDocument>& document : documents) {
        if (!document) continue;
        std::vector<stdfs::path> own = document->staged_sources();
        files.insert(files.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    }
    return files;
}

namespace {

// The options with the document's own staged sources added to the caller's.
core::ExtractionOptions sparing_staged(const ArchiveDocument& document, const core::ExtractionOptions& options) {
    core::ExtractionOptions spared = options;
    std::vector<stdfs::path> own = document.staged_sources();
    spared.staged_sources.insert(spared.staged_sources.end(), std::make_move_iterator(own.begin()),
                                 std::make_move_iterator(own.end()));
    return spared;
}

}  // namespace

fs::Result<core::ExtractionResult> ArchiveDocument::export_all(const stdfs::path& target_dir,
                                                                 const core::ExtractionOptions& options,
                                                                 const detail::ArchiveExportHooks& hooks) const {
    std::vector<core::ExtractionItem> items;
    items.reserve(entries.size());
    for (const DocumentEntry& e : entries)
        if (e.change_state != EntryChangeState::Deleted) items.push_back(export_item(e));
    return detail::extract_archive_as_read_with(real_path_, disk_stamp_, archive.data.directory_bytes, items,
                                                target_dir, sparing_staged(*this, options), hooks);
}

fs::Result<core::ExtractionResult> ArchiveDocument::export_entries(const std::vector<std::uint64_t>& ids,
                                                                     const stdfs::path& target_dir,
                                                                     const core::ExtractionOptions& options) const {
    const std::unordered_set<std::uint64_t> wanted(ids.begin(), ids.end());
    std::vector<core::ExtractionItem> items;
    items.reserve(ids.size());
    for (const DocumentEntry& e : entries)
        if (e.change_state != EntryChangeState::Deleted && wanted.count(e.id) != 0) items.push_back(export_item(e));
    return extract_archive_as_read(real_path_, disk_stamp_, archive.data.directory_bytes, items, target_dir,
                                   sparing_staged(*this, options));
}

}  // namespace zedireve::app
