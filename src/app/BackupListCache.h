#pragma once
// The backups the inspector lists, read from the backup store only when they
// may have changed: when the index file or the backup folder shows another
// stamp than at the last read (a backup recorded, a copy removed), when
// another archive or folder is asked for, or after invalidate() (a backup
// task has completed). A read waits for no writer (BackupManager::list_backups).
// User-interface thread only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "app/BackupManager.h"
#include "fs/RangeReader.h"
#include "platform/Platform.h"

namespace zedireve::app {

class BackupListCache {
public:
    // The records of `archive` (every record for an empty path), as
    // list_backups gives them; valid until the next call.
    const std::vector<BackupRecord>& records(const BackupManager& store, const std::filesystem::path& archive);
    // The next records() reads the store again.
    void invalidate() { fresh_ = false; }
    // How many times records() has read the store.
    std::uint64_t reads() const { return reads_; }

private:
    struct Key {
        std::filesystem::path folder;                    // backup folder asked for
        std::filesystem::path archive;                   // archive asked for
        std::optional<fs::FileStamp> index_stamp;  // the index file at the read
        std::optional<fs::FileStamp> folder_stamp; // the backup folder at the read
        bool operator==(const Key&) const = default;
    };

    Key key_;                            // what the records were read for
    bool fresh_ = false;                 // records_ may serve a request with key_
    std::vector<BackupRecord> records_;  // the last read
    std::uint64_t reads_ = 0;
};

}  // namespace zedireve::app
