#pragma once
// What a name stands for now, asked of the disk: the checks the formats make
// of their inputs and outputs before they open or replace them.

#include <filesystem>
#include <system_error>

namespace zedireve::fs {

// The status of what `path` leads to, links followed; a failure in `ec`.
std::filesystem::file_status status_of(const std::filesystem::path& path, std::error_code& ec);
// The status of the name itself: a symbolic link counts as a link.
std::filesystem::file_status link_status_of(const std::filesystem::path& path, std::error_code& ec);

}  // namespace zedireve::fs
