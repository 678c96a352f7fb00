// Entry commands over a real controller; the native dialogs are a fake zenity.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ExplorerFixtures.h"
#include "GuiContext.h"
#include "support/FakeZenity.h"
#include "ui/EntryCommands.h"

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;
using test::FakeZenity;
using fixtures::OpenArchive;
using fixtures::tr;

// Each test gets English texts and a GUI clock already advanced by one second, so toast expiry
// times can be checked against known values.
class EntryCommands : public ::testing::Test {
protected:
    void SetUp() override {
        fixtures::use_english();
        gui.advance(1.0f);
    }
    test::GuiContext gui;
    UiState ui;
};

// Returns the file names directly inside `folder`, sorted, because `directory_iterator` gives no
// order and the export tests compare exact lists.
std::vector<std::string> files_in(const stdfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(EntryCommands, OnlyDeletedEntriesSelectedDeleteNothingAndExportNothing) {
    OpenArchive a({"a.dff", "b.txd"});
    const std::uint64_t a_id = a.id_of("a.dff");
    ASSERT_TRUE(a.doc().stage_delete({a_id}).is_ok());
    ui.selected_ids = {a_id};
    // A value no real entry has; it shows that a refused delete leaves the earlier `delete_ids`
    // alone.
    ui.delete_ids = {77};
    // The fake dialog is scripted to answer with the folder, but only deleted entries are
    // selected, so export must refuse before it ever runs the dialog.
    FakeZenity zenity(a.dir.path, a.dir.path.string(), 0);

    trigger_delete_selected(a.controller, ui);
    EXPECT_FALSE(ui.open_delete_modal);
    EXPECT_EQ(ui.delete_ids, std::vector<std::uint64_t>{77});  // kept as it was

    trigger_export_entries(a.controller, ui, nullptr, false);
    EXPECT_FALSE(zenity.ran());
    EXPECT_FALSE(a.controller.is_busy());
    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_EQ(ui.toasts[0].title, tr("toast.nothing_selected"));
    EXPECT_EQ(ui.toasts[0].message, tr("toast.select_export"));
    EXPECT_TRUE(ui.toasts[0].is_error);
    // `SetUp` advanced the clock to 1.0, so an expiry of 6.0 puts the error toast five seconds
    // past the moment it was raised.
    EXPECT_DOUBLE_EQ(ui.toasts[0].expires_at, 6.0);
}

TEST_F(EntryCommands, HiddenSelectedEntriesAreDeletedAndExportedInDocumentOrder) {
    OpenArchive a({"a.dff", "b.txd", "c.col", "d.ipl"});
    ASSERT_TRUE(a.doc().stage_delete({a.id_of("c.col")}).is_ok());
    // Only d.ipl is listed; a.dff is selected but filtered out of view; c.col is Deleted.
    ui.entry_filter.search = "d.";
    // Row 3 is d.ipl, the only entry that matches the search; the selection still reaches a.dff
    // outside the view.
    ui.visible_rows = {3};
    ui.selected_ids = {a.id_of("d.ipl"), a.id_of("a.dff"), a.id_of("c.col")};

    trigger_delete_selected(a.controller, ui);
    EXPECT_TRUE(ui.open_delete_modal);
    // The delete list drops the Deleted c.col and keeps the hidden a.dff, in document order rather
    // than selection order.
    EXPECT_EQ(ui.delete_ids, (std::vector<std::uint64_t>{a.id_of("a.dff"), a.id_of("d.ipl")}));

    const stdfs::path out = a.dir / "out";
    stdfs::create_directory(out);
    // The dialog answers with the output folder on a line of its own, as a directory picker prints
    // it.
    FakeZenity zenity(a.dir.path, out.string() + "\n", 0);
    trigger_export_entries(a.controller, ui, nullptr, false);
    EXPECT_NE(zenity.args().find("--directory\n"), std::string::npos);
    EXPECT_NE(zenity.args().find("--title=" + tr("dialog.export_sel.title") + "\n"), std::string::npos);
    // `finish` waits for the export task and then polls it, so the queued completion is taken here
    // and not turned into a toast by the command.
    const auto done = a.finish();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].success) << done[0].message;
    EXPECT_TRUE(ui.toasts.empty());  // the completion is the main view's to report
    // Only the two live selected entries are written; the Deleted c.col is skipped even though it
    // is selected.
    EXPECT_EQ(files_in(out), (std::vector<std::string>{"a.dff", "d.ipl"}));
}

