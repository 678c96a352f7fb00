#pragma once
// A whole file read into memory, bounded: only a regular file (links
// followed) of at most a given size is read. Anything else at the path, a
// folder, a named pipe, a socket or a device, is refused from its status
// before it is opened, and the open itself never waits (a pipe swapped in
// meanwhile is refused after an open that does not block: the open of
// RangeReader, detail::open_regular_file). A regular file that gives its
// size as 0 but holds bytes (the files of /proc and /sys) is read to its end.
//
// WholeFile.cpp holds what both forms share, linux/ and windows/ the rest.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fs/Result.h"

namespace zedireve::fs {

// Why a whole-file read gave no bytes.
enum class WholeFileFailure : std::uint8_t {
    None,
    Missing,      // nothing at the path, or its status cannot be read
    NotRegular,   // a folder, pipe, socket or device
    TooLarge,     // more bytes than the limit
    OpenFailed,   // a regular file that cannot be opened for reading
    OutOfMemory,  // no room for its bytes
    ReadFailed,   // a read failed, or the file ended before its size
};

struct WholeFile {
    std::vector<std::uint8_t> bytes;                    // the content; empty on failure
    WholeFileFailure failure = WholeFileFailure::None;  // None when `bytes` is the whole file
    // errno of the failed step: EISDIR or ENOTSUP when not a regular file,
    // EFBIG when too large, 0 when the file ended early.
    int error_number = 0;
    bool ok() const { return failure == WholeFileFailure::None; }
    // error_number in the system's words, but kNotRegularFileText for
    // anything not a regular file but a folder.
    std::string error_text() const;
    // No bytes, for `failure` with `error_number`.
    static WholeFile refused(WholeFileFailure failure, int error_number) { return {{}, failure, error_number}; }
};

namespace detail {
// The one read loop of both forms, over a file opened and sized as `size`
// (at most `max_bytes`): `read_some` returns how many bytes it put at
// `data`, 0 at the end, -1 with errno on a failed read. That many bytes,
// ReadFailed when the file ends first; for a size of 0, what it gives until
// it gives none, at most `max_bytes` (TooLarge past them).
WholeFile read_opened_file(std::uint64_t size, std::uint64_t max_bytes,
                           const std::function<long long(void* data, std::size_t size)>& read_some);
}  // namespace detail

// The file at `path`, at most `max_bytes` long (exactly that many accepted).
// A file that grows while it is read gives the bytes up to its size when it
// was opened; one whose size reads 0 gives what it holds up to its end.
WholeFile read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// A caller's sentences for the ways the read fails, and the detail each gets.
struct WholeFileMessages {
    const char* status_failed;  // Missing or NotRegular; detail: WholeFile::error_text
    const char* too_large;      // no detail
    const char* open_failed;    // detail: the path
    const char* out_of_memory;  // detail: the path
    const char* read_failed;    // no detail
};

// The same read as a Result: the bytes, or the caller's sentence for the failure.
Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                  const WholeFileMessages& messages);

}  // namespace zedireve::fs
