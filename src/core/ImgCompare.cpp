/*
 * Compares two VER2 archives, each read through its own open reader, and builds one classified row
 * per distinct lower-cased name. Rows follow A's directory order, then names found only in B in
 * B's order. Each row's first entry on each side maps to a byte range, and identical ranges share
 * one SHA-256 job. All jobs run on a worker pool while the caller's thread waits on each job in
 * row order, builds the row, counts its kind and reports progress. A cancel stops the row loop,
 * and the remaining hashing is called off before the partial result is returned as a success.
 */
#include "core/ImgCompare.h"

#include <algorithm>
#include <span>
#include <unordered_map>

#include "core/BinaryIO.h"
#include "core/ImgFilename.h"
#include "core/ImgReader.h"
#include "core/WorkerPool.h"
#include "fs/RangeReader.h"
#include "fs/Sha256.h"

namespace zedireve::core {
namespace stdfs = std::filesystem;

namespace {

// Size of each worker lane's read buffer; a longer range is fed to the hasher piece by piece.
constexpr std::size_t kHashChunk = 65536;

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
        // try_emplace inserts an empty item only for a new key, so `order` gets each name once, at
        // its first position; for example "A.dff" at 0 and "a.DFF" at 5 give key "a.dff" with
        // indices {0, 5}.
        auto [it, inserted] = index.try_emplace(key);
        if (inserted) order.push_back(std::move(key));
        it->second.indices.push_back(pos);
    }
    return index;
}

// One payload range of one archive to hash: the whole extent of an entry
// (effective size x 2048 bytes).
struct RangeJob {
    const fs::RangeReader* reader = nullptr;
    std::uint64_t file_size_bytes = 0;
    std::uint64_t start = 0;
    std::uint64_t size = 0;
};

// Hashes the range; empty when it leaves the file, a read falls short or the
// jobs were called off.
std::string hash_range(const RangeJob& job, std::span<std::uint8_t> buffer, const OrderedJobs& jobs) {
    // Written so that start + size is never computed and cannot overflow; for example, file size
    // 10000, start 8192 and size 4096 give 1808 < 4096, so the result is empty.
    if (job.file_size_bytes < job.start || job.file_size_bytes - job.start < job.size) return {};
    fs::Sha256 hasher;
    const fs::RangeRead read =
        job.reader->read_range(job.start, job.size, buffer, [&](std::span<const std::uint8_t> piece) {
            hasher.update(piece);
            // Returning false ends the read once the jobs are aborted, so the result is not
            // Complete and the digest stays empty.
            return !jobs.aborted();
        });
    // Any incomplete read yields an empty digest, which build_side_info turns into readable =
    // false.
    return read == fs::RangeRead::Complete ? hasher.finalize_hex() : std::string();
}

// The distinct ranges of one archive, numbered in the order rows first need
// them: entries sharing an extent are hashed once per run.
class RangePlan {
public:
    RangePlan(const ImgArchiveData& data, const fs::RangeReader& reader, std::vector<RangeJob>& jobs)
        : data_(data), reader_(reader), jobs_(jobs) {}

    std::size_t job_for(std::size_t position) {
        const ImgEntry& entry = data_.entries[position];
        // Offset and effective size fit in 48 bits together: one key per range.
        const std::uint64_t key = std::uint64_t{entry.offset_sectors} << 16 | effective_size_sectors(entry);
        // The number offered is jobs_.size() before the push, so it equals the index of the job
        // pushed next. Both plans append to one vector, so A's and B's jobs interleave in the
        // order rows first need them.
        const auto [it, inserted] = numbers_.try_emplace(key, jobs_.size());
        if (inserted) {
            jobs_.push_back(RangeJob{&reader_, data_.file_size_bytes, std::uint64_t{entry.offset_sectors} * kSectorSize,
                                     std::uint64_t{effective_size_sectors(entry)} * kSectorSize});
        }
        return it->second;
    }

private:
    const ImgArchiveData& data_;
    const fs::RangeReader& reader_;
    std::vector<RangeJob>& jobs_;
    std::unordered_map<std::uint64_t, std::size_t> numbers_;  // range key -> job
};

CompareSideInfo build_side_info(const ImgArchiveData& data, std::size_t position, bool is_duplicate,
                                const std::string& digest) {
    const ImgEntry& entry = data.entries[position];
    CompareSideInfo side;
    side.present = true;
    side.name = entry.name;
    side.index = entry.index;
    side.offset_sectors = entry.offset_sectors;
    side.streaming_size = entry.streaming_size;
    side.archive_size = entry.archive_size;
    // Recomputed from the effective size exactly as the hashed range is, so equal sizes mean equal
    // range lengths.
    side.size_bytes = std::uint64_t{effective_size_sectors(entry)} * kSectorSize;
    side.is_duplicate = is_duplicate;
    // An empty digest covers a range outside the file, a short read and a called-off job alike.
    side.readable = !digest.empty();
    side.sha256 = digest;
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
    // The order decides the result: duplicates and unreadable payloads win over everything, and
    // size is tested before the hash. The name is compared exactly, so a case-only difference
    // becomes MetadataDiff. Offset and index are never compared, so a moved entry with the same
    // payload and sizes is Unchanged.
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
    // Duplicates are tested before the empty name, so an empty name held twice reports as
    // duplicate.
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
    // A header that was not read completely, or any other magic, refuses the archive before any
    // hashing.
    return data.header_complete && data.magic == kVer2Magic;
}

