#include "fs/StagedFile.h"

#include <cerrno>
#include <memory>
#include <optional>

#include "fs/DiskFile.h"
#include "fs/SameFile.h"
#include "fs/Sha256.h"
#include "fs/SystemErrorText.h"

namespace zedireve::fs {

namespace {

constexpr std::size_t kReadChunk = 262144;

// The lower-case SHA-256 of the first `size` bytes of `in`; nothing when
// they cannot all be read.
std::optional<std::string> digest_of(const DiskFile& in, std::uint64_t size) {
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadChunk);
    Sha256 hash;
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t step = size - done < kReadChunk ? static_cast<std::size_t>(size - done) : kReadChunk;
        if (!in.read_at(done, buffer.get(), step)) return std::nullopt;
        hash.update({buffer.get(), step});
        done += step;
    }
    return hash.finalize_hex();
}

bool same_node(const FileStamp& a, const FileStamp& b) {
    return a.device == b.device && a.file_id == b.file_id && a.file_id_high == b.file_id_high;
}

}  // namespace

std::string resized_text(std::uint64_t from, std::uint64_t to) {
    return std::string(to > from ? "grew" : "shrank") + " from " + std::to_string(from) + " to " + std::to_string(to) +
           " bytes while it was read";
}

StagedLook look_at_staged(const std::filesystem::path& path) {
    const detail::LookedFile looked = detail::look_regular_file(path);
    StagedLook look;
    look.stamp = looked.stamp;
    look.error = looked.refusal.error;
    if (look.error != 0) look.reason = detail::open_error_code(looked.refusal);
    return look;
}

bool StagedFile::open(const std::filesystem::path& path) {
    path_ = path;
    return reader_.open(path, &opened_);
}

std::string StagedFile::differs_from(const FileStamp& looked) const {
    if (opened_.size_bytes != looked.size_bytes) return resized_text(looked.size_bytes, opened_.size_bytes);
    // Asked of the disk only when the ids differ: a node FUSE forgot comes back under a new number.
    if (same_node(opened_, looked) || (opened_.device == looked.device && !file_ids_last(path_))) return {};
    return "was replaced by another file while it was read";
}

std::string StagedFile::change(const std::function<std::string()>& stored_sha256) const {
    FileStamp now;
    if (!reader_.stamp(now)) return "its status can no longer be read";
    if (now.size_bytes != opened_.size_bytes) return resized_text(opened_.size_bytes, now.size_bytes);
    std::optional<std::string> stored;
    // Empty when `in`, opened for the disk past any cache, holds the stored
    // bytes, else `other_bytes` (or why it cannot be read again).
    const auto compare = [&](DiskFile& in, bool opened, const char* other_bytes) -> std::string {
        if (!stored) stored = stored_sha256();
        if (stored->empty()) return {};  // nothing to compare with
        if (!opened) return "could not be read again: " + system_error_text(in.error_code());
        // Read through a cache that may keep what it held before, the bytes tell nothing.
        if (!in.past_cache()) return "its status changed while it was read, and its disk gives no way to read it again";
        errno = 0;
        const std::optional<std::string> digest = digest_of(in, opened_.size_bytes);
        if (!digest) {
            const int error = errno;
            return error != 0 ? "could not be read again: " + system_error_text(error) : other_bytes;
        }
        return *digest == *stored ? std::string() : std::string(other_bytes);
    };
    // A new change time may be a link, an attribute or a save of the same
    // bytes; only the bytes say whether it was written to.
    if (now != opened_) {
        DiskFile again;
        const bool opened = again.reopen(reader_);
        if (std::string differs = compare(again, opened, "its bytes changed while it was read"); !differs.empty())
            return differs;
    }

    FileStamp named;
    if (!detail::path_stamp(path_, named)) return "was removed or moved while it was read";
    if (same_node(named, now)) return {};
    // Another file at the path: an editor's save of the same bytes is no change.
    RangeReader other;
    if (!other.open(path_)) {
        const int error = other.error_number();
        if (error == ENOENT || error == ENOTDIR) return "was removed or moved while it was read";
        return "was replaced by another file while it was read";
    }
    constexpr const char* kOtherBytes = "was replaced by a file with other bytes while it was read";
    std::uint64_t other_size = 0;
    if (!other.size(other_size) || other_size != opened_.size_bytes) return kOtherBytes;
    DiskFile from_disk;
    const bool opened = from_disk.reopen(other);
    return compare(from_disk, opened, kOtherBytes);
}

}  // namespace zedireve::fs
