// The comparison workspace.
//   plain functions   row filter, visible rows, run button, kind keys

#include "ui/ImgCompareView.h"

#include "core/ImgFilename.h"
#include "platform/Platform.h"

namespace zedireve::ui {

namespace fs = std::filesystem;
using core::CompareDiffKind;

// ---------------------------------------------------------------------------
// Plain functions

bool compare_filter_keeps(int kind_filter, CompareDiffKind kind) {
    switch (kind_filter) {
        case 1: return kind != CompareDiffKind::Unchanged;
        case 2: return kind == CompareDiffKind::Added;
        case 3: return kind == CompareDiffKind::Removed;
        case 4: return kind == CompareDiffKind::Modified;
        case 5: return kind == CompareDiffKind::MetadataDiff;
        case 6: return kind == CompareDiffKind::Ambiguous;
        default: return true;
    }
}

std::vector<std::size_t> visible_compare_rows(const core::ArchiveComparisonResult& result, std::string_view search,
                                              int kind_filter) {
    const std::string needle = core::to_ascii_lower(search);
    std::vector<std::size_t> rows;
    rows.reserve(result.entries.size());
    for (std::size_t i = 0; i < result.entries.size(); ++i) {
        const core::CompareEntryResult& row = result.entries[i];
        if (!compare_filter_keeps(kind_filter, row.status)) continue;
        if (!needle.empty() && core::to_ascii_lower(row.name).find(needle) == std::string::npos) continue;
        rows.push_back(i);
    }
    return rows;
}

bool compare_run_enabled(bool busy, const fs::path& path_a, const fs::path& path_b) {
    return !busy && !platform::to_utf8(path_a).empty() && !platform::to_utf8(path_b).empty();
}

const char* compare_diff_key(CompareDiffKind kind) {
    switch (kind) {
        case CompareDiffKind::Added: return "compare.diff.added";
        case CompareDiffKind::Removed: return "compare.diff.removed";
        case CompareDiffKind::Modified: return "compare.diff.modified";
        case CompareDiffKind::MetadataDiff: return "compare.diff.metadata";
        case CompareDiffKind::Ambiguous: return "compare.diff.ambiguous";
        default: return "compare.diff.unchanged";
    }
}

}  // namespace zedireve::ui
