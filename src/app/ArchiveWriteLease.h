#pragma once
// Process-wide lease on rewriting one archive file. Whoever rebuilds an archive
// and replaces it (a commit, a restore, a batch item) holds the lease from the
// build until the replacement is done, so two rebuilds of one archive never
// rename over each other. Asked at that moment (so a holder whose file has
// just been replaced by its own rename still counts by name), a lease is
// refused while another holder's archive is surely the same file, and waits
// while another task's archive only may be (platform::may_be_same): two files
// the disk cannot tell apart are rewritten one after the other. A holder on
// the asking thread itself is never waited for: the lease is refused.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zedireve::app {

class ArchiveWriteLease {
public:
    // The lease on `archive`, or nothing when another holder has it.
    // Blocks while a holder on another thread has a file that may be it.
    static std::optional<ArchiveWriteLease> try_acquire(const std::filesystem::path& archive);

    // Askers waiting for a holder whose file may be theirs, now (tests).
    static std::size_t waiting();

    // The message of a refused lease.
    static constexpr const char* kBusyMessage =
        "The archive is being rewritten by another task; try again when it finishes.";

    ArchiveWriteLease(ArchiveWriteLease&& other) noexcept;
    ArchiveWriteLease& operator=(ArchiveWriteLease&& other) noexcept;
    ArchiveWriteLease(const ArchiveWriteLease&) = delete;
    ArchiveWriteLease& operator=(const ArchiveWriteLease&) = delete;
    ~ArchiveWriteLease();

private:
    explicit ArchiveWriteLease(std::uint64_t serial) : serial_(serial) {}
    void release();

    std::uint64_t serial_ = 0;  // this lease among the held ones; 0 once moved from
};

}  // namespace zedireve::app
