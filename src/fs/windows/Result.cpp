// The Windows form of path_to_utf8, and the UTF-16 conversion behind it that
// the platform sources share.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "fs/Result.h"
#include "fs/windows/WindowsText.h"

namespace zedireve::fs {

std::string wide_to_utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return {};
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
    return out;
}

std::string path_to_utf8(const std::filesystem::path& path) { return wide_to_utf8(path.native()); }

}  // namespace zedireve::fs
