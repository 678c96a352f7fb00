// Atomic replacement and copies by the same route on Windows.
// A replacement: flush the temporary file, ReplaceFileW over an existing
// target (MoveFileExW with write-through when that fails), or MoveFileExW
// onto a new one. The target is the whole old or the whole new file at every moment.

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <system_error>

#include "platform/Platform.h"
#include "platform/PlatformCommon.h"
#include "platform/windows/WindowsDetail.h"

namespace zedireve::platform {
namespace fs = std::filesystem;
namespace {

using VoidResult = core::Result<void>;
using detail::exists_quietly;
using detail::kMissingTemp;
using detail::kMoveFailed;
using detail::kReplaceFailed;

// Best effort: a file that cannot be opened is moved unflushed.
void flush_file(const fs::path& file) {
    const HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return;
    FlushFileBuffers(handle);
    CloseHandle(handle);
}

bool move_write_through(const fs::path& from, const fs::path& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace

VoidResult atomic_replace_file(const fs::path& temp, const fs::path& target) {
    if (!exists_quietly(temp)) return VoidResult::failure(kMissingTemp, to_utf8(temp));
    flush_file(temp);
    if (exists_quietly(target)) {
        // Windows refuses to replace a folder; Wine would move it aside under
        // a temporary name. Either way no folder becomes a file.
        std::error_code ec;
        if (fs::is_directory(target, ec)) {
            return VoidResult::failure(kReplaceFailed, "Not a regular file: " + to_utf8(target));
        }
        if (ReplaceFileW(target.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
            return VoidResult::success();
        }
        const DWORD replace_error = GetLastError();
        if (move_write_through(temp, target)) return VoidResult::success();
        return VoidResult::failure(kReplaceFailed, detail::format_win32_error(replace_error));
    }
    if (move_write_through(temp, target)) return VoidResult::success();
    return VoidResult::failure(kMoveFailed, detail::format_win32_error(GetLastError()));
}

namespace detail {

std::optional<std::string> copy_to_new_file(const fs::path& source, const fs::path& temp) {
    if (CopyFileW(source.c_str(), temp.c_str(), FALSE)) return std::nullopt;
    const DWORD error = GetLastError();
    std::error_code ignored;
    fs::remove(temp, ignored);
    return format_win32_error(error);
}

}  // namespace detail

std::FILE* open_file(const fs::path& path, const char* mode) {
    std::string plain;  // the mode without 'x', which the C runtime does not know
    for (const char* c = mode; *c; ++c) {
        if (*c != 'x') plain += *c;
    }
    if (plain.size() == std::strlen(mode)) return _wfopen(path.c_str(), detail::utf8_to_wide(mode).c_str());
    const int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* file = _fdopen(fd, plain.c_str());
    if (!file) _close(fd);
    return file;
}

// Windows has no file-size signal.
void ignore_file_size_signal() {}

}  // namespace zedireve::platform
