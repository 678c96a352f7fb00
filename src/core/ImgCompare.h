#pragma once
// Compares two IMG VER2 archives name by name: one classified row per distinct
// name (ASCII case-insensitive), payloads compared by the SHA-256 of their
// whole sector extent.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Progress.h"
#include "fs/Result.h"

namespace zedireve::core {

enum class CompareDiffKind : std::uint8_t {
    Unchanged = 0,
    Added = 1,
    Removed = 2,
    Modified = 3,
    MetadataDiff = 4,
    Ambiguous = 5,
};

// English label of a row's kind; "Unknown" for any other value.
const char* compare_diff_label(CompareDiffKind kind);

struct CompareOptions {
    ProgressCallback progress;                       // after the row of every 64th name and of the last
    const std::atomic<bool>* cancel_flag = nullptr;  // read once per name
    std::optional<std::size_t> workers;              // hashing threads; empty: default_worker_count()
    std::function<void()> directories_read;          // tests: both directories read, no payload hashed
};

struct CompareSideInfo {
    bool present = false;              // the archive holds the name
    std::string name;                  // first entry's name in its own letter case
    std::uint32_t index = 0;           // that entry's directory index
    std::uint32_t offset_sectors = 0;  // reported, never compared
    std::uint16_t streaming_size = 0;
    std::uint16_t archive_size = 0;
    std::uint64_t size_bytes = 0;  // effective size x 2048
    std::string sha256;            // of all size_bytes; empty when unreadable
    bool readable = false;         // payload inside the file and read completely
    bool is_duplicate = false;     // the archive holds the name more than once
};

struct CompareEntryResult {
    CompareDiffKind status = CompareDiffKind::Unchanged;
    std::string name;  // b's name when present, else a's
    CompareSideInfo a;
    CompareSideInfo b;
    std::string detail;  // fixed English sentence
};

struct ArchiveComparisonResult {
    std::filesystem::path archive_a;
    std::filesystem::path archive_b;
    std::uint64_t archive_a_size_bytes = 0;
    std::uint64_t archive_b_size_bytes = 0;
    std::uint64_t archive_a_entries = 0;  // directory records read
    std::uint64_t archive_b_entries = 0;
    std::uint64_t unchanged = 0;
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    std::uint64_t modified = 0;
    std::uint64_t metadata_diff = 0;
    std::uint64_t ambiguous = 0;
    std::vector<CompareEntryResult> entries;  // rows in comparison order
    bool canceled = false;                    // rows made before the stop remain
};

struct ImgCompare {
    // Reads both directories and classifies every distinct name. Fails only when
    // an archive cannot be read, is not VER2 or cannot be opened as a stream.
    static fs::Result<ArchiveComparisonResult> compare(const std::filesystem::path& archive_a,
                                                   const std::filesystem::path& archive_b,
                                                   const CompareOptions& options);
};

}  // namespace zedireve::core
