#pragma once
// What runs of this program that were killed left behind: temporary files
// named by fs::unique_temp_path whose process no longer runs on this
// machine, that no writer holds locked (fs::file_held_by_writer: a
// writer in another pid namespace) and that nobody has written for
// kLeftoverQuietTime (a writer whose lock does not reach here, through
// another mount of the folder, still writes its file); and lock files
// (fs::FileLock) that nobody holds, empty and of the lock's own form.
// Files of running processes and files of any other form are never touched,
// nor a rebuild's or a restore's temporary that holds a complete archive (a
// whole copy): a replacement that failed keeps its verified copy, and where
// it could not give it a lasting name (kept_copy_name, FailedReplacement.h)
// nor claim one, or was killed before, the copy keeps its temporary name.
// What the file holds decides, never what stands at the archive's name nor
// an empty claim beside it. The next open gives such a copy a lasting name
// (move_whole_copies_to_lasting_names).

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
// The suffix of a restore's temporary, the backup's copy before its rename.
inline constexpr const char* kRestoreSuffix = ".restoretmp";

struct LeftoverTemporary {
    std::filesystem::path path;         // the file
    std::filesystem::path target_name;  // file name of what it was written for, cut where it was too long

    // Whether it was written for a file named `name` (fs::temp_name_made_for).
    bool written_for(const std::filesystem::path& name) const;
};

// The regular files directly in `folder` named target.pid.tick + a suffix of
// `suffixes` whose process has ended, that no writer holds and that nobody
// has written for kLeftoverQuietTime (a last write ahead of this machine's
// clock is recent), but for whole copies. A name made for such a temporary
// in turn (the nested form older releases wrote) counts when its every
// process has ended, and `target_name` is then the innermost target.
std::vector<LeftoverTemporary> find_leftover_temporaries(const std::filesystem::path& folder,
                                                         const std::vector<std::string>& suffixes);

// The whole copies among the temporaries find_leftover_temporaries looks at:
// kept, never removed.
std::vector<LeftoverTemporary> find_whole_copies(const std::filesystem::path& folder,
                                                 const std::vector<std::string>& suffixes);

// Where one whole copy went: `to` empty when it kept its temporary name, and
// then why in `not_moved`.
struct KeptCopyMove {
    std::filesystem::path from;  // its temporary name
    std::filesystem::path to;    // the lasting name it took
    std::string not_moved;       // the system's reason it could not take one
};

// Gives each whole copy written for `target_name` in `folder` a lasting name
// (kept_copy_name of its kind: "rebuild" or "restore"): an empty claim made
// for it since its last write, which is checked to be still empty just
// before it is replaced, else the first free name. A failed move leaves the
// copy where it is.
std::vector<KeptCopyMove> move_whole_copies_to_lasting_names(const std::filesystem::path& folder,
                                                             const std::filesystem::path& target_name,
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
