#pragma once
// The batch workspace: a queue of archives, one operation over all of them on
// the batch processor's workers, a status table and a JSON summary.
//   plain functions   start button, the open-tab check of rewriting batches
//   BatchView         state of the workspace and its frame

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace zedireve::app {
class ArchiveDocument;
}

namespace zedireve::ui {

// Operation combo values (the batch operation kinds).
inline constexpr int kBatchOpValidate = 0;
inline constexpr int kBatchOpBackup = 1;
inline constexpr int kBatchOpExportAll = 2;
inline constexpr int kBatchOpImportFiles = 3;
inline constexpr int kBatchOpReplaceMatching = 4;

// True when no batch runs, the queue has an archive and the operation has what
// it needs: an export folder text for ExportAll, input files for ImportFiles and
// ReplaceMatching.
bool batch_start_enabled(bool running, std::size_t queued, int operation, const std::filesystem::path& export_dir,
                         std::size_t input_files);

// ImportFiles and ReplaceMatching rebuild and replace the archives they process.
bool batch_operation_rewrites(int operation);

// A queued archive that is open in a tab with pending changes.
struct PendingTabClash {
    std::filesystem::path archive;  // the first such archive, as queued
    std::size_t count = 0;          // such archives in the queue, each file once
};

// Queued archives that are the same file (device and inode) as the archive of
// a tab with pending changes; nothing when there are none.
std::optional<PendingTabClash> find_pending_tab_clash(
    const std::vector<std::filesystem::path>& queue,
    const std::vector<std::unique_ptr<app::ArchiveDocument>>& documents);

}  // namespace zedireve::ui
