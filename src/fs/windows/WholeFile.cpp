// The Windows form of read_whole_file: the attributes first (a folder is
// refused there), then the shared open of RangeReader
// (detail::open_regular_file: a handle whose type must be a disk file, named
// pipes and devices are not), read with ReadFile.

#include "fs/RangeReader.h"
#include "fs/WholeFile.h"
#include "fs/windows/WindowsErrno.h"

#include <io.h>

#include <cerrno>

namespace zedireve::fs {

namespace {

// Closes the descriptor, and with it its handle, whatever way the read ends.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) _close(fd);
    }
};

}  // namespace

WholeFile read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    using F = WholeFileFailure;
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes))
        return WholeFile::refused(F::Missing, errno_for_win32_error(GetLastError()));
    if (attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return WholeFile::refused(F::NotRegular, EISDIR);
    const std::uint64_t listed = (std::uint64_t{attributes.nFileSizeHigh} << 32) | attributes.nFileSizeLow;
    if (listed > max_bytes) return WholeFile::refused(F::TooLarge, EFBIG);

    const detail::OpenedFile opened = detail::open_regular_file(path);
    if (opened.fd < 0) return WholeFile::refused(opened.not_regular ? F::NotRegular : F::OpenFailed, opened.error);
    Descriptor file{opened.fd};
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(file.fd));
    LARGE_INTEGER size_now{};
    if (!GetFileSizeEx(handle, &size_now))
        return WholeFile::refused(F::ReadFailed, errno_for_win32_error(GetLastError()));
    const auto size = static_cast<std::uint64_t>(size_now.QuadPart);
    if (size > max_bytes) return WholeFile::refused(F::TooLarge, EFBIG);
    const auto read_some = [handle](void* data, std::size_t n) -> long long {
        const DWORD chunk = n < (1u << 30) ? static_cast<DWORD>(n) : (1u << 30);
        DWORD got = 0;
        if (!ReadFile(handle, data, chunk, &got, nullptr)) {
            errno = errno_for_win32_error(GetLastError());
            return -1;
        }
        return got;
    };
    return detail::read_opened_file(size, max_bytes, read_some);
}

}  // namespace zedireve::fs
