// Atomic replacement and copies by the same route.
// A replacement: keep the target's permission bits on the temporary file,
// fsync it, rename it over the target, fsync the folder. The target is the
// whole old or the whole new file at every moment.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "core/FileOutput.h"
#include "platform/Platform.h"
#include "platform/PlatformCommon.h"
#include "platform/linux/LinuxDetail.h"

namespace zedireve::platform {
namespace fs = std::filesystem;
namespace {

using VoidResult = core::Result<void>;
using detail::kMissingTemp;
using detail::kMoveFailed;
using detail::kReplaceFailed;

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Closes the descriptor and reports whether that went well.
bool close_checked(int fd) {
    return ::close(fd) == 0 || errno == EINTR;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies the bytes of `source` into a new file `temp`, created exclusively.
// `created` tells whether `temp` is ours to remove; errno holds the cause on failure.
bool copy_bytes(const fs::path& source, const fs::path& temp, bool& created) {
    created = false;
    // O_NONBLOCK: a pipe at the source's name is refused below instead of waiting for a writer.
    const int in = open_retrying(source.c_str(), O_RDONLY | O_NONBLOCK);
    if (in < 0) return false;
    struct stat info{};
    if (::fstat(in, &info) != 0) {
        const int saved = errno;
        ::close(in);
        errno = saved;
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(in);
        errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    const int flags = ::fcntl(in, F_GETFL);
    if (flags >= 0) ::fcntl(in, F_SETFL, flags & ~O_NONBLOCK);
    const int out = open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (out < 0) {
        const int saved = errno;
        ::close(in);
        errno = saved;
        return false;
    }
    created = true;
    std::vector<char> buffer(1 << 20);
    bool ok = true;
    while (ok) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
        } else if (n == 0) {
            break;
        } else {
            ok = write_all(out, buffer.data(), static_cast<std::size_t>(n));
        }
    }
    // The copy takes the source's permission bits, as a read-only source stays read-only.
    if (ok && ::fchmod(out, info.st_mode & 0777) != 0) ok = false;
    const int saved = errno;
    ::close(in);
    if (!close_checked(out) && ok) return false;
    errno = saved;
    return ok;
}

}  // namespace

VoidResult atomic_replace_file(const fs::path& temp, const fs::path& target) {
    std::error_code ec;
    if (!fs::exists(temp, ec)) return VoidResult::failure(kMissingTemp, to_utf8(temp));

    // A device, pipe or socket at the target's name is never replaced by a file.
    struct stat target_info{};
    const bool target_exists = ::stat(target.c_str(), &target_info) == 0;
    if (target_exists && !S_ISREG(target_info.st_mode) && !S_ISDIR(target_info.st_mode)) {
        return VoidResult::failure(kReplaceFailed, "Not a regular file: " + to_utf8(target));
    }

    // A temporary file that cannot be flushed does not take the target's place;
    // the failure reads like the failed replacement or move it prevents.
    const char* failed = target_exists ? kReplaceFailed : kMoveFailed;

    // Read-only is enough for fsync, and works for a read-only temporary file;
    // O_NONBLOCK keeps a pipe planted at the name from blocking the open.
    const int fd = open_retrying(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return VoidResult::failure(failed, detail::format_system_error(errno));
    if (target_exists) ::fchmod(fd, target_info.st_mode & 07777);  // best effort: keep the target's bits
    if (::fsync(fd) != 0) {
        const int saved = errno;
        ::close(fd);
        return VoidResult::failure(failed, detail::format_system_error(saved));
    }
    ::close(fd);

    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return VoidResult::failure(failed, detail::format_system_error(errno));
    }
    core::sync_parent_folder(target);
    return VoidResult::success();
}

namespace detail {

std::optional<std::string> copy_to_new_file(const fs::path& source, const fs::path& temp) {
    bool created = false;
    if (copy_bytes(source, temp, created)) return std::nullopt;
    const int saved = errno;
    std::error_code ignored;
    if (created) fs::remove(temp, ignored);
    return format_system_error(saved);
}

}  // namespace detail

std::FILE* open_file(const fs::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

void ignore_file_size_signal() {
    struct sigaction action{};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGXFSZ, &action, nullptr);
}

}  // namespace zedireve::platform
