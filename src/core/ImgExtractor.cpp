// Extraction, step by step:
//   extract_items_with -> (the archive opened, or the caller's open file)
//   run_extraction -> measure_archive -> plan_items (targets, clashes
//   and skips in item order) -> make_batches -> write_batch on the workers,
//   let_items_go here (progress, cancel, release) -> tally
// and extract_entry_to_file for one entry; both copy through stream_copy_range.

#include "core/ImgExtractor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>

#include "core/BinaryIO.h"
#include "core/ImgFilename.h"
#include "core/WorkerPool.h"
#include "fs/FileOutput.h"
#include "fs/NameCase.h"
#include "fs/RangeReader.h"
#include "fs/SameFile.h"
#include "fs/Sha256.h"
#include "fs/StagedFile.h"
#include "fs/Status.h"

namespace zedireve::core {
namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = 65536;

// Anything at all stands at `path`; a symbolic link counts itself, whatever it
// points to. A status that cannot be determined counts as absent.
bool something_exists(const stdfs::path& path) {
    std::error_code ec;
    const stdfs::file_status st = fs::link_status_of(path, ec);
    return !ec && st.type() != stdfs::file_type::not_found && st.type() != stdfs::file_type::none;
}

// Replacing the archive itself would destroy it: hard links and links to it
// count, and so does another spelling of its name that the disk joins. Where
// the disk cannot tell, the target is not written either.
constexpr const char* kTargetIsArchive = "Extraction target is the archive being read.";
constexpr const char* kTargetMayBeArchive =
    "Extraction target may be the archive being read: the disk cannot tell the two names apart, so it was not "
    "written. Export to another folder or under another name.";

// Why `target` may not be written over, when it may be the archive.
const char* archive_clash(const stdfs::path& target, const stdfs::path& archive) {
    switch (fs::same_file(target, archive)) {
        case fs::Sameness::Same: return kTargetIsArchive;
        case fs::Sameness::Unknown: return kTargetMayBeArchive;
        case fs::Sameness::Different: break;
    }
    return nullptr;
}

// A file that staged edits read from is written over no more than the
// archive: the commit would store the exported bytes in its place.
constexpr const char* kTargetIsStaged = "Extraction target is a file that staged edits read from; it was not written.";
constexpr const char* kTargetMayBeStaged =
    "Extraction target may be a file that staged edits read from: the disk cannot tell the two names apart, so it "
    "was not written. Export to another folder or under another name.";

// A name not there that its folder may join with a listed file (through
// FUSE over a disk that folds case), where overwrite is off: a write there
// may replace that file.
constexpr const char* kTargetMayBeOther =
    "Extraction target may be an existing file: the disk cannot tell the two names apart, so it was not written. "
    "Export to another folder or under another name.";

// The staged sources of a run, asked of the disk once for its plan.
class StagedSources {
public:
    explicit StagedSources(std::vector<stdfs::path> paths) {
        std::sort(paths.begin(), paths.end());
        paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
        for (const stdfs::path& path : paths) {
            fs::PathFacts facts = disk_.facts(path);
            if (facts.exists) facts_.push_back(std::move(facts));
        }
    }

    // Why a write onto `target`, a name not there, may not be made: it may
    // reach a file its folder lists, which is, or may be, the archive or a
    // staged source, or, without `overwrite`, any file. Each folder is
    // listed once for the run.
    const char* new_name_clash(const stdfs::path& target, const stdfs::path& archive, bool overwrite) {
        const std::vector<fs::PathFacts> alike = disk_.listed_alike(target);
        if (alike.empty()) return nullptr;
        if (!archive_.has_value()) archive_ = disk_.facts(archive);
        if (fs::may_be_same(fs::may_reach(alike, *archive_))) return kTargetMayBeArchive;
        for (const fs::PathFacts& staged : facts_)
            if (fs::may_be_same(fs::may_reach(alike, staged))) return kTargetMayBeStaged;
        return overwrite ? nullptr : kTargetMayBeOther;
    }

