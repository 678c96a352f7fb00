#include "core/RangeReader.h"

// The POSIX form; RangeReaderWindows.cpp holds the Windows one.
#ifndef _WIN32

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zedireve::core {

RangeReader::~RangeReader() {
    if (fd_ >= 0) ::close(fd_);
}

bool RangeReader::open(const std::filesystem::path& path) {
    if (fd_ >= 0) ::close(fd_);
    do {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    error_ = fd_ < 0 ? errno : 0;
    return fd_ >= 0;
}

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

}  // namespace zedireve::core

#endif  // _WIN32
