#include "core/ImgCompare.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <span>
#include <unordered_map>

#include "core/BinaryIO.h"
#include "core/ImgFilename.h"
#include "core/ImgReader.h"

namespace zedireve::core {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kHashChunk = 65536;

struct SideIndexItem {
    std::vector<std::size_t> indices;  // positions in entries, directory order
};
using SideIndex = std::unordered_map<std::string, SideIndexItem>;

// Lower-cased name -> positions; `order` receives each new name once.
SideIndex index_entries(const ImgArchiveData& data, std::vector<std::string>& order) {
    SideIndex index;
    index.reserve(data.entries.size());
    for (std::size_t pos = 0; pos < data.entries.size(); ++pos) {
        std::string key = to_ascii_lower(data.entries[pos].name);
        auto [it, inserted] = index.try_emplace(key);
        if (inserted) order.push_back(std::move(key));
        it->second.indices.push_back(pos);
    }
    return index;
}

// Hashes the whole extent of the entry (effective size x 2048 bytes). False,
// with `digest` untouched, when the extent leaves the file or a read falls short.
bool stream_hash_entry(std::ifstream& stream, std::uint64_t file_size_bytes, const ImgEntry& entry,
                       std::span<char> buffer, std::string& digest) {
    const std::uint64_t start = static_cast<std::uint64_t>(entry.offset_sectors) * kSectorSize;
    const std::uint64_t size = std::uint64_t{effective_size_sectors(entry)} * kSectorSize;
    if (file_size_bytes < start) return false;
    if (file_size_bytes - start < size) return false;
    if (size == 0) {
        digest = Sha256::hash_bytes_hex({});
        return true;
    }
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(start), std::ios::beg);
    if (stream.fail() || stream.bad()) return false;
    Sha256 hasher;
    for (std::uint64_t remaining = size; remaining > 0;) {
        const std::uint64_t n = std::min<std::uint64_t>(remaining, buffer.size());
        stream.read(buffer.data(), static_cast<std::streamsize>(n));
        if (stream.fail() || stream.bad() || static_cast<std::uint64_t>(stream.gcount()) != n) return false;
        hasher.update({reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(n)});
        remaining -= n;
    }
    digest = hasher.finalize_hex();
    return true;
}

// Digests of the ranges (start sector, size in sectors) already hashed in one
// archive during this run: entries sharing an extent are read once. An empty
// digest marks a range that could not be read.
using DigestCache = std::unordered_map<std::uint64_t, std::string>;

CompareSideInfo build_side_info(const ImgArchiveData& data, std::ifstream& stream, std::size_t position,
                                bool is_duplicate, std::span<char> buffer, DigestCache& cache) {
    const ImgEntry& entry = data.entries[position];
    CompareSideInfo side;
    side.present = true;
    side.name = entry.name;
    side.index = entry.index;
    side.offset_sectors = entry.offset_sectors;
    side.streaming_size = entry.streaming_size;
    side.archive_size = entry.archive_size;
    side.size_bytes = std::uint64_t{effective_size_sectors(entry)} * kSectorSize;
    side.is_duplicate = is_duplicate;
    // Offset and effective size fit in 48 bits together: one key per range.
    const std::uint64_t key = std::uint64_t{entry.offset_sectors} << 16 | effective_size_sectors(entry);
    const auto [it, inserted] = cache.try_emplace(key);
    if (inserted) stream_hash_entry(stream, data.file_size_bytes, entry, buffer, it->second);
    side.readable = !it->second.empty();
    if (side.readable) side.sha256 = it->second;
    return side;
}

// Kind and detail of a name held by both archives; the first matching test wins.
void classify_pair(CompareEntryResult& row, const std::string& key) {
    auto set = [&](CompareDiffKind kind, const char* detail) {
        row.status = kind;
        row.detail = detail;
    };
    const CompareSideInfo& a = row.a;
    const CompareSideInfo& b = row.b;
    if (a.is_duplicate || b.is_duplicate) {
        set(CompareDiffKind::Ambiguous, "Duplicate entry names make 1-to-1 comparison ambiguous.");
    } else if (!a.readable || !b.readable) {
        set(CompareDiffKind::Ambiguous, "One or both payloads are out-of-bounds or unreadable.");
    } else if (key.empty()) {
        set(CompareDiffKind::Ambiguous, "Empty entry name.");
    } else if (a.size_bytes != b.size_bytes) {
        set(CompareDiffKind::Modified, "Payload size and content differ.");
    } else if (a.sha256 != b.sha256) {
        set(CompareDiffKind::Modified, "Same sector size, different SHA-256 payload.");
    } else if (a.streaming_size == b.streaming_size && a.archive_size == b.archive_size && a.name == b.name) {
        set(CompareDiffKind::Unchanged, "Identical payload and metadata.");
    } else {
        set(CompareDiffKind::MetadataDiff, "Identical payload SHA-256; directory metadata or filename case differs.");
    }
}