    // Why `target` may not be written over, when it may be a staged source.
    const char* clash(const stdfs::path& target) {
        if (facts_.empty()) return nullptr;
        const fs::PathFacts facts = disk_.facts(target);
        const char* found = nullptr;
        for (const fs::PathFacts& staged : facts_) {
            switch (fs::same_file(facts, staged)) {
                case fs::Sameness::Same: return kTargetIsStaged;
                case fs::Sameness::Unknown: found = kTargetMayBeStaged; break;
                case fs::Sameness::Different: break;
            }
        }
        return found;
    }

private:
    fs::DiskQuestions disk_;
    std::vector<fs::PathFacts> facts_;  // of the sources that exist
    std::optional<fs::PathFacts> archive_;  // asked once a new name first may reach a listed file
};

constexpr const char* kDestinationExists = "Destination file already exists.";

constexpr const char* kStagedChanged = "Staged file changed while it was exported; it was not written.";

// The lower-case SHA-256 of the first `size` bytes written to `out`, read
// back through its descriptor; a text no digest equals when they cannot be
// read, so that a staged file whose stamp moved then counts as changed.
std::string written_sha256(const fs::FileOutput& out, std::uint64_t size, std::span<std::uint8_t> buffer) {
    fs::RangeReader written;
    fs::Sha256 hash;
    const bool read = written.open(out.descriptor_path()) &&
                      written.read_range(0, size, buffer, [&](std::span<const std::uint8_t> piece) {
                          hash.update(piece);
                          return true;
                      }) == fs::RangeRead::Complete;
    return read ? hash.finalize_hex() : std::string("unread");
}

// Copies `size` bytes of `in` from `offset` into `output` through a temporary
// file beside it (FileOutput): on any failure the temporary file is gone and
// whatever stood at `output` is untouched. Without `replace`, a file that
// appeared at `output` since the check stays. The detail of a failure is the
// system error text, or empty when the system reported none. `staged`, when
// given, is `in`'s staged file: looked at again once read, before the file
// takes its name, and a change of its bytes fails the copy.
fs::Result<void> stream_copy_range(const fs::RangeReader& in, std::uint64_t offset, std::uint64_t size,
                               const stdfs::path& output, bool replace, std::span<std::uint8_t> buffer,
                               const fs::StagedFile* staged = nullptr) {
    fs::FileOutput out;
    auto fail = [&](const char* message, bool system_error) {
        const std::string detail = system_error ? out.error_text() : std::string();
        out.discard();
        return fs::Result<void>::failure(message, detail);
    };
    // A file written over keeps its rights; a new name gets what `touch` gives there.
    if (!fs::create_in_place_of(out, output, ".extracttmp")) return fail("Failed to create output file.", true);
    const char* flush_message =
        size == 0 ? "Failed to flush empty output file." : "Failed to flush extracted file to disk.";

    // In the kernel where the file systems allow it; what is left, and the
    // reason it was left, through the buffer.
    const std::uint64_t copied = in.copy_to(out.fd(), offset, size);
    bool write_failed = false;
    const fs::RangeRead read =
        in.read_range(offset + copied, size - copied, buffer, [&](std::span<const std::uint8_t> piece) {
            write_failed = !out.write(piece.data(), piece.size());
            return !write_failed;
        });
    if (write_failed) return fail("Write error while writing extracted file.", true);
    // Its bytes decide: compared, where its stamp moved, with those written.
    const std::string change = staged ? staged->change([&] { return written_sha256(out, size, buffer); }) : std::string();
    if (!change.empty()) {
        out.discard();
        return fs::Result<void>::failure(kStagedChanged, fs::named_reason(fs::path_to_utf8(staged->path()), change));
    }
    if (read != fs::RangeRead::Complete) return fail("Unexpected EOF or read error while reading payload.", false);
    if (!out.close()) return fail(flush_message, true);

    // A rename replaces a link standing at `output` itself, never what it points to.
    if (!out.commit(replace)) {
        const bool exists = !replace && out.error_number() == EEXIST;
        return fs::Result<void>::failure(exists ? kDestinationExists : "Failed to create output file.",
                                     exists ? std::string() : out.error_text());
    }
    return fs::Result<void>::success();
}

// The item's message: the error's message, then its detail in brackets when there is one.
std::string item_failure_text(const fs::ErrorInfo& error) {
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
    stdfs::path path;                         // Write: the target
    std::size_t after = SIZE_MAX;          // Write: an earlier item writing the same target
    std::string failure;                   // Fail: the item's message
};

// Targets, name clashes, skips and plan-time failures in item order, so that
// none of them depends on which item a worker finishes first.
std::vector<PlannedItem> plan_items(const stdfs::path& archive, std::uint64_t archive_size,
                                    const std::vector<ExtractionItem>& items, const stdfs::path& target_dir,
                                    const ExtractionOptions& options) {
    using Action = PlannedItem::Action;
    std::vector<PlannedItem> plan(items.size());
    const stdfs::path folder = resolve_export_folder(target_dir);  // once: it does not change during the run
    StagedSources staged(options.staged_sources);
    WrittenNames written;
    // The last item planned to write each target, by its key: two names that
    // some disk may take for one file are written one after the other, in
    // item order, and at its turn each asks the disk whether its own name is
    // there yet. Where they are two files, each is written; where they are
    // one, the later item decides as the overwrite option says.
    std::unordered_map<std::string, std::size_t> by_key;
    const auto earlier_writer = [&](const stdfs::path& path) -> std::optional<std::size_t> {
        const auto found = by_key.find(fs::wide_fold_key(path));
        if (found == by_key.end()) return std::nullopt;
        return found->second;
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A cancel stops the planning too; the run then lets no item go.
        if (fs::cancel_requested(options.cancel_flag)) break;
        const ExtractionItem& item = items[i];
        PlannedItem& p = plan[i];
        const fs::Result<stdfs::path> target = safe_export_path_in(folder, item.name, options.sanitize_names);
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
        const std::optional<std::size_t> earlier = earlier_writer(p.path);
        const bool exists = something_exists(p.path);
        if (exists && !options.overwrite && !earlier) {
            p.action = Action::Skip;
            continue;
        }
        if (!exists) {
            if (const char* clash = staged.new_name_clash(p.path, archive, options.overwrite)) {
                p.failure = clash;
                continue;
            }
        }
        // Asked whatever the earlier items: a folder that ignores case may
        // still hold the archive, or a staged source, under a name no earlier
        // item had.
        if (exists && options.overwrite) {
            const char* clash = archive_clash(p.path, archive);
            if (!clash) clash = staged.clash(p.path);
            if (clash) {
                p.failure = clash;
                continue;
            }
        }
        if (!item.from_external &&
            (item.offset_bytes > archive_size || archive_size - item.offset_bytes < item.size_bytes)) {
            p.failure = "Entry payload extends beyond archive end of file.";
            continue;
        }
        p.action = Action::Write;
        if (earlier) p.after = *earlier;
        by_key[fs::wide_fold_key(p.path)] = i;
        written.add(file_name, repaired);
    }
    return plan;
}

enum class ItemOutcome : std::uint8_t { None, Extracted, Skipped, Failed };

// How one item ended.
struct ItemEnd {
    ItemOutcome outcome = ItemOutcome::None;  // None: no writer reached it (a cancel)
    std::string message;                      // Failed: why
};

// Items go to the workers in batches of about this many payload bytes (or
// kBatchItems items), so that small entries share one hand-off and a large
// one does not hold up the rest; each item counts kItemCost bytes more for
// the files it creates and renames.
constexpr std::uint64_t kBatchBytes = 4u << 20;
constexpr std::size_t kBatchItems = 64;
constexpr std::uint64_t kItemCost = 16384;
// Batches handed out beyond the oldest unfinished one, per worker.
constexpr std::size_t kBatchesAheadPerWorker = 4;

struct Batches {
    std::vector<std::size_t> starts;    // the first item of each batch, in item order, then items.size()
    std::vector<std::size_t> batch_of;  // each item's batch
    std::size_t count() const { return starts.size() - 1; }
};

// Only the writes count; a batch ends after the item that fills it.
Batches make_batches(const std::vector<ExtractionItem>& items, const std::vector<PlannedItem>& plan) {
    Batches batches;
    batches.starts.push_back(0);
    batches.batch_of.resize(items.size());
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        batches.batch_of[i] = batches.starts.size() - 1;
        if (plan[i].action == PlannedItem::Action::Write) bytes += items[i].size_bytes + kItemCost;
        if (i + 1 < items.size() && (bytes >= kBatchBytes || i + 1 - batches.starts.back() >= kBatchItems)) {
            batches.starts.push_back(i + 1);
            bytes = 0;
        }
    }
    batches.starts.push_back(items.size());
    return batches;
}

