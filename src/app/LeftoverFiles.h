#pragma once
// What runs of this program that were killed left behind: temporary files
// named by fs::unique_temp_path whose process no longer runs on this
// machine, that no writer holds locked (fs::file_held_by_writer: a
// writer in another pid namespace) and that nobody has written for
// kLeftoverQuietTime (a writer whose lock does not reach here, through
// another mount of the folder, still writes its file); and lock files
// (fs::FileLock) that nobody holds, empty and of the lock's own form.
// Files of running processes and files of any other form are never touched,
// nor a rebuild's temporary (kRebuildSuffix) that holds a complete archive
// while its archive is gone: a replacement that failed after the archive
// went away (in older releases) kept it as the one copy left. A copy kept
// now takes a lasting name (kept_copy_name, FailedReplacement.h) that none
// of these forms matches; nor is a temporary taken for which such a name
// was claimed, by an empty file made no earlier than its last write: a kept
// copy whose own move failed, or was cut short by a kill on a disk that
// claims a name before it moves a file there (FileOutput::commit). The
// next open gives it the claimed name (move_kept_copy_to_its_claim).

#include "fs/FileLock.h"
#include "fs/Identity.h"
#include "fs/LockFile.h"
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace zedireve::app {

// How long a temporary must have gone unwritten to be taken for a leftover:
// longer than any writer leaves its file alone (a rebuild verifying or a
// backup proving gigabytes on a slow disk).
inline constexpr std::chrono::minutes kLeftoverQuietTime{60};

// The suffix of a commit's temporary, the rebuilt archive before its rename.
inline constexpr const char* kRebuildSuffix = ".rebuild.tmp";

struct LeftoverTemporary {
    std::filesystem::path path;         // the file
    std::filesystem::path target_name;  // file name of what it was written for, cut where it was too long

    // Whether it was written for a file named `name` (fs::temp_name_made_for).
    bool written_for(const std::filesystem::path& name) const;
};

// The regular files directly in `folder` named target.pid.tick + a suffix of
// `suffixes` whose process has ended, that no writer holds and that nobody
// has written for kLeftoverQuietTime (a last write ahead of this machine's
// clock is recent), but for a complete rebuild whose archive is gone. A name made for such a temporary in
// turn (the nested form older releases wrote) counts when its every process has
// ended, and `target_name` is then the innermost target.
std::vector<LeftoverTemporary> find_leftover_temporaries(const std::filesystem::path& folder,
                                                         const std::vector<std::string>& suffixes);

// The temporaries find_leftover_temporaries would take but for a kept
// copy's claim of a lasting name beside them: kept copies.
std::vector<LeftoverTemporary> find_claimed_copies(const std::filesystem::path& folder,
                                                   const std::vector<std::string>& suffixes);

// Where one kept copy written for `target_name` (find_claimed_copies) and
// one empty claim made for it stand in `folder`, renames the copy over the
// claim, which is checked to be still empty just before. True when it moved.
bool move_kept_copy_to_its_claim(const std::filesystem::path& folder, const std::filesystem::path& target_name,
                                 const std::vector<std::string>& suffixes);

// Removes those of them written for `target_name`, each only while holding
// it and still under its name (fs::remove_unheld_file): a writer that
// locked it since it was found keeps it. Returns how many went.
std::size_t remove_leftover_temporaries(const std::filesystem::path& folder, const std::filesystem::path& target_name,
                                        const std::vector<std::string>& suffixes);

// Removes the probes that earlier releases made in a folder an extraction
// wrote to, to ask how it compares names ("case.<pid>.<tick>.casetmp"),
// where their process has ended. Returns how many went.
std::size_t remove_stale_case_probes(const std::filesystem::path& folder);

// What killed extractions left in a folder: the probes above and the
// temporaries of the files they wrote (core::ImgExtractor's ".extracttmp",
// whatever file each was for), under the rules of
// find_leftover_temporaries. Returns how many went.
std::size_t remove_extraction_leftovers(const std::filesystem::path& folder);

// Takes the lock at `lock_file` without waiting and lets go of it, which
// removes a lock file that nobody holds, when it is one: named as
// fs::lock_file_path names them, a regular file and empty. Nothing is
// created where no file is. True when a file was there and went.
bool remove_unheld_lock_file(const std::filesystem::path& lock_file);

}  // namespace zedireve::app
