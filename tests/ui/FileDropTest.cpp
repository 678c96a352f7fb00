// Dropped files over a real controller: which archive opens, what is
// imported where, and the toasts.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ExplorerFixtures.h"
#include "GuiContext.h"
#include "MainViewFixture.h"
#include "support/BackgroundTasks.h"
#include "ui/EntryCommands.h"
#include "ui/FileDrop.h"

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;
using fixtures::tr;

// Drops `paths` as the windowing library hands them over: UTF-8 strings.
void drop(app::ArchiveController& controller, UiState& ui, const std::vector<stdfs::path>& paths) {
    // All strings are built before any c_str pointer is taken. Otherwise, growth of texts could
    // move the strings and leave the pointers in raw dangling.
    std::vector<std::string> texts;
    for (const stdfs::path& p : paths) texts.push_back(platform::to_utf8(p));
    std::vector<const char*> raw;
    for (const std::string& t : texts) raw.push_back(t.c_str());
    // Passes a count plus an array of C strings, the shape in which the windowing library's drop
    // callback receives paths.
    handle_dropped_files(controller, ui, static_cast<int>(raw.size()), raw.data());
}

// Titles in the order the toasts were pushed.
std::vector<std::string> toast_titles(const UiState& ui) {
    std::vector<std::string> titles;
    for (const Toast& t : ui.toasts) titles.push_back(t.title);
    return titles;
}

// File names of the open documents, in tab order.
std::vector<std::string> tab_names(const app::ArchiveController& controller) {
    std::vector<std::string> names;
    for (const auto& doc : controller.documents) names.push_back(doc->archive.data.path.filename().string());
    return names;
}

// Names of the Added entries, in entry order.
std::vector<std::string> added_names(const app::ArchiveDocument& doc) {
    std::vector<std::string> names;
    for (const app::DocumentEntry& e : doc.entries) {
        if (e.change_state == app::EntryChangeState::Added) names.push_back(e.name);
    }
    return names;
}

TEST(FileDrop, ArchivesOpenOtherFilesAreImported) {
    fixtures::use_english();
    const struct {
        const char* name;
        bool archive_open;                // "base.img" is the active tab before the drop
        std::vector<std::string> dropped;  // archives are written as archives, the rest as files
        std::vector<std::string> tabs;     // after the open has finished
        std::vector<std::string> toasts;   // keys of the toast titles
        std::vector<std::string> staged;   // entries added to base.img
        bool explorer;                     // the drop showed the explorer
    } cases[] = {
        {"an archive in capitals opens", false, {"CARS.IMG"}, {"CARS.IMG"}, {}, {}, true},
        {"only the first of two archives opens", false, {"first.img", "second.img"}, {"first.img"}, {}, {}, true},
        {"'.img' and 'x.img.bak' are files", true, {".img", "x.img.bak"}, {"base.img"}, {"toast.import_ok"},
         {".img", "x.img.bak"}, false},
        {"a model and a dictionary go in one import", true, {"car.dff", "car.txd"}, {"base.img"},
         {"toast.import_ok"}, {"car.dff", "car.txd"}, false},
        {"files without an archive: one toast", false, {"car.dff", "car.txd"}, {}, {"toast.no_archive_open"}, {},
         false},
        {"archive and model without an archive", false, {"car.dff", "new.img"}, {"new.img"},
         {"toast.no_archive_open"}, {}, true},
    };
    // Each case gets its own GUI context, scratch directory and controller, so no tabs or toasts
    // carry over between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::GuiContext gui;
        // The 6.0 expiry expected below is measured against the clock this advance sets.
        gui.advance(1.0f);
        test::ScratchDir dir;
        app::ArchiveController controller(dir / "settings.json");
        if (c.archive_open) {
            ASSERT_TRUE(controller.open_archive_sync(app::doctest::write_archive(dir / "base.img", {"a.dff"})).is_ok());
        }
        std::vector<stdfs::path> paths;
        for (const std::string& name : c.dropped) {
            const stdfs::path p = dir / name;
            // This check decides only what gets written, not how the drop treats the file. For
            // ".img", std::filesystem's extension() is empty (a leading dot belongs to the stem),
            // and "x.img.bak" ends in ".bak", so both are written as plain bytes.
            if (p.extension() == ".img" || p.extension() == ".IMG") {
                app::doctest::write_archive(p, {"x.col"});
            } else {
                app::doctest::write_bytes(p, {1, 2, 3});
            }
            paths.push_back(p);
        }
        UiState ui;
        // Starts in Batch, so the check at the end shows whether the drop switched to the
        // Explorer.
        ui.active_workspace = Workspace::Batch;

        drop(controller, ui, paths);
        // Opens and imports run in the background, and their tabs and toasts appear only once
        // poll_completions applies the finished work.
        ASSERT_TRUE(test::wait_idle(controller));
        controller.poll_completions();

        EXPECT_EQ(tab_names(controller), c.tabs);
        std::vector<std::string> expected_toasts;
        for (const std::string& key : c.toasts) expected_toasts.push_back(tr(key.c_str()));
        EXPECT_EQ(toast_titles(ui), expected_toasts);
        // Only when no archive was open is the first toast the no-archive error, carrying the
        // drop_need_img message.
        if (!ui.toasts.empty() && !c.archive_open) {
            EXPECT_EQ(ui.toasts[0].message, tr("toast.drop_need_img"));
            EXPECT_TRUE(ui.toasts[0].is_error);
            EXPECT_DOUBLE_EQ(ui.toasts[0].expires_at, 6.0);
        }
        // In these cases base.img is the only tab, so front() is the document that received the
        // import.
        if (c.archive_open) {
            EXPECT_EQ(added_names(*controller.documents.front()), c.staged);
        }
        EXPECT_EQ(ui.active_workspace, c.explorer ? Workspace::Explorer : Workspace::Batch);
    }
}