// Kind and detail of a name held by one archive only.
void classify_single(CompareEntryResult& row, const CompareSideInfo& side, const std::string& key, bool in_a) {
    if (side.is_duplicate) {
        row.status = CompareDiffKind::Ambiguous;
        row.detail = in_a ? "Duplicate entries exist in Archive A." : "Duplicate entries exist in Archive B.";
    } else if (key.empty()) {
        row.status = CompareDiffKind::Ambiguous;
        row.detail = in_a ? "Empty entry name in Archive A." : "Empty entry name in Archive B.";
    } else {
        row.status = in_a ? CompareDiffKind::Removed : CompareDiffKind::Added;
        row.detail = in_a ? "Present only in Archive A." : "Present only in Archive B.";
    }
}

void count_row(ArchiveComparisonResult& result, CompareDiffKind kind) {
    switch (kind) {
        case CompareDiffKind::Unchanged: ++result.unchanged; break;
        case CompareDiffKind::Added: ++result.added; break;
        case CompareDiffKind::Removed: ++result.removed; break;
        case CompareDiffKind::Modified: ++result.modified; break;
        case CompareDiffKind::MetadataDiff: ++result.metadata_diff; break;
        case CompareDiffKind::Ambiguous: ++result.ambiguous; break;
    }
}

bool is_usable_ver2(const ImgArchiveData& data) {
    return data.header_complete && data.magic == kVer2Magic;
}

}  // namespace

const char* compare_diff_label(CompareDiffKind kind) {
    switch (kind) {
        case CompareDiffKind::Unchanged: return "Unchanged";
        case CompareDiffKind::Added: return "Added";
        case CompareDiffKind::Removed: return "Removed";
        case CompareDiffKind::Modified: return "Modified";
        case CompareDiffKind::MetadataDiff: return "Metadata Diff";
        case CompareDiffKind::Ambiguous: return "Ambiguous";
    }
    return "Unknown";
}

Result<ArchiveComparisonResult> ImgCompare::compare(const fs::path& archive_a, const fs::path& archive_b,
                                                    const CompareOptions& options) {
    using R = Result<ArchiveComparisonResult>;
    Result<ImgArchiveData> read_a = ImgReader::read(archive_a);
    if (!read_a.is_ok()) return R::failure("Failed to read Archive A.", read_a.error ? read_a.error->message : "");
    if (!is_usable_ver2(*read_a.value)) return R::failure("Archive A is not a valid VER2 IMG archive.", "");
    Result<ImgArchiveData> read_b = ImgReader::read(archive_b);
    if (!read_b.is_ok()) return R::failure("Failed to read Archive B.", read_b.error ? read_b.error->message : "");
    if (!is_usable_ver2(*read_b.value)) return R::failure("Archive B is not a valid VER2 IMG archive.", "");
    const ImgArchiveData& data_a = *read_a.value;
    const ImgArchiveData& data_b = *read_b.value;

    std::ifstream stream_a(archive_a, std::ios::binary);
    if (!stream_a.is_open()) return R::failure("Failed to open Archive A stream.", "");
    std::ifstream stream_b(archive_b, std::ios::binary);
    if (!stream_b.is_open()) return R::failure("Failed to open Archive B stream.", "");

    std::vector<std::string> order;
    std::vector<std::string> order_b;
    const SideIndex index_a = index_entries(data_a, order);
    const SideIndex index_b = index_entries(data_b, order_b);
    for (std::string& key : order_b) {
        if (!index_a.contains(key)) order.push_back(std::move(key));
    }
    const std::uint64_t total = order.size();

    ArchiveComparisonResult result;
    result.archive_a = archive_a;
    result.archive_b = archive_b;
    result.archive_a_size_bytes = data_a.file_size_bytes;
    result.archive_b_size_bytes = data_b.file_size_bytes;
    result.archive_a_entries = data_a.entries.size();
    result.archive_b_entries = data_b.entries.size();
    result.entries.reserve(order.size());

    DigestCache cache_a;
    DigestCache cache_b;
    auto buffer = std::make_unique_for_overwrite<char[]>(kHashChunk);
    const std::span<char> chunk(buffer.get(), kHashChunk);
    for (std::uint64_t i = 0; i < total; ++i) {
        if (options.cancel_flag != nullptr && options.cancel_flag->load()) {
            result.canceled = true;
            break;
        }
        const std::string& key = order[i];
        const auto in_a = index_a.find(key);
        const auto in_b = index_b.find(key);
        CompareEntryResult row;
        if (in_a != index_a.end()) {
            const auto& positions = in_a->second.indices;
            row.a = build_side_info(data_a, stream_a, positions.front(), positions.size() > 1, chunk, cache_a);
        }
        if (in_b != index_b.end()) {
            const auto& positions = in_b->second.indices;
            row.b = build_side_info(data_b, stream_b, positions.front(), positions.size() > 1, chunk, cache_b);
        }
        if (row.a.present && row.b.present) {
            classify_pair(row, key);
        } else if (row.a.present) {
            classify_single(row, row.a, key, true);
        } else {
            classify_single(row, row.b, key, false);
        }
        row.name = !row.b.name.empty() ? row.b.name : row.a.name;
        count_row(result, row.status);
        if (options.progress && (i % 64 == 0 || i + 1 == total)) options.progress(i + 1, total, row.name);
        result.entries.push_back(std::move(row));
    }
    return R::success(std::move(result));
}

}  // namespace zedireve::core
