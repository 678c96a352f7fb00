#include "core/ImgBuilder.h"

// Sections:
//   plan_layouts          names, bounds and sector plan, each staged file sized by
//                         a first look (a status query, nothing opened); nothing written yet
//   check_output_path     refuses outputs that would overwrite an input or a device
//   StagedWindow          the few staged files open at once, in plan order
//   InputDigests          hashes every entry's input on the workers while it is copied
//   copy_payloads         payloads in plan order, zero-padded, copied in the kernel where possible
//   prepare_build         plan checks and layout, the source opened
//   write_build           the whole build into an open FileOutput, flushed while it
//                         is verified through its descriptor, closed
//   build_to_file         into a temporary file beside the output, renamed into place
//   build_into            into the caller's temporary file, left for the caller to rename
//   verify_layouts        re-read and prove records and payloads, hashed on the workers

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>
#include <memory>
#include <optional>
#include <unordered_set>

#include "core/BinaryIO.h"
#include "core/ImgFilename.h"
#include "core/ImgReader.h"
#include "core/ImgValidator.h"
#include "core/WorkerPool.h"
#include "fs/DiskFile.h"
#include "fs/FileOutput.h"
#include "fs/RangeReader.h"
#include "fs/SameFile.h"
#include "fs/Sha256.h"
#include "fs/StagedFile.h"
#include "fs/Status.h"

