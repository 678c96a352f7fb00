#pragma once
// Folders as any program makes and reads them: made with the rights the
// umask and the parent's default ACL give (private ones are FileReplace.h's),
// and their names as listed.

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

}  // namespace zedireve::fs
