#pragma once
// One IMG archive open for editing: the file as last read, the edited entry
// list with its staged changes, the undo history and the id counter.
//   ArchiveDocument.cpp          open, create, reload, discard, counts, name index, disk stamp
//   ArchiveDocument_edits.cpp    import, replace, rename, delete, automatic names, undo, redo
//   ArchiveDocument_commit.cpp   rebuild plan, commit, export

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/AppSettings.h"
#include "app/BackupManager.h"
#include "app/DocumentEntry.h"
#include "app/OperationHistory.h"
#include "core/ImgArchive.h"
#include "core/ImgBuilder.h"
#include "core/ImgExtractor.h"
#include "fs/DiskFile.h"
#include "fs/FileLock.h"
#include "fs/GuardedReplace.h"
#include "fs/Identity.h"
#include "fs/LockFile.h"
#include "fs/RangeReader.h"
#include "fs/Result.h"
#include "fs/SameFile.h"
#include "platform/Platform.h"

namespace zedireve::app {

class ArchiveWriteLease;
class ArchiveDocument;

// The success value of a commit.
struct CommitResult {
    std::filesystem::path archive_path;  // the archive rebuilt and replaced
    std::optional<BackupRecord> backup;  // the automatic backup, when one was made
    core::BuildResult build;             // the builder's result; output_path is archive_path
    std::string rights_note;             // what of the archive's rights the new file (then its backup) could not keep
};

// A file the import refused, and why.
struct ImportRejectedItem {
    std::filesystem::path path;  // as passed in
    std::string reason;          // English sentence
};

// Outcome of one import call.
struct ImportReport {
    std::uint64_t added = 0;                        // new entries under their own name
    std::uint64_t replaced = 0;                     // existing entries that took the file (Replace)
    std::uint64_t renamed = 0;                      // new entries under a generated name (AutoRename)
    std::uint64_t skipped = 0;                      // left out as duplicates (Skip)
    std::vector<ImportRejectedItem> rejected;       // refused files, input order
    std::vector<std::filesystem::path> conflicts;   // duplicates left to the user (Ask), input order
};

// Fails with kArchiveChangedMessage unless the file still has the stamp
// recorded when it was read (fs::read_file_stamp): any difference means
// another writer may have been at it, and the directory in memory may no
// longer describe the payloads on disk.
fs::Result<void> check_archive_unchanged(const std::filesystem::path& archive,
                                           const std::optional<fs::FileStamp>& recorded);
// The same, and the file must still begin with `directory`, the header and
// records as read (core::ImgArchiveData::directory_bytes), read from the disk
// past any cache: on a disk with coarse times and no change time (exFAT,
// FAT) a rewrite in place within one time step keeps the stamp. Where only
// the change time moved (a link, an attribute, the rights), those bytes
// decide and it passes. Commits check this way. A file with its stamp that
// cannot be opened or read (another program holds it without sharing, a
// read error) has not been seen to change: that fails with
// kArchiveReadFailedMessage, its detail the path and the system's reason.
fs::Result<void> check_archive_unchanged(const std::filesystem::path& archive,
                                           const std::optional<fs::FileStamp>& recorded,
                                           const std::vector<std::uint8_t>& directory);
// The stamp `archive` has now, where it is still the file read with
// `recorded` and `directory`: `recorded` itself, or where only its change
// time moved, the stamp it has now, the directory read from the disk
// deciding. Fails as check_archive_unchanged with `directory` does.
fs::Result<fs::FileStamp> archive_stamp_as_read(const std::filesystem::path& archive,
                                                const std::optional<fs::FileStamp>& recorded,
                                                const std::vector<std::uint8_t>& directory);
// A look's `holds_bytes` for an archive whose stamp moved since it was read
// (fs::look_at_target): the archive read from its disk past any cache
// (fs::DiskFile), and `holds` says whether it still holds what was read from
// it (nothing, with errno, where a read failed). Changed with
// fs::TargetChange::Status where its disk gives no read past its cache.
fs::HoldsBytesRead archive_holds(std::function<std::optional<bool>(const fs::DiskFile&)> holds);
// All three are fs::look_at_target; this is their failure for what it found:
// kArchiveChangedMessage, its detail the path and how the file changed
// (written in place, replaced by another file, removed).
fs::Result<void> archive_check_result(const std::filesystem::path& archive, const fs::TargetFinding& found);

// The tab's staged changes stay in the tab: only reading the file again
// drops them, and it is the user's choice, which the message names with
// what it costs.
inline constexpr const char* kArchiveChangedMessage =
    "Archive file changed on disk since it was opened; the archive was not written and the staged changes are "
    "kept. The tab's entries no longer describe the file, so it cannot be committed or exported. To work on the "
    "file as it is now, read it again: Discard all changes in the inspector's History tab, or close the tab and "
    "open the archive. Either drops the staged changes, which then have to be made again.";
inline constexpr const char* kArchiveReadFailedMessage =
    "Archive file could not be read to check it for changes; nothing was written and the staged changes are kept. "
    "Try again when it can be read (another program may be holding it open).";

// Commits are refused for a file whose directory could not be read: a
// rebuild would replace whatever it holds with the entries staged.
inline constexpr const char* kUnreadableDirectoryMessage =
    "Commit refused: the file is not a readable IMG VER2 archive (its signature, header or directory could not "
    "be read), so a rebuild would replace its content; nothing was written.";

// Every writer that replaces or creates an archive (commit, restore, batch
// rebuild, new archive) holds this lock from its check of the file through the
// replacement and makes its temporary only while it holds it, removing it
// before it lets go: two programs never both replace the archive, and the
// clean-up at open tells a running writer's temporary (the lock is busy) from
// a dead one's. The lock file (fs::lock_file_path) is the same for
// every spelling of the archive and every user, beside it or, through FUSE,
// in the system's lock folder; it exists only while it is held (Linux: until
// the next taker lets go of a dead holder's file, and in the shared lock
// folder a file of another user's stays): a rename puts a new file
// at the archive's name, and a lock on the archive itself would be on the
// old one. Archives whose names fold alike share it. A writer waits out
// another task of this program that holds it, however long, and another
// program for kArchiveLockWait, then is refused: kArchiveLockedMessage, its
// detail the archive's path, then "; lock file: " and the lock file with its
// owner (fs::lock_file_text), as any user may hold a lock in a shared
// lock folder. A lock that cannot be taken for another reason (a folder,
// pipe, link or a file with bytes at its name, a folder that allows no new
// file) fails with kArchiveLockFailedMessage, its detail the lock file with
// its owner and the system's reason: what the user must remove or change.
inline constexpr const char* kArchiveLockedMessage =
    "Another program is writing this archive, or an archive whose name differs from it only in letter case or "
    "accents; try again when it finishes.";
// The holder is this program, on the writer's own thread, which would never
// let go while it waited: refused at once.
inline constexpr const char* kArchiveLockedHereMessage =
    "This program is already writing this archive, or an archive whose name differs from it only in letter case "
    "or accents, in the same task; try again when it finishes.";
inline constexpr const char* kArchiveLockFailedMessage = "Failed to lock the archive for writing.";
// A path through a short 8.3 alias that no listing of its folder resolves:
// a rename to that name would replace the long name the game loads.
inline constexpr const char* kShortNameUnresolvedMessage =
    "The archive's path holds a short 8.3 name that its folder's listing does not resolve to a long name, and a "
    "write through it would rename the archive; open the archive by its long name to write it.";
inline constexpr std::chrono::milliseconds kArchiveLockWait{3000};
std::filesystem::path archive_lock_path(const std::filesystem::path& archive);
// A cancel that ended the wait for another program writing the archive.
inline constexpr const char* kArchiveLockWaitCanceledMessage =
    "Canceled while waiting for another program writing the archive; nothing was written.";
// Every wait ends once `cancel` is set: a failure, canceled, with
// kArchiveLockWaitCanceledMessage, or ArchiveWriteLease::kWaitCanceledMessage
// where it waited for another task of this program. `notice` hears whom it
// waits for.
fs::Result<fs::FileLock> lock_archive_for_writing(const std::filesystem::path& archive,
                                                          const std::atomic<bool>* cancel = nullptr,
                                                          const fs::WaitNotice& notice = {});

// Removes what killed writers of this program left beside `archive`: the
// temporaries of commits, restores and creations ("<archive file
// name>.<pid>.<tick>" and a writer's suffix, and the nested forms that
// folders written by older releases still hold), and a lock file that nobody
// holds; copies of the archive it keeps and tells of, as docs/LOCKS.md
// "Temporaries and kept copies" says (fs::tidy_beside_archive).
// `kept_note`, when given, then tells of each, one a line. Returns how
// many files were removed.
std::size_t remove_stale_rebuild_temporaries(const std::filesystem::path& archive, std::string* kept_note = nullptr);
// Each followed by the copy's lasting name and, in brackets, "was " and its temporary one.
inline constexpr const char* kKeptCopyMovedNote =
    "A verified copy of the archive that an interrupted commit or restore kept beside it now has a lasting name: ";
// A copy not marked verified: its writer ended before it proved the copy,
// or could not rename it to say so (a failure that kept it says so too).
inline constexpr const char* kUnverifiedCopyMovedNote =
    "A complete copy of the archive, not marked verified (its bytes may differ from the staged edits of the "
    "commit or the backup of the restore that wrote it), that an interrupted commit or restore left beside it now "
    "has a lasting name: ";
// Each followed by the copy's temporary name and, in brackets, the system's
// reason: the move's, or why the archive's lock could not be taken for it.
inline constexpr const char* kKeptCopyStaysNote =
    "A verified copy of the archive that an interrupted commit or restore kept beside it could not take a lasting "
    "name, and stays at: ";
inline constexpr const char* kUnverifiedCopyStaysNote =
    "A complete copy of the archive, not marked verified (its bytes may differ from the staged edits of the "
    "commit or the backup of the restore that wrote it), that an interrupted commit or restore left beside it "
    "could not take a lasting name, and stays at: ";
// Each followed by the copy's temporary name: a copy written within the
// last hour, which an open takes for an ended writer's only after that.
inline constexpr const char* kRecentCopyNote =
    "A verified copy of the archive that a commit or restore wrote beside it within the last hour, perhaps one "
    "still running elsewhere, is at: ";
inline constexpr const char* kRecentUnverifiedCopyNote =
    "A complete copy of the archive, not marked verified (its bytes may differ from the staged edits of the "
    "commit or the backup of the restore that wrote it), that a commit or restore wrote beside it within the last "
    "hour, perhaps one still running elsewhere, is at: ";
// Followed by the copy's temporary name and, in brackets, the system's reason where it gave one.
inline constexpr const char* kUnreadCopyNote =
    "A copy of the archive that an interrupted commit or restore left beside it could not be read to tell whether "
    "it is complete; it is kept at: ";

// A rebuild, verified, that did not replace the archive because the archive
// is no longer the file read: gone, changed or unreadable after a failed
// replacement, or gone at the last look before it. The rebuild may be the one
// copy left and is kept under a lasting name beside the archive
// (fs::kept_copy_name, "a.kept-rebuild.img"), which no tidy takes. The detail
// says what is where: the archive missing, changed or unreadable, the
// rebuild's path, the backup's when one was made, and the failure of the
// replacement.
inline constexpr const char* kRebuildKeptMessage =
    "The verified rebuild did not replace the archive, which is no longer the file that was read; the rebuild is "
    "kept.";
// The rename was reported failed, yet the archive's name holds the rebuild
// (a network disk that lost the reply); the document still shows the file
// as it was read.
inline constexpr const char* kRebuildReplacedAnywayMessage =
    "Replacing the archive was reported as failed, yet the archive is now the verified rebuild; open it again to "
    "see it.";
// Neither name holds the rebuild: another program moved or removed it.
inline constexpr const char* kRebuildGoneMessage =
    "The verified rebuild did not replace the archive, which is no longer the file that was read, and the rebuild "
    "is gone from where it was written; the staged changes are kept.";

// A commit's or a new archive's temporary file could not be made beside it;
// the detail is its path and the system's reason.
inline constexpr const char* kTemporaryFailedMessage = "Failed to create temporary rebuild file.";
// A new archive's name that the disk cannot tell from a file its folder
// lists (through FUSE over a disk that folds case).
inline constexpr const char* kNewArchiveMayBeOtherMessage =
    "New archive may be an existing file: the disk cannot tell the two names apart, so nothing was written. "
    "Create the archive in another folder or under another name.";

// Phases a commit reports through the `progress` of its build options besides
// the builder's own per-payload calls (the rebuild; the verification goes to
// `verify_progress`): (0, 1, phase) when it starts, (1, 1, phase) when it is
// done. Each is longer than 23 bytes, so it is never an entry name.
inline constexpr const char* kCommitPhaseBackup = "Creating pre-commit backup";
inline constexpr const char* kCommitPhaseReplace = "Replacing the archive file";
// Waits before the commit's first step, told as they begin; the wait of its
// backup for the backup index is told by index_wait_text (BackupManager.h).
inline constexpr const char* kCommitPhaseWaitTask = "Waiting for another task of this program writing the archive";
inline constexpr const char* kCommitPhaseWaitProgram = "Waiting for another program writing the archive";
// The phase that tells of a wait for `whom`.
inline const char* commit_wait_phase(fs::WaitingFor whom) {
    return whom == fs::WaitingFor::ThisProgram ? kCommitPhaseWaitTask : kCommitPhaseWaitProgram;
}

// What a commit of a plan does besides building, and the sentences of its
// failures; the document's commit and the controller's commit task differ only
// in these.
struct CommitSteps {
    bool lease_held = false;                  // the caller holds the archive's write lease already
    BackupManager* backups = nullptr;         // back up the archive first when set
    std::string backup_reason;                // recorded with the backup
    std::string backup_failed_message;        // failure sentence of a failed backup; detail: message + " (detail)"
    std::string replace_failed_message;       // failure sentence of a failed replacement
    // (kCommitPhaseBackup or kCommitPhaseReplace, 0 when it starts / 1 when
    // done; a wait's phase, 0 when it begins)
    std::function<void(const char* phase, std::size_t done)> on_phase;
};

// Commits `plan` over `archive`: takes the write lease and the archive's lock,
// checks the file still has `stamp` and begins with `directory`, backs it up
// when asked, builds and verifies into a temporary beside it, checks the file
// again and replaces the archive. Reloading is the caller's. On every failure
// but kRebuildKeptMessage, kRebuildReplacedAnywayMessage and
// kRebuildGoneMessage the archive is untouched by the commit and the
// temporary is gone before the lock is let go.
fs::Result<CommitResult> commit_plan_to_archive(const core::RebuildPlan& plan, const std::filesystem::path& archive,
                                                  const std::optional<fs::FileStamp>& stamp,
                                                  const std::vector<std::uint8_t>& directory,
                                                  const CommitSteps& steps, const core::BuildOptions& options);

// The extraction item of an entry: its staged file when it has one, else its
// range of the archive. The controller's export builds its items with it too.
core::ExtractionItem export_item(const DocumentEntry& entry);

// The files the staged edits of every open document read from (entries and
// their undo and redo steps), for exports to leave alone
// (core::ExtractionOptions::staged_sources).
std::vector<std::filesystem::path> staged_sources_of(const std::vector<std::unique_ptr<ArchiveDocument>>& documents);

// Opens `archive` as `file` and checks that the file opened is the one read
// with `stamp` and `directory` (archive_stamp_as_read's): its stamp, read
// through the open file, and its first bytes. Returns that stamp, which a
// later look compares with. Fails as check_archive_unchanged does:
// kArchiveChangedMessage for another file, a changed one or none at the
// name; kArchiveReadFailedMessage when it cannot be opened or read.
fs::Result<fs::FileStamp> open_archive_as_read(fs::RangeReader& file, const std::filesystem::path& archive,
                                               const std::optional<fs::FileStamp>& stamp,
                                               const std::vector<std::uint8_t>& directory);

// The archive changed on disk while an export read it: rewritten in place,
// or replaced at its name. The detail is the archive's path and what was exported.
inline constexpr const char* kArchiveChangedDuringExportMessage =
    "Archive file changed on disk during the export; the exported files may hold bytes written to it meanwhile. "
    "Export again once no other program writes it.";

// An export of `items` from the archive as read with `stamp` and `directory`:
//   open_archive_as_read -> leftovers of killed extractions removed from
//   `target_dir` -> payloads read through the file opened -> looked at again,
//   through the open file and at its name
// A file that is not the one read is refused and nothing is written; one
// that changed during the run fails with kArchiveChangedDuringExportMessage,
// the files written staying. Items of staged files alone never look at the archive.
fs::Result<core::ExtractionResult> extract_archive_as_read(const std::filesystem::path& archive,
                                                             const std::optional<fs::FileStamp>& stamp,
                                                             const std::vector<std::uint8_t>& directory,
                                                             const std::vector<core::ExtractionItem>& items,
                                                             const std::filesystem::path& target_dir,
                                                             const core::ExtractionOptions& options);

namespace detail {

// Where tests step into an export.
struct ArchiveExportHooks {
    std::function<void()> before_check;        // the archive not yet looked at again since it was read
    std::function<void()> archive_checked;     // the archive found as read; no payload read yet
    core::detail::ExtractionHooks extraction;  // the extractor's own
};

fs::Result<core::ExtractionResult> extract_archive_as_read_with(
    const std::filesystem::path& archive, const std::optional<fs::FileStamp>& stamp,
    const std::vector<std::uint8_t>& directory, const std::vector<core::ExtractionItem>& items,
    const std::filesystem::path& target_dir, const core::ExtractionOptions& options, const ArchiveExportHooks& hooks);

}  // namespace detail

class ArchiveDocument {
public:
    core::ImgArchive archive;            // the file as last read; never shows staged changes
    std::vector<DocumentEntry> entries;  // display and rebuild order
    OperationHistory history;            // undo and redo steps
    std::uint64_t next_entry_id = 1;     // id of the next new entry; only grows while the list lives
    std::string open_note;               // what of the file's rights a new archive could not keep
    std::string kept_note;               // copies of the file the open found beside it (remove_stale_rebuild_temporaries)

