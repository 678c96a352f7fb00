/*
 * Gives a write lease on an archive only while the fs::ArchiveClaim taken for it is held; a claim
 * not held becomes a refusal instead.
 */
#include "app/ArchiveWriteLease.h"

#include "fs/FileLock.h"

namespace zedireve::app {

// Takes the claim with no cancel flag and drops the reason of any refusal, giving nothing instead.
std::optional<ArchiveWriteLease> ArchiveWriteLease::try_acquire(const std::filesystem::path& archive) {
    fs::Result<ArchiveWriteLease> lease = acquire(archive, nullptr);
    if (!lease.is_ok()) return std::nullopt;
    return std::move(*lease.value);
}

fs::Result<ArchiveWriteLease> ArchiveWriteLease::acquire(const std::filesystem::path& archive,
                                                           const std::atomic<bool>* cancel,
                                                           const fs::WaitNotice& notice) {
    using R = fs::Result<ArchiveWriteLease>;
    fs::ArchiveClaim claim = fs::ArchiveClaim::take(archive, cancel, notice);
    if (claim.held()) return R::success(ArchiveWriteLease(std::move(claim)));
    return R::failure(refusal(claim, archive));
}

// A canceled wait gives the wait-canceled message with no path and its third field set; any other
// refusal gives the busy message naming the archive.
fs::ErrorInfo ArchiveWriteLease::refusal(const fs::ArchiveClaim& claim, const std::filesystem::path& archive) {
    if (claim.canceled()) return {kWaitCanceledMessage, {}, true};
    return {kBusyMessage, platform::to_utf8(archive)};
}

}  // namespace zedireve::app
