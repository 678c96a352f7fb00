#pragma once
// What runs of this program that were killed left behind: temporary files
// named by core::unique_temp_path whose process no longer runs on this
// machine and that no writer holds locked (platform::file_held_by_writer: a
// writer in another pid namespace), and lock files (platform::FileLock) that
// nobody holds. Files of running processes and files of any other form are
// never touched.

#include <filesystem>
#include <string>
#include <vector>

namespace zedireve::app {

struct LeftoverTemporary {
    std::filesystem::path path;         // the file
    std::filesystem::path target_name;  // file name of what it was written for
};

// The regular files directly in `folder` named target.pid.tick + a suffix of
// `suffixes` whose process has ended and that no writer holds. A name made for such a temporary in
// turn (the nested form older releases wrote) counts when its every process has
// ended, and `target_name` is then the innermost target.
std::vector<LeftoverTemporary> find_leftover_temporaries(const std::filesystem::path& folder,
                                                         const std::vector<std::string>& suffixes);

// Removes those of them written for `target_name`, each only while holding
// it and still under its name (core::remove_unheld_file): a writer that
// locked it since it was found keeps it. Returns how many went.
std::size_t remove_leftover_temporaries(const std::filesystem::path& folder, const std::filesystem::path& target_name,
                                        const std::vector<std::string>& suffixes);

// Removes the probes that earlier releases made in a folder an extraction
// wrote to, to ask how it compares names ("case.<pid>.<tick>.casetmp"),
// where their process has ended. Returns how many went.
std::size_t remove_stale_case_probes(const std::filesystem::path& folder);

// Takes the lock at `lock_file` without waiting and lets go of it, which
// removes a lock file that nobody holds. Nothing is created where no file is.
// True when a file was there and went.
bool remove_unheld_lock_file(const std::filesystem::path& lock_file);

}  // namespace zedireve::app