TEST_F(EntryCommands, ExportAllIgnoresTheSelection) {
    OpenArchive a({"a.dff", "b.txd", "c.col"});
    // The Deleted b.txd stays out of an export of everything, just as the selected c.col is
    // written anyway.
    ASSERT_TRUE(a.doc().stage_delete({a.id_of("b.txd")}).is_ok());
    ui.selected_ids = {a.id_of("c.col")};
    const stdfs::path out = a.dir / "all";
    stdfs::create_directory(out);
    FakeZenity zenity(a.dir.path, out.string() + "\n", 0);
    trigger_export_entries(a.controller, ui, nullptr, true);
    EXPECT_NE(zenity.args().find("--title=" + tr("dialog.export_all.title") + "\n"), std::string::npos);
    const auto done = a.finish();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].success) << done[0].message;
    EXPECT_EQ(files_in(out), (std::vector<std::string>{"a.dff", "c.col"}));
}

TEST_F(EntryCommands, CancelledDialogsEndSilently) {
    OpenArchive a({"a.dff"});
    ui.selected_ids = {a.id_of("a.dff")};
    ui.anchor_entry_id = a.id_of("a.dff");
    // An empty answer with exit status 1 is how the fake dialog reports a cancel; the export and
    // the replace both end here without a toast or a task.
    FakeZenity zenity(a.dir.path, "", 1);
    trigger_export_entries(a.controller, ui, nullptr, false);
    EXPECT_TRUE(zenity.ran());
    trigger_replace_selected(a.controller, ui, nullptr);
    EXPECT_TRUE(ui.toasts.empty());
    EXPECT_FALSE(a.controller.is_busy());
    EXPECT_EQ(a.doc().entries[0].change_state, app::EntryChangeState::Clean);
}

TEST_F(EntryCommands, ReplaceActsOnTheCurrentEntry) {
    OpenArchive a({"a.dff", "b.txd"});
    // The two sizes differ by one byte and sit on either side of the document's limit: the larger
    // is refused and the smaller is staged.
    const stdfs::path big = app::doctest::sized_file(a.dir / "big.bin", 134215681);
    const stdfs::path fits = app::doctest::sized_file(a.dir / "fits.bin", 134215680);

    // Too large: the document's exact message, the entry unchanged.
    ui.anchor_entry_id = a.id_of("b.txd");
    {
        FakeZenity zenity(a.dir.path, big.string() + "\n", 0);
        trigger_replace_selected(a.controller, ui, nullptr);
        // The dialog title names the current entry, and the filter accepts any file.
        EXPECT_NE(zenity.args().find("--title=Replace b.txd\n--file-filter=All Files (*.*) | *\n"), std::string::npos)
            << zenity.args();
    }
    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_EQ(ui.toasts[0].title, tr("toast.replace_failed"));
    EXPECT_EQ(ui.toasts[0].message, "Replacement file exceeds VER2 entry maximum (65,535 sectors).");
    EXPECT_TRUE(ui.toasts[0].is_error);
    EXPECT_FALSE(a.doc().find_by_id(a.id_of("b.txd"))->has_staged_file);

    // The anchor was Ctrl-clicked out of the selection: replace still acts on it.
    ui.selected_ids = {a.id_of("a.dff")};
    // Cleared so the check below proves that a successful replace asks for the rows to be rebuilt.
    ui.visible_rows_dirty = false;
    {
        FakeZenity zenity(a.dir.path, fits.string() + "\n", 0);
        trigger_replace_selected(a.controller, ui, nullptr);
    }
    ASSERT_EQ(ui.toasts.size(), 2u);
    EXPECT_EQ(ui.toasts[1].title, tr("toast.replace_ok"));
    EXPECT_EQ(ui.toasts[1].message, "b.txd");
    EXPECT_FALSE(ui.toasts[1].is_error);
    EXPECT_TRUE(ui.visible_rows_dirty);
    const app::DocumentEntry* b = a.doc().find_by_id(a.id_of("b.txd"));
    EXPECT_EQ(b->change_state, app::EntryChangeState::Replaced);
    EXPECT_EQ(b->staged_size, 134215680u);
    EXPECT_FALSE(a.doc().find_by_id(a.id_of("a.dff"))->has_staged_file);
}

