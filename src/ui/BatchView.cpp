// The batch workspace.
//   plain functions   start button, the open-tab check of rewriting batches

#include "ui/BatchView.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "app/ArchiveDocument.h"
#include "platform/Platform.h"

namespace zedireve::ui {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Plain functions

bool batch_start_enabled(bool running, std::size_t queued, int operation, const fs::path& export_dir,
                         std::size_t input_files) {
    if (running || queued == 0) return false;
    switch (operation) {
        case kBatchOpExportAll: return !platform::to_utf8(export_dir).empty();
        case kBatchOpImportFiles:
        case kBatchOpReplaceMatching: return input_files > 0;
        default: return true;
    }
}

bool batch_operation_rewrites(int operation) {
    return operation == kBatchOpImportFiles || operation == kBatchOpReplaceMatching;
}

std::optional<PendingTabClash> find_pending_tab_clash(
    const std::vector<fs::path>& queue, const std::vector<std::unique_ptr<app::ArchiveDocument>>& documents) {
    using FileId = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
    std::vector<FileId> pending;
    for (const auto& doc : documents) {
        if (!doc || !doc->has_pending_changes()) continue;
        if (const auto stamp = app::read_archive_disk_stamp(doc->archive.data.path))
            pending.emplace_back(stamp->device, stamp->inode);
    }
    if (pending.empty()) return std::nullopt;

    std::optional<PendingTabClash> clash;
    std::vector<FileId> counted;
    for (const fs::path& archive : queue) {
        const auto stamp = app::read_archive_disk_stamp(archive);
        if (!stamp) continue;
        const FileId id{stamp->device, stamp->inode};
        if (std::find(pending.begin(), pending.end(), id) == pending.end()) continue;
        if (std::find(counted.begin(), counted.end(), id) != counted.end()) continue;
        counted.push_back(id);
        if (!clash) clash = PendingTabClash{archive, 0};
        clash->count = counted.size();
    }
    return clash;
}

}  // namespace zedireve::ui
