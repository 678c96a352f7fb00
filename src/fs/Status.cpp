/*
 * Thin wrappers over the std::filesystem status queries that report failure in ec instead of
 * throwing; only status_of follows links.
 */
#include "fs/Status.h"

namespace zedireve::fs {

std::filesystem::file_status status_of(const std::filesystem::path& path, std::error_code& ec) {
    return std::filesystem::status(path, ec);
}

std::filesystem::file_status link_status_of(const std::filesystem::path& path, std::error_code& ec) {
    return std::filesystem::symlink_status(path, ec);
}

}  // namespace zedireve::fs
