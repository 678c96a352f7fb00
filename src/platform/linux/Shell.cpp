// Opening folders (xdg-open) and revealing files (the file manager's D-Bus
// interface, org.freedesktop.FileManager1). Nothing here waits for the program
// it starts; a detached thread reaps each child.

#include "platform/Platform.h"
#include "platform/linux/LinuxDetail.h"

namespace zedireve::platform {
namespace stdfs = std::filesystem;

namespace detail {

std::string file_uri(const stdfs::path& absolute) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : absolute.native()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 0x0F];
        }
    }
    return uri;
}

}  // namespace detail

bool open_directory_in_file_manager(const stdfs::path& directory) {
    std::error_code ec;
    if (!directory.is_absolute() || !stdfs::is_directory(directory, ec)) return false;
    return detail::spawn_detached({"xdg-open", directory.native()});
}

bool reveal_in_file_manager(const stdfs::path& file) {
    std::error_code ec;
    const stdfs::path absolute = stdfs::absolute(file, ec).lexically_normal();
    if (ec || absolute.empty()) return false;
    const stdfs::path folder = absolute.parent_path();
    // The URI is percent-encoded, so it holds no quote or backslash that could
    // break out of the GVariant string below.
    std::vector<std::string> args = {
        "gdbus", "call", "--session", "--timeout", "10",
        "--dest", "org.freedesktop.FileManager1",
        "--object-path", "/org/freedesktop/FileManager1",
        "--method", "org.freedesktop.FileManager1.ShowItems",
        "['" + detail::file_uri(absolute) + "']", "''",
    };
    const bool asked = detail::spawn_detached(args, [folder](int status) {
        if (status != 0) open_directory_in_file_manager(folder);
    });
    return asked || open_directory_in_file_manager(folder);
}

}  // namespace zedireve::platform
