// The Windows form of FileOutput: C runtime descriptors for the writes (errno
// as on Linux), MoveFileExW with write-through for the commit. Without the
// replace flag the move fails on an existing target, like RENAME_NOREPLACE.
// A new file gets its folder's inheritable entries, as any program's; a
// private copy is created with a protected DACL that grants its maker alone
// and takes the target's DACL and attributes when keep_permissions_of asks
// (the attributes again just before the move); a read-only target is
// refused, as Windows refuses it (Wine would replace it and drop the flag). A replacement is
// refused while anyone has the target open, even for a moment (another
// thread reading its identity, a virus scanner, the search indexer): the
// move is tried again for a short while before it fails.
//
// Not ReplaceFileW, which keeps those too: Wine's leaves a file of its own
// (rf*.tmp) in the folder whenever the target is held.

#include "fs/FileOutput.h"
#include "fs/Wait.h"
#include "fs/windows/WindowsErrno.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <vector>

namespace zedireve::fs {
namespace stdfs = std::filesystem;

namespace {

// How long a replacement is tried while another holds the target.
constexpr std::chrono::milliseconds kReplaceWait{500};

// The attributes a replacement keeps of its target. Not read-only, which
// makes the replacement refused.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Errors of a disk that keeps no security (FAT, exFAT, some shares).
bool lacks_security(DWORD error) { return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION; }

std::string win32_text(DWORD error) {
    return system_error_text(std::error_code(static_cast<int>(error), std::system_category()));
}

// Gives `file` the DACL of `target` as it stands (inherited entries and
// protection included: the move keeps a file's DACL within its volume). The
// reason it could not, or empty: given, or a disk without security, where
// neither file has a DACL. A target without a DACL, open to everyone, is not
// copied: the file stays its maker's.
std::string take_dacl(const stdfs::path& file, const stdfs::path& target) {
    DWORD size = 0;
    if (!GetFileSecurityW(target.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size) && size == 0) {
        const DWORD error = GetLastError();
        return lacks_security(error) ? std::string() : win32_text(error);
    }
    std::vector<BYTE> descriptor(size);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetFileSecurityW(target.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), size, &size) ||
        !GetSecurityDescriptorDacl(descriptor.data(), &present, &dacl, &defaulted))
        return win32_text(GetLastError());
    if (!present || dacl == nullptr) return "the file replaced has no access list, which opens it to everyone";
    if (!SetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION, descriptor.data()))
        return win32_text(GetLastError());
    return {};
}

// The attributes of the target that a replacement keeps; the reason they
// could not be given, or empty.
std::string take_attributes(const stdfs::path& file, DWORD target_attributes) {
    const DWORD own = GetFileAttributesW(file.c_str());
    if (own == INVALID_FILE_ATTRIBUTES) return win32_text(GetLastError());
    const DWORD wanted = (own & ~kKeptAttributes) | (target_attributes & kKeptAttributes);
    if (wanted != own && !SetFileAttributesW(file.c_str(), wanted)) return win32_text(GetLastError());
    return {};
}

// A descriptor whose protected DACL grants the process's user alone, or
// empty when the user cannot be read. Freed with LocalFree.
PSECURITY_DESCRIPTOR private_descriptor() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size > 0 ? size : 1);
    LPWSTR sid_text = nullptr;
    const bool named = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
                       ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid_text);
    CloseHandle(token);
    if (!named) return nullptr;
    const std::wstring text = L"D:P(A;;FA;;;" + std::wstring(sid_text) + L")";
    LocalFree(sid_text);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return nullptr;
    return descriptor;
}

// The sentence of attributes a replacement could not keep.
constexpr const char* kAttributesNotKeptNote = "The attributes of the file replaced could not be kept";

