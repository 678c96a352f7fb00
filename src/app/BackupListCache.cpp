#include "app/BackupListCache.h"
#include "fs/Identity.h"

namespace zedireve::app {

const std::vector<BackupRecord>& BackupListCache::records(const BackupManager& store,
                                                          const std::filesystem::path& archive) {
    Key now{store.backup_dir, archive, fs::read_file_stamp(store.index_path()),
            fs::read_file_stamp(store.backup_dir)};
    if (fresh_ && now == key_) return records_;
    records_ = store.list_backups(archive);
    ++reads_;
    // Stamps taken before the read: a change during it shows at the next call.
    key_ = std::move(now);
    fresh_ = true;
    return records_;
}

}  // namespace zedireve::app
