#pragma once
// Folders as any program makes and reads them: made with the rights the
// umask and the parent's default ACL give (private ones are FileReplace.h's),
// their names as listed, a name removed and a link followed. Never throws.

#include <filesystem>
#include <system_error>
#include <vector>

namespace zedireve::fs {

// Creates `folder` and its missing parents; one that is there already is no
// failure. A failure in `ec`.
void create_folders(const std::filesystem::path& folder, std::error_code& ec);

// The names `folder` lists ("." and ".." left out), in the disk's order.
// A listing that fails part way keeps the names read before; the failure
// in `ec`.
std::vector<std::filesystem::path> folder_names(const std::filesystem::path& folder, std::error_code& ec);

// The regular files directly in `folder`, as its listing spells them; a
// symbolic link is no regular file here. Empty when the folder cannot be
// listed; what was listed before a failure part way.
std::vector<std::filesystem::path> regular_files_in(const std::filesystem::path& folder);

// Removes the name `path` (a file, a link or an empty folder), not what a
// link names. True when it was removed.
bool remove_name(const std::filesystem::path& path);

// The file a symbolic link at `path` leads to, as a canonical path; `path`
// itself when it is no link or leads nowhere.
std::filesystem::path through_link(const std::filesystem::path& path);

}  // namespace zedireve::fs
