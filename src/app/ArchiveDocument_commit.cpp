#include "app/ArchiveDocument.h"

// What leaves the document for the disk:
//   make_rebuild_plan    entry list -> builder plan (copies, no payload bytes)
//   export_all/_entries  entry list -> extraction items

#include <unordered_set>

namespace zedireve::app {
namespace {

namespace fs = std::filesystem;

core::ExtractionItem export_item(const DocumentEntry& e) {
    core::ExtractionItem item;
    item.name = e.name;
    item.from_external = e.has_staged_file;
    item.external_path = e.staged_file;
    item.offset_bytes = e.offset_bytes;
    item.size_bytes = e.has_staged_file ? e.staged_size : e.size_bytes;
    return item;
}

}  // namespace

core::Result<core::RebuildPlan> ArchiveDocument::make_rebuild_plan() const {
    core::RebuildPlan plan;
    plan.source_path = archive.data.path;
    plan.entries.reserve(entries.size());
    for (const DocumentEntry& e : entries) {
        if (e.change_state == EntryChangeState::Deleted) continue;
        core::BuildEntrySpec spec;
        spec.name = e.name;
        spec.raw_name = e.raw_name;
        spec.keep_raw_name = e.keep_raw_name;
        if (e.has_staged_file) {
            spec.from_external = true;
            spec.external_path = e.staged_file;
        } else {
            spec.source_offset = e.offset_bytes;
            spec.source_size = e.size_bytes;
            spec.original_streaming_size = e.streaming_size;
            spec.original_archive_size = e.archive_size;
            spec.keep_size_fields = true;
        }
        plan.entries.push_back(std::move(spec));
    }
    return core::Result<core::RebuildPlan>::success(std::move(plan));
}

namespace {

// Items that read the archive need the file the directory was read from.
core::Result<core::ExtractionResult> extract_checked(const ArchiveDocument& doc,
                                                     const std::vector<core::ExtractionItem>& items,
                                                     const fs::path& target_dir,
                                                     const core::ExtractionOptions& options) {
    for (const core::ExtractionItem& item : items) {
        if (item.from_external) continue;
        const core::Result<void> unchanged = doc.check_unchanged_on_disk();
        if (!unchanged.is_ok()) return core::Result<core::ExtractionResult>::failure(*unchanged.error);
        break;
    }
    return core::ImgExtractor::extract_items(doc.archive.data.path, items, target_dir, options);
}

}  // namespace

core::Result<core::ExtractionResult> ArchiveDocument::export_all(const fs::path& target_dir,
                                                                 const core::ExtractionOptions& options) const {
    std::vector<core::ExtractionItem> items;
    items.reserve(entries.size());
    for (const DocumentEntry& e : entries)
        if (e.change_state != EntryChangeState::Deleted) items.push_back(export_item(e));
    return extract_checked(*this, items, target_dir, options);
}

core::Result<core::ExtractionResult> ArchiveDocument::export_entries(const std::vector<std::uint64_t>& ids,
                                                                     const fs::path& target_dir,
                                                                     const core::ExtractionOptions& options) const {
    const std::unordered_set<std::uint64_t> wanted(ids.begin(), ids.end());
    std::vector<core::ExtractionItem> items;
    items.reserve(ids.size());
    for (const DocumentEntry& e : entries)
        if (e.change_state != EntryChangeState::Deleted && wanted.count(e.id) != 0) items.push_back(export_item(e));
    return extract_checked(*this, items, target_dir, options);
}

}  // namespace zedireve::app
