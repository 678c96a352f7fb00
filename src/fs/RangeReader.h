#pragma once
// Byte ranges of one open file, read with pread (ReadFile at an offset on
// Windows): any number of threads may read through one reader at once, and no
// read depends on a shared position.
//
//   read_range(offset, size, buffer, sink)   pieces of at most buffer.size()
//   read_range_into(offset, size, next, sink) each piece into next()'s buffer
//
// The sink takes each piece in order and returns false to stop.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace zedireve::fs {

// Which file a path or an open file is now, and when it last changed. A
// file rewritten in place with its size kept and its modification time set
// back still shows a new change time.
struct FileStamp {
    std::uint64_t size_bytes = 0;    // bytes in the file
    std::int64_t modified_ns = 0;    // last write, nanoseconds since 1970-01-01 UTC
    std::int64_t changed_ns = 0;     // last change of data or attributes (st_ctim; ChangeTime on Windows), same scale
    std::uint64_t device = 0;        // st_dev; the volume serial number on Windows
    std::uint64_t file_id = 0;       // st_ino; on Windows the low half of the 128-bit id, or the file index
    std::uint64_t file_id_high = 0;  // the high half of a 128-bit id (ReFS); 0 where ids are 64-bit
    // The mount the file was reached through (statx's mount id, Linux 5.8 and
    // later): a mount placed over its folder since is another. 0 where the
    // system gives none, and on Windows.
    std::uint64_t mount_id = 0;
    bool operator==(const FileStamp&) const = default;
};

namespace detail {

// A file opened to be read: the descriptor, or -1 and why.
struct OpenedFile {
    int fd = -1;                    // C runtime descriptor (on Windows of a shared handle), -1 on failure
    int error = 0;                  // errno of the failure
    unsigned long system_code = 0;  // Windows: the failed call's own code, else 0
    bool not_regular = false;       // refused: a folder (error EISDIR) or anything else not a regular file (ENOTSUP)
};

// The one open of a file to be read, for RangeReader and read_whole_file:
// it never waits on what it opens (a pipe with no writer opens at once) and
// keeps only a regular file. Linux opens with O_NONBLOCK and clears it once
// the file is known; Windows opens a handle shared for reading, writing and
// deletion (an open reader stops nobody renaming or replacing the file) whose
// type must be a disk file. `stamp`, when given, receives the open file's
// stamp, read as RangeReader::stamp reads it.
OpenedFile open_regular_file(const std::filesystem::path& path, FileStamp* stamp = nullptr);

// What a status query finds where open_regular_file would open (links
// followed), with nothing opened: a pipe or a device is never waited on.
// A regular file gives its stamp, read as an open file's is; anything else
// is refused as open_regular_file refuses it.
struct LookedFile {
    FileStamp stamp;     // the regular file found, when refusal.error is 0
    OpenedFile refusal;  // else why, as open_regular_file tells it (its fd stays -1)
};
LookedFile look_regular_file(const std::filesystem::path& path);

// The stamp of what `path` names now, links followed, read as an open
// file's is; false when it cannot be read.
bool path_stamp(const std::filesystem::path& path, FileStamp& out);

// A failed open_regular_file as system_error_text tells it: not_regular_file_error()
// for a file that is neither a regular file nor a folder; the Windows call's
// own code where there is one; else the errno (generic category).
std::error_code open_error_code(const OpenedFile& opened);

#ifdef _WIN32
// The stamp of the file open as `handle` (a HANDLE).
bool stamp_of_handle(void* handle, FileStamp& out);
#else
// A file's status as its file system has it now, not as the kernel
// remembers it (statx with AT_STATX_FORCE_SYNC): through FUSE a node keeps
// the size and times from before another spelling's node, or another
// program, replaced or rewrote the file. The open file `fd` when `path` is
// empty, else `path` (links followed; AT_FDCWD for a path alone). False,
// errno set, when it cannot be read.
bool status_now(int fd, const char* path, struct stat& out);
// The stamp a status gives.
FileStamp stamp_of_status(const struct stat& status);
// The stamp of the file status_now reads, with the mount it is reached through where the system says.
bool stamp_now(int fd, const char* path, FileStamp& out);
// open_regular_file with `extra_flags` added to its open (O_DIRECT), kept once the file is known.
OpenedFile open_regular_with(const std::filesystem::path& path, int extra_flags, FileStamp* stamp);
#endif

}  // namespace detail

enum class RangeRead : std::uint8_t {
    Complete,  // every byte reached the sink
    Failed,    // a read failed or the file ended first
    Stopped,   // the sink returned false
};

class DiskFile;

class RangeReader {
public:
    RangeReader() = default;
    RangeReader(const RangeReader&) = delete;
    RangeReader& operator=(const RangeReader&) = delete;
    ~RangeReader();

    // Opens a regular file for reading (detail::open_regular_file), its
    // stamp into `stamp` when given; false with errno kept in error_number().
    // Anything else is refused without waiting on it (a pipe with no writer):
    // EISDIR for a folder, ENOTSUP for the rest.
    bool open(const std::filesystem::path& path, FileStamp* stamp = nullptr);
    bool is_open() const { return fd_ >= 0; }
    int error_number() const { return error_; }
    // The failed open as system_error_text tells it: not_regular_file_error()
    // for a file that is neither a regular file nor a folder; on Windows the
    // code of CreateFileW (system category); otherwise error_number()
    // (generic category).
    std::error_code error_code() const;

    // The open file's size now; false, errno saying why, when it cannot be read.
    bool size(std::uint64_t& bytes) const;
    // The open file's stamp now; false when it cannot be read.
    bool stamp(FileStamp& out) const;

    // Exactly n bytes at offset; false on a failed read, errno then saying
    // why, or at the end of the file, errno then as it was.
    bool read_at(std::uint64_t offset, void* data, std::size_t n) const;

    // Copies up to `size` bytes from `offset` to the end of the file open at
    // `out_fd` inside the kernel, never through user memory; returns the bytes
    // copied before the first error, end of file or lack of support. The rest
    // goes through read_range, which reports what went wrong. Windows has no
    // such copy: 0 there, and read_range copies everything.
    std::uint64_t copy_to(int out_fd, std::uint64_t offset, std::uint64_t size) const;

    template <class NextBuffer, class Sink>
    RangeRead read_range_into(std::uint64_t offset, std::uint64_t size, NextBuffer&& next, Sink&& sink) const {
        while (size > 0) {
            const std::span<std::uint8_t> buffer = next();
            const std::size_t n = size < buffer.size() ? static_cast<std::size_t>(size) : buffer.size();
            if (!read_at(offset, buffer.data(), n)) return RangeRead::Failed;
            if (!sink(std::span<const std::uint8_t>(buffer.data(), n))) return RangeRead::Stopped;
            offset += n;
            size -= n;
        }
        return RangeRead::Complete;
    }

    template <class Sink>
    RangeRead read_range(std::uint64_t offset, std::uint64_t size, std::span<std::uint8_t> buffer, Sink&& sink) const {
        return read_range_into(offset, size, [buffer] { return buffer; }, sink);
    }

private:
    friend class DiskFile;  // reads through a descriptor of its own
    void close();

    int fd_ = -1;                   // open descriptor, -1 when closed
    int error_ = 0;                 // errno of a failed open
    unsigned long open_error_ = 0;  // Windows: CreateFileW's code of that failure, else 0
    bool not_regular_ = false;      // the failed open refused a file that is not a regular file
};

}  // namespace zedireve::fs
