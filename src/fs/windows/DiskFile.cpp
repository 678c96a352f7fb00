#include "fs/DiskFile.h"

// The Windows form: a plain read. Windows keeps one cache of a file's data,
// which every open of the file on the volume shares and every write goes
// through, and a network redirector drops its copy when the server breaks
// its lock on it; no layer keeps pages of a file a name no longer leads to,
// as a FUSE layer can on Linux.

#include <io.h>

#include <cerrno>

namespace zedireve::fs {

bool DiskFile::open_name(const std::filesystem::path& name) {
    direct_ = false;
    past_cache_ = file_.open(name);
    return past_cache_;
}

bool DiskFile::open(const std::filesystem::path& path) { return open_name(path); }

// A duplicate of the descriptor reads the same file, whatever its name leads to now.
bool DiskFile::reopen(const RangeReader& file) {
    file_.close();
    past_cache_ = false;
    const int fd = file.fd_ >= 0 ? _dup(file.fd_) : -1;
    if (fd < 0) {
        file_.error_ = file.fd_ >= 0 ? errno : EBADF;
        return false;
    }
    file_.fd_ = fd;
    past_cache_ = true;
    return true;
}

void drop_cached_pages(const std::filesystem::path&) {}

bool DiskFile::read_at(std::uint64_t offset, void* data, std::size_t n) const { return file_.read_at(offset, data, n); }

}  // namespace zedireve::fs
