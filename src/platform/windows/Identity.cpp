// File stamps from GetFileInformationByHandle (volume serial number, file
// index, size, last write) and FILE_BASIC_INFO (change time); directory
// entries by their final paths (GetFinalPathNameByHandleW); process
// liveness from OpenProcess and GetExitCodeProcess.

#include <cwctype>
#include <vector>

#include "platform/Platform.h"
#include "platform/windows/WindowsDetail.h"

namespace zedireve::platform {

namespace {

// FILETIME-scale ticks (100 ns steps from 1601-01-01 UTC) as nanoseconds since 1970.
std::int64_t unix_ns(std::int64_t ticks) {
    constexpr std::int64_t kUnixEpochTicks = 116444736000000000;
    return (ticks - kUnixEpochTicks) * 100;
}

}  // namespace

std::optional<FileStamp> read_file_stamp(const std::filesystem::path& path) {
    // Attributes only: no share mode applies, so the file stays free for every
    // other reader, writer or rename. Backup semantics open folders too.
    const HANDLE handle =
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    const bool ok = GetFileInformationByHandle(handle, &info) != 0 &&
                    GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) != 0;
    CloseHandle(handle);
    if (!ok) return std::nullopt;

    const auto last_write = static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                                      info.ftLastWriteTime.dwLowDateTime);
    FileStamp stamp;
    stamp.size_bytes = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    stamp.modified_ns = unix_ns(last_write);
    stamp.changed_ns = unix_ns(basic.ChangeTime.QuadPart);
    stamp.device = info.dwVolumeSerialNumber;
    stamp.file_id = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return stamp;
}

namespace {

// The final path of what `path` opens, links followed: short names expanded,
// mapped drives and \\?\ forms resolved; nothing when it cannot be opened.
std::optional<std::filesystem::path> final_path_of(const std::filesystem::path& path) {
    const HANDLE handle =
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    std::wstring text(MAX_PATH, L'\0');
    DWORD length = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        length = GetFinalPathNameByHandleW(handle, text.data(), static_cast<DWORD>(text.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length < text.size()) break;
        text.resize(length);  // too short: the size needed, its terminator included
    }
    CloseHandle(handle);
    if (length == 0 || length >= text.size()) return std::nullopt;
    text.resize(length);
    return std::filesystem::path(text);
}

// "\\?\C:\a" as "C:\a" and "\\?\UNC\server\share\a" as "\\server\share\a":
// the forms a user knows and every call takes; other forms stay.
std::filesystem::path without_long_path_prefix(const std::filesystem::path& path) {
    const std::wstring& text = path.native();
    if (text.starts_with(LR"(\\?\UNC\)")) return std::filesystem::path(LR"(\\)" + text.substr(8));
    const bool drive = text.size() >= 6 && text.starts_with(LR"(\\?\)") && iswalpha(text[4]) && text[5] == L':' &&
                       (text.size() == 6 || text[6] == L'\\');
    return drive ? std::filesystem::path(text.substr(4)) : path;
}

}  // namespace

// The final path of the deepest part of `path` that can be opened, and the
// names after it as written (a file not there yet has no other spelling).
std::filesystem::path final_path(const std::filesystem::path& path) {
    // A \\?\ path is taken as it stands: std::filesystem reads it as relative.
    std::filesystem::path at = path;
    if (path.native().rfind(L"\\\\?\\", 0) != 0) {
        std::error_code ec;
        at = std::filesystem::absolute(path, ec);
        if (ec) return without_long_path_prefix(detail::canonical_or_normal(path));
        at = at.lexically_normal();
    }
    std::vector<std::filesystem::path> missing;  // names below `at`, innermost first
    for (;;) {
        if (std::optional<std::filesystem::path> found = final_path_of(at)) {
            for (auto name = missing.rbegin(); name != missing.rend(); ++name) *found /= *name;
            return without_long_path_prefix(*found);
        }
        if (!at.has_relative_path() || !at.has_filename())
            return without_long_path_prefix(detail::canonical_or_normal(path));
        missing.push_back(at.filename());
        at = at.parent_path();
    }
}

// The file index of NTFS, ReFS and FAT volumes stays with the file.
bool file_ids_last(const std::filesystem::path&) { return true; }

// Windows itself takes any letter case of a name for the one file.
std::filesystem::path listed_path(const std::filesystem::path& path) { return path; }

// Nothing is held: the replacement would fail on an open handle.
FileHold FileHold::of(const std::filesystem::path&) { return {}; }

void FileHold::release() { handle_ = -1; }

// The writer's handle refuses the removal itself.
bool file_held_by_writer(const std::filesystem::path&) { return false; }

bool process_running(long pid) {
    if (pid <= 0) return true;
    const auto id = static_cast<DWORD>(pid);
    if (id == GetCurrentProcessId()) return true;
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    // ERROR_INVALID_PARAMETER: no process has the id. Anything else (access
    // denied) means it exists.
    if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
    DWORD exit_code = 0;
    const bool queried = GetExitCodeProcess(process, &exit_code) != 0;
    CloseHandle(process);
    // An ended process whose handle someone still holds has an exit code.
    return !queried || exit_code == STILL_ACTIVE;
}

}  // namespace zedireve::platform