    ArchiveDocument(core::ImgArchive archive);

    static fs::Result<ArchiveDocument> open(const std::filesystem::path& path,
                                              const core::ValidationOptions& options);
    // Waits for another writer of `path` as a commit does, until `cancel` is set.
    // Over a file, the new archive keeps that file's rights, and open_note
    // starts with what it could not keep; onto a free name it is a new file.
    static fs::Result<ArchiveDocument> create_new(const std::filesystem::path& path,
                                                    const std::atomic<bool>* cancel = nullptr,
                                                    const fs::WaitNotice& notice = {});

    fs::Result<void> reload_from_disk(const core::ValidationOptions& options);
    void populate_entries_from_archive();
    void discard_pending_changes();
    core::ValidationReport revalidate(const core::ValidationOptions& options);

    bool has_pending_changes() const;
    std::uint64_t pending_change_count() const;
    std::uint64_t active_entry_count() const;
    const DocumentEntry* find_by_id(std::uint64_t id) const;

    bool undo();
    bool redo();

    fs::Result<ImportReport> stage_import(const std::vector<std::filesystem::path>& files,
                                            DuplicateImportPolicy policy);
    fs::Result<void> stage_replace(std::uint64_t id, const std::filesystem::path& file);
    fs::Result<void> stage_rename(std::uint64_t id, const std::string& new_name);
    fs::Result<std::uint64_t> stage_delete(const std::vector<std::uint64_t>& ids);
    std::string make_unique_auto_name(const std::string& name) const;
    // Sizes every staged file of the list again as a commit would store it
    // now; a file gone, unreadable or too big keeps its old sizes. No undo
    // step and no change of state. True when any entry changed.
    bool refresh_staged_sizes();

