#include "fs/DiskFile.h"

// What both forms share; linux/DiskFile.cpp and windows/DiskFile.cpp hold the rest.

#include <cerrno>

namespace zedireve::fs {

bool read_head_from_disk(const std::filesystem::path& path, std::size_t n, std::vector<std::uint8_t>& bytes,
                         std::error_code& error, bool* past_cache) {
    DiskFile file;
    if (!file.open(path)) {
        error = file.error_code();
        return false;
    }
    std::uint64_t size = 0;
    if (!file.size(size)) {
        error = {errno, std::generic_category()};
        return false;
    }
    bytes.resize(size < n ? static_cast<std::size_t>(size) : n);
    errno = 0;
    if (!file.read_at(0, bytes.data(), bytes.size())) {
        if (errno != 0) {
            error = {errno, std::generic_category()};
            return false;
        }
        bytes.clear();  // it shrank meanwhile: what was read is no head of it
    }
    if (past_cache) *past_cache = file.past_cache();
    return true;
}

}  // namespace zedireve::fs