TEST_F(EntryCommands, ReplaceWithoutAUsableCurrentEntryTellsWhy) {
    OpenArchive a({"a.dff"});
    // This answer would be used only if the dialog ran; neither call below gets that far.
    FakeZenity zenity(a.dir.path, "/x\n", 0);
    ui.selected_ids = {a.id_of("a.dff")};
    // With a selection but no anchor there is no current entry, so the first toast asks the user
    // to select one.
    trigger_replace_selected(a.controller, ui, nullptr);  // no anchor
    ASSERT_TRUE(a.doc().stage_delete({a.id_of("a.dff")}).is_ok());
    ui.anchor_entry_id = a.id_of("a.dff");
    trigger_replace_selected(a.controller, ui, nullptr);  // anchor Deleted
    EXPECT_FALSE(zenity.ran());
    ASSERT_EQ(ui.toasts.size(), 2u);
    EXPECT_EQ(ui.toasts[0].title, tr("toast.no_entry_selected"));
    EXPECT_EQ(ui.toasts[0].message, tr("toast.select_replace"));
    EXPECT_EQ(ui.toasts[1].title, tr("toast.cannot_replace"));
    EXPECT_EQ(ui.toasts[1].message, tr("toast.deleted_selected"));
}

TEST_F(EntryCommands, RenameRequestsTheDialogForTheCurrentEntryOnly) {
    OpenArchive a({"a.dff", "b.txd", "c.col"});
    ui.selected_ids = {a.id_of("a.dff"), a.id_of("c.col")};
    trigger_rename_selected(a.controller, ui);
    // Two selected entries and no anchor give no current entry, so the dialog is not requested and
    // no toast is raised.
    EXPECT_FALSE(ui.open_rename_modal);  // no current entry

    ui.anchor_entry_id = a.id_of("c.col");
    // A stale error from an earlier attempt; opening the dialog must clear it and reset the buffer
    // to the entry's name.
    ui.rename_error = "old failure";
    trigger_rename_selected(a.controller, ui);
    EXPECT_TRUE(ui.open_rename_modal);
    EXPECT_EQ(ui.rename_target_id, a.id_of("c.col"));
    EXPECT_EQ(ui.rename_buffer, "c.col");
    EXPECT_EQ(ui.rename_error, "");

    ui.open_rename_modal = false;
    ASSERT_TRUE(a.doc().stage_delete({a.id_of("c.col")}).is_ok());
    // The anchor is now Deleted, so rename does nothing at all, not even raising a toast.
    trigger_rename_selected(a.controller, ui);
    EXPECT_FALSE(ui.open_rename_modal);
    EXPECT_TRUE(ui.toasts.empty());
}

TEST_F(EntryCommands, CategoryLabels) {
    EXPECT_EQ(std::string(localized_category_label(core::FileCategory::Dff)), tr("category.dff"));
    EXPECT_EQ(std::string(localized_category_label(core::FileCategory::Cut)), tr("category.cut"));
    // A value outside the known categories falls back to the "other" label.
    EXPECT_EQ(std::string(localized_category_label(static_cast<core::FileCategory>(200))), tr("category.other"));
}

// ---------------------------------------------------------------------------
// Importing files

