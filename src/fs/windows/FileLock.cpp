// Lock files through LockFileEx on a file opened delete-on-close and shared
// for deletion: the file goes when its last handle closes, and while it is
// going, opening it fails. A taker that gets the lock on a file whose name
// no longer leads to it starts over. A lock file is always empty: a file with
// bytes in it is somebody's own, and is let go of without being deleted.

#include <cerrno>

#include "fs/FileLockDetail.h"
#include "fs/Identity.h"
#include "fs/windows/WindowsErrno.h"
#include "fs/windows/WindowsFileId.h"

namespace zedireve::fs::detail {

LockTry try_lock_file(const std::filesystem::path& lock_file, std::intptr_t& handle, LockNode& node, int& error) {
    // A file with bytes is never opened delete-on-close.
    WIN32_FILE_ATTRIBUTE_DATA there{};
    if (GetFileAttributesExW(lock_file.c_str(), GetFileExInfoStandard, &there) &&
        !(there.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && (there.nFileSizeHigh != 0 || there.nFileSizeLow != 0)) {
        error = EEXIST;
        return LockTry::Failed;
    }
    const HANDLE file = CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // A lock file on its way out refuses new handles for a moment; a
        // folder without access refuses them for good, which only the end
        // of the wait tells apart.
        const DWORD attributes = GetFileAttributesW(lock_file.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            error = EISDIR;
            return LockTry::Failed;
        }
        if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) {
            error = code == ERROR_ACCESS_DENIED ? EACCES : 0;
            return LockTry::Busy;
        }
        error = errno_for_win32_error(code);
        return LockTry::Failed;
    }
    const auto give_up = [&](LockTry outcome, int code) {
        CloseHandle(file);
        error = code;
        return outcome;
    };
    if (GetFileType(file) != FILE_TYPE_DISK) return give_up(LockTry::Failed, EINVAL);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart != 0) {
        FILE_DISPOSITION_INFO keep{};
        keep.DeleteFile = FALSE;  // written meanwhile: keep it if the system lets this open
        SetFileInformationByHandle(file, FileDispositionInfo, &keep, sizeof keep);
        return give_up(LockTry::Failed, EEXIST);
    }
    const std::optional<WindowsFileId> held = read_file_id(file);
    if (held) node = {true, held->device, held->file_id, held->file_id_high};
    OVERLAPPED at{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD code = GetLastError();
        return code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING
                   ? give_up(LockTry::Busy, 0)
                   : give_up(LockTry::Failed, errno_for_win32_error(code));
    }
    const std::optional<FileStamp> named = read_file_stamp(lock_file);
    if (!named || !held || (held->file_id == 0 && held->file_id_high == 0) ||
        *held != WindowsFileId{named->device, named->file_id, named->file_id_high}) {
        UnlockFileEx(file, 0, 1, 0, &at);
        return give_up(LockTry::Moved, 0);
    }
    handle = reinterpret_cast<std::intptr_t>(file);
    return LockTry::Taken;
}

void unlock_file(const std::filesystem::path&, std::intptr_t handle) {
    const HANDLE file = reinterpret_cast<HANDLE>(handle);
    OVERLAPPED at{};
    UnlockFileEx(file, 0, 1, 0, &at);
    CloseHandle(file);  // delete-on-close removes the file with its last handle
}

}  // namespace zedireve::fs::detail