    fs::Result<core::RebuildPlan> make_rebuild_plan() const;
    // Backup (optional), rebuild into a temporary beside the archive, verify,
    // replace, reload. Holds the archive's write lease throughout (`lease`,
    // when the caller took it on real_path() already) and refuses an archive
    // changed on disk since it was read, or whose directory could not be
    // read. The options' cancel flag ends every wait for another task.
    fs::Result<CommitResult> commit_rebuild(BackupManager* backups, bool make_backup,
                                              const core::BuildOptions& options,
                                              const ArchiveWriteLease* lease = nullptr);
    // Every file the entries and the history's steps stage, each once.
    std::vector<std::filesystem::path> staged_sources() const;
    // The exports write over none of staged_sources() nor of the options'.
    fs::Result<core::ExtractionResult> export_all(const std::filesystem::path& target_dir,
                                                    const core::ExtractionOptions& options,
                                                    const detail::ArchiveExportHooks& hooks = {}) const;
    fs::Result<core::ExtractionResult> export_entries(const std::vector<std::uint64_t>& ids,
                                                        const std::filesystem::path& target_dir,
                                                        const core::ExtractionOptions& options) const;

    // The file the archive path names, links resolved, as found when it was last
    // read: what commits, exports, backups and entry reads use. The archive's
    // own path stays the name the user opened.
    const std::filesystem::path& real_path() const { return real_path_; }
    // The real file as it was when last read (open, reload); none when it could not be read.
    const std::optional<fs::FileStamp>& disk_stamp() const { return disk_stamp_; }
    // What the disk said of the archive path when it was last read (on the
    // worker that read it): tabs are matched by it without asking again.
    const fs::PathFacts& disk_facts() const { return disk_facts_; }
    // Fails with kArchiveChangedMessage when the file is no longer the one
    // read: another file, size or last write, or another header or directory
    // (a change of its status alone is none); with kArchiveReadFailedMessage
    // when it cannot be read to tell.
    fs::Result<void> check_unchanged_on_disk() const;
    // Fails with kUnreadableDirectoryMessage (detail: the validator's finding)
    // when the file as read had another signature, a header cut short or a
    // directory cut short.
    fs::Result<void> check_directory_readable() const;

private:
    // Where a folded name lives among the active entries.
    struct NameSlot {
        std::size_t first = 0;    // position of the first active entry with the name
        std::uint32_t count = 0;  // active entries with the name
    };

