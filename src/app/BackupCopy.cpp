// Copy-and-prove of a backup: the source copied into a temporary beside the
// backup's name, the copy read back and hashed on a worker as it grows, the
// source hashed again while the copy is flushed; the two digests must agree,
// and when they do not, the source's stamp tells which of the two changed.
// And the hash of a whole file.

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/BackupManagerParts.h"
#include "core/BinaryIO.h"
#include "core/Progress.h"
#include "core/WorkerPool.h"
#include "fs/DiskFile.h"
#include "fs/Identity.h"
#include "fs/RangeReader.h"
#include "fs/Sha256.h"
#include "fs/SystemErrorText.h"
#include "platform/Platform.h"

namespace zedireve::app {
namespace stdfs = std::filesystem;
using VoidResult = fs::Result<void>;

namespace {

constexpr std::size_t kHashBlockBytes = 65536;
constexpr std::size_t kCopyBlockBytes = 1 << 20;
constexpr const char* kVerificationFailed = "Backup SHA-256 verification failed after copy.";

// How far a copy has grown, for the worker reading it back.
struct CopyGrowth {
    std::mutex mutex;
    std::condition_variable grew;
    std::uint64_t copied = 0;  // bytes [0, copied) are in the file
    bool ended = false;        // the copy grows no more

