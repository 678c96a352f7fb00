#include "core/ImgExtractor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <span>
#include <system_error>
#include <unordered_map>

#include "core/BinaryIO.h"
#include "core/FileOutput.h"
#include "core/ImgFilename.h"
#include "core/ListedSpelling.h"
#include "core/NameCase.h"
#include "core/RangeReader.h"
#include "core/WorkerPool.h"

namespace zedireve::core {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = 65536;

// Anything at all stands at `path`; a symbolic link counts itself, whatever it
// points to. A status that cannot be determined counts as absent.
bool something_exists(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

// Replacing the archive itself would destroy it; hard links and links to it
// count, and so does another letter case of its name on a disk that ignores
// case, which FUSE reports as another file.
bool is_the_archive(const fs::path& target, const fs::path& archive) {
    std::error_code ec;
    if (fs::equivalent(target, archive, ec) && !ec) return true;
    if (upper_case_name(target.filename().native()) != upper_case_name(archive.filename().native())) return false;
    return fs::equivalent(listed_spelling(target), listed_spelling(archive), ec) && !ec;
}

constexpr const char* kTargetIsArchive = "Extraction target is the archive being read.";
constexpr const char* kDestinationExists = "Destination file already exists.";

// Copies `size` bytes of `in` from `offset` into `output` through a temporary
// file beside it (FileOutput): on any failure the temporary file is gone and
// whatever stood at `output` is untouched. Without `replace`, a file that
// appeared at `output` since the check stays. The detail of a failure is the
// system error text, or empty when the system reported none.
Result<void> stream_copy_range(const RangeReader& in, std::uint64_t offset, std::uint64_t size,
                               const fs::path& output, bool replace, std::span<std::uint8_t> buffer) {
    FileOutput out;
    auto fail = [&](const char* message, bool system_error) {
        const std::string detail = system_error ? out.error_text() : std::string();
        out.discard();
        return Result<void>::failure(message, detail);
    };
    if (!out.create(output, ".extracttmp")) return fail("Failed to create output file.", true);
    const char* flush_message =
        size == 0 ? "Failed to flush empty output file." : "Failed to flush extracted file to disk.";

    // In the kernel where the file systems allow it; what is left, and the
    // reason it was left, through the buffer.
    const std::uint64_t copied = in.copy_to(out.fd(), offset, size);
    bool write_failed = false;
    const RangeRead read =
        in.read_range(offset + copied, size - copied, buffer, [&](std::span<const std::uint8_t> piece) {
            write_failed = !out.write(piece.data(), piece.size());
            return !write_failed;
        });
    if (write_failed) return fail("Write error while writing extracted file.", true);
    if (read != RangeRead::Complete) return fail("Unexpected EOF or read error while reading payload.", false);
    if (!out.close()) return fail(flush_message, true);

    // A rename replaces a link standing at `output` itself, never what it points to.
    if (!out.commit(replace)) {
        const bool exists = !replace && out.error_number() == EEXIST;
        return Result<void>::failure(exists ? kDestinationExists : "Failed to create output file.",
                                     exists ? std::string() : out.error_text());
    }
    return Result<void>::success();
}

// The item's message: the error's message, then its detail in brackets when there is one.
std::string item_failure_text(const ErrorInfo& error) {
    return error.detail.empty() ? error.message : error.message + " (" + error.detail + ")";
}

// File names this run has written, folded to lower case, and whether each was
// a repaired name. A repaired name must not take the place of another payload
// of the same run: when either side of a clash is repaired, the newcomer is
// numbered. Files that stood in the folder before the run are not in here.
class WrittenNames {
public:
    // The file name to write for `file_name`.
    std::string choose(const std::string& file_name, bool repaired) const {
        const auto it = names.find(to_ascii_lower(file_name));
        if (it == names.end() || !(repaired || it->second)) return file_name;
        const NameParts parts = split_extension(file_name);
        for (std::uint64_t n = 2;; ++n) {
            std::string candidate = numbered_name(parts.stem, parts.extension, n);
            if (!names.contains(to_ascii_lower(candidate))) return candidate;
        }
    }
    void add(const std::string& file_name, bool repaired) {
        const auto [it, inserted] = names.try_emplace(to_ascii_lower(file_name), repaired);
        if (!inserted) it->second = it->second || repaired;
    }

private:
    std::unordered_map<std::string, bool> names;
};

}  // namespace

namespace {

// What the run does with one item, decided before anything is written.
struct PlannedItem {
    enum class Action : std::uint8_t { Write, Skip, Fail };
    Action action = Action::Fail;
    fs::path path;                         // Write: the target
    std::size_t after = SIZE_MAX;          // Write: an earlier item writing the same target
    std::string failure;                   // Fail: the item's message
};

// Targets, name clashes, skips and plan-time failures in item order, so that
// none of them depends on which item a worker finishes first.
std::vector<PlannedItem> plan_items(const fs::path& archive, std::uint64_t archive_size,
                                    const std::vector<ExtractionItem>& items, const fs::path& target_dir,
                                    const ExtractionOptions& options, const detail::ExtractionHooks& hooks) {
    using Action = PlannedItem::Action;
    std::vector<PlannedItem> plan(items.size());
    const fs::path folder = resolve_export_folder(target_dir);  // once: it does not change during the run
    const LetterCase letter_case = hooks.letter_case.value_or(letter_case_on_disk(folder));
    WrittenNames written;
    std::unordered_map<std::string, std::size_t> writers;  // name_key of a target -> last item planned to write it
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A cancel stops the planning too; the run then lets no item go.
        if (cancel_requested(options.cancel_flag)) break;
        const ExtractionItem& item = items[i];
        PlannedItem& p = plan[i];
        const Result<fs::path> target = safe_export_path_in(folder, item.name, options.sanitize_names);
        if (!target.is_ok()) {
            p.failure = item_failure_text(*target.error);
            continue;
        }
        const std::string safe_name = target.value->filename().string();
        const bool repaired = safe_name != item.name;
        const std::string file_name = written.choose(safe_name, repaired);
        p.path = target.value->parent_path() / file_name;
        // An earlier item of the run writing the same target decides this one
        // only once it has run: without overwrite, this one is written when
        // that one failed and skipped when it left a file.
        const auto earlier = writers.find(name_key(p.path, letter_case));
        const bool exists = something_exists(p.path);
        if (exists && !options.overwrite && earlier == writers.end()) {
            p.action = Action::Skip;
            continue;
        }
        // Asked whatever the earlier items: a disk counted as ignoring case
        // may yet tell the archive's name from an earlier item's.
        if (exists && options.overwrite && is_the_archive(p.path, archive)) {
            p.failure = kTargetIsArchive;
            continue;
        }
        if (!item.from_external &&
            (item.offset_bytes > archive_size || archive_size - item.offset_bytes < item.size_bytes)) {
            p.failure = "Entry payload extends beyond archive end of file.";
            continue;
        }
        p.action = Action::Write;
        if (earlier != writers.end()) p.after = earlier->second;
        writers[name_key(p.path, letter_case)] = i;
        written.add(file_name, repaired);
    }
    return plan;
}

enum class ItemOutcome : std::uint8_t { None, Extracted, Skipped, Failed };

// Items go to the workers in batches of about this many payload bytes (or
// kBatchItems items), so that small entries share one hand-off and a large
// one does not hold up the rest; each item counts kItemCost bytes more for
// the files it creates and renames.
constexpr std::uint64_t kBatchBytes = 4u << 20;
constexpr std::size_t kBatchItems = 64;
constexpr std::uint64_t kItemCost = 16384;
// Batches handed out beyond the oldest unfinished one, per worker.
constexpr std::size_t kBatchesAheadPerWorker = 4;

// The first item of each batch, in item order, then items.size(). Only the
// writes count; a batch ends after the item that fills it.
std::vector<std::size_t> batch_starts(const std::vector<ExtractionItem>& items, const std::vector<PlannedItem>& plan) {
    std::vector<std::size_t> starts{0};
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (plan[i].action == PlannedItem::Action::Write) bytes += items[i].size_bytes + kItemCost;
        if (i + 1 < items.size() && (bytes >= kBatchBytes || i + 1 - starts.back() >= kBatchItems)) {
            starts.push_back(i + 1);
            bytes = 0;
        }
    }
    starts.push_back(items.size());
    return starts;
}

}  // namespace