TEST(FileDrop, EmptyAndNullEntriesDoNothing) {
    fixtures::use_english();
    test::GuiContext gui;
    gui.advance(1.0f);
    test::ScratchDir dir;
    app::ArchiveController controller(dir / "settings.json");
    UiState ui;
    const char* none[] = {nullptr, nullptr};
    // A zero count, a count over two null entries, and a null array each return without a toast or
    // a background task.
    handle_dropped_files(controller, ui, 0, none);
    handle_dropped_files(controller, ui, 2, none);
    handle_dropped_files(controller, ui, 1, nullptr);
    EXPECT_TRUE(ui.toasts.empty());
    EXPECT_FALSE(controller.is_busy());

    // A null entry among others is skipped; the rest of the drop goes on.
    const std::string archive = platform::to_utf8(app::doctest::write_archive(dir / "a.img", {"x.col"}));
    // The null entry comes first, so the archive after it opens only if the loop goes past a null
    // entry.
    const char* mixed[] = {nullptr, archive.c_str()};
    handle_dropped_files(controller, ui, 2, mixed);
    ASSERT_TRUE(test::wait_idle(controller));
    controller.poll_completions();
    EXPECT_EQ(tab_names(controller), std::vector<std::string>{"a.img"});
}

// An archive held by a tab with pending changes is not opened again (that
// would drop the changes): its tab becomes active, with the toast that says so.
TEST(FileDrop, ArchiveOfATabWithPendingChangesActivatesThatTab) {
    fixtures::use_english();
    test::GuiContext gui;
    gui.advance(1.0f);
    test::ScratchDir dir;
    app::ArchiveController controller(dir / "settings.json");
    const stdfs::path a = app::doctest::write_archive(dir / "a.img", {"a.dff"});
    ASSERT_TRUE(controller.open_archive_sync(a).is_ok());
    // The delete gives a.img a pending change, which is what makes the drop activate its tab
    // instead of reopening it.
    ASSERT_TRUE(controller.active_document()->stage_delete({controller.active_document()->entries[0].id}).is_ok());
    // Opening b.img makes tab 1 active, so a switch back to tab 0 is visible.
    ASSERT_TRUE(controller.open_archive_sync(app::doctest::write_archive(dir / "b.img", {"b.dff"})).is_ok());
    ASSERT_EQ(controller.active_tab, 1u);
    UiState ui;
    ui.active_workspace = Workspace::TxdBench;

    // The path differs as a string but names the same file, so the match must compare the files
    // themselves, not the spelling.
    drop(controller, ui, {dir / "." / "a.img"});  // another spelling of the same file
    // No open is started; the existing tab is activated at once.
    EXPECT_FALSE(controller.is_busy());
    EXPECT_EQ(controller.active_tab, 0u);
    EXPECT_EQ(ui.active_workspace, Workspace::Explorer);
    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_EQ(ui.toasts[0].title, tr("toast.already_open_pending"));
    EXPECT_EQ(ui.toasts[0].message, "a.img");
    EXPECT_TRUE(ui.toasts[0].is_error);
    // The staged delete survives, and no third document is created.
    EXPECT_TRUE(controller.documents[0]->has_pending_changes());
    EXPECT_EQ(controller.documents.size(), 2u);
}

