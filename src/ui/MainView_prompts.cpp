// File prompts of the main view (open, create, import) and the card shown
// while no archive is active.

#include "ui/MainView.h"

#include "platform/Platform.h"

namespace zedireve::ui {

std::optional<std::size_t> find_pending_tab_for_path(
    const std::vector<std::unique_ptr<app::ArchiveDocument>>& documents, const std::filesystem::path& path) {
    const std::optional<app::ArchiveDiskStamp> chosen = app::read_archive_disk_stamp(path);
    const std::string chosen_text = platform::to_utf8(path);
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const app::ArchiveDocument* doc = documents[i].get();
        if (!doc || !doc->has_pending_changes()) continue;
        const std::filesystem::path& open_path = doc->archive.data.path;
        const std::optional<app::ArchiveDiskStamp> open = app::read_archive_disk_stamp(open_path);
        const bool same = (chosen && open) ? chosen->device == open->device && chosen->inode == open->inode
                                           : platform::to_utf8(open_path) == chosen_text;
        if (same) return i;
    }
    return std::nullopt;
}

}  // namespace zedireve::ui
