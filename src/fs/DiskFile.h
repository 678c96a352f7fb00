#pragma once
// A file read from its disk itself: past the pages the kernel keeps of it
// and past those a FUSE layer under the path keeps (mergerfs with
// cache.files=auto-full, bindfs -o kernel_cache, exfat-fuse between two
// opens). For the bytes a look compares, which another program may have
// written meanwhile under the layer; not for bulk reads.
//
// Linux, in order:
//   O_DIRECT      each layer asks the one below, and a local disk writes
//                 back what is dirty first; read in aligned steps
//   pages dropped a disk that refuses O_DIRECT (EINVAL at the open or at the
//                 first read: tmpfs; unionfs-fuse, which passes the flag to
//                 the disk below and reads there unaligned) is opened again
//                 without it and the file's cached pages are dropped
//   cached        the pages could not be dropped either: past_cache() false,
//                 and a caller counts what it cannot compare as changed
// Windows reads plainly: its cache is the disk's own, with no layer between.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "fs/RangeReader.h"

namespace zedireve::fs {

class DiskFile {
public:
    DiskFile() = default;
    DiskFile(const DiskFile&) = delete;
    DiskFile& operator=(const DiskFile&) = delete;

    // Opens the regular file at `path` (links followed) as open_regular_file
    // does; false, error_code() saying why.
    bool open(const std::filesystem::path& path);
    // Opens again the file open as `file`, whatever its name leads to now.
    bool reopen(const RangeReader& file);

    // Whether the reads reach the disk past every cache.
    bool past_cache() const { return past_cache_; }
    // As RangeReader::read_at: exactly n bytes at offset; false on a failed
    // read (errno says why) or at the end of the file (errno as it was).
    bool read_at(std::uint64_t offset, void* data, std::size_t n) const;
    // The open file's size now; false, errno saying why, when it cannot be read.
    bool size(std::uint64_t& bytes) const { return file_.size(bytes); }
    // The failed open, as RangeReader::error_code tells it.
    std::error_code error_code() const { return file_.error_code(); }

private:
    // Opens `name`, a path or (Linux) the path of an open descriptor.
    bool open_name(const std::filesystem::path& name);

    RangeReader file_;         // the open file, its descriptor perhaps opened with O_DIRECT
    bool direct_ = false;      // Linux: reads go in aligned steps through a buffer of their own
    bool past_cache_ = false;  // the reads reach the disk itself
};

// Drops the pages the kernel keeps of the file at `path`, and so those of
// the FUSE layer the path goes through, so that the next reads through any
// open of it come from the layer below: for a file whose stamp moved, which
// another program may have written under the layer. Best effort; nothing
// on Windows, whose cache is the disk's own.
void drop_cached_pages(const std::filesystem::path& path);

// The first `n` bytes of the file at `path` as its disk holds them now
// (DiskFile), into `bytes` (fewer when the file ends first); `past_cache`
// says whether they came past every cache. False, `error` saying why (as
// RangeReader::error_code tells a failed open), when the file cannot be
// opened or read.
bool read_head_from_disk(const std::filesystem::path& path, std::size_t n, std::vector<std::uint8_t>& bytes,
                         std::error_code& error, bool* past_cache = nullptr);

}  // namespace zedireve::fs
