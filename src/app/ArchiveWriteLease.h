#pragma once
// Process-wide lease on rewriting one archive file. Whoever rebuilds an archive
// and replaces it (a commit, a restore, a batch item) holds the lease from the
// build until the replacement is done, so two rebuilds of one archive never
// rename over each other. A lease is fs::ArchiveClaim, in the process's
// one registry of holds on lock files: refused while another holder's
// archive is surely the same file, asked at that moment (so a holder whose
// file has just been replaced by its own rename still counts by name), or a
// holder of its lock file is on the asking thread itself; waited for while
// another task's archive only may be it (fs::may_be_same: two files the
// disk cannot tell apart are rewritten one after the other, whatever their
// lock files), or another task holds its lock file. A cancel ends the wait.

#include <atomic>
#include <filesystem>
#include <optional>

#include "fs/FileLock.h"
#include "fs/Result.h"
#include "fs/SameFile.h"
#include "platform/Platform.h"

namespace zedireve::app {

class ArchiveWriteLease {
public:
    // The lease on `archive`, or nothing when another holder has it.
    // Blocks while a holder on another thread has a file that may be it.
    static std::optional<ArchiveWriteLease> try_acquire(const std::filesystem::path& archive);
    // The same; a refusal fails with kBusyMessage (detail: the archive's
    // path), and a wait that `cancel` ended with kWaitCanceledMessage, canceled.
    // `notice` hears when it begins to wait.
    static fs::Result<ArchiveWriteLease> acquire(const std::filesystem::path& archive,
                                                   const std::atomic<bool>* cancel,
                                                   const fs::WaitNotice& notice = {});

    // What a claim that is not held says: kBusyMessage (detail: the
    // archive's path), or kWaitCanceledMessage, canceled. A writer that
    // takes the fs::ArchiveClaim itself words its refusal here.
    static fs::ErrorInfo refusal(const fs::ArchiveClaim& claim, const std::filesystem::path& archive);

    // The message of a refused lease.
    static constexpr const char* kBusyMessage =
        "The archive is being rewritten by another task; try again when it finishes.";
    // A cancel that ended the wait for another task of this program writing the archive.
    static constexpr const char* kWaitCanceledMessage =
        "Canceled while waiting for another task of this program writing the archive; nothing was written.";

    ArchiveWriteLease(ArchiveWriteLease&& other) noexcept = default;
    ArchiveWriteLease& operator=(ArchiveWriteLease&& other) noexcept = default;
    ArchiveWriteLease(const ArchiveWriteLease&) = delete;
    ArchiveWriteLease& operator=(const ArchiveWriteLease&) = delete;
    ~ArchiveWriteLease() = default;

private:
    explicit ArchiveWriteLease(fs::ArchiveClaim claim) : claim_(std::move(claim)) {}

    fs::ArchiveClaim claim_;  // this lease in the registry; nothing once moved from
};

}  // namespace zedireve::app
