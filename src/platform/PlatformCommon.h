#pragma once
// What the Linux and Windows forms of the platform sources share (Common.cpp).

#include <filesystem>
#include <string>

#include "platform/Platform.h"

namespace zedireve::platform::detail {

// std::filesystem::exists, false when the status cannot be read.
bool exists_quietly(const std::filesystem::path& p);
// Empty when the current directory cannot be read (for instance deleted).
std::filesystem::path current_dir_or_empty();

// assets_dir/relative, '\\' read as '/'. The current folder is never consulted:
// files planted where the program is started must not be loaded.
std::filesystem::path resolve_asset_in(const std::filesystem::path& assets_dir, const std::string& relative);

}  // namespace zedireve::platform::detail