namespace zedireve::core {
namespace {

namespace stdfs = std::filesystem;

constexpr std::uint64_t kMaxU32 = 0xFFFFFFFFull;
constexpr std::size_t kCopyChunk = 262144;
constexpr std::size_t kVerifyChunk = 262144;
constexpr std::uint64_t kWritebackStep = 8u << 20;

constexpr const char* kPayloadReadFailed = "Unexpected EOF or read error while copying payload during rebuild.";
constexpr const char* kStagedChanged = "Staged file changed while the rebuild read it.";

// Staged files open at once during the copy: those of the entry being
// copied and of the next ones, which the workers hash meanwhile.
constexpr std::size_t kStagedAhead = 32;
// Staged files in one batch of the input digests, at most: a batch is
// released to the workers once all of its files are open. Half the window,
// so that a worker wakes once for many small files and the next batch is
// open before the caller reaches this one; a batch holding staged files
// ends at kBatchStagedBytes too, so that large files feed every worker.
constexpr std::size_t kBatchStaged = kStagedAhead / 2;
constexpr std::uint64_t kBatchStagedBytes = 512u << 10;
// The batch of the entry being copied is then open whole, and released.
static_assert(kBatchStaged <= kStagedAhead);

// A staged file whose bytes are no longer those stored, `what` saying how,
// fails the build, naming the file.
fs::Result<void> staged_changed(const stdfs::path& file, const std::string& what) {
    return fs::Result<void>::failure(kStagedChanged, fs::named_reason(fs::path_to_utf8(file), what));
}

// A staged file read whole, its payload's digest `stored_sha256`, that no
// longer holds those bytes (StagedFile::change) fails the build.
fs::Result<void> staged_unchanged(const fs::StagedFile& staged, const std::string& stored_sha256) {
    const std::string change = staged.change([&] { return stored_sha256; });
    if (change.empty()) return fs::Result<void>::success();
    return staged_changed(staged.path(), change);
}

// A staged file that cannot be looked at or opened (errno `error`, which
// `reason` tells): gone or not a regular file, or else the system's reason.
fs::Result<void> staged_open_failure(const stdfs::path& file, int error, const std::error_code& reason) {
    const std::string path = fs::path_to_utf8(file);
    if (error == ENOENT || error == ENOTDIR || error == EISDIR || error == ENOTSUP)
        return fs::Result<void>::failure("External staged file does not exist or is not a regular file.", path);
    return fs::Result<void>::failure("Failed to open staged external file during rebuild.",
                                 fs::named_reason(path, fs::system_error_text(reason)));
}

// A staged file that its first look found and its copy cannot open: gone or
// replaced by something else since, or else the system's reason.
fs::Result<void> staged_reopen_failure(const fs::StagedFile& staged) {
    const int error = staged.reader().error_number();
    if (error == ENOENT || error == ENOTDIR) return staged_changed(staged.path(), "was removed or moved while it was read");
    if (error == EISDIR || error == ENOTSUP)
        return staged_changed(staged.path(), "was replaced by another file while it was read");
    return staged_open_failure(staged.path(), error, staged.error_code());
}

// Why an entry's input could not be read whole: the system's reason for a
// failed read, or the end of a file shorter than the plan says.
std::string unread_reason(int error_number) {
    return error_number != 0 ? fs::system_error_text(error_number) : "unexpected end of file";
}

// A payload of the source archive not read whole, `error_number` saying
// why: an end of file is the source cut short since it was sized.
fs::ErrorInfo source_unread(const std::string& entry, int error_number) {
    if (error_number == 0) return {kSourceEndedMessage, entry};
    return {kPayloadReadFailed, fs::named_reason(entry, unread_reason(error_number))};
}

// `meanwhile`, when given, runs on the caller's thread once the workers have
// begun reading the payloads back, before the first check; its failure ends
// the verification.
// `plan`, when given, names the staged file of each entry whose payload
// differs: its bytes changed between their hash and their copy.
fs::Result<void> verify_layouts(const stdfs::path& output, const std::vector<PlannedEntryLayout>& layouts,
                            const ProgressCallback& progress, WorkerPool& pool,
                            const std::function<fs::Result<void>()>& meanwhile = {},
                            const RebuildPlan* plan = nullptr);

std::span<const std::uint8_t> as_bytes(const void* data, std::size_t n) {
    return {static_cast<const std::uint8_t*>(data), n};
}

// The layouts of every plan entry; each staged file is sized by a first
// look, a status query of its path kept in `looks`: the copy opens it and
// refuses a file that is no longer the one looked at. Nothing is opened or
// written here.
fs::Result<std::vector<PlannedEntryLayout>> plan_layouts(const RebuildPlan& plan, std::uint64_t directory_sectors,
                                                     std::optional<std::uint64_t> source_size,
                                                     std::vector<fs::FileStamp>& looks) {
    using R = fs::Result<std::vector<PlannedEntryLayout>>;
    std::vector<PlannedEntryLayout> layouts;
    layouts.reserve(plan.entries.size());
    std::unordered_set<std::string> seen;
    seen.reserve(plan.entries.size());
    std::uint64_t total = directory_sectors;
    looks.assign(plan.entries.size(), {});

    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        const BuildEntrySpec& e = plan.entries[i];
        const FilenameValidation check = validate_entry_filename(e.name);
        if (!check.ok)
            return R::failure("Invalid entry filename in rebuild plan.", fs::named_reason(e.name, check.message));
        if (!seen.insert(to_ascii_lower(e.name)).second)
            return R::failure("Duplicate entry filename in rebuild plan.", e.name);

        PlannedEntryLayout l;
        l.offset_sectors = static_cast<std::uint32_t>(total);
        l.raw_name = e.keep_raw_name ? e.raw_name : encode_raw_filename(e.name);

        if (!e.from_external) {
            std::uint64_t sectors = 0;
            if (e.keep_size_fields) {
                sectors = e.original_archive_size != 0 ? e.original_archive_size : e.original_streaming_size;
                l.streaming_size = e.original_streaming_size;
                l.archive_size = e.original_archive_size;
            } else {
                sectors = sectors_needed_u64(e.source_size);
                // A 16-bit size field cannot hold more; never write a cut count.
                if (sectors > kMaxSectorsPerEntry)
                    return R::failure("File exceeds maximum VER2 entry size (134,215,680 bytes / 65,535 sectors).",
                                      e.name);
                l.streaming_size = static_cast<std::uint16_t>(sectors);
                l.archive_size = 0;
            }
            const std::uint64_t bytes = sectors * kSectorSize;
            if (*source_size < e.source_offset || *source_size - e.source_offset < bytes)
                return R::failure("Original archive entry payload is out of bounds and cannot be safely copied.",
                                  e.name);
            l.sector_count = static_cast<std::uint16_t>(sectors);
            l.payload_bytes = bytes;
        } else {
            const fs::StagedLook look = fs::look_at_staged(e.external_path);
            if (look.error != 0) return R::failure(*staged_open_failure(e.external_path, look.error, look.reason).error);
            looks[i] = look.stamp;
            const std::uint64_t size = look.stamp.size_bytes;
            const std::optional<std::uint16_t> sectors = bytes_to_sectors_checked(size);
            if (!sectors)
                return R::failure("File exceeds maximum VER2 entry size (134,215,680 bytes / 65,535 sectors).",
                                  e.name);
            l.sector_count = *sectors;
            l.streaming_size = *sectors;
            l.archive_size = 0;
            l.payload_bytes = size;
        }

        total += l.sector_count;
        if (total > kMaxU32) return R::failure("Total archive sector count exceeds 32-bit VER2 limit.", "");
        layouts.push_back(std::move(l));
    }
    return R::success(std::move(layouts));
}

// The output must not be an input of the build, nor anything but a regular
// file: a failed build removes it. A symbolic link counts as itself, so the
// file it points to is never truncated nor created. An input the disk cannot
// tell from the output counts as it, and the refusal says so.
fs::Result<void> check_output_path(const RebuildPlan& plan, const stdfs::path& output) {
    std::error_code ec;
    const stdfs::file_status st = fs::link_status_of(output, ec);
    const bool fresh = !stdfs::exists(st);
    if (!fresh && !stdfs::is_regular_file(st))
        return fs::Result<void>::failure("Rebuild output path exists and is not a regular file.", fs::path_to_utf8(output));
    fs::DiskQuestions disk;
    // A fresh name may still reach a file its folder lists (through FUSE).
    const std::vector<fs::PathFacts> alike = fresh ? disk.listed_alike(output) : std::vector<fs::PathFacts>();
    if (fresh && alike.empty()) return fs::Result<void>::success();
    const fs::PathFacts out = fresh ? fs::PathFacts() : disk.facts(output);
    fs::Sameness clash = fs::Sameness::Different;  // the answer for the first input that may be the output
    const auto compare = [&](const stdfs::path& p) {
        if (p.empty()) return;
        const fs::PathFacts input = disk.facts(p);
        clash = alike.empty() ? fs::same_file(out, input) : fs::may_reach(alike, input);
    };
    compare(plan.source_path);
    for (std::size_t i = 0; !fs::may_be_same(clash) && i < plan.entries.size(); ++i)
        if (plan.entries[i].from_external) compare(plan.entries[i].external_path);
    if (clash == fs::Sameness::Same)
        return fs::Result<void>::failure("Rebuild output path is the original archive or a staged file.",
                                     fs::path_to_utf8(output));
    if (clash == fs::Sameness::Unknown)
        return fs::Result<void>::failure(
            "Rebuild output path may be the original archive or a staged file: the disk cannot tell the two names "
            "apart, so nothing was written. Write the rebuild to another folder or under another name.",
            fs::path_to_utf8(output));
    return fs::Result<void>::success();
}

constexpr std::array<std::uint8_t, kSectorSize> kZeroSector{};

// Entries go to the workers in batches of about this many bytes (or
// kBatchEntries entries; with `plan` given, kBatchStaged staged files or
// kBatchStagedBytes once it holds one), so that small entries share one
// hand-off; each entry counts kEntryCost bytes more.
constexpr std::uint64_t kBatchBytes = 4u << 20;
constexpr std::size_t kBatchEntries = 64;
constexpr std::uint64_t kEntryCost = 4096;

// The first entry of each batch, then layouts.size().
std::vector<std::size_t> entry_batches(const std::vector<PlannedEntryLayout>& layouts,
                                       const RebuildPlan* plan = nullptr) {
    std::vector<std::size_t> starts{0};
    std::uint64_t bytes = 0;
    std::size_t staged = 0;
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        bytes += std::uint64_t{layouts[i].sector_count} * kSectorSize + kEntryCost;
        if (plan != nullptr && plan->entries[i].from_external) ++staged;
        const bool full = bytes >= kBatchBytes || i + 1 - starts.back() >= kBatchEntries ||
                          staged >= kBatchStaged || (staged > 0 && bytes >= kBatchStagedBytes);
        if (i + 1 < layouts.size() && full) {
            starts.push_back(i + 1);
            bytes = 0;
            staged = 0;
        }
    }
    starts.push_back(layouts.size());
    return starts;
}

