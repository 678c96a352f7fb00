/*
 * Reads a whole regular file, refusing with a failure kind and an errno when the path is missing,
 * not regular or larger than max_bytes. The size is checked by path before opening and again
 * through the open descriptor, since the node opened may differ from the one the path showed.
 * read_opened_file then reads through a callback that retries interrupted reads. Descriptor closes
 * the file on every return.
 */
#include "fs/WholeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "fs/RangeReader.h"
#include "fs/SystemErrorText.h"

namespace zedireve::fs {

namespace {

// Closes the descriptor whatever way the read ends.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

WholeFile read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    using F = WholeFileFailure;
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return WholeFile::refused(F::Missing, errno);
    if (!S_ISREG(info.st_mode)) return WholeFile::refused(F::NotRegular, S_ISDIR(info.st_mode) ? EISDIR : ENOTSUP);
    // Example: max_bytes 1000 and st_size 1500 give TooLarge with EFBIG before any open.
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return WholeFile::refused(F::TooLarge, EFBIG);

    const detail::OpenedFile opened = detail::open_regular_file(path);
    // open_regular_file can itself find a node that is not regular, which counts as NotRegular,
    // not OpenFailed.
    if (opened.fd < 0) return WholeFile::refused(opened.not_regular ? F::NotRegular : F::OpenFailed, opened.error);
    Descriptor file{opened.fd};
    // The size now: another spelling's node may be what was replaced (FUSE).
    if (!detail::status_now(file.fd, "", info)) return WholeFile::refused(F::ReadFailed, errno);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > max_bytes) return WholeFile::refused(F::TooLarge, EFBIG);
    const auto read_some = [&file](void* data, std::size_t n) -> long long {
        ssize_t got = 0;
        // A read cut short by a signal (EINTR) is tried again; any other failure, or 0 at the end
        // of the file, goes back to read_opened_file.
        do {
            got = ::read(file.fd, data, n);
        } while (got < 0 && errno == EINTR);
        return got;
    };
    // The size passed is the one read through the descriptor, not the path's.
    return detail::read_opened_file(size, max_bytes, read_some);
}

}  // namespace zedireve::fs
