// The Windows form of read_whole_file: the attributes first (a folder is
// refused there), then a handle shared for reading, writing and deletion
// whose type must be a disk file (named pipes and devices are not), read
// with ReadFile.
#ifdef _WIN32

#include "core/WholeFile.h"
#include "core/WindowsErrno.h"

#include <cerrno>

namespace zedireve::core {

namespace {

struct Handle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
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

    Handle file;
    file.handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.handle == INVALID_HANDLE_VALUE)
        return WholeFile::refused(F::OpenFailed, errno_for_win32_error(GetLastError()));
    if (GetFileType(file.handle) != FILE_TYPE_DISK) return WholeFile::refused(F::NotRegular, ENOTSUP);
    LARGE_INTEGER size_now{};
    if (!GetFileSizeEx(file.handle, &size_now))
        return WholeFile::refused(F::ReadFailed, errno_for_win32_error(GetLastError()));
    const auto size = static_cast<std::uint64_t>(size_now.QuadPart);
    if (size > max_bytes) return WholeFile::refused(F::TooLarge, EFBIG);

    WholeFile result = detail::whole_file_of_size(size);
    if (!result.ok()) return result;
    for (std::size_t done = 0; done < result.bytes.size();) {
        const std::size_t left = result.bytes.size() - done;
        const DWORD chunk = left < (1u << 30) ? static_cast<DWORD>(left) : (1u << 30);
        DWORD got = 0;
        if (!ReadFile(file.handle, result.bytes.data() + done, chunk, &got, nullptr))
            return WholeFile::refused(F::ReadFailed, errno_for_win32_error(GetLastError()));
        if (got == 0) return WholeFile::refused(F::ReadFailed, 0);  // shrank since it was opened
        done += got;
    }
    return result;
}

}  // namespace zedireve::core

#endif  // _WIN32
