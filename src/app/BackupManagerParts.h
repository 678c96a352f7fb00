#pragma once
// The pieces of BackupManager kept in files of their own, for
// BackupManager.cpp alone:
//   BackupRecordJson.cpp  a record's JSON form, both ways
//   BackupCopy.cpp        copy-and-prove of a backup and the copy of a restore

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/BackupManager.h"
#include "fs/FileOutput.h"
#include "fs/RangeReader.h"
#include "fs/Result.h"

namespace zedireve::app::detail {

inline constexpr const char* kCopyFailed = "Failed to copy archive to backup location.";

// The failure's message, then " (detail)" when it has one.
inline std::string message_with_detail(const fs::ErrorInfo& error) {
    if (error.detail.empty()) return error.message;
    return error.message + " (" + error.detail + ")";
}

nlohmann::json record_to_json(const BackupRecord& record);
// The key present with the wrong type, if any; the record is read from the others.
const char* record_from_json(const nlohmann::json& object, BackupRecord& record);

// The SHA-256 of the whole of a file as it is now, or why there is none.
struct WholeFileDigest {
    std::string hex;          // empty when the file could not be read whole
    std::string reason;       // then the system's reason, or "it ended early"
    bool past_cache = false;  // hash_file_from_disk: read from the disk past every cache
};

// `sized` hears when the file is open and sized, before a byte of it is read.
WholeFileDigest hash_whole_file(const std::filesystem::path& path, const std::function<void()>& sized = {});
// The same read from the disk past any cache (fs::DiskFile), for a look that
// compares a file another program may have written under a layer's cache.
WholeFileDigest hash_file_from_disk(const std::filesystem::path& path);

// A proven copy: the digest both sides gave, and the bytes copied (the
// source's size as opened).
struct ProvenCopy {
    std::string sha256_hex;
    std::uint64_t size_bytes = 0;
    std::optional<fs::FileStamp> source_stamp;  // the source's when the copy took its rights
};

// Copies `source` into `copy`, a temporary for `first_name` that stays held
// until the caller discards it, flushed and closed; gives the digest that
// both the copy, read back as it grows, and the source, read again while the
// copy is flushed, have. The failures are create_backup's.
fs::Result<ProvenCopy> copy_and_prove(const std::filesystem::path& source, const std::filesystem::path& first_name,
                                         fs::FileOutput& copy, const BackupStepHooks& hooks,
                                         const std::atomic<bool>* cancel = nullptr);

}  // namespace zedireve::app::detail
