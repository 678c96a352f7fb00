#pragma once
// Safe file paths for exported entries: a name from an archive becomes a file
// directly inside the chosen folder, or is refused.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/Result.h"

namespace zedireve::core {

// Full path of the file to write for `name` inside `base`. A valid name is used
// unchanged; any other is refused, or repaired when `sanitize` is set. The
// result's parent is always the canonical form of `base`.
Result<std::filesystem::path> build_safe_export_path(const std::filesystem::path& base,
                                                     std::string_view name, bool sanitize);

}  // namespace zedireve::core
