#include "fs/RangeReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "fs/SystemErrorText.h"

namespace zedireve::fs {

namespace detail {

namespace {

#ifdef STATX_MNT_ID
constexpr unsigned kStampMask = STATX_BASIC_STATS | STATX_MNT_ID;
#else
constexpr unsigned kStampMask = STATX_BASIC_STATS;  // headers older than Linux 5.8: no mount id
#endif

bool statx_now(int fd, const char* path, unsigned mask, struct statx& now) {
    const int flags = (path[0] == '\0' ? AT_EMPTY_PATH : 0) | AT_STATX_FORCE_SYNC;
    return ::statx(fd, path, flags, mask, &now) == 0;
}

void status_of_statx(const struct statx& now, struct stat& out) {
    out = {};
    out.st_dev = makedev(now.stx_dev_major, now.stx_dev_minor);
    out.st_ino = static_cast<ino_t>(now.stx_ino);
    out.st_mode = now.stx_mode;
    out.st_nlink = static_cast<nlink_t>(now.stx_nlink);
    out.st_uid = now.stx_uid;
    out.st_gid = now.stx_gid;
    out.st_size = static_cast<off_t>(now.stx_size);
    out.st_mtim = {static_cast<time_t>(now.stx_mtime.tv_sec), static_cast<long>(now.stx_mtime.tv_nsec)};
    out.st_ctim = {static_cast<time_t>(now.stx_ctime.tv_sec), static_cast<long>(now.stx_ctime.tv_nsec)};
}

FileStamp stamp_of_statx(const struct statx& now) {
    struct stat status {};
    status_of_statx(now, status);
    FileStamp stamp = stamp_of_status(status);
#ifdef STATX_MNT_ID
    if ((now.stx_mask & STATX_MNT_ID) != 0) stamp.mount_id = now.stx_mnt_id;
#endif
    return stamp;
}

}  // namespace

bool status_now(int fd, const char* path, struct stat& out) {
    struct statx now {};
    if (!statx_now(fd, path, STATX_BASIC_STATS, now)) return false;
    status_of_statx(now, out);
    return true;
}

namespace {

// open_regular_file's open, with `extra_flags` added.
OpenedFile open_regular(const std::filesystem::path& path, int extra_flags, FileStamp* stamp) {
    OpenedFile opened;
    // O_NONBLOCK: a pipe opens at once instead of waiting for a writer, and
    // is refused below with anything else that is not a regular file.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        opened.error = errno;
        return opened;
    }
    // The kind, and the stamp when asked for, from one status.
    struct statx now {};
    const bool known = stamp != nullptr ? statx_now(fd, "", kStampMask, now)
                                        : ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &now) == 0;
    if (!known) {
        opened.error = errno;
    } else if (!S_ISREG(now.stx_mode)) {
        opened.error = S_ISDIR(now.stx_mode) ? EISDIR : ENOTSUP;
        opened.not_regular = true;
    }
    if (opened.error != 0) {
        ::close(fd);
        return opened;
    }
    if (stamp != nullptr) *stamp = stamp_of_statx(now);
    // The status flags the open set, but O_NONBLOCK.
    ::fcntl(fd, F_SETFL, extra_flags);
    opened.fd = fd;
    return opened;
}

}  // namespace

OpenedFile open_regular_file(const std::filesystem::path& path, FileStamp* stamp) {
    return open_regular(path, 0, stamp);
}

bool stamp_now(int fd, const char* path, FileStamp& out) {
    struct statx now {};
    if (!statx_now(fd, path, kStampMask, now)) return false;
    out = stamp_of_statx(now);
    return true;
}

LookedFile look_regular_file(const std::filesystem::path& path) {
    LookedFile looked;
    struct statx now {};
    // An empty path names no file (statx would read the working folder).
    if (path.empty()) {
        looked.refusal.error = ENOENT;
    } else if (!statx_now(AT_FDCWD, path.c_str(), kStampMask, now)) {
        looked.refusal.error = errno;
    } else if (!S_ISREG(now.stx_mode)) {
        looked.refusal.error = S_ISDIR(now.stx_mode) ? EISDIR : ENOTSUP;
        looked.refusal.not_regular = true;
    } else {
        looked.stamp = stamp_of_statx(now);
    }
    return looked;
}

FileStamp stamp_of_status(const struct stat& status) {
    FileStamp stamp;
    stamp.size_bytes = static_cast<std::uint64_t>(status.st_size);
    stamp.modified_ns = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    stamp.changed_ns = static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
    stamp.device = static_cast<std::uint64_t>(status.st_dev);
    stamp.file_id = static_cast<std::uint64_t>(status.st_ino);
    return stamp;
}