// The staged files open during the copy. The caller opens them in plan
// order, at most kStagedAhead beyond the entry it copies, each checked
// against its first look; the workers hash each through that open while
// the caller copies earlier entries, and the caller closes it once copied,
// hashed and looked at again. Any number of staged files thus commits with
// a few open at once, and which are open when an entry's progress is
// reported depends on the plan alone.
class StagedWindow {
public:
    StagedWindow(const RebuildPlan& plan, const std::vector<fs::FileStamp>& looks)
        : plan_(plan), looks_(looks), files_(plan.entries.size()) {
        for (std::size_t i = 0; i < plan.entries.size(); ++i)
            if (plan.entries[i].from_external) order_.push_back(i);
    }

    // Opens the staged files of entry `entry` and of the kStagedAhead - 1
    // staged entries after it (a failed open, or a file that is not the one
    // looked at, is kept for the copy to tell). Returns how many plan entries
    // from the first on have their files open.
    std::size_t open_ahead(std::size_t entry) {
        while (passed_ < order_.size() && order_[passed_] < entry) ++passed_;
        const std::size_t until = std::min(order_.size(), passed_ + kStagedAhead);
        for (; opened_ < until; ++opened_) {
            const std::size_t i = order_[opened_];
            Open& open = files_[i];
            open.file = std::make_unique<fs::StagedFile>();
            if (open.file->open(plan_.entries[i].external_path)) open.differs = open.file->differs_from(looks_[i]);
        }
        return opened_ < order_.size() ? order_[opened_] : plan_.entries.size();
    }

