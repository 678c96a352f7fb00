// The comparison workspace's plain decisions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/ImgCompareView.h"

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;
using core::CompareDiffKind;
using Rows = std::vector<std::size_t>;

// Eight rows: one per kind, a second Unchanged and one kind outside the enum, with mixed-case and
// non-ASCII names.
core::ArchiveComparisonResult sample_result() {
    core::ArchiveComparisonResult r;
    const std::pair<const char*, CompareDiffKind> rows[] = {
        {"Player.dff", CompareDiffKind::Unchanged},     // 0
        {"player.txd", CompareDiffKind::Added},         // 1
        {"bus.dff", CompareDiffKind::Removed},          // 2
        {"BUS.TXD", CompareDiffKind::Modified},         // 3
        {"cop\xC3\x89.ifp", CompareDiffKind::MetadataDiff},  // 4: non-ASCII name
        {"twin.col", CompareDiffKind::Ambiguous},       // 5
        {"misc.dat", CompareDiffKind::Unchanged},       // 6
        {"odd.bin", static_cast<CompareDiffKind>(9)},   // 7: out-of-range kind
    };
    for (const auto& [name, kind] : rows) {
        core::CompareEntryResult e;
        e.name = name;
        e.status = kind;
        // Every detail contains "player", so any detail matching would show up in the "mentions
        // player" case.
        e.detail = "detail mentions player";  // never searched
        r.entries.push_back(e);
    }
    return r;
}

TEST(CompareRows, SearchAndKindFilter) {
    const core::ArchiveComparisonResult result = sample_result();
    struct Case { const char* search; int filter; Rows expected; };
    // Filter 0 keeps every row and 1 hides only Unchanged. Filters 2 to 6 keep one kind each:
    // Added, Removed, Modified, MetadataDiff, then Ambiguous. Any other value keeps every row. The
    // out-of-range row passes filter 1 but no single-kind filter. Search is a substring match on
    // names that folds only A-Z.
    const Case cases[] = {
        {"", 0, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"", 1, {1, 2, 3, 4, 5, 7}},  // diff: hides exactly the Unchanged rows
        {"", 2, {1}},
        {"", 3, {2}},
        {"", 4, {3}},
        {"", 5, {4}},
        {"", 6, {5}},
        {"", 7, {0, 1, 2, 3, 4, 5, 6, 7}},  // unknown filter keeps all
        {"", -1, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"PLAYER", 0, {0, 1}},     // capitals match lower-case names
        {"bus", 0, {2, 3}},
        {".TxD", 1, {1, 3}},       // search and filter together
        {"detail", 0, {}},         // the detail text is not searched
        {"mentions player", 0, {}},
        {"cop\xC3\x89", 0, {4}},    // bytes above 127 compare as they are
        {"cop\xC3\xA9", 0, {}},     // no folding beyond A-Z
        {"zzz", 0, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(visible_compare_rows(result, c.search, c.filter), c.expected)
            << "search '" << c.search << "' filter " << c.filter;
    }
    // An empty result gives no rows, whatever the search or filter.
    EXPECT_EQ(visible_compare_rows(core::ArchiveComparisonResult{}, "a", 1), Rows{});
}

TEST(CompareRows, RunButtonNeedsBothPathsAndAnIdleService) {
    struct Case { bool busy; stdfs::path a; stdfs::path b; bool enabled; };
    // Enabled only when the service is idle and both paths are non-empty. Any non-empty text
    // counts, even spaces or a byte that is not valid UTF-8.
    const Case cases[] = {
        {false, "a.img", "b.img", true},
        {true, "a.img", "b.img", false},
        {false, "", "b.img", false},
        {false, "a.img", "", false},
        {false, "", "", false},
        {false, " ", "  ", true},  // spaces count as text
        {false, "\xFF.img", "b.img", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compare_run_enabled(c.busy, c.a, c.b), c.enabled) << c.a << " " << c.b << " busy " << c.busy;
    }
}

}  // namespace
}  // namespace zedireve::ui