bool reads_archive(const std::vector<ExtractionItem>& items) {
    return std::any_of(items.begin(), items.end(), [](const ExtractionItem& item) { return !item.from_external; });
}

fs::Result<void> open_failure(const stdfs::path& archive, const fs::RangeReader& reader) {
    return fs::Result<void>::failure("Failed to open archive for extraction.",
                                 fs::named_reason(fs::path_to_utf8(archive), fs::system_error_text(reader.error_code())));
}

// The size of the archive as open, when some item reads it: the name may
// lead to another file by now.
fs::Result<void> measure_archive(const fs::RangeReader& archive, const std::vector<ExtractionItem>& items,
                             std::uint64_t& size) {
    if (!reads_archive(items)) return fs::Result<void>::success();
    if (!archive.is_open()) return fs::Result<void>::failure("Failed to open archive for extraction.", "");
    errno = 0;
    if (!archive.size(size)) return fs::Result<void>::failure("Failed to query archive size.", fs::system_error_text(errno));
    return fs::Result<void>::success();
}

// What the writers and the loop that lets items go share during a run.
//
// The planned writes run on the workers in batches, each item through its
// own temporary file; progress stays on the caller's thread, before each
// item is let go. A batch is released once all of its items are let go. A
// cancel drops the batches no worker has started, and the workers read the
// flag before each item, so that only the items being written finish.
// Without workers each batch is written on the caller's thread as it is
// released and, on a cancel, with the items let go so far (`let_go` ends it
// there): each item then runs right after its progress call, as one loop
// would run them.
struct WriteRun {
    const std::vector<ExtractionItem>& items;
    const std::vector<PlannedItem>& plan;
    const Batches& batches;
    const fs::RangeReader& archive;
    const ExtractionOptions& options;
    const detail::ExtractionHooks& hooks;
    bool on_workers;                  // false: batches run on the caller's thread as they are released
    std::vector<ItemEnd> ends;        // by item; each written by the one writer of its batch
    std::atomic<std::size_t> let_go;  // a batch writes no item from here on (a cancel without workers)
    std::atomic<bool> stopped;        // a worker read the flag set, perhaps after the caller's last look
};