    // Entry i's staged file, opened or not; null before open_ahead reached it and once closed.
    const fs::StagedFile* file(std::size_t i) const { return files_[i].file.get(); }
    // How entry i's open file differs from its first look (StagedFile::differs_from); empty when it does not.
    const std::string& differs(std::size_t i) const { return files_[i].differs; }
    // Whether entry i's file is open and the one looked at: the one its digest and copy read.
    bool readable(std::size_t i) const {
        const fs::StagedFile* f = file(i);
        return f != nullptr && f->reader().is_open() && differs(i).empty();
    }
    void close(std::size_t i) { files_[i] = {}; }

private:
    struct Open {
        std::unique_ptr<fs::StagedFile> file;  // from its open to its close
        std::string differs;                   // how it differs from its first look
    };
    const RebuildPlan& plan_;
    const std::vector<fs::FileStamp>& looks_;  // per plan entry: its staged file's first look
    std::vector<std::size_t> order_;           // plan indices of the staged entries
    std::vector<Open> files_;                  // per plan entry
    std::size_t passed_ = 0;                   // staged entries before the one being copied
    std::size_t opened_ = 0;                   // staged entries opened so far
};

// The digest of each entry's sector_count * 2048 bytes as its input holds
// them (the source range or the staged file, then zeros to the sector end),
// computed on the workers in batches of entries while the caller copies;
// the verification at the end proves the output against them. The caller
// releases the batches as far as their staged files are open
// (release_through) and waits for a staged entry's digest before its copy
// (wait_for), running the batch itself if no worker has started it yet.
// Without workers the batches run on the caller's thread when waited for.
class InputDigests {
public:
    InputDigests(const RebuildPlan& plan, std::vector<PlannedEntryLayout>& layouts, const fs::RangeReader& source,
                 const StagedWindow& staged, WorkerPool& pool)
        : plan_(plan),
          layouts_(layouts),
          source_(source),
          staged_(staged),
          unread_(layouts.size(), kReadWhole),
          payload_sha256_(layouts.size()),
          starts_(entry_batches(layouts, &plan)),
          buffers_(pool, kCopyChunk),
          jobs_(&pool, starts_.size() - 1, SIZE_MAX, [this](std::size_t b, std::size_t lane) {
              for (std::size_t i = starts_[b]; i < starts_[b + 1] && !jobs_.aborted(); ++i) hash(i, buffers_[lane]);
          }) {}

    // Lets the batches whose entries all lie below `entries` start.
    void release_through(std::size_t entries) {
        const std::size_t before = released_;
        while (released_ + 1 < starts_.size() && starts_[released_ + 1] <= entries) ++released_;
        if (released_ > before) jobs_.release(released_ - 1);
    }

    // Blocks until entry i's digest (of a released batch) is in; its batch
    // runs here if no worker has started it yet.
    void wait_for(std::size_t i) {
        if (i < digested_) return;
        while (starts_[waited_ + 1] <= i) ++waited_;
        jobs_.wait_helping(waited_);
        digested_ = starts_[waited_ + 1];
    }

    // The digest of entry i's payload alone, for its staged file's last look.
    const std::string& payload_sha256(std::size_t i) const { return payload_sha256_[i]; }
    // Why entry i's input could not be read whole (errno; 0: it ended first),
    // or kReadWhole.
    int unread(std::size_t i) const { return unread_[i]; }
    static constexpr int kReadWhole = -1;

    // Waits for every digest; the first entry, in plan order, whose input
    // could not be read whole fails the build, with the entry's name and
    // why. Staged entries were told of by the copy.
    fs::Result<void> finish() {
        jobs_.finish();
        for (std::size_t i = 0; i < unread_.size(); ++i) {
            if (unread_[i] != kReadWhole && !plan_.entries[i].from_external)
                return fs::Result<void>::failure(source_unread(plan_.entries[i].name, unread_[i]));
        }
        return fs::Result<void>::success();
    }

private:
    void hash(std::size_t i, std::span<std::uint8_t> buffer) {
        const BuildEntrySpec& e = plan_.entries[i];
        PlannedEntryLayout& l = layouts_[i];
        // A staged file that did not open, or is not the one looked at: the copy says so.
        if (e.from_external && !staged_.readable(i)) return;
        const fs::StagedFile* staged = e.from_external ? staged_.file(i) : nullptr;
        fs::Sha256 digest;
        if (l.payload_bytes > 0) {
            const fs::RangeReader& in = staged != nullptr ? staged->reader() : source_;
            errno = 0;
            const fs::RangeRead read = in.read_range(staged != nullptr ? 0 : e.source_offset, l.payload_bytes, buffer,
                                                 [&](std::span<const std::uint8_t> piece) {
                                                     digest.update(piece);
                                                     return !jobs_.aborted();
                                                 });
            if (read != fs::RangeRead::Complete) {
                unread_[i] = errno;  // a stop (the build is abandoned) is never reported
                return;
            }
        }
        if (staged != nullptr) payload_sha256_[i] = fs::Sha256(digest).finalize_hex();
        const std::uint64_t padding = std::uint64_t{l.sector_count} * kSectorSize - l.payload_bytes;
        digest.update(as_bytes(kZeroSector.data(), static_cast<std::size_t>(padding)));
        l.sha256 = digest.finalize_hex();
    }

