#include "core/WholeFile.h"

#include <cerrno>
#include <new>

#include "core/SystemErrorText.h"

namespace zedireve::core {

namespace detail {

WholeFile whole_file_of_size(std::uint64_t size) {
    WholeFile result;
    try {
        result.bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return WholeFile::refused(WholeFileFailure::OutOfMemory, ENOMEM);
    }
    return result;
}

}  // namespace detail

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                  const WholeFileMessages& messages) {
    using R = Result<std::vector<std::uint8_t>>;
    WholeFile file = read_whole_file(path, max_bytes);
    switch (file.failure) {
        case WholeFileFailure::None: return R::success(std::move(file.bytes));
        case WholeFileFailure::Missing:
        case WholeFileFailure::NotRegular:
            return R::failure(messages.status_failed, system_error_text(file.error_number));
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
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return WholeFile::refused(F::TooLarge, EFBIG);

    // O_NONBLOCK: a pipe that took the name since the status was read opens
    // at once instead of waiting for a writer, and is refused below.
    Descriptor file;
    do {
        file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (file.fd < 0 && errno == EINTR);
    if (file.fd < 0) return WholeFile::refused(F::OpenFailed, errno);
    if (::fstat(file.fd, &info) != 0) return WholeFile::refused(F::ReadFailed, errno);
    if (!S_ISREG(info.st_mode)) return WholeFile::refused(F::NotRegular, ENOTSUP);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > max_bytes) return WholeFile::refused(F::TooLarge, EFBIG);
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags >= 0) ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);

    WholeFile result = detail::whole_file_of_size(size);
    if (!result.ok()) return result;
    for (std::size_t done = 0; done < result.bytes.size();) {
        const ssize_t n = ::read(file.fd, result.bytes.data() + done, result.bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return WholeFile::refused(F::ReadFailed, n < 0 ? errno : 0);  // 0: shrank since opened
        done += static_cast<std::size_t>(n);
    }
    return result;
}

}  // namespace zedireve::core

#endif  // _WIN32