TEST_F(EntryCommands, ImportOutcomeToast) {
    // Builds a report whose rejections have distinct file names and reasons, so the expected
    // message shows which rejection is named and that only its file name is used.
    auto report = [](std::uint64_t added, std::uint64_t replaced, std::uint64_t renamed, std::uint64_t skipped,
                     std::size_t rejected, std::size_t conflicts) {
        app::ImportReport r;
        r.added = added;
        r.replaced = replaced;
        r.renamed = renamed;
        r.skipped = skipped;
        for (std::size_t i = 0; i < rejected; ++i) {
            r.rejected.push_back({stdfs::path("/in/dir") / ("bad" + std::to_string(i) + ".dff"), "Reason " + std::to_string(i) + "."});
        }
        for (std::size_t i = 0; i < conflicts; ++i) r.conflicts.push_back("/in/dup.dff");
        return r;
    };
    struct Case {
        app::ImportReport report;
        bool toast;
        const char* title;
        const char* message;
        bool is_error;
    };
    // Rejections win and name the first refusal; added, replaced or renamed counts give "Files
    // imported" even when skips or conflicts are also present; skips alone give their own toast;
    // conflicts alone, or nothing at all, give no toast, since conflicts go to the duplicates
    // dialog.
    const Case cases[] = {
        {report(3, 1, 1, 2, 2, 1), true, "2 file(s) rejected", "bad0.dff: Reason 0.", true},
        {report(0, 1, 0, 4, 0, 0), true, "Files imported", "Added 0, replaced 1, renamed 0", false},
        {report(0, 0, 2, 0, 0, 3), true, "Files imported", "Added 0, replaced 0, renamed 2", false},
        {report(0, 0, 0, 4, 0, 0), true, "Duplicates skipped", "4 file(s) skipped", false},
        {report(0, 0, 0, 0, 0, 2), false, "", "", false},
        {report(0, 0, 0, 0, 0, 0), false, "", "", false},
    };
    for (const Case& c : cases) {
        const std::optional<ToastText> toast = import_outcome_toast(c.report);
        ASSERT_EQ(toast.has_value(), c.toast) << c.title;
        if (!toast) continue;
        EXPECT_EQ(toast->title, c.title);
        EXPECT_EQ(toast->message, c.message);
        EXPECT_EQ(toast->is_error, c.is_error) << c.title;
    }
}

TEST_F(EntryCommands, ImportStagesRefreshesAndHandsConflictsOn) {
    OpenArchive a({"a.dff", "b.txd"});
    ASSERT_EQ(a.controller.settings.duplicate_policy, app::DuplicateImportPolicy::Ask);
    const stdfs::path in = a.dir / "in";
    stdfs::create_directory(in);
    // A.DFF differs from the open a.dff only in case, yet the next step treats it as a duplicate.
    for (const char* name : {"A.DFF", "new1.col", "new2.col", "new3.col"}) app::doctest::write_bytes(in / name, {1, 2});
    // An earlier list, so the test can see that it is replaced on a conflict and kept when there
    // is none.
    ui.duplicate_paths = {"/earlier.dff"};

    // Conflicts only: no toast, the duplicates dialog, the rows refreshed.
    ui.visible_rows_dirty = false;
    trigger_import_files(a.controller, ui, {in / "A.DFF"});
    EXPECT_TRUE(ui.toasts.empty());
    EXPECT_TRUE(ui.open_duplicates_modal);
    EXPECT_EQ(ui.duplicate_paths, std::vector<stdfs::path>{in / "A.DFF"});
    EXPECT_TRUE(ui.visible_rows_dirty);

    // One rejected and three added: the error toast names the first refusal; the rest is staged.
    ui.open_duplicates_modal = false;
    trigger_import_files(a.controller, ui, {in / "new1.col", in / "missing.dff", in / "new2.col", in / "new3.col"});
    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_EQ(ui.toasts[0].title, "1 file(s) rejected");
    EXPECT_EQ(ui.toasts[0].message, "missing.dff: File does not exist or is not a regular file.");
    EXPECT_TRUE(ui.toasts[0].is_error);
    EXPECT_FALSE(ui.open_duplicates_modal);
    EXPECT_EQ(ui.duplicate_paths, std::vector<stdfs::path>{in / "A.DFF"});  // untouched without conflicts
    // The archive's 2 entries plus the 3 added files; missing.dff adds nothing.
    EXPECT_EQ(a.doc().entries.size(), 5u);

    // The policy of the live settings is read at each call.
    a.controller.settings.duplicate_policy = app::DuplicateImportPolicy::Skip;
    // Under Skip, A.DFF and the already staged new1.col are both skipped, which gives the count of
    // 2.
    trigger_import_files(a.controller, ui, {in / "A.DFF", in / "new1.col"});
    ASSERT_EQ(ui.toasts.size(), 2u);
    EXPECT_EQ(ui.toasts[1].title, "Duplicates skipped");
    EXPECT_EQ(ui.toasts[1].message, "2 file(s) skipped");

    // No document or no files: nothing.
    trigger_import_files(a.controller, ui, {});
    a.controller.active_tab.reset();
    trigger_import_files(a.controller, ui, {in / "new1.col"});
    EXPECT_EQ(ui.toasts.size(), 2u);
}