ItemEnd failed(std::string message) { return ItemEnd{ItemOutcome::Failed, std::move(message)}; }

// A planned write: the staged file or the archive's range copied to the target.
ItemEnd write_item(const WriteRun& run, std::size_t i, std::span<std::uint8_t> buffer) {
    const ExtractionItem& item = run.items[i];
    const PlannedItem& planned = run.plan[i];
    const bool overwrite = run.options.overwrite;
    if (run.hooks.before_write) run.hooks.before_write(i);
    if (!overwrite && planned.after != SIZE_MAX && something_exists(planned.path))
        return ItemEnd{ItemOutcome::Skipped, {}};  // the earlier item of the same target wrote it
    fs::Result<void> copied;
    if (item.from_external) {
        // One open: the size, the bytes and the last look all through it.
        fs::StagedFile staged;
        if (!staged.open(item.external_path))
            return failed("External staged source file cannot be read: " + fs::system_error_text(staged.error_code()));
        if (run.hooks.staged_open) run.hooks.staged_open(i);
        copied = stream_copy_range(staged.reader(), 0, staged.size(), planned.path, overwrite, buffer, &staged);
    } else {
        copied = stream_copy_range(run.archive, item.offset_bytes, item.size_bytes, planned.path, overwrite, buffer);
    }
    if (copied.is_ok()) return ItemEnd{ItemOutcome::Extracted, {}};
    if (!overwrite && copied.error->message == kDestinationExists)
        return ItemEnd{ItemOutcome::Skipped, {}};  // appeared at the target since the plan
    return failed(item_failure_text(*copied.error));
}

