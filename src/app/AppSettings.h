#pragma once
// The settings record and its file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/FileLock.h"
#include "fs/Result.h"
#include "fs/SameFile.h"
#include "platform/Platform.h"

namespace zedireve::app {

// What an import does with a file whose name an active entry already has
// (names compared without regard to ASCII case).
enum class DuplicateImportPolicy : std::uint8_t {
    Ask = 0,         // not staged; handed back as a conflict
    Replace = 1,     // the existing entry takes the file
    Skip = 2,        // left out, counted as skipped
    AutoRename = 3,  // added under the first free stem_N.ext
};

// English label of a policy; any value outside 1 to 3 reads "Ask every time".
const char* duplicate_policy_label(DuplicateImportPolicy policy);

// The user's settings; a plain value, copied freely. Every field but
// max_recent_files is a key of "settings.json" under the field's own name
// (and a field merge_settings takes).
struct AppSettings {
    std::filesystem::path backup_directory = platform::get_system_paths().backup_dir;  // backups and their index
    bool auto_backup_before_commit = true;                          // commit dialog's initial choice
    DuplicateImportPolicy duplicate_policy = DuplicateImportPolicy::Ask;  // imports from the archive workspace
    bool show_deleted_entries = true;                               // entry table lists deleted entries
    bool verify_payloads_on_open = false;                           // opening also reads every payload
    float ui_scale = 1.0f;                                          // theme and font factor, 0.8 to 2.0
    float sidebar_width = 270.0f;                                   // pixels, 200 to 450
    float inspector_width = 340.0f;                                 // pixels, 240 to 520
    bool show_sidebar = true;                                       // sidebar shown
    bool show_inspector = true;                                     // inspector shown
    std::vector<std::filesystem::path> recent_files;                // newest first
    std::size_t max_recent_files = 15;                              // limit of recent_files; not stored
    std::string language = "auto";                                  // locale code or "auto" (UTF-8)

    // Puts `path` at the front of recent_files, dropping entries of the same
    // text and the oldest beyond max_recent_files; an empty path does nothing.
    // Archives are recorded by their final path (fs::final_path, asked
    // when they were read), so every spelling of one file is one text.
    void add_recent_file(const std::filesystem::path& path);

    bool operator==(const AppSettings&) const = default;
};

// What one window saves over a file other windows save too: `on_disk` (the
// record the file holds now) with each field in which `mine` differs from
// `base` (the record as this window last read or wrote it) taken from `mine`.
// Recent files: `added` (the archives this window recorded since, oldest
// first) go to the front of the file's list, as add_recent_file puts them;
// a list of `mine` that is not `base`'s with `added` put in front was
// changed otherwise, and is taken whole.
AppSettings merge_settings(const AppSettings& on_disk, const AppSettings& base, const AppSettings& mine,
                           const std::vector<std::filesystem::path>& added);

// A save of changes waits this long for another window or program that
// holds the settings file's lock (any holder, this program's threads too:
// the interface thread saves, and never waits longer), then is refused.
inline constexpr std::chrono::milliseconds kSettingsLockWait{2000};
// Refused: the lock was held for the whole wait; its detail is the lock
// file with its owner (fs::lock_file_text).
inline constexpr const char* kSettingsLockedMessage =
    "Another window or program is saving the settings; try again when it finishes.";
// The lock could not be taken (a folder that takes no new file, something
// at the lock's name); its detail is the lock file and the system's reason.
inline constexpr const char* kSettingsLockFailedMessage = "Failed to lock the settings file for writing.";
// Refused: the file is there but cannot be read whole (another user's,
// a read that failed, too large), so its settings would be lost; its
// detail is the file and the system's reason. The file stays as it was.
inline constexpr const char* kSettingsUnreadableMessage =
    "Failed to read the settings file; it was left as it is.";

// Loader and saver of the settings file; no state.
struct AppSettingsStore {
    // The settings of the file at `path`; the defaults for whatever is missing,
    // of the wrong type or unreadable. Never fails. Removes what killed saves
    // left: their temporaries, and a lock file nobody holds. Where it finds
    // no file while the file's lock is held, it waits for that save (up to
    // kSettingsLockWait; `notice` is told when the wait begins) and reads
    // again: a rename over the file on some FUSE disks (exFAT, bindfs)
    // shows no file for a moment.
    static AppSettings load_or_default(const std::filesystem::path& path, const fs::WaitNotice& notice = {});
    // Writes the whole record by a temporary file beside `path` and an atomic
    // replacement; where `path` is a symbolic link, beside and over the file
    // it leads to (fs::final_path), so that the link stays a link. Takes no
    // lock: windows save through save_changes.
    static fs::Result<void> save(const AppSettings& settings, const std::filesystem::path& path);
    // Reads the file again and writes merge_settings of what it holds now (as
    // save does); where it holds no settings (no such file, or not a JSON
    // object), the whole of `mine`. A file there that cannot be read whole
    // is left as it is and the save refused (kSettingsUnreadableMessage).
    // Gives the record written. The lock of the file
    // written (fs::lock_file_path) is held from the read to the replacement,
    // so that two saves (windows, programs or threads) never meet: each save
    // reported done is in the file. Nothing is written without it
    // (kSettingsLockedMessage, kSettingsLockFailedMessage).
    static fs::Result<AppSettings> save_changes(const AppSettings& base, const AppSettings& mine,
                                                const std::vector<std::filesystem::path>& added,
                                                const std::filesystem::path& path);
};

}  // namespace zedireve::app
