/*
 * Reads a whole file into memory, refusing it past `max_bytes`, and reports each failure as a
 * WholeFileFailure kind with an errno value. The POSIX read_whole_file checks the path with stat,
 * opens it through detail::open_regular_file, checks the size again on the open descriptor, then
 * hands a read callback to detail::read_opened_file. A known size is read into one zero-filled
 * buffer; a size of 0 makes the reader grow the buffer step by step until a read returns 0. The
 * Result overload turns each failure kind into one of the WholeFileMessages texts.
 */
#include "core/WholeFile.h"

#include <cerrno>
#include <new>

#include "core/RangeReader.h"
#include "core/SystemErrorText.h"

namespace zedireve::core {

namespace {

// `size` zero bytes to read a file into, or OutOfMemory.
WholeFile whole_file_of_size(std::uint64_t size) {
    WholeFile result;
    try {
        // resize zero-fills the buffer; a bad_alloc becomes OutOfMemory instead of leaving the
        // function.
        result.bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return WholeFile::refused(WholeFileFailure::OutOfMemory, ENOMEM);
    }
    return result;
}

// What `read_some` gives until it gives none: a size of 0 says nothing (/proc, /sys).
WholeFile read_to_end(std::uint64_t max_bytes, const std::function<long long(void*, std::size_t)>& read_some) {
    constexpr std::size_t kStep = 64 * 1024;
    WholeFile result;
    std::size_t done = 0;
    for (;;) {
        try {
            // Keeps at least kStep bytes free after `done`: from empty it grows to 65536, and
            // after a full 65536-byte read to 131072.
            if (result.bytes.size() - done < kStep) result.bytes.resize(done + kStep);
        } catch (const std::bad_alloc&) {
            return WholeFile::refused(WholeFileFailure::OutOfMemory, ENOMEM);
        }
        const long long n = read_some(result.bytes.data() + done, result.bytes.size() - done);
        if (n < 0) return WholeFile::refused(WholeFileFailure::ReadFailed, errno);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
        // Checked after each read, so up to one step past `max_bytes` is read before the refusal:
        // with a limit of 100, a 150-byte read is TooLarge.
        if (done > max_bytes) return WholeFile::refused(WholeFileFailure::TooLarge, EFBIG);
    }
    // Drops the unused tail of the last step.
    result.bytes.resize(done);
    return result;
}

}  // namespace

namespace detail {

WholeFile read_opened_file(std::uint64_t size, std::uint64_t max_bytes,
                           const std::function<long long(void*, std::size_t)>& read_some) {
    if (size == 0) return read_to_end(max_bytes, read_some);
    WholeFile result = whole_file_of_size(size);
    if (!result.ok()) return result;
    // A read may return fewer bytes than asked, so the loop goes on until the buffer is full.
    for (std::size_t done = 0; done < result.bytes.size();) {
        const long long n = read_some(result.bytes.data() + done, result.bytes.size() - done);
        // 0: the file shrank since it was opened.
        if (n <= 0) return WholeFile::refused(WholeFileFailure::ReadFailed, n < 0 ? errno : 0);
        done += static_cast<std::size_t>(n);
    }
    return result;
}

}  // namespace detail

std::string WholeFile::error_text() const {
    // A directory shows the system's EISDIR text; every other not-regular file shows the fixed
    // text, whatever errno it carries.
    if (failure == WholeFileFailure::NotRegular && error_number != EISDIR) return kNotRegularFileText;
    return system_error_text(error_number);
}

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                  const WholeFileMessages& messages) {
    using R = Result<std::vector<std::uint8_t>>;
    WholeFile file = read_whole_file(path, max_bytes);
    switch (file.failure) {
        case WholeFileFailure::None: return R::success(std::move(file.bytes));
        case WholeFileFailure::Missing:
        case WholeFileFailure::NotRegular:
            return R::failure(messages.status_failed, file.error_text());
        // TooLarge and ReadFailed carry no detail; OpenFailed and OutOfMemory carry the path.
        case WholeFileFailure::TooLarge: return R::failure(messages.too_large, "");
        case WholeFileFailure::OpenFailed: return R::failure(messages.open_failed, path_to_utf8(path));
        case WholeFileFailure::OutOfMemory: return R::failure(messages.out_of_memory, path_to_utf8(path));
        case WholeFileFailure::ReadFailed: break;
    }
    return R::failure(messages.read_failed, "");
}

}  // namespace zedireve::core

// The POSIX form; WholeFileWindows.cpp holds the Windows one.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zedireve::core {

namespace {

// Closes the descriptor whatever way the read ends.
struct Descriptor {
    // -1 means nothing is open, so the destructor closes nothing.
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
    // The errno chosen here decides the text that error_text gives.
    if (!S_ISREG(info.st_mode)) return WholeFile::refused(F::NotRegular, S_ISDIR(info.st_mode) ? EISDIR : ENOTSUP);
    // An early check, so an oversized file is refused before it is opened.
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return WholeFile::refused(F::TooLarge, EFBIG);

    const detail::OpenedFile opened = detail::open_regular_file(path);
    // The open can also find the node not regular, if it changed after the stat.
    if (opened.fd < 0) return WholeFile::refused(opened.not_regular ? F::NotRegular : F::OpenFailed, opened.error);
    Descriptor file{opened.fd};
    // The size now: another spelling's node may be what was replaced (FUSE).
    if (!detail::status_now(file.fd, "", info)) return WholeFile::refused(F::ReadFailed, errno);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > max_bytes) return WholeFile::refused(F::TooLarge, EFBIG);
    // Retries on EINTR, so a signal does not end the read as a failure; other errors return -1
    // with errno set for the caller.
    const auto read_some = [&file](void* data, std::size_t n) -> long long {
        ssize_t got = 0;
        do {
            got = ::read(file.fd, data, n);
        } while (got < 0 && errno == EINTR);
        return got;
    };
    return detail::read_opened_file(size, max_bytes, read_some);
}

}  // namespace zedireve::core

#endif  // _WIN32
