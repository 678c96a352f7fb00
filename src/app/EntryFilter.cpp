/*
 * Decides which entries of a document the explorer table lists, and in what order.
 * build_entry_severity_map folds a validation report into the largest severity per directory
 * index. filter_and_sort_entries then tests each entry against the deleted flag, the quick filter,
 * the extension and a case-folded name search, and stable-sorts the positions that pass by one
 * column, with id breaking ties. The severity map is keyed by directory index, which both the
 * Alerts filter and the Status column read from original_index, so an entry with no original_index
 * is never alerted. Case folding covers A–Z only.
 */
#include "app/EntryFilter.h"

#include <algorithm>
#include <string_view>

#include "core/ImgFilename.h"

namespace zedireve::app {
namespace {

using core::FileCategory;

// ASCII only: 'Q' becomes 'q', while every other byte, including each byte of a multi-byte UTF-8
// character, passes unchanged.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool passes_quick_filter(const DocumentEntry& e, EntryQuickFilter filter, const EntrySeverityMap& severities) {
    switch (filter) {
        case EntryQuickFilter::Dff: return e.category == FileCategory::Dff;
        case EntryQuickFilter::Txd: return e.category == FileCategory::Txd;
        case EntryQuickFilter::Col: return e.category == FileCategory::Col;
        case EntryQuickFilter::Ifp: return e.category == FileCategory::Ifp;
        case EntryQuickFilter::IplIde: return e.category == FileCategory::Ipl || e.category == FileCategory::Ide;
        // Every category whose value is above Ide's counts as Other.
        case EntryQuickFilter::Other: return e.category > FileCategory::Ide;
        case EntryQuickFilter::Pending: return e.change_state != EntryChangeState::Clean;
        // An entry without a directory index (an Added one) never passes; the map holds only
        // indices that have at least one diagnostic.
        case EntryQuickFilter::Alerts: return e.original_index && severities.count(*e.original_index) != 0;
        case EntryQuickFilter::All:
        default: return true;
    }
}

// The lower-cased name contains the (already lower-cased) needle; no allocation.
bool name_contains_folded(std::string_view name, std::string_view needle) {
    // The loop bound keeps every read in range. For example, "abc" in "xabcd" tries starts 0, 1
    // and 2 and matches at 1. Only the name is folded; the needle must come in lower case.
    if (needle.size() > name.size()) return false;
    for (std::size_t start = 0; start + needle.size() <= name.size(); ++start) {
        std::size_t i = 0;
        while (i < needle.size() && fold(name[start + i]) == needle[i]) ++i;
        if (i == needle.size()) return true;
    }
    return false;
}

// Compares unsigned bytes, folded if asked. On a common prefix the shorter string sorts first, so
// "ab" < "abc", and when folded "AB" equals "ab".
int compare_bytes(std::string_view a, std::string_view b, bool folded) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(folded ? fold(a[i]) : a[i]);
        const auto cb = static_cast<unsigned char>(folded ? fold(b[i]) : b[i]);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

template <typename T>
int compare_values(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// A clean entry with no diagnostic ranks 0. Change states rank from 11 (Added) to 14 (Deleted).
int status_rank(const DocumentEntry& e, const EntrySeverityMap& severities) {
    if (e.change_state != EntryChangeState::Clean) return static_cast<int>(e.change_state) + 10;
    if (e.original_index) {
        const auto it = severities.find(*e.original_index);
        if (it != severities.end()) return static_cast<int>(it->second) + 1;
    }
    return 0;
}

int compare_by_column(const DocumentEntry& a, const DocumentEntry& b, EntrySortColumn column,
                      const EntrySeverityMap& severities) {
    switch (column) {
        case EntrySortColumn::Id: return compare_values(a.id, b.id);
        case EntrySortColumn::Name: return compare_bytes(a.name, b.name, true);
        case EntrySortColumn::Extension: return compare_bytes(a.extension, b.extension, false);
        case EntrySortColumn::Category:
            return compare_values(static_cast<int>(a.category), static_cast<int>(b.category));
        case EntrySortColumn::Offset: return compare_values(a.offset_sectors, b.offset_sectors);
        case EntrySortColumn::StreamingSize: return compare_values(a.streaming_size, b.streaming_size);
        case EntrySortColumn::ArchiveSize: return compare_values(a.archive_size, b.archive_size);
        case EntrySortColumn::Status: return compare_values(status_rank(a, severities), status_rank(b, severities));
    }
    // Reached only for a column value outside the enum; such rows then order by id alone.
    return 0;
}

}  // namespace

// Diagnostics without an entry index are skipped. The first diagnostic for an index inserts its
// severity and later ones can only raise it, so the result does not depend on the report's order.
EntrySeverityMap build_entry_severity_map(const core::ValidationReport& report) {
    EntrySeverityMap map;
    for (const core::ValidationDiagnostic& d : report.diagnostics) {
        if (!d.entry_index) continue;
        auto [it, inserted] = map.try_emplace(*d.entry_index, d.severity);
        if (!inserted && d.severity > it->second) it->second = d.severity;
    }
    return map;
}

std::vector<std::uint64_t> filter_and_sort_entries(const std::vector<DocumentEntry>& entries,
                                                   const EntrySeverityMap& severities,
                                                   const EntryFilterCriteria& criteria) {
    // Both criteria are lower-cased once here. The extension also gains its dot, so "dff" and
    // ".DFF" both become ".dff". It must then equal the entry's extension exactly, so ".df"
    // matches nothing.
    const std::string search = core::to_ascii_lower(criteria.search);
    std::string extension = core::to_ascii_lower(criteria.extension);
    if (!extension.empty() && extension.front() != '.') extension.insert(extension.begin(), '.');

    std::vector<std::uint64_t> rows;
    rows.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const DocumentEntry& e = entries[i];
        // This runs before the quick filter, so with include_deleted off a Deleted entry is
        // dropped even under Pending, which it would otherwise pass.
        if (e.change_state == EntryChangeState::Deleted && !criteria.include_deleted) continue;
        if (!passes_quick_filter(e, criteria.quick_filter, severities)) continue;
        if (!extension.empty() && e.extension != extension) continue;
        if (!search.empty() && !name_contains_folded(e.name, search)) continue;
        // Stores the entry's position in `entries`, not its id.
        rows.push_back(i);
    }

    const EntrySortColumn column = criteria.sort_column;
    const bool ascending = criteria.ascending;
    // A descending sort reverses the id tie-break as well, so equal keys list by falling id. Since
    // ids are distinct within a document, the input order never decides.
    std::stable_sort(rows.begin(), rows.end(), [&](std::uint64_t pa, std::uint64_t pb) {
        const DocumentEntry& a = entries[pa];
        const DocumentEntry& b = entries[pb];
        int order = compare_by_column(a, b, column, severities);
        if (order == 0) order = compare_values(a.id, b.id);
        return ascending ? order < 0 : order > 0;
    });
    return rows;
}

}  // namespace zedireve::app
