/*
 * Thin wrappers over std::filesystem's error_code overloads, so a failure shows in `ec`, a false
 * return or a fallback path and never as an exception.
 */
#include "fs/Folders.h"

namespace zedireve::fs {
namespace stdfs = std::filesystem;

void create_folders(const stdfs::path& folder, std::error_code& ec) {
    ec.clear();
    stdfs::create_directories(folder, ec);
}

std::vector<stdfs::path> folder_names(const stdfs::path& folder, std::error_code& ec) {
    std::vector<stdfs::path> names;
    stdfs::directory_iterator it(folder, ec);
    // `ec` is tested before each step, so a failed open or increment ends the loop and keeps the
    // names read so far.
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename());
    return names;
}

std::vector<stdfs::path> regular_files_in(const stdfs::path& folder) {
    std::vector<stdfs::path> files;
    std::error_code ec;
    for (stdfs::directory_iterator it(folder, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        std::error_code status_error;
        // symlink_status, not status: a link to a regular file is left out.
        if (stdfs::is_regular_file(it->symlink_status(status_error))) files.push_back(it->path());
    }
    return files;
}

bool remove_name(const stdfs::path& path) {
    std::error_code ec;
    // A name already gone gives false, as does any error.
    return stdfs::remove(path, ec) && !ec;
}

stdfs::path through_link(const stdfs::path& path) {
    std::error_code ec;
    if (!stdfs::is_symlink(stdfs::symlink_status(path, ec))) return path;
    stdfs::path real = stdfs::canonical(path, ec);
    // A dangling link makes canonical fail, which gives back `path`.
    return ec ? path : real;
}

}  // namespace zedireve::fs