    const RebuildPlan& plan_;
    std::vector<PlannedEntryLayout>& layouts_;
    const fs::RangeReader& source_;
    const StagedWindow& staged_;
    std::vector<int> unread_;                    // per entry: kReadWhole, or why its input fell short
    std::vector<std::string> payload_sha256_;    // per staged entry: its payload's digest, without the padding
    const std::vector<std::size_t> starts_;      // first entry of each batch, then layouts.size()
    std::size_t released_ = 0;                   // batches released
    std::size_t waited_ = 0;                     // the batch of the entry last waited for
    std::size_t digested_ = 0;                   // entries [0, digested_) have their digests in
    const LaneBuffers buffers_;
    OrderedJobs jobs_;  // last: its destructor stops the batches before the rest goes
};

// Payloads in plan order, each zero-padded to its sectors: copied inside the
// kernel where the file systems allow, the rest through a buffer. The disk
// starts on every kWritebackStep bytes written while the rest is copied. A
// staged file is hashed before its progress is reported and copied after
// it, through one open; then it is looked at again (StagedFile::change) and
// closed. One whose bytes are no longer those hashed fails the build.
fs::Result<void> copy_payloads(const RebuildPlan& plan, std::vector<PlannedEntryLayout>& layouts,
                           const BuildOptions& options, const fs::RangeReader& source, StagedWindow& staged,
                           InputDigests& digests, fs::FileOutput& out) {
    using R = fs::Result<void>;
    const std::size_t n = layouts.size();
    std::vector<std::uint8_t> buffer;
    std::uint64_t writeback_from = n > 0 ? std::uint64_t{layouts.front().offset_sectors} * kSectorSize : 0;

    for (std::size_t i = 0; i < n; ++i) {
        const BuildEntrySpec& e = plan.entries[i];
        const PlannedEntryLayout& l = layouts[i];
        if (fs::cancel_requested(options.cancel_flag)) return fs::canceled_failure<R>(kRebuildCanceledMessage);
        digests.release_through(staged.open_ahead(i));
        if (e.from_external) digests.wait_for(i);
        if (options.progress) options.progress(i + 1, n, e.name);

        const fs::StagedFile* file = e.from_external ? staged.file(i) : nullptr;
        if (file != nullptr) {
            if (!file->reader().is_open()) return staged_reopen_failure(*file);
            if (!staged.differs(i).empty()) return staged_changed(file->path(), staged.differs(i));
        }
        fs::RangeRead read = fs::RangeRead::Complete;
        int reason = 0;  // why a read fell short
        if (l.sector_count > 0) {
            const fs::RangeReader& in = file != nullptr ? file->reader() : source;
            const std::uint64_t from = file != nullptr ? 0 : e.source_offset;
            const std::uint64_t moved = out.copy_in_kernel(in, from, l.payload_bytes);
            if (moved < l.payload_bytes && buffer.empty()) buffer.resize(kCopyChunk);
            bool write_failed = false;
            errno = 0;  // what a failed read leaves here is its reason
            read = in.read_range(from + moved, l.payload_bytes - moved, buffer, [&](std::span<const std::uint8_t> piece) {
                write_failed = !out.write(piece.data(), piece.size());
                return !write_failed;
            });
            reason = errno;
            if (write_failed)
                return R::failure("Write error while writing payload during rebuild.",
                                  fs::named_reason(e.name, out.error_text()));
        }
        if (read == fs::RangeRead::Complete && l.sector_count > 0) {
            const std::uint64_t padding = std::uint64_t{l.sector_count} * kSectorSize - l.payload_bytes;
            if (padding > 0 && !out.write(kZeroSector.data(), padding))
                return R::failure("Write error while padding entry to 2048-byte sector boundary.",
                                  fs::named_reason(e.name, out.error_text()));
        }
        if (file != nullptr) {
            // Its last look; a file cut short says so here rather than as a read error.
            if (R same = staged_unchanged(*file, digests.payload_sha256(i)); !same.is_ok()) return same;
            if (read == fs::RangeRead::Complete && digests.unread(i) != InputDigests::kReadWhole) {
                read = fs::RangeRead::Failed;
                reason = digests.unread(i);
            }
            staged.close(i);
        }
        if (read != fs::RangeRead::Complete) {
            if (file == nullptr) return R::failure(source_unread(e.name, reason));
            return R::failure(kPayloadReadFailed, fs::named_reason(e.name, unread_reason(reason)));
        }

        const std::uint64_t written = (std::uint64_t{l.offset_sectors} + l.sector_count) * kSectorSize;
        if (written - writeback_from >= kWritebackStep) {
            out.start_writeback(writeback_from, written - writeback_from);
            writeback_from = written;
        }
    }
    return R::success();
}

}  // namespace