// A commit or restore finishing would install its reloaded document over
// whatever was staged meanwhile; the import is refused instead.
TEST_F(EntryCommands, ImportWhileATaskRunsIsRefused) {
    OpenArchive a({"a.dff"});
    const stdfs::path file = a.dir / "new.col";
    app::doctest::write_bytes(file, {1});
    // Keeps a long open running, so the controller stays busy for the whole test.
    a.hold_busy();
    ui.visible_rows_dirty = false;
    trigger_import_files(a.controller, ui, {file});
    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_EQ(ui.toasts[0].title, tr("toast.import_failed"));
    EXPECT_EQ(ui.toasts[0].message, "Another archive task is running; try again when it finishes.");
    EXPECT_TRUE(ui.toasts[0].is_error);
    EXPECT_EQ(a.doc().entries.size(), 1u);
    EXPECT_TRUE(a.doc().history.entries.empty());
    // The refused import must not request a row refresh either.
    EXPECT_FALSE(ui.visible_rows_dirty);
}

// A commit that has finished is not installed until the main view polls on
// the next frame; its reloaded document would replace whatever is staged now.
TEST_F(EntryCommands, ImportAndReplaceWaitUntilAFinishedCommitIsInstalled) {
    OpenArchive a({"a.dff", "b.txd"});
    const stdfs::path file = a.dir / "new.col";
    app::doctest::write_bytes(file, {1});
    ASSERT_TRUE(a.doc().stage_delete({a.id_of("b.txd")}).is_ok());
    a.controller.start_commit_active(false);
    // The commit finishes, but its completion is left queued and not installed, which is the
    // window this test covers.
    a.wait_idle();
    EXPECT_TRUE(a.controller.has_waiting_completions());
    EXPECT_TRUE(a.controller.has_unsettled_task());

    ui.anchor_entry_id = a.id_of("a.dff");
    ui.visible_rows_dirty = false;
    trigger_import_files(a.controller, ui, {file});
    {
        FakeZenity zenity(a.dir.path, file.string() + "\n", 0);
        trigger_replace_selected(a.controller, ui, nullptr);
        // The file dialog still runs; the refusal comes only when the chosen file is staged.
        EXPECT_TRUE(zenity.ran());
    }
    ASSERT_EQ(ui.toasts.size(), 2u);
    EXPECT_EQ(ui.toasts[0].title, tr("toast.import_failed"));
    EXPECT_EQ(ui.toasts[1].title, tr("toast.replace_failed"));
    for (const Toast& toast : ui.toasts) {
        EXPECT_EQ(toast.message, "Another archive task is running; try again when it finishes.");
        EXPECT_TRUE(toast.is_error);
    }
    // The single history step is the delete staged before the commit; neither refused command
    // added one.
    EXPECT_EQ(a.doc().history.entries.size(), 1u);  // the delete only
    EXPECT_FALSE(ui.visible_rows_dirty);

    // Installed: the reloaded document takes the import.
    const std::vector<app::AsyncCompletion> done = a.controller.poll_completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].success) << done[0].message;
    EXPECT_FALSE(a.controller.has_waiting_completions());
    EXPECT_FALSE(a.controller.has_unsettled_task());
    trigger_import_files(a.controller, ui, {file});
    EXPECT_EQ(ui.toasts.back().title, tr("toast.import_ok"));
    EXPECT_NE(app::doctest::find_name(a.doc(), "new.col"), nullptr);
    // The commit removed b.txd, so the reloaded document holds a.dff and the new import, 2 entries
    // in all.
    EXPECT_EQ(a.doc().entries.size(), 2u);
}

}  // namespace
}  // namespace zedireve::ui