Result<ExtractionResult> ImgExtractor::extract_items(const fs::path& archive, const std::vector<ExtractionItem>& items,
                                                     const fs::path& target_dir, const ExtractionOptions& options) {
    return detail::extract_items_with(archive, items, target_dir, options, {});
}

Result<ExtractionResult> detail::extract_items_with(const fs::path& archive, const std::vector<ExtractionItem>& items,
                                                    const fs::path& target_dir, const ExtractionOptions& options,
                                                    const ExtractionHooks& hooks) {
    using R = Result<ExtractionResult>;
    using Action = PlannedItem::Action;
    std::error_code ec;
    if (!fs::is_directory(target_dir, ec)) {
        return R::failure("Target extraction directory does not exist.", path_to_utf8(target_dir));
    }

    RangeReader archive_reader;
    std::uint64_t archive_size = 0;
    const bool needs_archive =
        std::any_of(items.begin(), items.end(), [](const ExtractionItem& item) { return !item.from_external; });
    if (needs_archive) {
        archive_size = fs::file_size(archive, ec);
        if (ec) return R::failure("Failed to query archive size.", system_error_text(ec));
        if (!archive_reader.open(archive))
            return R::failure("Failed to open archive for extraction.", path_to_utf8(archive));
    }

    const std::vector<PlannedItem> plan = plan_items(archive, archive_size, items, target_dir, options, hooks);

    // The planned writes run on the workers in batches, each item through its
    // own temporary file; progress stays here, before each item is let go. A
    // batch is released once all of its items are let go. A cancel drops the
    // batches no worker has started, and the workers read the flag before each
    // item, so that only the items being written finish. Without workers each
    // batch is written here as it is released and, on a cancel, with the items
    // let go so far (`let_go` ends it there): each item then runs right after
    // its progress call, as one loop would run them.
    std::vector<ItemOutcome> outcomes(items.size(), ItemOutcome::None);
    std::vector<std::string> messages(items.size());
    const auto write_item = [&](std::size_t i, std::span<std::uint8_t> buffer) {
        const ExtractionItem& item = items[i];
        if (hooks.before_write) hooks.before_write(i);
        if (!options.overwrite && plan[i].after != SIZE_MAX && something_exists(plan[i].path)) {
            outcomes[i] = ItemOutcome::Skipped;  // the earlier item of the same target wrote it
            return;
        }
        Result<void> copied;
        if (item.from_external) {
            std::error_code size_ec;
            const std::uint64_t staged_size = fs::file_size(item.external_path, size_ec);
            RangeReader staged;
            if (size_ec) {
                outcomes[i] = ItemOutcome::Failed;
                messages[i] = "External staged source file cannot be read: " + system_error_text(size_ec);
                return;
            }
            if (!staged.open(item.external_path)) {
                outcomes[i] = ItemOutcome::Failed;
                messages[i] = "Failed to open external staged file.";
                return;
            }
            copied = stream_copy_range(staged, 0, staged_size, plan[i].path, options.overwrite, buffer);
        } else {
            copied = stream_copy_range(archive_reader, item.offset_bytes, item.size_bytes, plan[i].path,
                                       options.overwrite, buffer);
        }
        if (copied.is_ok()) {
            outcomes[i] = ItemOutcome::Extracted;
        } else if (!options.overwrite && copied.error->message == kDestinationExists) {
            outcomes[i] = ItemOutcome::Skipped;  // appeared at the target since the plan
        } else {
            outcomes[i] = ItemOutcome::Failed;
            messages[i] = item_failure_text(*copied.error);
        }
    };

    const std::vector<std::size_t> starts = batch_starts(items, plan);
    const std::size_t batch_count = starts.size() - 1;
    std::vector<std::size_t> batch_of(items.size());
    for (std::size_t b = 0; b < batch_count; ++b)
        std::fill(batch_of.begin() + static_cast<std::ptrdiff_t>(starts[b]),
                  batch_of.begin() + static_cast<std::ptrdiff_t>(starts[b + 1]), b);
    std::atomic<std::size_t> let_go{items.size()};
    std::atomic<bool> stopped{false};  // a worker read the flag set, perhaps after the caller's last look
    WorkerPool pool(resolve_worker_count(options.workers));
    const bool on_workers = pool.size() > 0;
    const LaneBuffers buffers(pool, kCopyChunk);
    OrderedJobs writes(&pool, batch_count, pool.size() * kBatchesAheadPerWorker, [&](std::size_t b, std::size_t lane) {
        const std::size_t end = std::min(starts[b + 1], let_go.load(std::memory_order_relaxed));
        for (std::size_t i = starts[b]; i < end; ++i) {
            if (on_workers && cancel_requested(options.cancel_flag)) {
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
            switch (plan[i].action) {
                case Action::Write: write_item(i, buffers[lane]); break;
                case Action::Skip: outcomes[i] = ItemOutcome::Skipped; break;
                case Action::Fail:
                    outcomes[i] = ItemOutcome::Failed;
                    messages[i] = plan[i].failure;
                    break;
            }
        }
    });

    ExtractionResult result;
    result.requested = items.size();
    std::size_t reached = 0;  // items let go before a cancel
    for (; reached < items.size(); ++reached) {
        if (cancel_requested(options.cancel_flag)) {
            result.canceled = true;
            break;
        }
        if (options.progress) options.progress(reached + 1, items.size(), items[reached].name);
        const std::size_t batch = batch_of[reached];
        // The same target, in item order: an earlier batch writing it ends first.
        if (plan[reached].after != SIZE_MAX && batch_of[plan[reached].after] != batch)
            writes.wait(batch_of[plan[reached].after]);
        if (reached + 1 == starts[batch + 1]) writes.release(batch);
    }
    if (result.canceled) {
        if (!on_workers && reached > 0 && reached != starts[batch_of[reached]]) {
            let_go.store(reached, std::memory_order_relaxed);
            writes.release(batch_of[reached]);
        }
        writes.cancel();
    } else {
        writes.finish();
        result.canceled = stopped.load(std::memory_order_relaxed);
    }

    // Items no one started (a cancel) are in no count.
    for (std::size_t i = 0; i < reached; ++i) {
        switch (outcomes[i]) {
            case ItemOutcome::None: break;
            case ItemOutcome::Extracted: ++result.extracted; break;
            case ItemOutcome::Skipped: ++result.skipped; break;
            case ItemOutcome::Failed:
                result.failures.push_back(ExtractionFailure{items[i].name, std::move(messages[i])});
                break;
        }
    }
    return R::success(std::move(result));
}

Result<void> ImgExtractor::extract_entry_to_file(const fs::path& archive, const ImgEntry& entry,
                                                 const fs::path& output, bool overwrite) {
    using R = Result<void>;
    if (something_exists(output)) {
        if (!overwrite) return R::failure(kDestinationExists, path_to_utf8(output));
        if (is_the_archive(output, archive)) return R::failure(kTargetIsArchive, path_to_utf8(output));
    }

    std::error_code ec;
    const std::uint64_t archive_size = fs::file_size(archive, ec);
    if (ec) return R::failure("Failed to query archive size.", system_error_text(ec));

    const std::uint64_t offset = static_cast<std::uint64_t>(entry.offset_sectors) * kSectorSize;
    const std::uint64_t size = std::uint64_t{effective_size_sectors(entry)} * kSectorSize;
    if (offset > archive_size || archive_size - offset < size) {
        return R::failure("Entry bounds exceed archive file size.", entry.name);
    }

    RangeReader in;
    if (!in.open(archive)) return R::failure("Failed to open archive for extraction.", path_to_utf8(archive));
    std::vector<std::uint8_t> buffer(kCopyChunk);
    const Result<void> copied = stream_copy_range(in, offset, size, output, overwrite, buffer);
    if (copied.is_ok()) return copied;
    // The output path first, then the system's reason when there is one.
    const std::string& cause = copied.error->detail;
    return R::failure(copied.error->message, path_to_utf8(output) + (cause.empty() ? "" : ": " + cause));
}

}  // namespace zedireve::core
