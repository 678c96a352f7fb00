#pragma once
// Verified archive backups in one folder, described by "backups_index.json".
//   index       load_index / save_index / list_backups / delete_backup
//   copies      create_backup / restore_backup / compute_file_sha256
//   text        recovery_instructions
// Every read-modify-write of an index runs under a lock file beside the
// index, which other programs take too and this program's tasks wait out in
// its registry of holds; copying and hashing run outside it. Reading an
// index waits for no writer: a new index takes the old one's place in one
// rename. The first time a process reads or writes a folder's index with the
// lock free, it removes what killed backups left there.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fs/FileLock.h"
#include "fs/Result.h"
#include "fs/SameFile.h"
#include "platform/Platform.h"

namespace zedireve::app {

enum class BackupKind : std::uint8_t {
    Automatic = 0,  // before a commit or a batch rebuild; file-name word "auto"
    Manual = 1,     // asked for by the user or a batch backup job; word "manual"
};

struct BackupRecord {
    std::string id;                                // the backup file's name
    std::filesystem::path original_archive_path;   // archive copied, weakly canonical at creation
    std::filesystem::path backup_file_path;        // full path of the copy
    std::string timestamp_utc;                     // "%Y-%m-%dT%H:%M:%SZ"
    std::uint64_t size_bytes = 0;                  // size of the copy
    std::string sha256_hex;                        // lowercase hex digest; empty: none recorded
    BackupKind kind = BackupKind::Automatic;       // why it was made, broadly
    std::string reason;                            // why it was made, in words
    bool file_exists = false;                      // something is at backup_file_path; never stored
    std::string rights_note;                       // what of the archive's rights the copy could not keep; never stored
};

// What reading an index gave.
struct BackupIndexContent {
    std::vector<BackupRecord> records;  // in file order; empty when absent or unreadable
    bool unreadable = false;            // an index file exists but could not be read in full as a list of records
    std::string reason;                 // why: the system's error, what did not parse, or what is not a record list
};

// A backup refused because another program held the index lock for the whole wait.
inline constexpr const char* kIndexLockedMessage =
    "Another program is updating the backup index; try again when it finishes.";

// What a task says while it waits for another writer of the backup index.
inline constexpr const char* kIndexWaitTaskText =
    "Waiting for another task of this program writing the backup index";
inline constexpr const char* kIndexWaitProgramText = "Waiting for another program writing the backup index";
inline const char* index_wait_text(fs::WaitingFor whom) {
    return whom == fs::WaitingFor::ThisProgram ? kIndexWaitTaskText : kIndexWaitProgramText;
}

class BackupManager {
public:
    explicit BackupManager(std::filesystem::path backup_dir);

    void set_backup_directory(std::filesystem::path directory);
    std::filesystem::path index_path() const;

    // Reads need no lock; a save is for a caller that holds the writer locks.
    BackupIndexContent load_index() const;
    fs::Result<void> save_index(const std::vector<BackupRecord>& records) const;

    // Records of one archive (all records for an empty path), in index order.
    // Never waits for a writer.
    std::vector<BackupRecord> list_backups(const std::filesystem::path& archive) const;

    // Every wait for another writer of the index tells `notice` whom it
    // waits for, as it begins and when that changes.

