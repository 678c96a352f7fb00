#pragma once
// Copies entry payloads (archive byte ranges or staged files) out to files in a
// chosen folder. Every file is written under a temporary name and moved into
// place only when complete, so a failed item leaves nothing behind. Targets,
// skips and name clashes are planned in item order before the files are
// written, several at once on the workers; an item whose target an earlier
// item writes waits for that one, and without overwrite is written only when
// that one left no file. Within one run a repaired name that clashes (ASCII
// case ignored) with a file the run wrote is numbered "_2", "_3", ... before
// its extension. A cancel lets the items being written finish and starts no
// other.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/ImgReader.h"
#include "core/Progress.h"
#include "fs/RangeReader.h"
#include "fs/Result.h"

namespace zedireve::core {

struct ExtractionItem {
    std::string name;                    // entry name; the output file is named after it
    bool from_external = false;          // copy the whole staged file instead of an archive range
    std::filesystem::path external_path; // the staged file
    std::uint64_t offset_bytes = 0;      // payload offset in the archive
    std::uint64_t size_bytes = 0;        // payload size in the archive (sector padding included)
};

struct ExtractionOptions {
    bool overwrite = false;       // replace existing files; otherwise skip them
    bool sanitize_names = false;  // repair unsafe names instead of refusing them
    ProgressCallback progress;                       // before each item
    const std::atomic<bool>* cancel_flag = nullptr;  // read before each item
    std::optional<std::size_t> workers;              // writing threads; empty: default_worker_count()
    std::vector<std::filesystem::path> staged_sources;  // files open edits read from: no item writes over one
};

struct ExtractionFailure {
    std::string name;     // the item's name
    std::string message;  // why it failed
};

struct ExtractionResult {
    std::uint64_t requested = 0;  // items passed in
    std::uint64_t extracted = 0;  // items written completely
    std::uint64_t skipped = 0;    // items whose target existed with overwrite off
    bool canceled = false;        // the cancel flag ended the run
    std::vector<ExtractionFailure> failures;  // failed items in item order
    std::vector<std::filesystem::path> written;  // per item: the file it wrote, empty where it wrote none
};

struct ImgExtractor {
    // Writes each item into `target_dir`, which must exist. Fails as a whole only
    // for a missing folder or an unusable archive; item problems become failures.
    // The archive is opened once, when some item reads it, and measured open.
    static fs::Result<ExtractionResult> extract_items(const std::filesystem::path& archive,
                                                  const std::vector<ExtractionItem>& items,
                                                  const std::filesystem::path& target_dir,
                                                  const ExtractionOptions& options);
    // The same through `archive`, open on the file whose directory the items'
    // ranges came from: no payload is read from whatever the name leads to by
    // then. `archive_path` names that file, so that no target replaces it.
    static fs::Result<ExtractionResult> extract_items(const fs::RangeReader& archive,
                                                  const std::filesystem::path& archive_path,
                                                  const std::vector<ExtractionItem>& items,
                                                  const std::filesystem::path& target_dir,
                                                  const ExtractionOptions& options);

    // Copies one directory entry, all of its sectors, to `output`.
    static fs::Result<void> extract_entry_to_file(const std::filesystem::path& archive, const ImgEntry& entry,
                                              const std::filesystem::path& output, bool overwrite);
};

namespace detail {

// Where tests step into a run.
struct ExtractionHooks {
    std::function<void(std::size_t item)> before_write;  // on the writing thread, as a planned write begins
    std::function<void(std::size_t item)> staged_open;   // on the writing thread, once the item's staged file is open
};

fs::Result<ExtractionResult> extract_items_with(const std::filesystem::path& archive,
                                            const std::vector<ExtractionItem>& items,
                                            const std::filesystem::path& target_dir,
                                            const ExtractionOptions& options, const ExtractionHooks& hooks);
fs::Result<ExtractionResult> extract_items_with(const fs::RangeReader& archive, const std::filesystem::path& archive_path,
                                            const std::vector<ExtractionItem>& items,
                                            const std::filesystem::path& target_dir,
                                            const ExtractionOptions& options, const ExtractionHooks& hooks);

}  // namespace detail

}  // namespace zedireve::core
