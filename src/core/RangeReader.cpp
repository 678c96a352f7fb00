/*
 * Reads byte ranges of one regular file through the single descriptor in fd_. open must come
 * first: it closes any earlier descriptor, stores the errno of a failed open or a refusal in
 * error_, and leaves fd_ at -1 on failure, so size and stamp then answer false. read_at and
 * copy_to take explicit offsets and never move fd_'s own file position.
 */
#include "core/RangeReader.h"

// The POSIX form; RangeReaderWindows.cpp holds the Windows one.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zedireve::core {

RangeReader::~RangeReader() {
    if (fd_ >= 0) ::close(fd_);
}

bool RangeReader::open(const std::filesystem::path& path) {
    // Reopening closes the earlier descriptor first, so one reader holds at most one file.
    if (fd_ >= 0) ::close(fd_);
    // O_NONBLOCK: a pipe opens at once instead of waiting for a writer, and
    // is refused below with anything else that is not a regular file.
    do {
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    error_ = fd_ < 0 ? errno : 0;
    if (fd_ < 0) return false;
    struct stat info{};
    int refused = 0;
    if (::fstat(fd_, &info) != 0) refused = errno;
    else if (S_ISDIR(info.st_mode)) refused = EISDIR;
    else if (!S_ISREG(info.st_mode)) refused = ENOTSUP;
    if (refused != 0) {
        ::close(fd_);
        fd_ = -1;
        error_ = refused;
        return false;
    }
    // Blocking mode returns once the file is known to be regular, so later reads wait as usual; a
    // failed F_GETFL leaves O_NONBLOCK set.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    return true;
}

bool RangeReader::size(std::uint64_t& bytes) const {
    struct stat info{};
    if (::fstat(fd_, &info) != 0) return false;
    bytes = static_cast<std::uint64_t>(info.st_size);
    return true;
}

bool RangeReader::stamp(OpenFileStamp& out) const {
    struct stat info{};
    if (fd_ < 0 || ::fstat(fd_, &info) != 0) return false;
    out.size_bytes = static_cast<std::uint64_t>(info.st_size);
    // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
    out.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    out.changed_ns = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    out.device = static_cast<std::uint64_t>(info.st_dev);
    out.file_id = static_cast<std::uint64_t>(info.st_ino);
    out.file_id_high = 0;
    return true;
}

bool RangeReader::read_at(std::uint64_t offset, void* data, std::size_t n) const {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        // A zero return is end of file before n bytes arrived, so a range running past the end
        // fails as a whole.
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
        // Each call asks for at most 1 GiB; 3 GiB left takes at least three calls.
        const std::size_t chunk = left < (1u << 30) ? static_cast<std::size_t>(left) : (1u << 30);
        const ssize_t n = ::copy_file_range(fd_, &from, out_fd, nullptr, chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // An error or zero stops early; the returned count, compared with size, shows a short
        // copy.
        if (n <= 0) break;
        copied += static_cast<std::uint64_t>(n);
    }
    return copied;
}

}  // namespace zedireve::core

#endif  // _WIN32