// The reader's failure as one detail: its sentence, then what it named (the
// path, and the system's reason where there is one): "Not a regular file:
// /dev/null", "Archive file does not exist: b.img".
std::string read_failure_detail(const std::optional<fs::ErrorInfo>& error) {
    // No error gives an empty detail.
    if (!error) return {};
    if (error->detail.empty()) return error->message;
    std::string_view sentence = error->message;
    // The trailing period is dropped so that the sentence can lead the named reason, as in the
    // examples above.
    if (!sentence.empty() && sentence.back() == '.') sentence.remove_suffix(1);
    return fs::named_reason(sentence, error->detail);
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
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "Unknown";
}

fs::Result<ArchiveComparisonResult> ImgCompare::compare(const stdfs::path& archive_a, const stdfs::path& archive_b,
                                                    const CompareOptions& options) {
    using R = fs::Result<ArchiveComparisonResult>;
    // Each directory and its payloads through one open file: an archive
    // replaced meanwhile is never read half old, half new.
    fs::RangeReader reader_a;
    // reader_a must stay alive until hashing is canceled at the end, because its RangeJobs point
    // at it.
    fs::Result<ImgArchiveData> read_a = ImgReader::read(archive_a, reader_a);
    if (!read_a.is_ok()) return R::failure("Failed to read Archive A.", read_failure_detail(read_a.error));
    if (!is_usable_ver2(*read_a.value)) return R::failure("Archive A is not a valid VER2 IMG archive.", "");
    fs::RangeReader reader_b;
    fs::Result<ImgArchiveData> read_b = ImgReader::read(archive_b, reader_b);
    if (!read_b.is_ok()) return R::failure("Failed to read Archive B.", read_failure_detail(read_b.error));
    if (!is_usable_ver2(*read_b.value)) return R::failure("Archive B is not a valid VER2 IMG archive.", "");
    // Called after both directory checks pass and before any range is planned or hashed.
    if (options.directories_read) options.directories_read();
    const ImgArchiveData& data_a = *read_a.value;
    const ImgArchiveData& data_b = *read_b.value;

    std::vector<std::string> order;
    std::vector<std::string> order_b;
    const SideIndex index_a = index_entries(data_a, order);
    const SideIndex index_b = index_entries(data_b, order_b);
    // B's names are moved into `order` only when A lacks them, and order_b is not read again. For
    // example, A {x, y} and B {y, z} give x, y, z.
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

    // The ranges each row shows, then their hashes on the workers in the
    // order the rows need them; rows are still built here, one by one.
    constexpr std::size_t kNone = SIZE_MAX;
    std::vector<RangeJob> ranges;
    RangePlan plan_a(data_a, reader_a, ranges);
    RangePlan plan_b(data_b, reader_b, ranges);
    // kNone marks a side that lacks the name; each row has at least one side set, since every key
    // came from one of the indices.
    std::vector<std::pair<std::size_t, std::size_t>> row_ranges(total, {kNone, kNone});
    for (std::uint64_t i = 0; i < total; ++i) {
        const auto in_a = index_a.find(order[i]);
        const auto in_b = index_b.find(order[i]);
        // Only the first entry of a name is hashed; later entries only make is_duplicate true.
        if (in_a != index_a.end()) row_ranges[i].first = plan_a.job_for(in_a->second.indices.front());
        if (in_b != index_b.end()) row_ranges[i].second = plan_b.job_for(in_b->second.indices.front());
    }

    std::vector<std::string> digests(ranges.size());
    WorkerPool pool(resolve_worker_count(options.workers));
    const LaneBuffers buffers(pool, kHashChunk);
    // Job k writes only digests[k], using the buffer of the lane it runs on, so no two jobs share
    // a slot or a buffer.
    OrderedJobs hashing(&pool, ranges.size(), SIZE_MAX, [&](std::size_t k, std::size_t lane) {
        digests[k] = hash_range(ranges[k], buffers[lane], hashing);
    });
    // All jobs are released before the first row is built, so hashing can run ahead of the row
    // loop.
    hashing.release_all();

    for (std::uint64_t i = 0; i < total; ++i) {
        if (fs::cancel_requested(options.cancel_flag)) {
            result.canceled = true;
            break;
        }
        const std::string& key = order[i];
        CompareEntryResult row;
        if (const std::size_t job = row_ranges[i].first; job != kNone) {
            // The wait must come before digests[job] is read; a job shared with an earlier row has
            // already finished.
            hashing.wait(job);
            // find cannot fail here, because the job was set only when this key was found in
            // index_a.
            const auto& positions = index_a.find(key)->second.indices;
            row.a = build_side_info(data_a, positions.front(), positions.size() > 1, digests[job]);
        }
        if (const std::size_t job = row_ranges[i].second; job != kNone) {
            hashing.wait(job);
            const auto& positions = index_b.find(key)->second.indices;
            row.b = build_side_info(data_b, positions.front(), positions.size() > 1, digests[job]);
        }
        if (row.a.present && row.b.present) {
            classify_pair(row, key);
        } else if (row.a.present) {
            classify_single(row, row.a, key, true);
        } else {
            classify_single(row, row.b, key, false);
        }
        // B's spelling wins when both archives hold the name.
        row.name = !row.b.name.empty() ? row.b.name : row.a.name;
        count_row(result, row.status);
        // Fires at i = 0, 64, 128 and so on, and at the last row, reporting i + 1 rows done out of
        // total.
        if (options.progress && (i % 64 == 0 || i + 1 == total)) options.progress(i + 1, total, row.name);
        result.entries.push_back(std::move(row));
    }
    // After a full loop every job has been waited on. After a cancel this stops the unstarted
    // jobs, and hash_range sees aborted() and cuts off any read in progress.
    hashing.cancel();
    return R::success(std::move(result));
}

}  // namespace zedireve::core