// One batch, on a worker (or the caller's thread), item by item.
void write_batch(WriteRun& run, std::size_t batch, std::span<std::uint8_t> buffer) {
    const std::size_t end = std::min(run.batches.starts[batch + 1], run.let_go.load(std::memory_order_relaxed));
    for (std::size_t i = run.batches.starts[batch]; i < end; ++i) {
        if (run.on_workers && fs::cancel_requested(run.options.cancel_flag)) {
            run.stopped.store(true, std::memory_order_relaxed);
            return;
        }
        switch (run.plan[i].action) {
            case PlannedItem::Action::Write: run.ends[i] = write_item(run, i, buffer); break;
            case PlannedItem::Action::Skip: run.ends[i] = ItemEnd{ItemOutcome::Skipped, {}}; break;
            case PlannedItem::Action::Fail: run.ends[i] = failed(run.plan[i].failure); break;
        }
    }
}

// Progress and cancel in item order, each batch released once its last item
// is let go, then the end of the writes. Returns how many items were let go.
std::size_t let_items_go(WriteRun& run, OrderedJobs& writes, bool& canceled) {
    const Batches& batches = run.batches;
    const std::size_t count = run.items.size();
    std::size_t reached = 0;
    for (; reached < count; ++reached) {
        if (fs::cancel_requested(run.options.cancel_flag)) {
            canceled = true;
            break;
        }
        if (run.options.progress) run.options.progress(reached + 1, count, run.items[reached].name);
        const std::size_t batch = batches.batch_of[reached];
        // The same target, in item order: an earlier batch writing it ends first.
        const std::size_t after = run.plan[reached].after;
        if (after != SIZE_MAX && batches.batch_of[after] != batch) writes.wait(batches.batch_of[after]);
        if (reached + 1 == batches.starts[batch + 1]) writes.release(batch);
    }
    if (canceled) {
        if (!run.on_workers && reached > 0 && reached != batches.starts[batches.batch_of[reached]]) {
            run.let_go.store(reached, std::memory_order_relaxed);
            writes.release(batches.batch_of[reached]);
        }
        writes.cancel();
    } else {
        writes.finish();
        canceled = run.stopped.load(std::memory_order_relaxed);
    }
    return reached;
}

// The counts and failures of the items let go; those no one started (a
// cancel) are in no count.
ExtractionResult tally(WriteRun& run, std::size_t reached, bool canceled) {
    ExtractionResult result;
    result.requested = run.items.size();
    result.canceled = canceled;
    result.written.resize(run.items.size());
    for (std::size_t i = 0; i < reached; ++i) {
        switch (run.ends[i].outcome) {
            case ItemOutcome::None: break;
            case ItemOutcome::Extracted:
                ++result.extracted;
                result.written[i] = run.plan[i].path;
                break;
            case ItemOutcome::Skipped: ++result.skipped; break;
            case ItemOutcome::Failed:
                result.failures.push_back(ExtractionFailure{run.items[i].name, std::move(run.ends[i].message)});
                break;
        }
    }
    return result;
}

}  // namespace

namespace {

// The run over the archive open as `archive_reader` (when some item reads it),
// named `archive` for the targets' checks.
fs::Result<ExtractionResult> run_extraction(const fs::RangeReader& archive_reader, const stdfs::path& archive,
                                        const std::vector<ExtractionItem>& items, const stdfs::path& target_dir,
                                        const ExtractionOptions& options, const detail::ExtractionHooks& hooks) {
    using R = fs::Result<ExtractionResult>;
    std::uint64_t archive_size = 0;
    if (const fs::Result<void> measured = measure_archive(archive_reader, items, archive_size); !measured.is_ok())
        return R::failure(*measured.error);

    const std::vector<PlannedItem> plan = plan_items(archive, archive_size, items, target_dir, options);
    const Batches batches = make_batches(items, plan);
    WorkerPool pool(resolve_worker_count(options.workers));
    const LaneBuffers buffers(pool, kCopyChunk);
    WriteRun run{.items = items,
                 .plan = plan,
                 .batches = batches,
                 .archive = archive_reader,
                 .options = options,
                 .hooks = hooks,
                 .on_workers = pool.size() > 0,
                 .ends = std::vector<ItemEnd>(items.size()),
                 .let_go{items.size()},
                 .stopped{false}};
    OrderedJobs writes(&pool, batches.count(), pool.size() * kBatchesAheadPerWorker,
                       [&](std::size_t b, std::size_t lane) { write_batch(run, b, buffers[lane]); });
    bool canceled = false;
    const std::size_t reached = let_items_go(run, writes, canceled);
    return R::success(tally(run, reached, canceled));
}

fs::Result<void> check_target_dir(const stdfs::path& target_dir) {
    std::error_code ec;
    if (!stdfs::is_directory(fs::status_of(target_dir, ec)))
        return fs::Result<void>::failure("Target extraction directory does not exist.", fs::path_to_utf8(target_dir));
    return fs::Result<void>::success();
}

}  // namespace