    // A document of what read_with_stamp read.
    ArchiveDocument(core::ImgArchive archive, fs::PathFacts facts, std::optional<fs::FileStamp> stamp);

    struct ReadArchive {
        core::ImgArchive archive;
        fs::PathFacts facts;                 // of the path; final_path is the file it named
        std::optional<fs::FileStamp> stamp;  // of that file, taken before the read
    };
    static fs::Result<ReadArchive> read_with_stamp(const std::filesystem::path& path,
                                                     const core::ValidationOptions& options);
    std::optional<std::size_t> position_of(std::uint64_t id) const;
    // An empty entry list with room for `capacity` entries, in memory made to
    // fill quickly (large pages where the system has them).
    static std::vector<DocumentEntry> entry_list_with_room(std::size_t capacity);
    // Room for `more` entries at once; the names keep their positions.
    void make_room_for(std::size_t more);

    // Redo (`forward`) or undo of a step: the list and the name index, or
    // nothing when the list does not match the step.
    static constexpr std::size_t kIndexedStepEntries = 64;
    bool step_entries(const StepChanges& changes, bool forward);

    // Name index: folded names of the active entries. Kept in step by the
    // document's own edits and by undo and redo of small steps; built again
    // when next asked after any other change of the list.
    void rebuild_name_index() const;
    void ensure_name_index() const;
    bool name_index_current() const;
    void invalidate_name_index();
    const NameSlot* find_active_name(const std::string& folded) const;
    void index_add(const std::string& folded, std::size_t position);
    void index_remove(const std::string& folded, std::size_t position);
    void append_entry(DocumentEntry entry);

    std::filesystem::path real_path_;                // file the archive path named when read
    std::optional<fs::FileStamp> disk_stamp_;  // that file as read by open or reload
    fs::PathFacts disk_facts_;                 // the archive path as the disk answered then
    mutable std::unordered_map<std::string, NameSlot> name_index_;
    mutable const DocumentEntry* name_index_data_ = nullptr;  // entries.data() when built
    mutable std::size_t name_index_size_ = static_cast<std::size_t>(-1);  // entries.size() when built
};

}  // namespace zedireve::app