bool path_stamp(const std::filesystem::path& path, FileStamp& out) {
    return stamp_now(AT_FDCWD, path.c_str(), out);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Reads past the caches

namespace {

// What O_DIRECT asks of a read's offset, length and buffer on a disk that
// asks anything (FUSE asks nothing): a page covers every logical block size.
constexpr std::size_t kDirectAlign = 4096;

enum class DirectRead : std::uint8_t { Read, Unsupported, Failed };

// The first `n` bytes of the file open with O_DIRECT as `fd`, read in
// aligned steps into an aligned buffer. Unsupported when the disk refuses
// the first read (EINVAL); a refusal after a read that came up short is the
// file's end, since only its end shortens a direct read where offsets must
// be aligned.
DirectRead read_direct(int fd, std::size_t n, std::vector<std::uint8_t>& bytes, int& error) {
    const std::size_t want = (n + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
    struct AlignedFree {
        void operator()(std::uint8_t* p) const { ::operator delete(p, std::align_val_t{kDirectAlign}); }
    };
    const std::unique_ptr<std::uint8_t, AlignedFree> buffer(
        static_cast<std::uint8_t*>(::operator new(want > 0 ? want : kDirectAlign, std::align_val_t{kDirectAlign})));
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, buffer.get() + got, want - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EINVAL) {
            if (got == 0) return DirectRead::Unsupported;
            break;
        }
        if (r < 0) {
            error = errno;
            return DirectRead::Failed;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    bytes.assign(buffer.get(), buffer.get() + (got < n ? got : n));
    return DirectRead::Read;
}

// The same through the page cache, its pages of the file dropped first
// (they are the kernel's copy of this node alone, so this reaches no further
// than the layer the path goes through).
bool read_dropping_cache(int fd, std::size_t n, std::vector<std::uint8_t>& bytes, int& error) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    bytes.resize(n);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, bytes.data() + got, n - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            error = errno;
            return false;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    bytes.resize(got);
    return true;
}

}  // namespace

// O_DIRECT reads the disk itself: a local disk writes back what is dirty in
// the range first, and a FUSE layer opens the file under it with the same
// flag, so each layer asks the one below. A disk that refuses O_DIRECT
// (EINVAL at the open or at the first read) is read with its cached pages
// dropped instead.
bool read_head_from_disk(const std::filesystem::path& path, std::size_t n, std::vector<std::uint8_t>& bytes,
                         std::error_code& error) {
    detail::OpenedFile opened = detail::open_regular(path, O_DIRECT, nullptr);
    if (opened.fd < 0 && opened.error == EINVAL) opened = detail::open_regular(path, 0, nullptr);
    if (opened.fd < 0) {
        error = detail::open_error_code(opened);
        return false;
    }
    int failure = 0;
    bool ok = false;
    const int flags = ::fcntl(opened.fd, F_GETFL);
    if (flags >= 0 && (flags & O_DIRECT) != 0) {
        const DirectRead direct = read_direct(opened.fd, n, bytes, failure);
        ok = direct == DirectRead::Read;
        if (direct == DirectRead::Unsupported && ::fcntl(opened.fd, F_SETFL, flags & ~O_DIRECT) == 0)
            ok = read_dropping_cache(opened.fd, n, bytes, failure);
        else if (direct == DirectRead::Unsupported)
            failure = EINVAL;
    } else {
        ok = read_dropping_cache(opened.fd, n, bytes, failure);
    }
    ::close(opened.fd);
    if (!ok) error = {failure, std::generic_category()};
    return ok;
}

void RangeReader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RangeReader::size(std::uint64_t& bytes) const {
    struct stat info{};
    if (!detail::status_now(fd_, "", info)) return false;
    bytes = static_cast<std::uint64_t>(info.st_size);
    return true;
}

bool RangeReader::stamp(FileStamp& out) const { return fd_ >= 0 && detail::stamp_now(fd_, "", out); }

bool RangeReader::read_at(std::uint64_t offset, void* data, std::size_t n) const {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

std::uint64_t RangeReader::copy_to(int out_fd, std::uint64_t offset, std::uint64_t size) const {
    std::uint64_t copied = 0;
    while (copied < size) {
        auto from = static_cast<off_t>(offset + copied);
        const std::uint64_t left = size - copied;
        const std::size_t chunk = left < (1u << 30) ? static_cast<std::size_t>(left) : (1u << 30);
        const ssize_t n = ::copy_file_range(fd_, &from, out_fd, nullptr, chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        copied += static_cast<std::uint64_t>(n);
    }
    return copied;
}

}  // namespace zedireve::fs
