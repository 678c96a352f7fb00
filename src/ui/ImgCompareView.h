#pragma once
// The comparison workspace: two archives compared in the background, the rows
// filtered and inspected, the outcome saved as a JSON or text report.
//   plain functions   row filter, visible rows, run button, kind keys
//   ImgCompareView    state of the workspace and its frame

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/CompareService.h"
#include "core/ImgCompare.h"

namespace zedireve::app {
class ArchiveController;
}

namespace zedireve::ui {

struct UiState;
struct FontBundle;

// Items of the kind filter combo, in index order.
inline constexpr int kCompareFilterCount = 7;
inline constexpr const char* kCompareFilterKeys[kCompareFilterCount] = {
    "compare.filter.all",     "compare.filter.diff",     "compare.filter.added",    "compare.filter.removed",
    "compare.filter.modified", "compare.filter.metadata", "compare.filter.ambiguous",
};

// Whether the kind filter keeps a row of that kind; values outside 0..6 keep every row.
bool compare_filter_keeps(int kind_filter, core::CompareDiffKind kind);

// Indices into result.entries of the rows that pass the search (A-Z folded,
// a substring of the row name) and the kind filter, in result order.
std::vector<std::size_t> visible_compare_rows(const core::ArchiveComparisonResult& result, std::string_view search,
                                              int kind_filter);

// The run button is enabled only when idle and both path texts are non-empty.
bool compare_run_enabled(bool busy, const std::filesystem::path& path_a, const std::filesystem::path& path_b);

// Locale key of a row kind; the unchanged key for any other value.
const char* compare_diff_key(core::CompareDiffKind kind);

// The comparison workspace; lives as long as the window. Its service's
// destructor cancels and joins a running comparison.
class ImgCompareView {
public:
    app::CompareService service;                          // comparison of this workspace
    std::filesystem::path path_a;                         // archive A
    std::filesystem::path path_b;                         // archive B
    std::optional<core::ArchiveComparisonResult> result;  // last successful comparison
    std::optional<std::size_t> selected_index;            // row of result->entries in the detail pane
    std::string search;                                   // search field (UTF-8)
    int kind_filter = 0;                                  // index into kCompareFilterKeys

    // One frame: preset, completion, top panel, counts, filters, table, detail pane.
    void render(app::ArchiveController& controller, UiState& ui, void* native_window, const FontBundle& fonts);
};

}  // namespace zedireve::ui