namespace {

// What the build knows before it writes: the open inputs and every layout.
struct PreparedBuild {
    fs::RangeReader source;                        // open when an entry comes from the source archive
    std::vector<PlannedEntryLayout> layouts;   // one per plan entry
    std::vector<fs::FileStamp> looks;          // per plan entry: its staged file's first look
    std::uint64_t directory_bytes = 0;         // 8 + 32n
    std::uint64_t directory_sectors = 0;       // sectors the directory takes
    std::uint64_t total_sectors = 0;           // directory and payloads
};

// Plan checks and layout; nothing is written.
fs::Result<void> prepare_build(const RebuildPlan& plan, PreparedBuild& build) {
    using R = fs::Result<void>;
    const std::size_t n = plan.entries.size();
    if (n > kMaxU32) return R::failure("Entry count exceeds 32-bit VER2 limit.", "");
    build.directory_bytes = 8 + 32 * std::uint64_t{n};
    build.directory_sectors = sectors_needed_u64(build.directory_bytes);
    if (build.directory_sectors > kMaxU32) return R::failure("Directory table exceeds 32-bit sector addressing.", "");

    std::optional<std::uint64_t> source_size;
    for (const BuildEntrySpec& e : plan.entries) {
        if (e.from_external) continue;
        if (!build.source.open(plan.source_path)) {
            const std::string reason = fs::system_error_text(build.source.error_code());
            return R::failure("Cannot open original archive during rebuild.",
                              fs::named_reason(fs::path_to_utf8(plan.source_path), reason));
        }
        // The size of the file open, which the name may no longer lead to.
        std::uint64_t size = 0;
        if (!build.source.size(size))
            return R::failure("Cannot stat original archive during rebuild.", fs::system_error_text(errno));
        source_size = size;
        break;
    }

    fs::Result<std::vector<PlannedEntryLayout>> planned =
        plan_layouts(plan, build.directory_sectors, source_size, build.looks);
    if (!planned.is_ok()) return R::failure(*planned.error);
    build.layouts = std::move(*planned.value);
    build.total_sectors = build.layouts.empty() ? build.directory_sectors
                                                : std::uint64_t{build.layouts.back().offset_sectors} +
                                                      build.layouts.back().sector_count;
    return R::success();
}

// Header, directory and payloads into `out`, flushed, verified through its
// descriptor and closed. On failure `out` is discarded.
fs::Result<BuildResult> write_build(const RebuildPlan& plan, PreparedBuild& build, fs::FileOutput& out,
                                const BuildOptions& options) {
    using R = fs::Result<BuildResult>;
    const auto fail = [&out](const char* message, std::string detail) {
        out.discard();
        return R::failure(message, std::move(detail));
    };
    std::vector<PlannedEntryLayout>& layouts = build.layouts;
    const std::size_t n = plan.entries.size();

    std::array<std::uint8_t, 8> header{};
    write_u32_le(header.data(), kVer2Magic);
    write_u32_le(header.data() + 4, static_cast<std::uint32_t>(n));
    if (!out.write(header.data(), header.size())) return fail("Failed to write IMG header.", out.error_text());

    std::vector<std::uint8_t> records(layouts.size() * 32);
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        const PlannedEntryLayout& l = layouts[i];
        std::uint8_t* record = records.data() + 32 * i;
        write_u32_le(record, l.offset_sectors);
        write_u16_le(record + 4, l.streaming_size);
        write_u16_le(record + 6, l.archive_size);
        std::memcpy(record + 8, l.raw_name.data(), l.raw_name.size());
    }
    if (!out.write(records.data(), records.size()))
        return fail("Failed to write IMG directory entry.", out.error_text());
    records = {};

    // 8 + 32n is never a multiple of 2048, so there is always padding.
    const std::uint64_t directory_padding = build.directory_sectors * kSectorSize - build.directory_bytes;
    if (directory_padding > 0 && !out.write(kZeroSector.data(), directory_padding))
        return fail("Failed to write directory sector padding.", out.error_text());

    WorkerPool pool(resolve_worker_count(options.workers));
    {
        StagedWindow staged(plan, build.looks);  // before the digests: their workers read its files
        InputDigests digests(plan, layouts, build.source, staged, pool);
        fs::Result<void> copied = copy_payloads(plan, layouts, options, build.source, staged, digests, out);
        if (copied.is_ok()) copied = digests.finish();
        if (!copied.is_ok()) {
            out.discard();
            return R::failure(*copied.error);
        }
    }

    // The flush runs while the workers read the file back: they read what it writes.
    const auto flush = [&out] {
        return out.sync() ? fs::Result<void>::success()
                          : fs::Result<void>::failure("Failed to flush rebuilt archive to disk.", out.error_text());
    };
    const fs::Result<void> verified =
        verify_layouts(out.descriptor_path(), layouts, options.verify_progress, pool, flush, &plan);
    if (!verified.is_ok()) {
        out.discard();
        return R::failure(*verified.error);
    }
    if (!out.close()) return fail("Failed to flush rebuilt archive to disk.", out.error_text());

