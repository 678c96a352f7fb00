#include "fs/RangeReader.h"

// What both forms share; linux/RangeReader.cpp and windows/RangeReader.cpp
// hold the rest.

#include <cerrno>

#include "fs/SystemErrorText.h"

namespace zedireve::fs {

RangeReader::~RangeReader() { close(); }

bool RangeReader::open(const std::filesystem::path& path) {
    close();
    const detail::OpenedFile opened = detail::open_regular_file(path);
    fd_ = opened.fd;
    error_ = opened.error;
    open_error_ = opened.system_code;
    not_regular_ = opened.not_regular;
    return fd_ >= 0;
}

std::error_code RangeReader::error_code() const {
    if (not_regular_ && error_ != EISDIR) return not_regular_file_error();
    if (open_error_ != 0) return {static_cast<int>(open_error_), std::system_category()};
    return {error_, std::generic_category()};
}

}  // namespace zedireve::fs
