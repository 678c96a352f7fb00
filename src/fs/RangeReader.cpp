/*
 * Holds what both platforms share: open keeps the outcome of detail::open_regular_file in the
 * reader's fields, and error_code rebuilds an OpenedFile from them, so a reader and
 * read_whole_file report failures through one open_error_code.
 */
#include "fs/RangeReader.h"

// What both forms share; linux/RangeReader.cpp and windows/RangeReader.cpp
// hold the rest.

#include <cerrno>

#include "fs/SystemErrorText.h"

namespace zedireve::fs {

RangeReader::~RangeReader() { close(); }

bool RangeReader::open(const std::filesystem::path& path, FileStamp* stamp) {
    // Reopening a reader first releases its previous descriptor.
    close();
    const detail::OpenedFile opened = detail::open_regular_file(path, stamp);
    fd_ = opened.fd;
    error_ = opened.error;
    open_error_ = opened.system_code;
    not_regular_ = opened.not_regular;
    return fd_ >= 0;
}

std::error_code detail::open_error_code(const OpenedFile& opened) {
    // A folder keeps EISDIR as its errno, while anything else refused reports
    // not_regular_file_error.
    if (opened.not_regular && opened.error != EISDIR) return not_regular_file_error();
    if (opened.system_code != 0) return {static_cast<int>(opened.system_code), std::system_category()};
    return {opened.error, std::generic_category()};
}

std::error_code RangeReader::error_code() const {
    detail::OpenedFile failed;
    failed.error = error_;
    failed.system_code = open_error_;
    failed.not_regular = not_regular_;
    return detail::open_error_code(failed);
}

}  // namespace zedireve::fs
