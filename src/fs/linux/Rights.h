#pragma once
// The rights a copy takes from another file (FileOutput::keep_permissions_of
// and keep_privacy_of, Linux): owner, group, mode and access ACL, given
// through the copy's descriptor, and the note of what could not be kept.

#include <filesystem>
#include <optional>
#include <string>

namespace zedireve::fs::rights {

// Gives the file open as `fd` the rights of `file`; with `privacy`, as a
// private copy (keep_privacy_of). The note, empty when all was kept; nothing
// when `file` is no regular file or either cannot be looked at, and the copy
// was left as it was.
std::optional<std::string> give_rights_of(int fd, const std::filesystem::path& file, bool privacy);

}  // namespace zedireve::fs::rights