// While a commit runs, the drop stages nothing: the commit installs a reloaded
// document that would drop whatever was staged in the meantime. The archive of
// the same drop is ignored.
using FileDropFrames = MainViewFixture;

TEST_F(FileDropFrames, DropDuringACommitStagesNothingAndTheCommitArrivesWhole) {
    // 1000 entries of 16 sectors: a commit that takes a while.
    const stdfs::path big = app::doctest::write_sparse_archive(dir / "big.img", 1000, 16);
    open(big);
    app::ArchiveDocument& doc = *controller.active_document();
    // The delete gives the commit something to write and is the one history entry checked later.
    ASSERT_TRUE(doc.stage_delete({doc.entries[0].id}).is_ok());
    const stdfs::path model = dir / "new.dff";
    app::doctest::write_bytes(model, {1, 2, 3});
    const stdfs::path other = app::doctest::write_archive(dir / "other.img", {"x.col"});
    frame();

    controller.start_commit_active(true);
    ASSERT_TRUE(controller.is_busy());
    // The model and the archive arrive in one drop while the commit is busy.
    drop(controller, ui, {model, other});
    // A single toast: the import is refused, and other.img opens no tab.
    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_EQ(ui.toasts[0].title, tr("toast.import_failed"));
    EXPECT_EQ(ui.toasts[0].message, app::ArchiveController::kEditsWaitMessage);
    EXPECT_TRUE(ui.toasts[0].is_error);
    // The history still holds only the delete, so nothing was staged during the commit.
    EXPECT_EQ(controller.active_document()->history.entries.size(), 1u);  // the delete alone

    // Only after the commit finishes does a frame deliver its result toast, as the second toast.
    wait_idle();
    frame();
    ASSERT_EQ(ui.toasts.size(), 2u);
    EXPECT_FALSE(ui.toasts[1].is_error) << ui.toasts[1].title << " " << ui.toasts[1].message;
    EXPECT_EQ(ui.toasts[1].title, "Rebuilt and verified big.img");
    ASSERT_EQ(tab_names(controller), std::vector<std::string>{"big.img"});
    const app::ArchiveDocument& committed = *controller.active_document();
    EXPECT_FALSE(committed.has_pending_changes());
    // 1000 entries less the deleted one.
    EXPECT_EQ(committed.entries.size(), 999u);
    EXPECT_EQ(app::doctest::find_name(committed, "new.dff"), nullptr);
    // Reopening big.img from disk lists the same names as the committed document, so the rebuild
    // was written as the document shows.
    EXPECT_EQ(app::doctest::names_of(app::doctest::open_doc(big)), app::doctest::names_of(committed));
}

}  // namespace
}  // namespace zedireve::ui