    void grow_to(std::uint64_t bytes) {
        {
            std::lock_guard lock(mutex);
            copied = bytes;
        }
        grew.notify_all();
    }
    void end() {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        grew.notify_all();
    }
};

// Ends the growth where it goes out of scope.
struct EndOnExit {
    CopyGrowth& growth;
    explicit EndOnExit(CopyGrowth& g) : growth(g) {}
    EndOnExit(const EndOnExit&) = delete;
    EndOnExit& operator=(const EndOnExit&) = delete;
    ~EndOnExit() { growth.end(); }
};

// Why a read stopped short: the system's reason, or none when the file ended first.
std::string read_failure_text(int error_number) {
    return error_number != 0 ? fs::system_error_text(error_number) : "it ended early";
}

// The SHA-256 of the first `size` bytes of `copy`, read back piece by piece as
// the copy grows; empty when a read fails or the copy ends short, and then
// `failure` says which and why.
std::string hash_growing_copy(const stdfs::path& copy, std::uint64_t size, CopyGrowth& growth, std::string& failure) {
    const auto failed = [&](const std::string& reason) {
        failure = fs::named_reason("Reading the copy back failed: " + platform::to_utf8(copy), reason);
        return std::string();
    };
    fs::RangeReader in;
    if (!in.open(copy)) return failed(fs::system_error_text(in.error_code()));
    std::vector<std::uint8_t> buffer(kCopyBlockBytes);
    fs::Sha256 hasher;
    for (std::uint64_t hashed = 0; hashed < size;) {
        std::uint64_t ready = 0;
        {
            std::unique_lock lock(growth.mutex);
            growth.grew.wait(lock, [&] { return growth.copied > hashed || growth.ended; });
            ready = std::min(growth.copied, size);
        }
        if (ready <= hashed) return failed(read_failure_text(0));
        errno = 0;
        const fs::RangeRead read = in.read_range(hashed, ready - hashed, buffer, [&](std::span<const std::uint8_t> p) {
            hasher.update(p);
            return true;
        });
        if (read != fs::RangeRead::Complete) return failed(read_failure_text(errno));
        hashed = ready;
    }
    return hasher.finalize_hex();
}

// The detail of a backup whose source and copy, both read whole, differ:
// the source changed while it was copied when its stamp moved (another
// program wrote to it), else the copy's disk gave back other bytes than it
// was given.
std::string digests_differ(const stdfs::path& source, bool source_still, const stdfs::path& copy) {
    const std::string removed = "; the copy was removed and nothing was recorded";
    if (source_still) {
        return fs::named_reason(platform::to_utf8(copy),
                                  "the copy read back differently from the archive, which did not change" + removed);
    }
    return fs::named_reason(platform::to_utf8(source), "the archive changed while it was copied" + removed);
}

}  // namespace

std::string BackupManager::compute_file_sha256(const stdfs::path& path) { return detail::hash_whole_file(path).hex; }

namespace detail {

WholeFileDigest hash_whole_file(const stdfs::path& path, const std::function<void()>& sized) {
    fs::RangeReader in;
    if (!in.open(path)) return {{}, fs::system_error_text(in.error_code())};
    std::uint64_t size = 0;
    if (!in.size(size)) return {{}, fs::system_error_text(errno)};
    if (sized) sized();
    std::vector<std::uint8_t> buffer(kHashBlockBytes);
    fs::Sha256 hasher;
    errno = 0;
    const fs::RangeRead read = in.read_range(0, size, buffer, [&](std::span<const std::uint8_t> piece) {
        hasher.update(piece);
        return true;
    });
    // A digest of the bytes before a read error would pass for the file's own.
    if (read != fs::RangeRead::Complete) return {{}, read_failure_text(errno)};
    return {hasher.finalize_hex(), {}};
}

WholeFileDigest hash_file_from_disk(const stdfs::path& path) {
    fs::DiskFile in;
    if (!in.open(path)) return {{}, fs::system_error_text(in.error_code())};
    std::uint64_t size = 0;
    if (!in.size(size)) return {{}, fs::system_error_text(errno)};
    std::vector<std::uint8_t> buffer(kCopyBlockBytes);
    fs::Sha256 hasher;
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t step = size - done < buffer.size() ? static_cast<std::size_t>(size - done) : buffer.size();
        errno = 0;
        if (!in.read_at(done, buffer.data(), step)) return {{}, read_failure_text(errno)};
        hasher.update({buffer.data(), step});
        done += step;
    }
    return {hasher.finalize_hex(), {}, in.past_cache()};
}

fs::Result<ProvenCopy> copy_and_prove(const stdfs::path& source, const stdfs::path& first_name, fs::FileOutput& copy,
                                        const BackupStepHooks& hooks, const std::atomic<bool>* cancel) {
    using Result = fs::Result<ProvenCopy>;
    if (!copy.create(first_name, ".copytmp", fs::Creation::PrivateCopy) || !copy.keep_held())
        return Result::failure(kCopyFailed, "Failed to create backup file. (" + copy.error_text() + ")");
    // Taken before the rights and the first byte: any change from here on moves it.
    const std::optional<fs::FileStamp> stamp = fs::read_file_stamp(source);
    // No more open than the archive to others: its group and ACL, and its
    // owner where this process may give the copy away, so a private
    // archive's backup stays private; the owner keeps the copy's own rights.
    copy.keep_privacy_of(source);
    // The archive's path beside the reason: a file another program holds is
    // the archive, not the backup folder.
    const auto unreadable = [&](const std::error_code& why) {
        const std::string reason = fs::named_reason(platform::to_utf8(source), fs::system_error_text(why));
        return Result::failure(kCopyFailed, "Failed to copy file. (" + reason + ")");
    };
    fs::RangeReader in;
    if (!in.open(source)) return unreadable(in.error_code());
    std::uint64_t source_size = 0;
    if (!in.size(source_size)) return unreadable({errno, std::generic_category()});

    std::string source_hash;
    std::string copy_hash;
    std::string copy_failure;  // why a digest is missing
    std::string source_failure;
    CopyGrowth growth;
    core::WorkerPool pool(std::min<std::size_t>(2, core::default_worker_count()));
    core::OrderedJobs hashes(&pool, 2, SIZE_MAX, [&](std::size_t k, std::size_t) {
        if (k == 0) {
            if (hooks.before_read_back) hooks.before_read_back();
            copy_hash = hash_growing_copy(copy.temp_path(), source_size, growth, copy_failure);
        }
        if (k == 1) {
            WholeFileDigest digest = hash_whole_file(source, hooks.source_sized);
            source_hash = std::move(digest.hex);
            if (source_hash.empty())
                source_failure =
                    fs::named_reason("Reading the source again failed: " + platform::to_utf8(source), digest.reason);
        }
    });
    hashes.release(0);
    VoidResult copied = [&] {
        // Ended on every way out, an exception included: the reader of the
        // copy would wait for ever, and the jobs' end for it.
        const EndOnExit ends(growth);
        return fs::copy_range_into(
            in, source_size, copy,
            [&](std::uint64_t bytes) {
                if (hooks.copy_grew) hooks.copy_grew(bytes);
                growth.grow_to(bytes);
            },
            cancel);
    }();
    if (copied.is_ok()) {
        if (hooks.after_copy) hooks.after_copy();
        hashes.release(1);
        if (!copy.sync() || !copy.close()) copied = VoidResult::failure(fs::kCopyFailedMessage, copy.error_text());
        if (copied.is_ok() && hooks.after_copy_closed) hooks.after_copy_closed();
    }
    hashes.finish();
    if (!copied.is_ok() && copied.error->canceled)
        return fs::canceled_failure<Result>(BackupManager::kBackupCanceledMessage);
    if (!copied.is_ok()) return Result::failure(kCopyFailed, message_with_detail(*copied.error));
    if (copy_hash.empty() || source_hash.empty()) {
        return Result::failure(kVerificationFailed, copy_hash.empty() ? copy_failure : source_failure);
    }
    // Both read whole: the bytes copied are not the bytes the source holds now,
    // or not the bytes the copy gave back.
    if (source_hash != copy_hash) {
        const bool source_still = stamp && stamp == fs::read_file_stamp(source);
        return Result::failure(kVerificationFailed, digests_differ(source, source_still, copy.temp_path()));
    }
    return Result::success(ProvenCopy{std::move(copy_hash), source_size, stamp});
}

}  // namespace detail
}  // namespace zedireve::app