    BuildResult result;
    result.output_path = out.temp_path();
    result.entry_count = static_cast<std::uint32_t>(n);
    result.total_bytes = build.total_sectors * kSectorSize;
    result.verified = true;
    return R::success(std::move(result));
}

}  // namespace

fs::Result<BuildResult> ImgBuilder::build_to_file(const RebuildPlan& plan, const stdfs::path& output,
                                              const BuildOptions& options) {
    using R = fs::Result<BuildResult>;
    PreparedBuild build;
    if (const fs::Result<void> prepared = prepare_build(plan, build); !prepared.is_ok()) return R::failure(*prepared.error);

    const fs::Result<void> usable = check_output_path(plan, output);
    if (!usable.is_ok()) return R::failure(*usable.error);

    // Written beside the output under a fresh name, never through a link, and
    // renamed over the output only once verified: a failure leaves the output
    // path as it was and removes only the file this build created. A file
    // at the output (a regular one, as checked) lends it its rights.
    std::error_code ec;
    const bool replacing = stdfs::exists(fs::link_status_of(output, ec));
    fs::FileOutput out;
    if (!fs::create_in_place_of(out, output, ".buildtmp", replacing))
        return R::failure("Failed to create temporary rebuild file.", fs::path_to_utf8(output));
    R written = write_build(plan, build, out, options);
    if (!written.is_ok()) return written;
    if (!out.commit(true)) return R::failure("Failed to move rebuilt archive into place.", out.error_text());
    written.value->output_path = output;
    written.value->rights_note = out.rights_note();
    return written;
}

fs::Result<BuildResult> ImgBuilder::build_into(const RebuildPlan& plan, fs::FileOutput& out, const BuildOptions& options) {
    using R = fs::Result<BuildResult>;
    PreparedBuild build;
    if (const fs::Result<void> prepared = prepare_build(plan, build); !prepared.is_ok()) {
        out.discard();
        return R::failure(*prepared.error);
    }
    return write_build(plan, build, out, options);
}

fs::Result<SourceHolds> ImgBuilder::source_still_holds(const RebuildPlan& plan, const stdfs::path& built) {
    using R = fs::Result<SourceHolds>;
    const auto unread = [](const stdfs::path& file, const std::string& reason) {
        return R::failure("Could not read the archive and its rebuild to compare them.",
                          fs::named_reason(fs::path_to_utf8(file), reason));
    };
    fs::RangeReader rebuilt;
    const fs::Result<ImgArchiveData> read = ImgReader::read(built, rebuilt);
    if (!read.is_ok()) return R::failure(*read.error);
    const std::vector<ImgEntry>& records = read.value->entries;
    if (records.size() != plan.entries.size()) return R::success(SourceHolds::No);
    fs::DiskFile source;
    bool opened = false;
    std::vector<std::uint8_t> was(kVerifyChunk);
    std::vector<std::uint8_t> now(kVerifyChunk);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const BuildEntrySpec& e = plan.entries[i];
        if (e.from_external) continue;
        if (!opened) {
            if (!source.open(plan.source_path))
                return unread(plan.source_path, fs::system_error_text(source.error_code()));
            if (!source.past_cache()) return R::success(SourceHolds::Uncompared);
            opened = true;
        }
        const std::uint64_t bytes = std::uint64_t{effective_size_sectors(records[i])} * kSectorSize;
        const std::uint64_t at = std::uint64_t{records[i].offset_sectors} * kSectorSize;
        for (std::uint64_t done = 0; done < bytes;) {
            const std::size_t step =
                bytes - done < kVerifyChunk ? static_cast<std::size_t>(bytes - done) : kVerifyChunk;
            errno = 0;
            if (!source.read_at(e.source_offset + done, now.data(), step)) {
                if (errno == 0) return R::success(SourceHolds::No);  // it ends first
                return unread(plan.source_path, fs::system_error_text(errno));
            }
            errno = 0;
            if (!rebuilt.read_at(at + done, was.data(), step))
                return unread(built, unread_reason(errno));
            if (std::memcmp(was.data(), now.data(), step) != 0) return R::success(SourceHolds::No);
            done += step;
        }
    }
    return R::success(SourceHolds::Yes);
}

fs::Result<void> ImgBuilder::verify_built_archive(const stdfs::path& output, const std::vector<PlannedEntryLayout>& layouts,
                                              std::optional<std::size_t> workers) {
    WorkerPool pool(resolve_worker_count(workers));
    return verify_layouts(output, layouts, {}, pool);
}

