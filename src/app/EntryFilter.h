#pragma once
// The explorer table's rows: which entries of a document pass the filter, and
// in which order they are listed.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/DocumentEntry.h"
#include "core/ImgValidator.h"

namespace zedireve::app {

enum class EntryQuickFilter : std::uint8_t {
    All = 0,
    Dff = 1,
    Txd = 2,
    Col = 3,
    Ifp = 4,
    IplIde = 5,
    Other = 6,    // Scm, Data, Fxp, Cut, Other
    Pending = 7,  // any change state but Clean
    Alerts = 8,   // a diagnostic of any severity for the entry's directory index
};

// The values are also the explorer table's column ids.
enum class EntrySortColumn : std::uint8_t {
    Id = 0,
    Name = 1,  // ASCII lower-cased name
    Extension = 2,
    Category = 3,
    Offset = 4,
    StreamingSize = 5,
    ArchiveSize = 6,
    Status = 7,  // change state + 10, else worst severity + 1, else 0
};

struct EntryFilterCriteria {
    std::string search;                                // UTF-8; empty: no search test
    std::string extension;                             // empty: no extension test
    EntryQuickFilter quick_filter = EntryQuickFilter::All;
    bool include_deleted = true;                       // keep Deleted entries
    EntrySortColumn sort_column = EntrySortColumn::Id;
    bool ascending = true;                             // sort direction
};

// Worst severity per directory index.
using EntrySeverityMap = std::unordered_map<std::uint32_t, core::DiagnosticSeverity>;

EntrySeverityMap build_entry_severity_map(const core::ValidationReport& report);

// Positions into `entries` of the entries that pass, in display order; ties
// are broken by id in the sort direction, so the order is total.
std::vector<std::uint64_t> filter_and_sort_entries(const std::vector<DocumentEntry>& entries,
                                                   const EntrySeverityMap& severities,
                                                   const EntryFilterCriteria& criteria);

}  // namespace zedireve::app
