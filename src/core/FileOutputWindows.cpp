// The Windows form of FileOutput: C runtime descriptors for the writes (errno
// as on Linux), MoveFileExW with write-through for the commit. Without the
// replace flag the move fails on an existing target, like RENAME_NOREPLACE.
// A replacement is refused while anyone has the target open, even for a
// moment (another thread reading its identity, a virus scanner, the search
// indexer): the move is tried again for a short while before it fails.
#ifdef _WIN32

#include "core/FileOutput.h"
#include "core/WindowsErrno.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace zedireve::core {
namespace fs = std::filesystem;

namespace {

constexpr int kCreateAttempts = 16;
constexpr int kReplaceAttempts = 20;
constexpr DWORD kReplaceRetryMs = 25;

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

std::string system_error_text(int error_number) {
    std::string result = "System error " + std::to_string(error_number);
    char buffer[256] = {};
    if (strerror_s(buffer, sizeof buffer, error_number) != 0) return result;
    std::string_view message(buffer);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
    // The C runtime's text for numbers it does not know.
    if (!message.empty() && message != "Unknown error") result.append(": ").append(message);
    return result;
}

FileOutput::~FileOutput() { discard(); }

bool FileOutput::fail() {
    error_ = errno;
    return false;
}

bool FileOutput::create(const fs::path& target, std::string_view suffix) {
    discard();
    target_ = target;
    const fs::path suffix_path(std::u8string(suffix.begin(), suffix.end()));
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        attempted_ = unique_temp_path(target, suffix_path);
        if (FileOutputFault::strikes(FileOutputStep::Create)) break;
        // CREATE_NEW underneath: an existing name, a link included, is never opened.
        const int fd = _wopen(attempted_.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                              _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            fd_ = fd;
            temp_ = attempted_;
            return true;
        }
        if (errno != EEXIST) break;
    }
    return fail();
}

bool FileOutput::write(const void* data, std::size_t size) {
    if (size > 0 && FileOutputFault::strikes(FileOutputStep::Write)) return fail();
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const unsigned chunk = static_cast<unsigned>(size < (1u << 30) ? size : (1u << 30));
        const int n = _write(fd_, p, chunk);
        if (n < 0) return fail();
        if (n == 0) {  // no progress and no error: treat as a full device
            errno = ENOSPC;
            return fail();
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool FileOutput::sync() {
    if (FileOutputFault::strikes(FileOutputStep::Sync)) return fail();
    return _commit(fd_) == 0 || fail();
}

// Writes are cached until the sync; nothing to start here.
void FileOutput::start_writeback(std::uint64_t, std::uint64_t) {}

// Windows keeps no permission bits of this kind.
void FileOutput::keep_permissions_of(const fs::path&) {}

bool FileOutput::close() {
    if (fd_ < 0) return true;
    const int fd = fd_;
    fd_ = -1;
    if (FileOutputFault::strikes(FileOutputStep::Close)) {
        const int saved = errno;
        _close(fd);
        errno = saved;
        return fail();
    }
    return _close(fd) == 0 || fail();
}

bool FileOutput::link_file(const fs::path& from, const fs::path& to) {
    if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return true;
    const DWORD error = GetLastError();
    // FAT, exFAT and some network shares have no hard links.
    errno = error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ? EOPNOTSUPP : errno_for_win32_error(error);
    return false;
}

bool FileOutput::rename_no_replace(const fs::path& from, const fs::path& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    errno = errno_for_win32_error(GetLastError());
    return false;
}

bool FileOutput::rename_replacing(const fs::path& from, const fs::path& to) {
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH | MOVEFILE_REPLACE_EXISTING)) return true;
        const DWORD error = GetLastError();
        const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
        if (!held || attempt == kReplaceAttempts) {
            errno = errno_for_win32_error(error);
            return false;
        }
        Sleep(kReplaceRetryMs);
    }
}

bool FileOutput::create_empty_exclusively(const fs::path& path) {
    const int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
    if (fd < 0) return false;
    _close(fd);
    return true;
}

void FileOutput::remove_file(const fs::path& path) { _wunlink(path.c_str()); }

void FileOutput::discard() {
    if (fd_ >= 0) {
        _close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        _wunlink(temp_.c_str());
        temp_.clear();
    }
}

// MOVEFILE_WRITE_THROUGH has put the move on the disk already.
void sync_parent_folder(const fs::path&) {}

// Windows has no path that follows a descriptor: the temporary name serves.
fs::path FileOutput::descriptor_path() const { return temp_; }

}  // namespace zedireve::core

#endif  // _WIN32
