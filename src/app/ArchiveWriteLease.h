#pragma once
// Process-wide lease on rewriting one archive file. Whoever rebuilds an archive
// and replaces it (a commit, a restore, a batch item) holds the lease from the
// build until the replacement is done, so two rebuilds of one archive never
// rename over each other. A lease is refused while another holder's archive
// may be the same file (platform::same_file not Different, asked at that
// moment, so a holder whose file has just been replaced by its own rename
// still counts by name).

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zedireve::app {

class ArchiveWriteLease {
public:
    // The lease on `archive`, or nothing when another holder has it.
    static std::optional<ArchiveWriteLease> try_acquire(const std::filesystem::path& archive);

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
