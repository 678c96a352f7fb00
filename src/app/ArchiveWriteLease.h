#pragma once
// Process-wide lease on rewriting one archive file. Whoever rebuilds an archive
// and replaces it (a commit, a restore, a batch item) holds the lease from the
// build until the replacement is done, so two rebuilds of one archive never
// rename over each other. Archives are told apart by their canonical path, which
// stays the same when the file is replaced.

#include <filesystem>
#include <optional>
#include <string>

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

    const std::string& key() const { return key_; }

private:
    explicit ArchiveWriteLease(std::string key) : key_(std::move(key)) {}
    void release();

    std::string key_;  // archive_lease_key; empty once moved from
};

// The key under which an archive is leased: platform::path_key of its canonical
// path (links resolved as far as they exist), else of its absolute, lexically
// normal path. On Windows spellings that differ in case share one key.
std::string archive_lease_key(const std::filesystem::path& archive);

}  // namespace zedireve::app