    // Removes the record `id` and its copy. A set `cancel` stops the wait for
    // another writer of the index: kDeleteCanceledMessage, canceled.
    fs::Result<void> delete_backup(const std::string& id, const std::atomic<bool>* cancel = nullptr,
                                     const fs::WaitNotice& notice = {});
    // A set `cancel` stops the copy, or the wait for another writer of the
    // index: a failure, canceled, with kBackupCanceledMessage.
    fs::Result<BackupRecord> create_backup(const std::filesystem::path& source, BackupKind kind,
                                             const std::string& reason, const std::atomic<bool>* cancel = nullptr,
                                             const fs::WaitNotice& notice = {});
    // An empty target restores over the record's original archive. A target
    // that may not be replaced (kRestoreReadOnlyMessage; a folder that takes
    // no new file) is refused before it is backed up. A set `cancel` stops it
    // before the replacement: kRestoreCanceledMessage, canceled.
    // `rights_note`, when given, hears what of the target's rights the
    // restored file could not keep (FileOutput::rights_note), then what the
    // backup of the target could not (with_backup_note).
    fs::Result<void> restore_backup(const BackupRecord& record, const std::filesystem::path& target,
                                      const std::atomic<bool>* cancel = nullptr, std::string* rights_note = nullptr,
                                      const fs::WaitNotice& notice = {});
    static constexpr const char* kBackupCanceledMessage = "Backup canceled; no copy was kept or recorded.";
    static constexpr const char* kRestoreCanceledMessage = "Restore canceled; the archive is as it was.";
    static constexpr const char* kDeleteCanceledMessage = "Deletion canceled; the backup and its record are kept.";
    // The file a restore of `record` to `target` (empty: the recorded
    // archive) replaces, through a link to the file it names, spelled as its
    // folder lists it (fs::final_path); refuses a place
    // that is not the one the backup came from (a recorded path that is
    // relative or was written down lossily, a folder that is gone), and a
    // new name the disk cannot tell from a file its folder lists.
    static fs::Result<std::filesystem::path> restore_destination(const BackupRecord& record,
                                                                   const std::filesystem::path& target);
    // An archive whose path has no UTF-8 form: its record could not lead back to it.
    static constexpr const char* kArchiveNameNotTextMessage =
        "Archive name is not valid text, so a backup of it could not be restored; rename the archive (or the "
        "folder that holds it) and back it up again.";
    // A backup folder whose name has no UTF-8 form: its records could not lead back to the copies.
    static constexpr const char* kFolderNameNotTextMessage =
        "Backup folder name is not valid text, so a backup there could not be restored; choose another backup "
        "folder in Settings.";
    // Refusals of a restore whose target is not the place the backup came from.
    static constexpr const char* kRecordedPathMismatchMessage =
        "Backup's recorded archive path does not name the archive it was made from; restore aborted.";
    // A restore into a tab whose archive the disk cannot tell apart from the
    // recorded one, nor confirm as it (names that differ only in letter case
    // or accents on a FUSE disk, a folder it will not list, a spelling no
    // listed name confirms).
    static constexpr const char* kRecordedPathUnconfirmedMessage =
        "The disk cannot tell whether the backup's recorded archive is this tab's archive (their names may differ "
        "only in letter case or accents, or a folder cannot be listed); restore aborted. Open the archive by the "
        "recorded path to restore it.";
    // A restore into a tab opened through another directory entry (a hard
    // link) of the recorded archive: its rename would replace the recorded
    // name only, and leave the tab's name with the old bytes. The detail
    // names both: "<recorded path>; this tab: <the tab's file>".
    static constexpr const char* kTabIsAnotherNameMessage =
        "This tab's archive is another name (a hard link) of the backup's recorded archive; a restore would "
        "replace only the recorded name, so it is refused. Open the archive by the recorded path to restore it.";
    // A restore to a name that is not there, where the disk may join it
    // with a file its folder lists (through FUSE over a disk that folds case).
    static constexpr const char* kRestoreTargetMayBeOtherMessage =
        "Restore target may be an existing file: the disk cannot tell the two names apart, so nothing was "
        "restored. Restore to another folder or under another name.";
    static constexpr const char* kRestoreFolderMissingMessage =
        "Folder of the archive to restore does not exist; restore aborted (no folder is created).";
    // A restore over an archive that has the read-only attribute (Windows),
    // refused before its backup; the detail names the attribute and the archive.
    static constexpr const char* kRestoreReadOnlyMessage =
        "The archive has the read-only attribute; clear it in the file's properties to restore a backup over it.";
    // The restored copy did not replace the archive, which is no longer the
    // file read; the copy is kept beside it, and the detail names it.
    static constexpr const char* kRestoreCopyKeptMessage =
        "Failed to replace the archive with the restored copy, and the archive is not the one that was read; "
        "nothing was removed.";
    // Another program wrote the archive after the restore read it (and
    // backed it up): its write stands, in no copy but the archive.
    static constexpr const char* kRestoreTargetChangedMessage =
        "The archive changed after the restore read it; nothing was replaced, so the change stays. Restore again "
        "to replace it.";

    // Lowercase hex digest; empty when the file cannot be opened, sized or read to its end.
    static std::string compute_file_sha256(const std::filesystem::path& path);
    static std::string recovery_instructions(const BackupRecord& record);

    std::filesystem::path backup_dir;  // the backup folder; holds the index file
};

// `note`, what of an archive's rights a new file of it could not keep, then
// the note of the backup taken before ("Backup copy: ..."), as a commit's
// and a restore's success say them.
std::string with_backup_note(std::string note, const std::string& backup_note);

namespace detail {

// Points between the steps of a backup or a restore where tests change files.
struct BackupStepHooks {
    std::function<void()> before_read_back;        // create_backup, on a worker: copy not yet opened to be hashed
    std::function<void(std::uint64_t)> copy_grew;  // create_backup: copy holds this many bytes, its reader not told
    std::function<void()> after_copy;              // create_backup: copy written, not flushed; source not hashed again
    std::function<void()> source_sized;            // create_backup, on a worker: source sized again, none of it reread
    std::function<void()> after_copy_closed;       // create_backup: copy closed as the source is hashed; index not locked
    std::function<void()> before_index_save;       // create_backup: index locked and read, copy named, record not saved
    std::function<void()> before_restore_copy;     // restore_backup: backup checked, target backed up, copy not begun
    std::function<void(const std::filesystem::path&)> restore_copied;  // restore_backup: this copy closed, not read back
    std::function<void()> before_replace;          // restore_backup: temporary proven, target not yet replaced
    // create_backup, and restore_backup's backup of the target: the time the
    // backup is made at, read once; the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> clock;
};

fs::Result<BackupRecord> create_backup_with(const BackupManager& manager, const std::filesystem::path& source,
                                              BackupKind kind, const std::string& reason,
                                              const BackupStepHooks& hooks,
                                              const std::atomic<bool>* cancel = nullptr,
                                              const fs::WaitNotice& notice = {});
fs::Result<void> restore_backup_with(const BackupManager& manager, const BackupRecord& record,
                                       const std::filesystem::path& target, const BackupStepHooks& hooks,
                                       const std::atomic<bool>* cancel = nullptr, std::string* rights_note = nullptr,
                                       const fs::WaitNotice& notice = {});

// The file name of a backup: sanitized stem, "_", stamp, "_", kind word, counter suffix, ".img".
std::string backup_file_name(const std::filesystem::path& source, const std::string& stamp, BackupKind kind,
                             std::uint64_t counter);

}  // namespace detail
}  // namespace zedireve::app