// Adds `what (why)` to `note` unless `why` is empty or the note says it already.
void add_note(std::string& note, const char* what, const std::string& why) {
    if (why.empty()) return;
    const std::string sentence = std::string(what) + " (" + why + ")";
    if (note.find(sentence) != std::string::npos) return;
    if (!note.empty()) note += "; ";
    note += sentence;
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

// CREATE_NEW: an existing name, a link included, is never opened. Shared as
// _wopen shares, not inherited by child processes; a private copy is its
// maker's alone, a new file gets what the folder passes on.
int FileOutput::open_new(const stdfs::path& path, Creation how) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (how == Creation::PrivateCopy) {
        descriptor = private_descriptor();
        if (descriptor == nullptr) {
            errno = EACCES;
            return -1;
        }
    }
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    const DWORD error = GetLastError();
    if (descriptor != nullptr) LocalFree(descriptor);
    if (file == INVALID_HANDLE_VALUE) {
        errno = errno_for_win32_error(error);
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        DeleteFileW(path.c_str());
        errno = EMFILE;
    }
    return fd;
}

// For writing: FlushFileBuffers needs a handle that may write.
int FileOutput::open_existing(const stdfs::path& path) {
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

// Windows keeps no owner, group or mode of this kind: the DACL is all. A
// private copy keeps the DACL it was created with, its maker's alone. The
// target's attributes are taken here too, so that the note is whole before
// the commit (the move takes them again, in case they changed).
void FileOutput::keep_rights_of(const stdfs::path& file, bool privacy) {
    rights_note_.clear();
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (fd_ < 0 || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
    rights_given_ = true;
    if (privacy) return;
    add_note(rights_note_, kAccessListNotKeptNote, take_dacl(temp_, file));
    if (file == target_) add_note(rights_note_, kAttributesNotKeptNote, take_attributes(temp_, attributes));
}

// The DACL and attributes are given by the file's name, open or not.
bool FileOutput::renew_rights() {
    if (rights_source_.empty() || rights_private_) return true;
    if (temp_.empty()) {
        errno = ENOENT;
        return fail();
    }
    const DWORD attributes = GetFileAttributesW(rights_source_.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = attributes == INVALID_FILE_ATTRIBUTES ? errno_for_win32_error(GetLastError()) : EISDIR;
        return fail();
    }
    rights_note_.clear();
    add_note(rights_note_, kAccessListNotKeptNote, take_dacl(temp_, rights_source_));
    if (rights_source_ == target_) add_note(rights_note_, kAttributesNotKeptNote, take_attributes(temp_, attributes));
    return true;
}

bool FileOutput::link_file(const stdfs::path& from, const stdfs::path& to) {
    if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return true;
    const DWORD error = GetLastError();
    // FAT, exFAT and some network shares have no hard links.
    errno = error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ? EOPNOTSUPP : errno_for_win32_error(error);
    return false;
}

// The moves let go of keep_held's handle first: it does not share deletion.
bool FileOutput::rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
    let_go_of_hold();
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    failed_move_ = GetLastError();
    errno = errno_for_win32_error(failed_move_);
    return false;
}

bool FileOutput::rename_replacing(const stdfs::path& from, const stdfs::path& to) {
    let_go_of_hold();
    const DWORD target_attributes = GetFileAttributesW(to.c_str());
    if (target_attributes != INVALID_FILE_ATTRIBUTES && !(target_attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (target_attributes & FILE_ATTRIBUTE_READONLY) {
            failed_move_ = ERROR_ACCESS_DENIED;
            errno = EACCES;
            return false;
        }
        // An adopted file given no rights takes the target's DACL now.
        if (!owns_temp_ && !rights_given_) add_note(rights_note_, kAccessListNotKeptNote, take_dacl(from, to));
        add_note(rights_note_, kAttributesNotKeptNote, take_attributes(from, target_attributes));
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

void FileOutput::remove_file(const stdfs::path& path) { _wunlink(path.c_str()); }

// A writer's handle refuses the removal itself.
bool remove_unheld_file(const stdfs::path& file) { return DeleteFileW(file.c_str()) != 0; }

// MOVEFILE_WRITE_THROUGH has put the move on the disk already.
void sync_parent_folder(const stdfs::path&) {}

// Windows has no path that follows a descriptor: the temporary name serves.
stdfs::path FileOutput::descriptor_path() const { return temp_; }

}  // namespace zedireve::fs
