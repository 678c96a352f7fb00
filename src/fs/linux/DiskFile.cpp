#include "fs/DiskFile.h"

// The Linux form; windows/DiskFile.cpp holds the Windows one.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace zedireve::fs {

namespace {

// What O_DIRECT asks of a read's offset, length and buffer on a disk that
// asks anything (FUSE asks nothing): a page covers every logical block size.
constexpr std::size_t kDirectAlign = 4096;

struct AlignedFree {
    void operator()(std::uint8_t* p) const { ::operator delete(p, std::align_val_t{kDirectAlign}); }
};
using AlignedBuffer = std::unique_ptr<std::uint8_t, AlignedFree>;

AlignedBuffer aligned_buffer(std::size_t bytes) {
    return AlignedBuffer(static_cast<std::uint8_t*>(::operator new(bytes, std::align_val_t{kDirectAlign})));
}

// One aligned read at the start of the file open with O_DIRECT as `fd`: 0,
// or the errno that refused it (EINVAL: the disk takes no direct reads).
int probe_direct(int fd) {
    const AlignedBuffer buffer = aligned_buffer(kDirectAlign);
    ssize_t r = 0;
    do {
        r = ::pread(fd, buffer.get(), kDirectAlign, 0);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? errno : 0;
}

}  // namespace

bool DiskFile::open_name(const std::filesystem::path& name) {
    direct_ = false;
    past_cache_ = false;
    {
        detail::OpenedFile opened = detail::open_regular_with(name, O_DIRECT, nullptr);
        if (opened.fd >= 0) {
            const int refused = probe_direct(opened.fd);
            if (refused == 0) {
                file_.close();
                file_.fd_ = opened.fd;
                direct_ = past_cache_ = true;
                return true;
            }
            ::close(opened.fd);
            opened = {-1, refused, 0, false};
        }
        if (opened.error != EINVAL) {
            file_.close();
            file_.error_ = opened.error;
            file_.open_error_ = opened.system_code;
            file_.not_regular_ = opened.not_regular;
            return false;
        }
    }
    // Opened again without the flag (a flag cleared on the same descriptor
    // stays set in a FUSE layer's own open below), its pages dropped.
    if (!file_.open(name)) return false;
    past_cache_ = ::posix_fadvise(file_.fd_, 0, 0, POSIX_FADV_DONTNEED) == 0;
    return true;
}

bool DiskFile::open(const std::filesystem::path& path) { return open_name(path); }

// The descriptor's link in /proc opens the same file, not what the name leads to now.
bool DiskFile::reopen(const RangeReader& file) {
    if (file.fd_ < 0) {
        file_.close();
        file_.error_ = EBADF;
        return false;
    }
    return open_name("/proc/self/fd/" + std::to_string(file.fd_));
}

void drop_cached_pages(const std::filesystem::path& path) {
    const detail::OpenedFile opened = detail::open_regular_file(path);
    if (opened.fd < 0) return;
    ::posix_fadvise(opened.fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(opened.fd);
}

bool DiskFile::read_at(std::uint64_t offset, void* data, std::size_t n) const {
    if (!direct_) return file_.read_at(offset, data, n);
    // Aligned steps covering [offset, offset + n), through a buffer of their own.
    constexpr std::size_t kStep = 1u << 20;
    const std::uint64_t first = offset / kDirectAlign * kDirectAlign;
    const std::size_t lead = static_cast<std::size_t>(offset - first);
    const std::size_t span = lead + n;
    const std::size_t step = span < kStep ? (span + kDirectAlign - 1) / kDirectAlign * kDirectAlign : kStep;
    const AlignedBuffer buffer = aligned_buffer(step);
    auto* out = static_cast<std::uint8_t*>(data);
    std::uint64_t at = first;
    std::size_t skip = lead;
    while (n > 0) {
        ssize_t got = 0;
        do {
            got = ::pread(file_.fd_, buffer.get(), step, static_cast<off_t>(at));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return false;
        const std::size_t usable = static_cast<std::size_t>(got) > skip ? static_cast<std::size_t>(got) - skip : 0;
        const std::size_t take = usable < n ? usable : n;
        std::memcpy(out, buffer.get() + skip, take);
        out += take;
        n -= take;
        if (n > 0 && static_cast<std::size_t>(got) < step) return false;  // the file ended first
        at += static_cast<std::uint64_t>(got);
        skip = 0;
    }
    return true;
}

}  // namespace zedireve::fs