namespace {

// Whether the source, read from its disk past any cache, no longer holds
// the bytes of entry `e` that its digest in `l` was taken of. False where it
// cannot be read so, or holds them.
bool source_now_differs(const RebuildPlan& plan, const BuildEntrySpec& e, const PlannedEntryLayout& l) {
    fs::DiskFile source;
    if (!source.open(plan.source_path) || !source.past_cache()) return false;
    std::vector<std::uint8_t> chunk(kVerifyChunk);
    fs::Sha256 hash;
    const std::uint64_t bytes = std::uint64_t{l.sector_count} * kSectorSize;
    for (std::uint64_t done = 0; done < bytes;) {
        const std::size_t step = bytes - done < kVerifyChunk ? static_cast<std::size_t>(bytes - done) : kVerifyChunk;
        errno = 0;
        if (!source.read_at(e.source_offset + done, chunk.data(), step)) return errno == 0;  // it ends first
        hash.update({chunk.data(), step});
        done += step;
    }
    return hash.finalize_hex() != l.sha256;
}

fs::Result<void> verify_layouts(const stdfs::path& output, const std::vector<PlannedEntryLayout>& layouts,
                            const ProgressCallback& progress, WorkerPool& pool,
                            const std::function<fs::Result<void>()>& meanwhile, const RebuildPlan* plan) {
    using R = fs::Result<void>;
    const fs::Result<ImgArchiveData> read = ImgReader::read(output);
    if (!read.is_ok()) {
        // The reader's sentence, and its detail (the system's reason) in brackets.
        std::string why = read.error ? read.error->message : std::string();
        if (read.error && !read.error->detail.empty()) why += " (" + read.error->detail + ")";
        return R::failure("Post-build verification failed while re-reading output archive.", why);
    }
    const ImgArchiveData& data = *read.value;
    if (data.entries.size() != layouts.size())
        return R::failure("Post-build verification failed: entry count mismatch.", "");

    const ValidationReport report = ImgValidator::validate(data, ValidationOptions{});
    if (report.error_count != 0) {
        std::string first_error;
        for (const ValidationDiagnostic& d : report.diagnostics) {
            if (d.severity == DiagnosticSeverity::Error) {
                first_error = d.message;
                break;
            }
        }
        return R::failure("Post-build verification detected structural errors.", first_error);
    }

    fs::RangeReader in;
    if (!in.open(output))
        return R::failure("Post-build verification could not reopen output archive.",
                          fs::named_reason(fs::path_to_utf8(output), fs::system_error_text(in.error_code())));

    // Payloads are hashed on the workers ahead of the checks below, which go
    // entry by entry here and return the first failure in entry order.
    std::vector<std::string> digests(layouts.size());  // empty: the read fell short
    const LaneBuffers buffers(pool, kVerifyChunk);
    const std::vector<std::size_t> starts = entry_batches(layouts);
    OrderedJobs hashing(&pool, starts.size() - 1, SIZE_MAX, [&](std::size_t b, std::size_t lane) {
        for (std::size_t k = starts[b]; k < starts[b + 1] && !hashing.aborted(); ++k) {
            const PlannedEntryLayout& l = layouts[k];
            if (l.sector_count == 0) continue;
            fs::Sha256 hash;
            const fs::RangeRead done = in.read_range(std::uint64_t{l.offset_sectors} * kSectorSize,
                                                 std::uint64_t{l.sector_count} * kSectorSize, buffers[lane],
                                                 [&](std::span<const std::uint8_t> piece) {
                                                     hash.update(piece);
                                                     return !hashing.aborted();
                                                 });
            if (done == fs::RangeRead::Complete) digests[k] = hash.finalize_hex();
        }
    });
    hashing.release_all();
    if (meanwhile) {
        if (fs::Result<void> done = meanwhile(); !done.is_ok()) return done;
    }

    std::size_t batch = 0;  // the batch holding entry i
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        if (i == starts[batch + 1]) ++batch;
        const PlannedEntryLayout& l = layouts[i];
        const ImgEntry& got = data.entries[i];
        if (progress) progress(i + 1, layouts.size(), got.name);
        if (got.offset_sectors != l.offset_sectors || got.streaming_size != l.streaming_size ||
            got.archive_size != l.archive_size || got.raw_name != l.raw_name)
            return R::failure("Post-build verification failed: directory metadata mismatch.", got.name);
        if (l.sector_count == 0) continue;
        hashing.wait(batch);
        if (digests[i].empty()) return R::failure("Post-build verification encountered premature EOF.", got.name);
        if (digests[i] != l.sha256) {
            // Written as hashed, unless its staged file was rewritten between its hash and its copy.
            if (plan != nullptr && plan->entries[i].from_external)
                return staged_changed(plan->entries[i].external_path, "its bytes changed while it was read");
            // Written as read, unless the source no longer holds what was read: a write under a
            // layer whose cache the rebuild read through, while the copy reached the disk.
            if (plan != nullptr && source_now_differs(*plan, plan->entries[i], l))
                return R::failure(kSourceChangedDuringBuildMessage, got.name);
            return R::failure("Post-build verification failed: SHA-256 payload mismatch.", got.name);
        }
    }
    return R::success();
}

}  // namespace

}  // namespace zedireve::core
