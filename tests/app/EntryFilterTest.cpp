/*
 * Tests for the entry filter: build_entry_severity_map reduces validation diagnostics to the worst
 * severity per directory index, and filter_and_sort_entries returns row positions into the given
 * entries after applying extension, search, quick-filter and deleted-entry criteria and sorting by
 * a column. Entries are built by a helper that mirrors how an archive entry gets its extension,
 * category and index. Severity maps are keyed by original directory index, not by entry id, so
 * every expectation depends on that index.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "app/EntryFilter.h"

namespace zedireve::app {
namespace {

using core::DiagnosticSeverity;

// By default the index is id - 1, so entry(5, ...) gets index 4; an Added entry never keeps one,
// even when an index is passed.
DocumentEntry entry(std::uint64_t id, const std::string& name, EntryChangeState state = EntryChangeState::Clean,
                    std::optional<std::uint32_t> index = std::nullopt) {
    DocumentEntry e;
    e.id = id;
    e.name = name;
    e.extension = core::extract_extension_lower(name);
    e.category = core::classify_extension(e.extension);
    e.change_state = state;
    e.original_index = index ? index : std::optional<std::uint32_t>(static_cast<std::uint32_t>(id - 1));
    if (state == EntryChangeState::Added) e.original_index.reset();
    return e;
}

// The filter returns positions into `entries`; mapping them to ids lets expectations name entries
// no matter where they sit in the vector.
std::vector<std::uint64_t> ids(const std::vector<DocumentEntry>& entries, const std::vector<std::uint64_t>& rows) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t r : rows) out.push_back(entries[r].id);
    return out;
}

core::ValidationDiagnostic finding(std::optional<std::uint32_t> index, DiagnosticSeverity severity) {
    core::ValidationDiagnostic d;
    d.entry_index = index;
    d.severity = severity;
    return d;
}

TEST(EntryFilter, SeverityMapKeepsTheWorstPerIndex) {
    core::ValidationReport report;
    // The finding with no index is dropped; index 1 keeps Error over Info and index 2 keeps
    // Warning over Info.
    report.diagnostics = {finding(std::nullopt, DiagnosticSeverity::Error), finding(1, DiagnosticSeverity::Error),
                          finding(1, DiagnosticSeverity::Info), finding(2, DiagnosticSeverity::Info),
                          finding(2, DiagnosticSeverity::Warning), finding(3, DiagnosticSeverity::Info)};
    const EntrySeverityMap map = build_entry_severity_map(report);
    EXPECT_EQ(map, (EntrySeverityMap{{1, DiagnosticSeverity::Error},
                                     {2, DiagnosticSeverity::Warning},
                                     {3, DiagnosticSeverity::Info}}));
}

TEST(EntryFilter, FiltersByEveryTest) {
    const std::vector<DocumentEntry> entries = {
        entry(1, "car.dff"),
        entry(2, "Car.TXD"),
        entry(3, "road.col"),
        entry(4, "walk.ifp"),
        entry(5, "map.ipl"),
        entry(6, "obj.ide"),
        entry(7, "main.scm"),
        entry(8, "noext"),
        entry(9, "new.dff", EntryChangeState::Added),
        entry(10, "gone.dff", EntryChangeState::Deleted),
        entry(11, "CAR\xC3\x84.dff", EntryChangeState::Renamed),
    };
    // Keys are indices: index 2 is entry 3 (road.col) and index 7 is entry 8 (noext), which is why
    // only those two pass the Alerts filter, Info included.
    const EntrySeverityMap severities = {{2, DiagnosticSeverity::Info}, {7, DiagnosticSeverity::Error}};
    struct Case {
        const char* what;
        EntryFilterCriteria criteria;
        std::vector<std::uint64_t> expected;
    };
    // Starts from default criteria, which keep all eleven entries in id order with deleted ones
    // included, and changes only what the case's lambda sets.
    const auto with = [](auto change) {
        EntryFilterCriteria c;
        change(c);
        return c;
    };
    // Extension matching ignores ASCII case and a leading dot; search folds ASCII letters only, so
    // "\xC3\x84" and "\xC3\xA4" differ. Pending keeps every non-Clean entry here, and an
    // out-of-range quick filter keeps everything.
    const std::vector<Case> cases = {
        {"all", {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"ext DFF", with([](auto& c) { c.extension = "DFF"; }), {1, 9, 10, 11}},
        {"ext dff", with([](auto& c) { c.extension = "dff"; }), {1, 9, 10, 11}},
        {"ext .DFF", with([](auto& c) { c.extension = ".DFF"; }), {1, 9, 10, 11}},
        {"ext .dff", with([](auto& c) { c.extension = ".dff"; }), {1, 9, 10, 11}},
        {"ext of nothing", with([](auto& c) { c.extension = "xyz"; }), {}},
        {"search ascii fold", with([](auto& c) { c.search = "CAR"; }), {1, 2, 11}},
        {"search non-ascii exact", with([](auto& c) { c.search = "car\xC3\x84"; }), {11}},
        {"search non-ascii other case", with([](auto& c) { c.search = "car\xC3\xA4"; }), {}},
        {"search longer than names", with([](auto& c) { c.search = "a-very-long-search-text"; }), {}},
        {"dff", with([](auto& c) { c.quick_filter = EntryQuickFilter::Dff; }), {1, 9, 10, 11}},
        {"txd", with([](auto& c) { c.quick_filter = EntryQuickFilter::Txd; }), {2}},
        {"col", with([](auto& c) { c.quick_filter = EntryQuickFilter::Col; }), {3}},
        {"ifp", with([](auto& c) { c.quick_filter = EntryQuickFilter::Ifp; }), {4}},
        {"ipl/ide", with([](auto& c) { c.quick_filter = EntryQuickFilter::IplIde; }), {5, 6}},
        {"other", with([](auto& c) { c.quick_filter = EntryQuickFilter::Other; }), {7, 8}},
        {"pending", with([](auto& c) { c.quick_filter = EntryQuickFilter::Pending; }), {9, 10, 11}},
        {"pending without deleted", with([](auto& c) {
             c.quick_filter = EntryQuickFilter::Pending;
             c.include_deleted = false;
         }),
         {9, 11}},
        {"alerts", with([](auto& c) { c.quick_filter = EntryQuickFilter::Alerts; }), {3, 8}},
        {"unknown quick filter", with([](auto& c) { c.quick_filter = static_cast<EntryQuickFilter>(9); }),
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"combined", with([](auto& c) {
             // All three conditions must hold: among the .dff names not deleted, only car.dff and
             // CAR\xC3\x84.dff contain an ASCII 'a' in either case; new.dff does not.
             c.search = "a";
             c.extension = "dff";
             c.include_deleted = false;
         }),
         {1, 11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ids(entries, filter_and_sort_entries(entries, severities, c.criteria)), c.expected);
    }
    // An empty entry list gives an empty result rather than failing.
    EXPECT_TRUE(filter_and_sort_entries({}, {}, EntryFilterCriteria{}).empty());
}

TEST(EntryFilter, AlertsNeverKeepAnImportedEntry) {
    // An added entry has no directory index, whatever the map holds for index 0.
    const std::vector<DocumentEntry> entries = {entry(1, "a.dff", EntryChangeState::Added), entry(2, "b.dff")};
    EntryFilterCriteria c;
    c.quick_filter = EntryQuickFilter::Alerts;
    // Entry 2 has index 1, mapped to Info, so it stays.
    EXPECT_EQ(ids(entries, filter_and_sort_entries(entries, {{0, DiagnosticSeverity::Error},
                                                             {1, DiagnosticSeverity::Info}}, c)),
              (std::vector<std::uint64_t>{2}));
}

TEST(EntryFilter, StatusOrderAndNameTies) {
    const std::vector<DocumentEntry> entries = {
        entry(1, "d.dff", EntryChangeState::Deleted), entry(2, "e.dff", EntryChangeState::Clean, 2),
        entry(3, "r.dff", EntryChangeState::Renamed), entry(4, "w.dff", EntryChangeState::Clean, 4),
        entry(5, "p.dff", EntryChangeState::Replaced), entry(6, "c.dff", EntryChangeState::Clean, 6),
        entry(7, "i.dff", EntryChangeState::Clean, 7), entry(8, "a.dff", EntryChangeState::Added),
        entry(9, "c2.dff", EntryChangeState::Clean, 9)};
    const EntrySeverityMap severities = {{2, DiagnosticSeverity::Error},
                                         {4, DiagnosticSeverity::Warning},
                                         {7, DiagnosticSeverity::Info},
                                         {1, DiagnosticSeverity::Error}};  // index of a renamed entry
    EntryFilterCriteria c;
    c.sort_column = EntrySortColumn::Status;
    // Clean entries come first, ordered none, Info, Warning, Error, then Added, Replaced, Renamed,
    // Deleted. Ties such as 6 and 9 fall back to name, so c.dff precedes c2.dff. Entry 3 has index
    // 2, which also maps to Error, yet it sorts by its Renamed state.
    EXPECT_EQ(ids(entries, filter_and_sort_entries(entries, severities, c)),
              (std::vector<std::uint64_t>{6, 9, 7, 4, 2, 8, 5, 3, 1}));

    const std::vector<DocumentEntry> same = {entry(1, "a.dff"), entry(2, "A.DFF"), entry(3, "b.dff")};
    c.sort_column = EntrySortColumn::Name;
    c.ascending = false;
    // a.dff and A.DFF tie when case is ignored, and descending order reverses the id tie-break
    // too, so 2 comes before 1.
    EXPECT_EQ(ids(same, filter_and_sort_entries(same, {}, c)), (std::vector<std::uint64_t>{3, 2, 1}));
    c.sort_column = static_cast<EntrySortColumn>(8);
    // Column 8 gives the same order as Name for these entries.
    EXPECT_EQ(ids(same, filter_and_sort_entries(same, {}, c)), (std::vector<std::uint64_t>{3, 2, 1}));
}

// With ties broken by unique ids the order is total: it must not depend on
// the input order, and each direction must be the exact reverse of the other.
TEST(EntryFilter, EveryColumnSortsToATotalOrderInBothDirections) {
    // A fixed seed keeps the random data, and so any failure, reproducible.
    std::mt19937 rng(7);
    // The names repeat, differ only in case, include an empty name, a trailing dot and non-ASCII
    // bytes, so every column has many ties.
    const std::vector<std::string> names = {"a.dff", "A.DFF", "b.txd", "B", "", "\xC3\x84.col", "a.dff.", "zz.ipl"};
    std::vector<DocumentEntry> entries;
    for (std::uint64_t id = 1; id <= 200; ++id) {
        DocumentEntry e = entry(id, names[rng() % names.size()],
                                static_cast<EntryChangeState>(rng() % 5));
        // Offsets and sizes are drawn from tiny ranges so those columns tie often as well.
        e.offset_sectors = rng() % 4;
        e.streaming_size = static_cast<std::uint16_t>(rng() % 3);
        e.archive_size = static_cast<std::uint16_t>(rng() % 2);
        entries.push_back(e);
    }
    const EntrySeverityMap severities = {{3, DiagnosticSeverity::Error}, {10, DiagnosticSeverity::Info}};
    // Goes through column values 0 to 8, the same range the earlier test reaches with value 8.
    for (int column = 0; column <= 8; ++column) {
        SCOPED_TRACE(column);
        EntryFilterCriteria c;
        c.sort_column = static_cast<EntrySortColumn>(column);
        const std::vector<std::uint64_t> up = ids(entries, filter_and_sort_entries(entries, severities, c));
        c.ascending = false;
        std::vector<std::uint64_t> down = ids(entries, filter_and_sort_entries(entries, severities, c));
        std::reverse(down.begin(), down.end());
        // Only an id tie-break in both directions makes descending order exactly the reverse of
        // ascending.
        EXPECT_EQ(up, down);

        std::vector<DocumentEntry> shuffled = entries;
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        c.ascending = true;
        // Sorting a shuffled copy must give the same ids, which shows that the input order plays
        // no part.
        EXPECT_EQ(ids(shuffled, filter_and_sort_entries(shuffled, severities, c)), up);
    }
}

}  // namespace
}  // namespace zedireve::app
