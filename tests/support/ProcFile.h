#pragma once
// A regular file whose status gives its size as 0 though reads give bytes,
// as the files of /proc do; with the bytes it holds. Linux only: elsewhere
// there is none and the tests that need one skip.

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

}  // namespace zedireve::test
