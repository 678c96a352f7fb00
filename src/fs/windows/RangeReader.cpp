// The Windows form of RangeReader: the handle of open_regular_file, kept as a
// C runtime descriptor, read with ReadFile at an offset.

#include "fs/RangeReader.h"
#include "fs/windows/WindowsErrno.h"
#include "fs/windows/WindowsFileId.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>

namespace zedireve::fs {

namespace detail {

OpenedFile open_regular_file(const std::filesystem::path& path, FileStamp* stamp) {
    OpenedFile opened;
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        opened.system_code = GetLastError();
        opened.error = errno_for_win32_error(opened.system_code);
        // A folder opens only with backup semantics: refused as "access
        // denied", it is a file of another kind, as on Linux.
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (opened.system_code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            opened.error = EISDIR;
            opened.not_regular = true;
        }
        return opened;
    }
    // A named pipe or a device is refused, as on Linux.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        opened.error = ENOTSUP;
        opened.not_regular = true;
        return opened;
    }
    if (stamp != nullptr && !stamp_of_handle(handle, *stamp)) {
        opened.system_code = GetLastError();
        opened.error = opened.system_code != 0 ? errno_for_win32_error(opened.system_code) : EIO;
        CloseHandle(handle);
        return opened;
    }
    // The descriptor owns the handle from here on.
    opened.fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (opened.fd < 0) {
        opened.error = errno;
        CloseHandle(handle);
    }
    return opened;
}

}  // namespace detail

void RangeReader::close() {
    if (fd_ >= 0) _close(fd_);
    fd_ = -1;
}

bool RangeReader::size(std::uint64_t& bytes) const {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    LARGE_INTEGER size_now{};
    if (handle == INVALID_HANDLE_VALUE || !GetFileSizeEx(handle, &size_now)) {
        errno = handle == INVALID_HANDLE_VALUE ? EBADF : errno_for_win32_error(GetLastError());
        return false;
    }
    bytes = static_cast<std::uint64_t>(size_now.QuadPart);
    return true;
}

namespace {

// FILETIME-scale ticks (100 ns steps from 1601-01-01 UTC) as nanoseconds since 1970.
std::int64_t unix_ns(std::int64_t ticks) {
    constexpr std::int64_t kUnixEpochTicks = 116444736000000000;
    return (ticks - kUnixEpochTicks) * 100;
}

}  // namespace

bool RangeReader::stamp(FileStamp& out) const {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    return handle != INVALID_HANDLE_VALUE && detail::stamp_of_handle(handle, out);
}

bool detail::path_stamp(const std::filesystem::path& path, FileStamp& out) {
    // Attributes only: no share mode applies, so the file stays free for every
    // other reader, writer or rename. Backup semantics open folders too.
    const HANDLE handle =
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool ok = stamp_of_handle(handle, out);
    CloseHandle(handle);
    return ok;
}

detail::LookedFile detail::look_regular_file(const std::filesystem::path& path) {
    LookedFile looked;
    // Attributes only, as path_stamp: no share mode applies, and a link is
    // followed as open_regular_file follows it. Backup semantics open folders too.
    const HANDLE handle =
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        looked.refusal.system_code = GetLastError();
        looked.refusal.error = errno_for_win32_error(looked.refusal.system_code);
        return looked;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool disk_file = GetFileType(handle) == FILE_TYPE_DISK;
    const bool attributes = disk_file && GetFileInformationByHandle(handle, &info) != 0;
    if (!disk_file) {
        looked.refusal.error = ENOTSUP;  // a named pipe or a device
        looked.refusal.not_regular = true;
    } else if (attributes && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        looked.refusal.error = EISDIR;
        looked.refusal.not_regular = true;
    } else if (!attributes || !stamp_of_handle(handle, looked.stamp)) {
        const DWORD code = GetLastError();
        looked.refusal.system_code = code;
        looked.refusal.error = code != 0 ? errno_for_win32_error(code) : EIO;
    }
    CloseHandle(handle);
    return looked;
}

// Size, last write, change time and id.
bool detail::stamp_of_handle(void* handle, FileStamp& out) {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    const std::optional<WindowsFileId> id = read_file_id(handle);
    if (!id || GetFileInformationByHandle(handle, &info) == 0 ||
        GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) == 0)
        return false;
    const auto last_write = static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                                      info.ftLastWriteTime.dwLowDateTime);
    out.size_bytes = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    out.modified_ns = unix_ns(last_write);
    out.changed_ns = unix_ns(basic.ChangeTime.QuadPart);
    out.device = id->device;
    out.file_id = id->file_id;
    out.file_id_high = id->file_id_high;
    return true;
}

bool RangeReader::read_at(std::uint64_t offset, void* data, std::size_t n) const {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    if (handle == INVALID_HANDLE_VALUE) return false;
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        // The offset travels with each call; the handle's own position is not used.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD chunk = n < (1u << 30) ? static_cast<DWORD>(n) : (1u << 30);
        DWORD got = 0;
        if (!ReadFile(handle, p, chunk, &got, &at)) {
            // As pread: errno says why, and stays as it was at the end of the file.
            const DWORD error = GetLastError();
            if (error != ERROR_HANDLE_EOF) errno = errno_for_win32_error(error);
            return false;
        }
        if (got == 0) return false;
        p += got;
        n -= got;
        offset += got;
    }
    return true;
}

std::uint64_t RangeReader::copy_to(int, std::uint64_t, std::uint64_t) const { return 0; }

}  // namespace zedireve::fs
