#include "fs/StagedFile.h"

#include <cerrno>

namespace zedireve::fs {

std::string resized_text(std::uint64_t from, std::uint64_t to) {
    return std::string(to > from ? "grew" : "shrank") + " from " + std::to_string(from) + " to " + std::to_string(to) +
           " bytes while it was read";
}

bool StagedFile::open(const std::filesystem::path& path) {
    path_ = path;
    stamp_error_ = 0;
    if (!reader_.open(path)) return false;
    errno = 0;
    if (reader_.stamp(opened_)) return true;
    stamp_error_ = errno != 0 ? errno : EIO;
    return false;
}

std::error_code StagedFile::error_code() const {
    if (stamp_error_ != 0) return {stamp_error_, std::generic_category()};
    return reader_.error_code();
}

std::string StagedFile::change() const {
    FileStamp now;
    if (!reader_.stamp(now)) return "its status can no longer be read";
    if (now.size_bytes != opened_.size_bytes) return resized_text(opened_.size_bytes, now.size_bytes);
    // Before the times: a file replaced or removed had its change time set by the unlink.
    FileStamp named;
    if (!detail::path_stamp(path_, named)) return "was removed or moved while it was read";
    if (named.device != now.device || named.file_id != now.file_id || named.file_id_high != now.file_id_high)
        return "was replaced by another file while it was read";
    if (now.modified_ns != opened_.modified_ns || now.changed_ns != opened_.changed_ns)
        return "was written to while it was read";
    return {};
}

}  // namespace zedireve::fs
