#pragma once
// What runs of this program that were killed left behind: temporary files
// named by unique_temp_path whose process no longer runs on this machine,
// that no writer holds locked (file_held_by_writer: a writer in another pid
// namespace) and that nobody has written for kLeftoverQuietTime (a writer
// whose lock does not reach here, through another mount of the folder,
// still writes its file); and lock files (FileLock) that nobody holds,
// empty and of the lock's own form.
// Files of running processes and files of any other form are never touched.
// A temporary of a kept copy's form (kKeptCopyForms) goes only where its
// content says it is cut (the caller's HoldsWholeCopy; with none, every such
// temporary is kept): docs/LOCKS.md "Temporaries and kept copies".

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/GuardedReplace.h"

namespace zedireve::fs {

// How long a temporary must have gone unwritten to be taken for a leftover:
// longer than any writer leaves its file alone (a rebuild verifying or a
// backup proving gigabytes on a slow disk).
inline constexpr std::chrono::minutes kLeftoverQuietTime{60};

struct LeftoverTemporary {
    std::filesystem::path path;         // the file
    std::filesystem::path target_name;  // file name of what it was written for, cut where it was too long
    std::string unread_reason;          // a copy whose content could not be read: why, where known

    // Whether it was written for a file named `name` (temp_name_made_for).
    bool written_for(const std::filesystem::path& name) const;
};

// The regular files directly in `folder` named target.pid.tick + a suffix of
// `suffixes` whose process has ended, that no writer holds and that nobody
// has written for kLeftoverQuietTime (a last write ahead of this machine's
// clock is recent), but for whole copies (`whole`). A name made for such a
// temporary in turn (the nested form older releases wrote) counts when its
// every process has ended, and `target_name` is then the innermost target.
std::vector<LeftoverTemporary> find_leftover_temporaries(const std::filesystem::path& folder,
                                                         const std::vector<std::string>& suffixes,
                                                         const HoldsWholeCopy& whole = {});

// The whole copies among the temporaries find_leftover_temporaries looks at:
// kept, never removed.
std::vector<LeftoverTemporary> find_whole_copies(const std::filesystem::path& folder,
                                                 const std::vector<std::string>& suffixes,
                                                 const HoldsWholeCopy& whole);

// Removes those of them written for `target_name`, each only while holding
// it and still under its name (remove_unheld_file): a writer that locked it
// since it was found keeps it. Returns how many went.
std::size_t remove_leftover_temporaries(const std::filesystem::path& folder, const std::filesystem::path& target_name,
                                        const std::vector<std::string>& suffixes, const HoldsWholeCopy& whole = {});

// A copy the tidy left where it is.
struct FoundCopy {
    std::filesystem::path path;  // its temporary name
    bool verified = false;       // of a verified form: its writer proved it
    std::string reason;          // unread: why it could not be read, where known
};

// What the tidy beside an archive did.
struct ArchiveTidy {
    std::size_t removed = 0;          // leftovers and the lock file that went
    std::vector<KeptCopyMove> kept;   // each whole copy found, and the lasting name it took
    std::vector<FoundCopy> unread;    // copies that could not be read to tell whether whole: kept where they are
    std::vector<FoundCopy> recent;    // whole copies written within kLeftoverQuietTime: not moved yet
};

// Tidies beside `archive`, whose lock is `lock_file`: the leftovers of its
// writers (`suffixes`) go, each whole copy takes a lasting name
// (move_to_lasting_name, the tag of its form), and then a claim (read_claim)
// that names no copy there and that nobody has written for
// kLeftoverQuietTime goes, only under the archive's lock, taken without
// waiting: while anyone holds it a writer is at work, perhaps one whose
// process id means nothing here, and nothing is told. A lock that cannot be
// made (a folder the user may not write) leaves every file where it is, and
// each copy is told there, a whole one with the reason in `not_moved`.
// Where nothing is to be done, an unheld lock file goes.
ArchiveTidy tidy_beside_archive(const std::filesystem::path& archive, const std::filesystem::path& lock_file,
                                const std::vector<std::string>& suffixes, const HoldsWholeCopy& whole);

// Removes the probes that earlier releases made in a folder an extraction
// wrote to, to ask how it compares names ("case.<pid>.<tick>.casetmp"),
// where their process has ended. Returns how many went.
std::size_t remove_stale_case_probes(const std::filesystem::path& folder);

// What killed extractions left in a folder: the probes above and the
// temporaries of the files they wrote (".extracttmp", whatever file each
// was for), under the rules of find_leftover_temporaries. Returns how many went.
std::size_t remove_extraction_leftovers(const std::filesystem::path& folder);

// Takes the lock at `lock_file` without waiting and lets go of it, which
// removes a lock file that nobody holds, when it is one: named as
// lock_file_path names them, a regular file and empty. Nothing is created
// where no file is. True when a file was there and went.
bool remove_unheld_lock_file(const std::filesystem::path& lock_file);

}  // namespace zedireve::fs
