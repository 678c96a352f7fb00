#pragma once
// The one writer of IMG VER2 archives: lays out a rebuild plan, writes it,
// flushes it, and proves the written file before handing it back.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/Progress.h"
#include "fs/Result.h"

namespace zedireve::fs {
class FileOutput;
}  // namespace zedireve::fs

namespace zedireve::core {

// One planned entry, in output directory order.
struct BuildEntrySpec {
    std::string name;                               // checked name; detail of per-entry failures
    std::array<char, 24> raw_name{};                // name field written when keep_raw_name
    bool keep_raw_name = false;                     // write raw_name byte for byte
    bool from_external = false;                     // payload is the whole file at external_path
    std::uint64_t source_offset = 0;                // payload offset in the source archive, bytes
    std::uint64_t source_size = 0;                  // payload size in the source archive, bytes
    std::filesystem::path external_path;            // staged file
    std::uint16_t original_streaming_size = 0;      // source record's streaming size, sectors
    std::uint16_t original_archive_size = 0;        // source record's archive size, sectors
    bool keep_size_fields = false;                  // keep both size fields and the effective size
};

struct RebuildPlan {
    std::filesystem::path source_path;       // archive whose payloads are copied
    std::vector<BuildEntrySpec> entries;     // entries to write, in order
};

// A rebuild that its cancel flag stops fails with this sentence, marked canceled.
inline constexpr const char* kRebuildCanceledMessage = "Rebuild canceled by user.";
// The source archive ended before a payload it was planned to hold: it was
// cut short while the rebuild read it. The detail is the entry's name.
inline constexpr const char* kSourceEndedMessage =
    "The source archive ended before a payload it held: it is shorter than when the rebuild began.";

struct BuildOptions {
    ProgressCallback progress;                       // once per entry before its data is copied
    const std::atomic<bool>* cancel_flag = nullptr;  // read before each entry's data
    ProgressCallback verify_progress;                // once per entry while the written file is verified
    std::optional<std::size_t> workers;  // hashing threads; empty: default_worker_count()
};

struct BuildResult {
    std::filesystem::path output_path;  // as passed in
    std::uint32_t entry_count = 0;      // entries written
    std::uint64_t total_bytes = 0;      // all sectors, directory included, times 2048
    bool verified = false;              // always true in a successful result
    std::string rights_note;            // build_to_file: what of the replaced file's rights it could not keep
};

// The recipe of the write and the expectation of the verification.
struct PlannedEntryLayout {
    std::uint32_t offset_sectors = 0;   // payload start, sectors
    std::uint16_t streaming_size = 0;   // written to the record
    std::uint16_t archive_size = 0;     // written to the record
    std::uint16_t sector_count = 0;     // sectors occupied in the output, padding included
    std::uint64_t payload_bytes = 0;    // bytes copied before padding
    std::array<char, 24> raw_name{};    // name field written to the record
    std::string sha256;                 // lower-case hex digest of all sector_count * 2048 bytes
};

// What ImgBuilder::source_still_holds found.
enum class SourceHolds : std::uint8_t {
    Yes,         // every byte the rebuild took from the source is there still
    No,          // some differ, or the source ends first
    Uncompared,  // the source's disk gives no read past its cache to compare them
};

// A rebuild's verification found an entry taken from the source that the
// source, read past any cache, no longer holds as the rebuild read it: the
// source was written meanwhile. The detail names the entry.
inline constexpr const char* kSourceChangedDuringBuildMessage =
    "The original archive was written to while the rebuild read it.";

struct ImgBuilder {
    // Writes the plan to a new file beside `output` (its folder must exist),
    // verifies it and renames it to `output`, replacing what stood there.
    // Over a file it is that file's copy, private until it has its rights
    // (fs::create_in_place_of; rights_note tells what it could not keep);
    // onto a free name, a new file as any program makes one. On failure the
    // file written is removed and `output` is untouched; the source and
    // staged files are only read.
    static fs::Result<BuildResult> build_to_file(const RebuildPlan& plan, const std::filesystem::path& output,
                                             const BuildOptions& options);

    // The same build into `out`, created by the caller (unique_temp_path
    // beside the file it will replace): written, flushed, verified and closed,
    // ready for the caller to rename; output_path is its temporary path. On
    // failure `out` is discarded. The caller checks that renaming it over
    // its target is right: the plan's source may be that target.
    static fs::Result<BuildResult> build_into(const RebuildPlan& plan, fs::FileOutput& out, const BuildOptions& options);

    // Whether the plan's source still holds, for every entry taken from it,
    // the bytes `built` (the plan's rebuild) holds for that entry, compared
    // byte for byte, the source read from its disk past any cache
    // (fs::DiskFile). The rebuild is then the plan applied to the source as
    // it stands: what the plan drops (deleted and replaced entries, the
    // space between entries) it drops either way. No when `built` has not
    // the plan's number of entries or the source ends first; Uncompared where
    // the source's disk gives no read past its cache; fails when either
    // cannot be opened or read.
    static fs::Result<SourceHolds> source_still_holds(const RebuildPlan& plan, const std::filesystem::path& built);

    // Re-reads a written archive and proves every record and every payload
    // against the layouts; the first failure in entry order is returned,
    // however many threads hash. Only reads. Public so that tests can run it
    // on a file they changed.
    static fs::Result<void> verify_built_archive(const std::filesystem::path& output,
                                             const std::vector<PlannedEntryLayout>& layouts,
                                             std::optional<std::size_t> workers = {});
};

}  // namespace zedireve::core
