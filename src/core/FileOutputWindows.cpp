// The Windows form of FileOutput: C runtime descriptors for the writes (errno
// as on Linux), MoveFileExW with write-through for the commit. Without the
// replace flag the move fails on an existing target, like RENAME_NOREPLACE.
// A replacement keeps the target's DACL and attributes, which the new file
// takes just before the move; a read-only target is refused, as Windows
// refuses it (Wine would replace it and drop the flag). A replacement is
// refused while anyone has the target open, even for a moment (another
// thread reading its identity, a virus scanner, the search indexer): the
// move is tried again for a short while before it fails.
//
// Not ReplaceFileW, which keeps those too: Wine's leaves a file of its own
// (rf*.tmp) in the folder whenever the target is held.
#ifdef _WIN32

#include "core/FileOutput.h"
#include "core/Progress.h"
#include "core/WindowsErrno.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <vector>

namespace zedireve::core {
namespace fs = std::filesystem;

namespace {

// How long a replacement is tried while another holds the target.
constexpr std::chrono::milliseconds kReplaceWait{500};

// The attributes a replacement keeps of its target. Not read-only, which
// makes the replacement refused.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Gives `file` the DACL of `target` as it stands (inherited entries and
// protection included: the move keeps a file's DACL within its volume) and
// the attributes of it that a replacement keeps. Best effort: a disk without
// ACLs (FAT, exFAT) has no DACL to give.
void take_dacl_and_attributes(const fs::path& file, const fs::path& target, DWORD target_attributes) {
    DWORD size = 0;
    GetFileSecurityW(target.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
    std::vector<BYTE> descriptor(size);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    // A descriptor without a DACL would open the file to everyone.
    if (size > 0 && GetFileSecurityW(target.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), size, &size) &&
        GetSecurityDescriptorDacl(descriptor.data(), &present, &dacl, &defaulted) && present && dacl != nullptr)
        SetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION, descriptor.data());
    const DWORD own = GetFileAttributesW(file.c_str());
    if (own == INVALID_FILE_ATTRIBUTES) return;
    const DWORD wanted = (own & ~kKeptAttributes) | (target_attributes & kKeptAttributes);
    if (wanted != own) SetFileAttributesW(file.c_str(), wanted);
}

}  // namespace

int errno_for_win32_error(unsigned long error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return EEXIST;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        default:
            return EIO;
    }
}

// CREATE_NEW underneath: an existing name, a link included, is never opened.
int FileOutput::open_new(const fs::path& path) {
    return _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

// For writing: FlushFileBuffers needs a handle that may write.
int FileOutput::open_existing(const fs::path& path) {
    return _wopen(path.c_str(), _O_RDWR | _O_BINARY | _O_NOINHERIT);
}

long long FileOutput::write_some(int fd, const char* data, std::size_t size) {
    const unsigned chunk = static_cast<unsigned>(size < (1u << 30) ? size : (1u << 30));
    return _write(fd, data, chunk);
}

bool FileOutput::sync_descriptor(int fd) { return _commit(fd) == 0; }

bool FileOutput::close_descriptor(int fd) { return _close(fd) == 0; }

// A second handle of the file, with the writer's access and sharing: while
// it is open nobody can remove or move the file, this writer included.
std::intptr_t FileOutput::duplicate_hold(int fd) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    HANDLE hold = nullptr;
    if (handle == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &hold, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        errno = handle == INVALID_HANDLE_VALUE ? EBADF : errno_for_win32_error(GetLastError());
        return -1;
    }
    return reinterpret_cast<std::intptr_t>(hold);
}

void FileOutput::close_hold(std::intptr_t hold) { CloseHandle(reinterpret_cast<HANDLE>(hold)); }

// Writes are cached until the sync; nothing to start here.
void FileOutput::start_writeback(std::uint64_t, std::uint64_t) {}

// Windows keeps no owner, group or mode of this kind; a replacement keeps
// the target's DACL and attributes (rename_replacing).
void FileOutput::keep_rights_of(const fs::path&, bool) { rights_note_.clear(); }

bool FileOutput::link_file(const fs::path& from, const fs::path& to) {
    if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return true;
    const DWORD error = GetLastError();
    // FAT, exFAT and some network shares have no hard links.
    errno = error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ? EOPNOTSUPP : errno_for_win32_error(error);
    return false;
}

// The moves let go of keep_held's handle first: it does not share deletion.
bool FileOutput::rename_no_replace(const fs::path& from, const fs::path& to) {
    let_go_of_hold();
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    failed_move_ = GetLastError();
    errno = errno_for_win32_error(failed_move_);
    return false;
}

bool FileOutput::rename_replacing(const fs::path& from, const fs::path& to) {
    let_go_of_hold();
    const DWORD target_attributes = GetFileAttributesW(to.c_str());
    if (target_attributes != INVALID_FILE_ATTRIBUTES && !(target_attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (target_attributes & FILE_ATTRIBUTE_READONLY) {
            failed_move_ = ERROR_ACCESS_DENIED;
            errno = EACCES;
            return false;
        }
        take_dacl_and_attributes(from, to, target_attributes);
    }
    DWORD error = ERROR_SUCCESS;
    poll_until(kReplaceWait, nullptr, [&] {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH | MOVEFILE_REPLACE_EXISTING)) {
            error = ERROR_SUCCESS;
            return true;
        }
        error = GetLastError();
        return error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION;  // else held: tried again
    });
    if (error == ERROR_SUCCESS) return true;
    failed_move_ = error;
    errno = errno_for_win32_error(error);
    return false;
}

void FileOutput::remove_file(const fs::path& path) { _wunlink(path.c_str()); }

// A writer's handle refuses the removal itself.
bool remove_unheld_file(const fs::path& file) { return DeleteFileW(file.c_str()) != 0; }

// MOVEFILE_WRITE_THROUGH has put the move on the disk already.
void sync_parent_folder(const fs::path&) {}

// Windows has no path that follows a descriptor: the temporary name serves.
fs::path FileOutput::descriptor_path() const { return temp_; }

}  // namespace zedireve::core

#endif  // _WIN32
