#include "fs/Result.h"

// The POSIX form of path_to_utf8; windows/Result.cpp holds the Windows one.

#include <string_view>

#include "fs/Utf8.h"

namespace zedireve::fs {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::string& native = path.native();
    std::string out;
    std::size_t pos = 0;
    std::size_t copied = 0;  // native[copied, pos) is valid and not yet in out
    while (pos < native.size()) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence_length(native, pos, bad);
        if (n != 0) {
            pos += n;
            continue;
        }
        if (out.empty()) out.reserve(native.size() + 8);
        out.append(native, copied, pos - copied);
        out.append(kReplacement);
        pos += bad;
        copied = pos;
    }
    if (copied == 0) return native;
    out.append(native, copied, std::string::npos);
    return out;
}

}  // namespace zedireve::fs
