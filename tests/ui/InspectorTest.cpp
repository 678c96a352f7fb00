// The inspector's decisions: property rows, history lines, finding filters and
// lookup, the validation tab's notes, and the validation report's suggested name.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/DocumentTestFiles.h"
#include "app/Localization.h"
#include "support/RawImgWriter.h"
#include "support/SourceDir.h"
#include "ui/InspectorPanel.h"
#include "ui/UiState.h"

namespace zedireve::ui {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Loads the English strings once for the whole suite, because labels such as file type names come
// from localization.
class Inspector : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        app::Localization::instance().load_from_directory(test::source_dir() / "assets" / "locales");
        app::Localization::instance().set_language("en");
    }
    // Flattens the rows to key and value pairs, so a whole list compares in one check.
    static Rows rows_of(const app::DocumentEntry& e) {
        Rows out;
        for (const PropertyRow& row : property_rows(e)) out.emplace_back(row.label_key, row.value);
        return out;
    }
};

// A clean entry at sector 1, byte offset 2048, with the given streaming and archive sizes in
// sectors.
app::DocumentEntry loaded(std::uint16_t streaming, std::uint16_t archive) {
    app::DocumentEntry e;
    e.id = 4;
    e.original_index = 3;
    e.name = e.original_name = "a.dff";
    e.extension = ".dff";
    e.category = core::FileCategory::Dff;
    e.offset_sectors = 1;
    e.offset_bytes = 2048;
    e.streaming_size = streaming;
    e.archive_size = archive;
    return e;
}