fs::Result<ExtractionResult> ImgExtractor::extract_items(const stdfs::path& archive, const std::vector<ExtractionItem>& items,
                                                     const stdfs::path& target_dir, const ExtractionOptions& options) {
    return detail::extract_items_with(archive, items, target_dir, options, {});
}

fs::Result<ExtractionResult> ImgExtractor::extract_items(const fs::RangeReader& archive, const stdfs::path& archive_path,
                                                     const std::vector<ExtractionItem>& items,
                                                     const stdfs::path& target_dir, const ExtractionOptions& options) {
    return detail::extract_items_with(archive, archive_path, items, target_dir, options, {});
}

fs::Result<ExtractionResult> detail::extract_items_with(const stdfs::path& archive, const std::vector<ExtractionItem>& items,
                                                    const stdfs::path& target_dir, const ExtractionOptions& options,
                                                    const ExtractionHooks& hooks) {
    using R = fs::Result<ExtractionResult>;
    if (const fs::Result<void> folder = check_target_dir(target_dir); !folder.is_ok()) return R::failure(*folder.error);
    // Opened once for the run, and only when some item needs it.
    fs::RangeReader reader;
    if (reads_archive(items) && !reader.open(archive)) return R::failure(*open_failure(archive, reader).error);
    return run_extraction(reader, archive, items, target_dir, options, hooks);
}

fs::Result<ExtractionResult> detail::extract_items_with(const fs::RangeReader& archive, const stdfs::path& archive_path,
                                                    const std::vector<ExtractionItem>& items,
                                                    const stdfs::path& target_dir, const ExtractionOptions& options,
                                                    const ExtractionHooks& hooks) {
    using R = fs::Result<ExtractionResult>;
    if (const fs::Result<void> folder = check_target_dir(target_dir); !folder.is_ok()) return R::failure(*folder.error);
    return run_extraction(archive, archive_path, items, target_dir, options, hooks);
}

fs::Result<void> ImgExtractor::extract_entry_to_file(const stdfs::path& archive, const ImgEntry& entry,
                                                 const stdfs::path& output, bool overwrite) {
    using R = fs::Result<void>;
    if (something_exists(output)) {
        if (!overwrite) return R::failure(kDestinationExists, fs::path_to_utf8(output));
        if (const char* clash = archive_clash(output, archive)) return R::failure(clash, fs::path_to_utf8(output));
    } else if (const char* clash = StagedSources({}).new_name_clash(output, archive, overwrite)) {
        return R::failure(clash, fs::path_to_utf8(output));
    }

    fs::RangeReader in;
    if (!in.open(archive)) return R::failure(*open_failure(archive, in).error);
    // The bounds of the file opened, which the name may no longer lead to.
    std::uint64_t archive_size = 0;
    errno = 0;
    if (!in.size(archive_size)) return R::failure("Failed to query archive size.", fs::system_error_text(errno));

    const std::uint64_t offset = static_cast<std::uint64_t>(entry.offset_sectors) * kSectorSize;
    const std::uint64_t size = std::uint64_t{effective_size_sectors(entry)} * kSectorSize;
    if (offset > archive_size || archive_size - offset < size) {
        return R::failure("Entry bounds exceed archive file size.", entry.name);
    }

    std::vector<std::uint8_t> buffer(kCopyChunk);
    const fs::Result<void> copied = stream_copy_range(in, offset, size, output, overwrite, buffer);
    if (copied.is_ok()) return copied;
    // The output path first, then the system's reason when there is one.
    const std::string& cause = copied.error->detail;
    return R::failure(copied.error->message, fs::path_to_utf8(output) + (cause.empty() ? "" : ": " + cause));
}

}  // namespace zedireve::core
