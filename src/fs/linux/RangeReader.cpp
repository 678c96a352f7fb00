/*
 * Opens and inspects regular files through statx, turning each answer into a struct stat or a
 * FileStamp. The detail helpers share statx_now, which passes AT_STATX_FORCE_SYNC, so size and
 * times are fetched from the file system rather than taken from what the kernel has cached, and an
 * empty path inspects the descriptor itself. open_regular_with opens a file and then refuses
 * anything that is not a regular file. RangeReader reads and copies byte ranges by explicit
 * offset, so the descriptor's own offset is never moved.
 */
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
    // An empty path switches to AT_EMPTY_PATH, so the call describes `fd` itself; this is how the
    // RangeReader members stat their open file.
    const int flags = (path[0] == '\0' ? AT_EMPTY_PATH : 0) | AT_STATX_FORCE_SYNC;
    return ::statx(fd, path, flags, mask, &now) == 0;
}

void status_of_statx(const struct statx& now, struct stat& out) {
    // Only the fields the stamp uses are filled; every other field stays zero.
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
    // mount_id is left unset when the kernel does not report a mount id.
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

OpenedFile open_regular_with(const std::filesystem::path& path, int extra_flags, FileStamp* stamp) {
    OpenedFile opened;
    // O_NONBLOCK: a pipe opens at once instead of waiting for a writer, and
    // is refused below with anything else that is not a regular file.
    int fd = -1;
    // The open is retried when a signal interrupts it.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        opened.error = errno;
        return opened;
    }
    // The kind, and the stamp when asked for, from one status.
    struct statx now {};
    // Without a stamp only the type is needed, so a plain statx for STATX_TYPE is made, without
    // forced sync.
    const bool known = stamp != nullptr ? statx_now(fd, "", kStampMask, now)
                                        : ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &now) == 0;
    if (!known) {
        opened.error = errno;
    } else if (!S_ISREG(now.stx_mode)) {
        // A folder gives EISDIR and anything else ENOTSUP, both with not_regular set; a failed
        // statx keeps its own errno and leaves not_regular false.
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

OpenedFile open_regular_file(const std::filesystem::path& path, FileStamp* stamp) {
    return open_regular_with(path, 0, stamp);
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
        // No statx call is made for an empty path.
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
    // For 2 s and 5 ns this gives 2000000005.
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

void RangeReader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RangeReader::size(std::uint64_t& bytes) const {
    struct stat info{};
    // The size comes from a forced-sync status, not from one cached earlier.
    if (!detail::status_now(fd_, "", info)) return false;
    bytes = static_cast<std::uint64_t>(info.st_size);
    return true;
}

bool RangeReader::stamp(FileStamp& out) const { return fd_ >= 0 && detail::stamp_now(fd_, "", out); }

bool RangeReader::read_at(std::uint64_t offset, void* data, std::size_t n) const {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        // pread reads at `offset` without moving the descriptor's position, so several readers can
        // share one RangeReader.
        const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        // The end of the file (0) before `n` bytes counts as failure; any bytes read up to then
        // have already been written to `data`.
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
        // Each call asks for at most 1 GiB; copying 3 GiB takes three rounds.
        const std::size_t chunk = left < (1u << 30) ? static_cast<std::size_t>(left) : (1u << 30);
        // A null output offset writes at out_fd's current position and advances it, while `from`
        // is recomputed from `copied` on each round.
        const ssize_t n = ::copy_file_range(fd_, &from, out_fd, nullptr, chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // The loop stops on an error or at the end of the file, so the count returned may be below
        // `size`.
        if (n <= 0) break;
        copied += static_cast<std::uint64_t>(n);
    }
    return copied;
}

}  // namespace zedireve::fs
