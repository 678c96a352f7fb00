// What is the same on Linux and Windows: path text and asset lookup.

#include <system_error>

#include "fs/Result.h"
#include "platform/Platform.h"
#include "platform/PlatformCommon.h"

namespace zedireve::platform {
namespace stdfs = std::filesystem;

namespace detail {

bool exists_quietly(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::exists(p, ec);
}

stdfs::path current_dir_or_empty() {
    std::error_code ec;
    stdfs::path dir = stdfs::current_path(ec);
    return ec ? stdfs::path() : dir;
}

stdfs::path resolve_asset_in(const stdfs::path& assets_dir, const std::string& relative) {
    std::string name = relative;
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    return assets_dir / from_utf8(name);
}

}  // namespace detail

std::string to_utf8(const stdfs::path& path) { return fs::path_to_utf8(path); }

// A path that ends in a separator, such as "a/b/", has an empty filename, so this gives empty
// text.
std::string file_name_utf8(const stdfs::path& path) { return to_utf8(path.filename()); }

bool is_absolute_path(const stdfs::path& path) {
#ifdef _WIN32
    // This check comes before is_absolute, which is false for such a path on Windows.
    if (path.native().starts_with(LR"(\\?\)")) return true;
#endif
    return path.is_absolute();
}

// The assets folder is worked out afresh through get_system_paths on each call.
stdfs::path resolve_asset_path(const std::string& relative) {
    return detail::resolve_asset_in(get_system_paths().assets_dir, relative);
}

}  // namespace zedireve::platform