TEST_F(Inspector, PropertyRowsFollowTheEntrysState) {
    struct Case {
        const char* what;
        app::DocumentEntry entry;
        Rows rows;
    };
    app::DocumentEntry added;
    added.id = 9;
    added.name = added.original_name = "new";
    added.streaming_size = 1;
    added.has_staged_file = true;
    added.staged_file = "/tmp/in/new";
    added.staged_size = 100;
    added.change_state = app::EntryChangeState::Added;
    app::DocumentEntry replaced = loaded(3, 0);
    replaced.has_staged_file = true;
    replaced.staged_file = "/tmp/in/a.dff";
    replaced.staged_size = 5000;
    replaced.change_state = app::EntryChangeState::Replaced;
    app::DocumentEntry renamed = loaded(2, 3);
    renamed.name = "b.dff";
    renamed.change_state = app::EntryChangeState::Renamed;

    // The effective size is the archive size times 2048 when that is non-zero, else the streaming
    // size: loaded(3, 0) gives 3 x 2048 = 6144, and renamed (2, 3) also gives 6144. A staged file
    // shows staged_size instead. Added and replaced entries lose the byte offset row, and their
    // sector offset reads as assigned at rebuild. Only a renamed entry gets a previous-name row.
    const Case cases[] = {
        {"clean, sizes 0/3", loaded(3, 0),
         {{"inspector.prop.extension", ".dff"},
          {"inspector.prop.file_type", "Model (DFF)"},
          {"inspector.prop.orig_index", "#3"},
          {"inspector.prop.sector_offset", "1"},
          {"inspector.prop.byte_offset", "0x800 (2048 bytes)"},
          {"inspector.prop.streaming_size", "3 sectors"},
          {"inspector.prop.archive_size", "0 sectors"},
          {"inspector.prop.effective_size", "6144 bytes"}}},
        {"added", added,
         {{"inspector.prop.extension", "(none)"},
          {"inspector.prop.file_type", "Other"},
          {"inspector.prop.orig_index", "Pending import"},
          {"inspector.prop.sector_offset", "Assigned at rebuild"},
          {"inspector.prop.streaming_size", "1 sectors"},
          {"inspector.prop.archive_size", "0 sectors"},
          {"inspector.prop.effective_size", "100 bytes"},
          {"inspector.prop.staged_source", "/tmp/in/new"}}},
        {"replaced", replaced,
         {{"inspector.prop.extension", ".dff"},
          {"inspector.prop.file_type", "Model (DFF)"},
          {"inspector.prop.orig_index", "#3"},
          {"inspector.prop.sector_offset", "Assigned at rebuild"},
          {"inspector.prop.streaming_size", "3 sectors"},
          {"inspector.prop.archive_size", "0 sectors"},
          {"inspector.prop.effective_size", "5000 bytes"},
          {"inspector.prop.staged_source", "/tmp/in/a.dff"}}},
        {"renamed, sizes 2/3", renamed,
         {{"inspector.prop.extension", ".dff"},
          {"inspector.prop.file_type", "Model (DFF)"},
          {"inspector.prop.orig_index", "#3"},
          {"inspector.prop.sector_offset", "1"},
          {"inspector.prop.byte_offset", "0x800 (2048 bytes)"},
          {"inspector.prop.streaming_size", "2 sectors"},
          {"inspector.prop.archive_size", "3 sectors"},
          {"inspector.prop.effective_size", "6144 bytes"},
          {"inspector.prop.prev_name", "a.dff"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rows_of(c.entry), c.rows);
    }
    // Archive size wins over streaming size when it is set.
    EXPECT_EQ(rows_of(loaded(3, 2))[7].second, "4096 bytes");
}

TEST_F(Inspector, HistoryStepsAtOrAfterTheCursorAreUndone) {
    app::OperationHistory history;
    history.entries.resize(3);
    history.entries[0] = {app::OperationKind::Delete, "Delete 2 entries", {}};
    history.entries[1] = {app::OperationKind::Rename, "Rename a.dff", {}};
    history.entries[2] = {static_cast<app::OperationKind>(9), "odd", {}};
    // Cursor 1 means entry 0 stays applied while entries 1 and 2 are undone.
    history.cursor = 1;
    const std::vector<HistoryLine> lines = history_lines(history);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "1. [Delete] Delete 2 entries");
    // Lines are numbered from 1, and a kind outside the enum prints as Unknown.
    EXPECT_EQ(lines[2].text, "3. [Unknown] odd");
    EXPECT_FALSE(lines[0].undone);
    EXPECT_TRUE(lines[1].undone);
    EXPECT_TRUE(lines[2].undone);
}

TEST_F(Inspector, FindingsFilterBySeverityAndLeadToTheirEntry) {
    UiState ui;
    // With errors and info hidden, warnings still show, and so does a severity outside the enum.
    ui.validation_filter_errors = false;
    ui.validation_filter_info = false;
    core::ValidationDiagnostic d;
    const std::pair<core::DiagnosticSeverity, bool> shown[] = {{core::DiagnosticSeverity::Error, false},
                                                               {core::DiagnosticSeverity::Warning, true},
                                                               {core::DiagnosticSeverity::Info, false},
                                                               {static_cast<core::DiagnosticSeverity>(7), true}};
    for (const auto& [severity, expected] : shown) {
        d.severity = severity;
        EXPECT_EQ(finding_shown(d, ui), expected) << static_cast<int>(severity);
    }

    test::ScratchDir dir;
    app::ArchiveDocument doc =
        app::doctest::open_doc(app::doctest::write_archive(dir / "a.img", {"a.dff", "b.txd", "c.col"}));
    // Finding indices map to entry ids in archive order, index 0 to id 1 and index 1 to id 2, even
    // after a staged delete. Index 7 lies past the three entries and gives nothing.
    ASSERT_TRUE(doc.stage_delete({2}).is_ok());
    EXPECT_EQ(entry_for_finding(doc, 1), std::optional<std::uint64_t>(2));  // Deleted entries count too
    EXPECT_EQ(entry_for_finding(doc, 0), std::optional<std::uint64_t>(1));
    EXPECT_FALSE(entry_for_finding(doc, 7));
}

// A report passes only when a whole check found nothing; a canceled one says
// how far it read, and never that the archive passed.
TEST_F(Inspector, ValidationNotesNeverCallACanceledCheckPassed) {
    using Note = std::pair<std::string, ThemeColor>;
    const Note passed{"No findings: the archive passed validation.", ThemeColor::Success};
    // The counts come from payload_entries_checked and parsed_entry_count, 208 and 400 below.
    const Note canceled{"The check was canceled after 208 of 400 entries; the rest were not read.",
                        ThemeColor::Warning};
    const Note clean{"The entries read hold no findings.", ThemeColor::TextMuted};
    struct Case {
        bool canceled;
        bool findings;
        std::vector<Note> notes;
    };
    // Only a finished check with no findings gets the passed note. A canceled one always states
    // how far it read, and adds the clean note only when nothing was found. A finished check with
    // findings gets no note.
    const Case cases[] = {
        {false, false, {passed}},
        {false, true, {}},
        {true, false, {canceled, clean}},
        {true, true, {canceled}},
    };
    for (const Case& c : cases) {
        core::ValidationReport report;
        report.parsed_entry_count = 400;
        report.canceled = c.canceled;
        if (c.canceled) report.payload_entries_checked = 208;
        if (c.findings) report.add({core::DiagnosticSeverity::Warning, core::DiagnosticCode::ZeroSizeEntry, 3, "a.dff",
                                    "Entry has zero size."});
        std::vector<Note> notes;
        for (const ValidationNote& n : validation_notes(report)) notes.emplace_back(n.text, n.colour);
        EXPECT_EQ(notes, c.notes) << "canceled " << c.canceled << ", findings " << c.findings;
    }
}

TEST_F(Inspector, ReportNameFollowsTheArchive) {
    // Takes the archive's stem and appends _validation.json.
    EXPECT_EQ(suggested_report_name("/x/models.img"), "models_validation.json");
}

}  // namespace
}  // namespace zedireve::ui
