#pragma once
// What /proc tells of files: a regular file whose status gives its size as
// 0 though reads give bytes, with the bytes it holds, and the replaced files
// this process still has open. Linux only: elsewhere there is no such file
// and the tests that need one skip.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

namespace zedireve::test {

inline constexpr const char* kNoSizedZeroFileReason = "no file of /proc that gives its size as 0 but holds bytes";

struct SizedZeroFile {
    std::filesystem::path path;  // the file
    std::string bytes;           // what reads give, read to the end
};

inline std::optional<SizedZeroFile> sized_zero_file_with_bytes() {
#ifdef _WIN32
    return std::nullopt;
#else
    const std::filesystem::path path = "/proc/version";  // fixed while the system runs
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) != 0 || ec)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) return std::nullopt;
    return SizedZeroFile{path, std::move(bytes)};
#endif
}

#ifndef _WIN32
// Descriptors of this process open on a file that `path` named before it was
// replaced.
inline int replaced_files_open(const std::filesystem::path& path) {
    int count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        std::error_code link_error;
        if (std::filesystem::read_symlink(it->path(), link_error).native() == path.native() + " (deleted)") ++count;
    }
    return count;
}
#endif

}  // namespace zedireve::test
