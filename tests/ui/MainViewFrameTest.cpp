// Headless frames of the main view over a real controller: completions and
// toasts, the workspace switcher, the archive tabs and the file prompts.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/ArchiveController.h"
#include "app/ArchiveWriteLease.h"
#include "app/DocumentTestFiles.h"
#include "app/Localization.h"
#include "core/ImgBuilder.h"
#include "platform/Platform.h"
#include "support/BackgroundTasks.h"
#include "support/FakeZenity.h"
#include "support/HeadlessGui.h"
#include "support/RawImgWriter.h"
#include "ui/ExplorerTable.h"
#include "ui/Fonts.h"
#include "ui/Layout.h"
#include "ui/MainView.h"
#include "ui/MainViewFixture.h"
#include "ui/Theme.h"
#include "ui/UiState.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;
using test::FakeZenity;
using test::HeadlessGui;

class MainViewFrame : public MainViewFixture {
protected:
    // Centre of tab `index`'s label area, or of its close button.
    std::optional<ImVec2> tab_point(std::size_t index, bool close_button) {
        ImGuiWindow* root = HeadlessGui::find_window("##MainRootWindow");
        if (!root) return std::nullopt;
        ImGuiTabBar* bar = GImGui->TabBars.GetByKey(root->GetID("##ArchiveTabs"));
        if (!bar) return std::nullopt;
        const app::ArchiveDocument& doc = *controller.documents[index];
        const std::string label = platform::to_utf8(doc.archive.data.path.filename()) +
                                  (doc.has_pending_changes() ? " *" : "") + "##tab_" + std::to_string(index);
        ImGuiTabItem* tab = ImGui::TabBarFindTabByID(bar, ImHashStr(label.c_str(), 0, bar->ID));
        if (!tab) return std::nullopt;
        const ImGuiStyle& style = ImGui::GetStyle();
        const float left = bar->BarRect.Min.x + tab->Offset - bar->ScrollingAnim;
        const float mid_y = bar->BarRect.Min.y + style.FramePadding.y + ImGui::GetFontSize() * 0.5f;
        if (!close_button) return ImVec2(left + style.FramePadding.x + 4, mid_y);
        return ImVec2(left + tab->Width - style.FramePadding.x - ImGui::GetFontSize() * 0.5f, mid_y);
    }
};

TEST_F(MainViewFrame, CompletionsBecomeToastsAndResetTheSelectionByKind) {
    open(archive("a.img"));
    frame();
    ui.selected_ids = {1, 2};
    ui.anchor_entry_id = 1;

    // A validation re-filters but keeps the selection.
    controller.start_validate_active(false);
    wait_idle();
    ui.visible_rows.clear();
    ui.visible_rows_dirty = false;
    frame();
    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_EQ(ui.toasts[0].title.rfind("Validation finished", 0), 0u) << ui.toasts[0].title;
    EXPECT_FALSE(ui.toasts[0].is_error);
    EXPECT_EQ(ui.visible_rows.size(), 3u);  // marked dirty, so the table listed the rows again
    EXPECT_EQ(ui.selected_ids, (std::unordered_set<std::uint64_t>{1, 2}));

    // Two completions collected in one frame: two toasts, in completion order.
    controller.start_open_archive(archive("b.img"));
    wait_idle();
    controller.start_open_archive(dir / "missing.img");
    wait_idle();
    frame();
    ASSERT_EQ(ui.toasts.size(), 3u);
    EXPECT_EQ(ui.toasts[1].title, "Opened b.img");
    EXPECT_FALSE(ui.toasts[1].is_error);
    EXPECT_TRUE(ui.toasts[2].is_error);
    EXPECT_FALSE(ui.toasts[2].title.empty());

    // A failed open clears the selection although the active document stays.
    const std::uint64_t serial = controller.active_document_serial();
    frame();
    ui.selected_ids = {3};
    ui.anchor_entry_id = 3;
    controller.start_open_archive(dir / "missing.img");
    wait_idle();
    frame();
    EXPECT_EQ(controller.active_document_serial(), serial);
    EXPECT_TRUE(ui.selected_ids.empty());
    EXPECT_FALSE(ui.anchor_entry_id.has_value());
}

// A validation or an export that a cancel stopped says so, and how far it
// got, in a warning toast and in the status bar until the next task ends; a
// canceled commit says the archive is unchanged. An export in which items
// failed names them, in an error toast unless it was canceled.
TEST_F(MainViewFrame, CanceledTasksSayHowFarTheyGot) {
    const auto completion = [](app::AsyncTaskKind kind, bool success, bool canceled, bool failed = false) {
        app::AsyncCompletion c;
        c.kind = kind;
        c.success = success;
        c.message = success ? "status sentence" : "Failure.";
        c.detail = success ? (failed ? "conin$.dat: Failed to create output file." : "") : "detail";
        if (kind == app::AsyncTaskKind::Validate) {
            c.validation_report.emplace();
            c.validation_report->canceled = canceled;
            c.validation_report->payload_entries_checked = 3;
            c.validation_report->parsed_entry_count = 400;
        } else {
            c.extraction_result.emplace();
            c.extraction_result->canceled = canceled;
            c.extraction_result->extracted = 2;
            c.extraction_result->requested = 9;
            if (failed) c.extraction_result->failures.push_back({"conin$.dat", "Failed to create output file."});
        }
        return c;
    };
    struct Case {
        app::AsyncTaskKind kind;
        bool success;
        bool canceled;
        bool failed;  // an item of the export failed
        TaskNotice notice;
    };
    const std::string named = "conin$.dat: Failed to create output file.";
    const Case cases[] = {
        {app::AsyncTaskKind::Validate, true, true, false,
         {"Validation canceled", "3 of 400 entry payloads read before the cancel.", false, true}},
        {app::AsyncTaskKind::Export, true, true, false,
         {"Export canceled", "2 of 9 entries exported before the cancel.", false, true}},
        {app::AsyncTaskKind::Export, true, true, true,
         {"Export canceled", "2 of 9 entries exported before the cancel.\n" + named, true, true}},
        {app::AsyncTaskKind::Export, true, false, true, {"Exported 2 of 9, failed 1", named, true, false}},
        {app::AsyncTaskKind::Export, true, false, false, {"status sentence", "", false, false}},
        {app::AsyncTaskKind::Validate, true, false, false, {"status sentence", "", false, false}},
        {app::AsyncTaskKind::Export, false, false, false, {"Failure.", "detail", true, false}},
    };
    for (const Case& c : cases) {
        const TaskNotice n = task_notice(completion(c.kind, c.success, c.canceled, c.failed));
        EXPECT_EQ(n.title, c.notice.title);
        EXPECT_EQ(n.text, c.notice.text);
        EXPECT_EQ(n.is_error, c.notice.is_error) << n.title;
        EXPECT_EQ(n.canceled, c.notice.canceled) << n.title;
    }

    // A commit that a cancel stopped fails canceled; one that failed otherwise is an error.
    const auto commit = [](fs::ErrorInfo error) {
        app::AsyncCompletion c;
        c.kind = app::AsyncTaskKind::Commit;
        c.fail(error);
        return c;
    };
    const TaskNotice canceled_commit = task_notice(commit({core::kRebuildCanceledMessage, "", true}));
    EXPECT_EQ(canceled_commit.title, "Rebuild canceled");
    EXPECT_EQ(canceled_commit.text, "The archive is unchanged; its staged changes remain.");
    EXPECT_TRUE(canceled_commit.canceled);
    // A cancel that ended the wait for another writer names whom it waited for.
    const std::pair<const char*, const char*> waits[] = {
        {app::kArchiveLockWaitCanceledMessage, "It was waiting for another program writing the archive."},
        {app::ArchiveWriteLease::kWaitCanceledMessage,
         "It was waiting for another task of this program writing the archive."},
    };
    for (const auto& [message, whom] : waits) {
        const TaskNotice waited = task_notice(commit({message, "", true}));
        EXPECT_EQ(waited.title, "Rebuild canceled");
        EXPECT_EQ(waited.text, std::string(whom) + " The archive is unchanged; its staged changes remain.");
        EXPECT_TRUE(waited.canceled && waited.is_error);
    }
    const TaskNotice failed_commit = task_notice(commit({"Failed to write.", "disk full", false}));
    EXPECT_EQ(failed_commit.title, "Failed to write.");
    EXPECT_TRUE(failed_commit.is_error);
    EXPECT_FALSE(failed_commit.canceled);
    EXPECT_FALSE(failed_commit.stays);
    // A failure that kept its copy beside the archive stays until dismissed.
    for (const char* kept : {app::kRebuildKeptMessage, app::BackupManager::kRestoreCopyKeptMessage}) {
        const TaskNotice n = task_notice(commit({kept, "a.kept-rebuild.img", false}));
        EXPECT_TRUE(n.stays && n.is_error) << kept;
    }

    // Each canceled task's toast in the warning look, whatever else happened in it.
    // The note follows the archive's path on the status bar: room for the
    // longer path of Windows' temporary folder.
    ImGui::GetIO().DisplaySize = ImVec2(1920, 800);
    open(archive("a.img"));
    const auto look = [](const Toast& t) { return t.is_error ? "error" : t.is_warning ? "warning" : "success"; };
    test::deliver(controller, completion(app::AsyncTaskKind::Validate, true, true));
    frame();
    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_EQ(ui.toasts[0].title, "Validation canceled");
    EXPECT_STREQ(look(ui.toasts[0]), "warning");
    frame();
    EXPECT_TRUE(HeadlessGui::window_shows("##MainRootWindow/##StatusBar",
                                          "Validation canceled: 3 of 400 entry payloads read before the cancel."));
    // The note keeps the first line of a toast that names failed items.
    test::deliver(controller, completion(app::AsyncTaskKind::Export, true, true, true));
    frame();
    frame();
    EXPECT_EQ(ui.toasts.back().message, "2 of 9 entries exported before the cancel.\n" + named);
    EXPECT_STREQ(look(ui.toasts.back()), "warning");
    EXPECT_TRUE(HeadlessGui::window_shows("##MainRootWindow/##StatusBar",
                                          "Export canceled: 2 of 9 entries exported before the cancel."));
    EXPECT_FALSE(HeadlessGui::window_shows("##MainRootWindow/##StatusBar", "conin$"));
    test::deliver(controller, commit({core::kRebuildCanceledMessage, "", true}));
    frame();
    frame();
    EXPECT_EQ(ui.toasts.back().title, "Rebuild canceled");
    EXPECT_STREQ(look(ui.toasts.back()), "warning");
    EXPECT_TRUE(HeadlessGui::window_shows("##MainRootWindow/##StatusBar",
                                          "Rebuild canceled: The archive is unchanged; its staged changes remain."));
    test::deliver(controller, commit({"Failed to write.", "disk full", false}));
    frame();
    EXPECT_STREQ(look(ui.toasts.back()), "error");
    EXPECT_FALSE(ui.toasts.back().sticky);
    // A commit that kept its rebuild: told in an error that outlives its time.
    test::deliver(controller, commit({app::kRebuildKeptMessage, "a.kept-rebuild.img", false}));
    frame();
    ImGui::GetIO().DeltaTime = 60.0f;
    frame();
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    frame();
    ASSERT_FALSE(ui.toasts.empty());
    EXPECT_EQ(ui.toasts.back().title, app::kRebuildKeptMessage);
    EXPECT_STREQ(look(ui.toasts.back()), "error");
    EXPECT_TRUE(ui.toasts.back().sticky);
    ui.toasts.clear();
    // A canceled task of no detail: its sentence alone, no colon after it.
    app::AsyncCompletion waited;
    waited.kind = app::AsyncTaskKind::RestoreBackup;
    waited.fail({app::kArchiveLockWaitCanceledMessage, "", true});
    test::deliver(controller, std::move(waited));
    frame();
    frame();
    EXPECT_EQ(ui.task_note, app::kArchiveLockWaitCanceledMessage);
    EXPECT_TRUE(HeadlessGui::window_shows("##MainRootWindow/##StatusBar", "| Canceled while waiting"));
    // The next task to end takes the note away.
    test::deliver(controller, completion(app::AsyncTaskKind::Export, true, false));
    frame();
    frame();
    EXPECT_FALSE(HeadlessGui::window_shows("##MainRootWindow/##StatusBar", "canceled"));
    EXPECT_TRUE(HeadlessGui::window_shows("##MainRootWindow/##StatusBar", "Ready"));
}

TEST_F(MainViewFrame, CanceledNoteIsTheTitleAndFirstLineOrTheTitleAlone) {
    const struct {
        TaskNotice notice;
        const char* note;
    } cases[] = {
        {{"Export canceled", "2 of 9 entries exported.\nx.dff: failed", true, true},
         "Export canceled: 2 of 9 entries exported."},
        {{"Rebuild canceled", "The archive is unchanged.", true, true}, "Rebuild canceled: The archive is unchanged."},
        {{"Canceled while waiting; nothing was written.", "", true, true}, "Canceled while waiting; nothing was written."},
        {{"Canceled while waiting.", "\nsecond line", true, true}, "Canceled while waiting."},
        {{"Exported 9", "", false, false}, ""},
        {{"Failed to write.", "disk full", true, false}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(task_canceled_note(c.notice), c.note) << c.notice.title;
}

// A canceled task's note belongs to its tab: it leaves the status bar while
// another tab is shown and comes back with its own.
TEST_F(MainViewFrame, StatusBarNoteSpeaksOfTheTabShown) {
    const std::string bar = "##MainRootWindow/##StatusBar";
    const std::string note = "Export canceled: 2 of 9 entries exported before the cancel.";
    // The note follows the archive's path on the status bar: room for the
    // longer path of Windows' temporary folder.
    ImGui::GetIO().DisplaySize = ImVec2(1920, 800);
    open(archive("big.img"));
    open(archive("veh_mods.img"));
    ASSERT_EQ(controller.active_tab, std::optional<std::size_t>(1));
    struct Case {
        std::optional<std::size_t> task_tab;  // the tab the export ran on; none: no tab
        std::size_t shown_at_end;             // the active tab when it ended
        bool shown[2];                        // the note with tab 0 shown, with tab 1 shown
    };
    const Case cases[] = {
        {0, 1, {true, false}},
        {0, 0, {true, false}},
        {1, 0, {false, true}},
        {std::nullopt, 0, {true, false}},
    };
    for (const Case& c : cases) {
        controller.set_active_tab(c.shown_at_end);
        frame();
        app::AsyncCompletion done;
        done.kind = app::AsyncTaskKind::Export;
        done.success = true;
        done.tab_index = c.task_tab;
        done.extraction_result.emplace();
        done.extraction_result->canceled = true;
        done.extraction_result->extracted = 2;
        done.extraction_result->requested = 9;
        test::deliver(controller, std::move(done));
        frame();
        for (const std::size_t tab : {std::size_t{0}, std::size_t{1}}) {
            controller.set_active_tab(tab);
            frame();
            frame();
            EXPECT_EQ(HeadlessGui::window_shows(bar, note), c.shown[tab])
                << "task tab " << (c.task_tab ? std::to_string(*c.task_tab) : "none") << ", ended with tab "
                << c.shown_at_end << " shown, tab " << tab << " shown";
        }
    }
}

TEST_F(MainViewFrame, ANewDocumentInTheActiveTabClearsTheSelection) {
    const stdfs::path a = archive("a.img");
    open(a);
    frame();
    ui.selected_ids = {1};
    frame();
    EXPECT_EQ(ui.selected_ids.size(), 1u);
    open(a);  // the same tab gets a new document, possibly at the same address
    frame();
    EXPECT_TRUE(ui.selected_ids.empty());
}

TEST_F(MainViewFrame, SwitcherClickDrawsTheWorkspaceInTheSameFrame) {
    frame();
    frame();
    const std::string switcher = "##MainRootWindow/##WorkspaceSwitcher";
    const std::optional<ImVec2> at =
        gui.find_item(HeadlessGui::item_id(switcher, "###Ws2"), HeadlessGui::window_rect(switcher), draw());
    ASSERT_TRUE(at.has_value());

    struct Seen { Workspace before, after; bool toolbar, status, switcher; };
    std::vector<Seen> seen;
    gui.click(*at, [&] {
        const Workspace before = ui.active_workspace;
        draw()();
        seen.push_back({before, ui.active_workspace, HeadlessGui::drawn_last_frame("##MainRootWindow/##Toolbar"),
                        HeadlessGui::drawn_last_frame("##MainRootWindow/##StatusBar"),
                        HeadlessGui::drawn_last_frame(switcher)});
    });
    ASSERT_EQ(ui.active_workspace, Workspace::TxdBench);
    int switches = 0;
    for (const Seen& s : seen) {
        if (s.before == Workspace::Explorer && s.after == Workspace::TxdBench) {
            ++switches;
            EXPECT_FALSE(s.toolbar);  // the explorer is not drawn in the frame of the click
            EXPECT_FALSE(s.status);
            EXPECT_TRUE(s.switcher);
        }
    }
    EXPECT_EQ(switches, 1);
}

TEST_F(MainViewFrame, TabsActivateOnClickOnly) {
    open(archive("a.img"));
    open(archive("b.img"));
    controller.set_active_tab(0);
    frame();
    frame();

    // b gains its " *": a new tab to the tab bar, which selects it for a frame.
    ASSERT_EQ(controller.documents[1]->stage_delete({1}).value, std::optional<std::uint64_t>(1));
    for (int i = 0; i < 4; ++i) {
        frame();
        EXPECT_EQ(controller.active_tab, std::optional<std::size_t>(0)) << "frame " << i;
    }

    const std::optional<ImVec2> b = tab_point(1, false);
    ASSERT_TRUE(b.has_value());
    gui.click(*b, draw());
    EXPECT_EQ(controller.active_tab, std::optional<std::size_t>(1));
    frame();
    EXPECT_EQ(controller.active_tab, std::optional<std::size_t>(1));

    // The active tab changes while the tab bar is hidden: when it comes back,
    // its stale selection shows for a frame, and is not taken for a click.
    ui.active_workspace = Workspace::Batch;
    frame();
    controller.set_active_tab(0);
    frame();
    ui.active_workspace = Workspace::Explorer;
    for (int i = 0; i < 3; ++i) {
        frame();
        EXPECT_EQ(controller.active_tab, std::optional<std::size_t>(0)) << "frame " << i;
    }
}

TEST_F(MainViewFrame, CloseButtonClosesACleanTabAndAsksForADirtyOne) {
    open(archive("a.img"));
    open(archive("b.img"));
    controller.set_active_tab(0);
    frame();
    frame();

    std::optional<ImVec2> close = tab_point(0, true);
    ASSERT_TRUE(close.has_value());
    gui.click(*close, draw());
    ASSERT_EQ(controller.documents.size(), 1u);
    EXPECT_EQ(controller.documents[0]->archive.data.path.filename(), "b.img");
    EXPECT_FALSE(ui.open_unsaved_modal);

    ASSERT_TRUE(controller.documents[0]->stage_delete({2}).is_ok());
    frame();
    frame();
    close = tab_point(0, true);
    ASSERT_TRUE(close.has_value());
    gui.click(*close, draw());
    EXPECT_EQ(controller.documents.size(), 1u);  // the tab stays
    EXPECT_TRUE(HeadlessGui::drawn_last_frame("###UnsavedModal"));
    EXPECT_EQ(ui.pending_close_tab, std::optional<std::size_t>(0));
    EXPECT_FALSE(ui.exit_after_unsaved);
}

// Opens the menu `menu_id` of the menu bar and clicks its item `item_key`.
void click_menu_item(HeadlessGui& gui, const HeadlessGui::Draw& draw, const char* menu_id, const char* item_key) {
    ImGuiWindow* root = HeadlessGui::find_window("##MainRootWindow");
    ASSERT_NE(root, nullptr);
    const ImGuiID id = ImHashStr(menu_id, 0, ImHashStr("##menubar", 0, root->ID));
    const std::optional<ImVec2> title = gui.find_item(id, root->MenuBarRect(), draw);
    ASSERT_TRUE(title.has_value());
    gui.click(*title, draw);
    ImGuiWindow* menu = HeadlessGui::find_window("##Menu_00");
    ASSERT_NE(menu, nullptr);
    const std::string label = app::Localization::instance().tr(item_key);
    const std::optional<ImVec2> item = gui.find_item(menu->GetID(label.c_str()), menu->Rect(), draw);
    ASSERT_TRUE(item.has_value());
    gui.click(*item, draw);
}

void exit_through_file_menu(HeadlessGui& gui, const HeadlessGui::Draw& draw) {
    click_menu_item(gui, draw, "###MenuFile", "menu.file.exit");
}

// Edit > Select All selects what Ctrl+A in the table selects, and so makes the
// first visible row the current entry that rename and replace act on.
// Edit > Select All selects what Ctrl+A selects, through the same function;
// the menu item leaves the current entry and the Shift-click origin as they are.
// A staged file changed while the window was away: the row shows what a
// commit will store once the window has the focus again, and when the commit
// dialog opens; frames in between do not ask the disk.
TEST_F(MainViewFrame, StagedFilesAreSizedAgainOnFocusAndOnCommit) {
    open(archive("a.img"));
    const stdfs::path file = app::doctest::sized_file(dir / "grown.txd", 133 * 2048);
    ASSERT_TRUE(controller.stage_import_active({file}, app::DuplicateImportPolicy::Ask).is_ok());
    frame();
    const app::DocumentEntry& e = controller.active_document()->entries.back();
    ASSERT_EQ(e.streaming_size, 133u);

    app::doctest::sized_file(file, 318 * 2048);
    frame();
    EXPECT_EQ(e.streaming_size, 133u);
    ui.window_focus_returned = true;
    frame();
    EXPECT_FALSE(ui.window_focus_returned);
    EXPECT_EQ(e.streaming_size, 318u);
    EXPECT_EQ(entry_byte_size(e), 318u * 2048);

    app::doctest::sized_file(file, 2 * 2048);
    request_commit(controller, ui);
    EXPECT_TRUE(ui.open_commit_modal);
    EXPECT_TRUE(ui.visible_rows_dirty);
    EXPECT_EQ(e.streaming_size, 2u);
    EXPECT_EQ(e.staged_size, 2u * 2048);
    EXPECT_EQ(controller.active_document()->history.entries.size(), 1u);
}

TEST_F(MainViewFrame, SelectAllFromTheMenuSelectsEveryVisibleRowAndKeepsTheCurrentEntry) {
    open(archive("a.img"));
    frame();
    frame();
    ASSERT_EQ(ui.visible_rows.size(), 3u);
    const app::ArchiveDocument& doc = *controller.active_document();
    const std::uint64_t last = doc.entries[ui.visible_rows[2]].id;
    ui.anchor_entry_id = last;
    ui.last_clicked_row = 2;
    click_menu_item(gui, draw(), "###MenuEdit", "menu.edit.select_all");
    EXPECT_EQ(ui.selected_ids.size(), 3u);
    EXPECT_EQ(ui.anchor_entry_id, std::optional<std::uint64_t>(last));
    EXPECT_EQ(ui.last_clicked_row, std::optional<std::size_t>(2));
}

TEST_F(MainViewFrame, ExitAsksFirstWhileChangesArePending) {
    open(archive("a.img"));
    ASSERT_TRUE(controller.documents[0]->stage_delete({1}).is_ok());
    frame();
    frame();
    exit_through_file_menu(gui, draw());
    EXPECT_FALSE(exit_requested);
    EXPECT_TRUE(HeadlessGui::drawn_last_frame("###UnsavedModal"));
    EXPECT_TRUE(ui.exit_after_unsaved);

    // Keep editing closes the dialog and the program goes on.
    const std::string keep = tr("modal.unsaved.keep");
    frame();  // the popup's first frame is hidden while it is sized
    const auto button = gui.find_item(HeadlessGui::item_id("###UnsavedModal", keep.c_str()),
                                      HeadlessGui::window_rect("###UnsavedModal"), draw());
    ASSERT_TRUE(button.has_value());
    gui.click(*button, draw());
    frame();
    EXPECT_FALSE(HeadlessGui::drawn_last_frame("###UnsavedModal"));
    EXPECT_FALSE(ui.exit_after_unsaved);
    EXPECT_FALSE(exit_requested);
    controller.documents[0]->discard_pending_changes();
    frame();
    exit_through_file_menu(gui, draw());
    EXPECT_TRUE(exit_requested);
    EXPECT_FALSE(ui.open_unsaved_modal);
}


TEST_F(MainViewFrame, OpenPromptByShortcut) {
    const stdfs::path a = archive("a.img");
    FakeZenity zenity(dir.path, platform::to_utf8(a) + "\n", 0);
    set_key_name_lookup([](int) -> const char* { return nullptr; });
    gui.set_ctrl(true);
    gui.press_key(GLFW_KEY_O, draw());
    gui.set_ctrl(false);
    set_key_name_lookup(nullptr);
    ASSERT_TRUE(zenity.ran());
    EXPECT_EQ(zenity.args(), "--file-selection\n--title=" + tr("dialog.open_img.title") +
                                 "\n--file-filter=IMG Archives (*.img) | *.[iI][mM][gG]"
                                 "\n--file-filter=All Files (*.*) | *\n");
    wait_idle();
    frame();
    ASSERT_EQ(controller.documents.size(), 1u);
    EXPECT_EQ(controller.documents[0]->archive.data.path, a);
}

// The centre lists the active archive; Ctrl+I imports the chosen files into it
// and the toolbar's Delete asks for the selection.
TEST_F(MainViewFrame, CentreTableImportAndEntryCommands) {
    open(archive("a.img"));
    frame();
    EXPECT_EQ(ui.visible_rows.size(), 3u);
    EXPECT_EQ(ui.entry_filter.sort_column, app::EntrySortColumn::Name);

    const stdfs::path in = dir / "in";
    stdfs::create_directory(in);
    app::doctest::write_bytes(in / "new.col", {1, 2, 3});
    app::doctest::write_bytes(in / "more", {4});
    FakeZenity zenity(dir.path, platform::to_utf8(in / "new.col") + "\n" + platform::to_utf8(in / "more") + "\n", 0);
    set_key_name_lookup([](int) -> const char* { return nullptr; });
    gui.set_ctrl(true);
    gui.press_key(GLFW_KEY_I, draw());
    gui.set_ctrl(false);
    set_key_name_lookup(nullptr);
    EXPECT_EQ(zenity.args(), "--file-selection\n--title=" + tr("dialog.import.title") +
                                 "\n--multiple\n--separator=\n\n"
                                 "--file-filter=GTA Assets (*.dff;*.txd;*.col;*.ifp;*.ipl;*.ide) | "
                                 "*.[dD][fF][fF] *.[tT][xX][dD] *.[cC][oO][lL] *.[iI][fF][pP] *.[iI][pP][lL] "
                                 "*.[iI][dD][eE]\n--file-filter=All Files (*.*) | *\n");
    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_EQ(ui.toasts[0].title, tr("toast.import_ok"));
    frame();
    EXPECT_EQ(ui.visible_rows.size(), 5u);

    ui.selected_ids = {controller.active_document()->entries[0].id};
    frame();
    const std::string toolbar = "##MainRootWindow/##Toolbar";
    const std::optional<ImVec2> remove =
        gui.find_item(HeadlessGui::item_id(toolbar, "###TbDelete"), HeadlessGui::window_rect(toolbar), draw());
    ASSERT_TRUE(remove.has_value());
    gui.click(*remove, draw());
    EXPECT_TRUE(HeadlessGui::drawn_last_frame("###DeleteModal"));
    EXPECT_EQ(ui.delete_ids, std::vector<std::uint64_t>{controller.active_document()->entries[0].id});
}

TEST_F(MainViewFrame, CancelledPromptDoesNothing) {
    FakeZenity zenity(dir.path, "", 1);
    open_archive_prompt(controller, ui, nullptr);
    create_archive_prompt(controller, ui, nullptr);
    EXPECT_TRUE(zenity.ran());
    EXPECT_FALSE(controller.is_busy());
    frame();
    EXPECT_TRUE(ui.toasts.empty());
    EXPECT_TRUE(controller.documents.empty());
}

TEST_F(MainViewFrame, BusyPromptSpawnsNothing) {
    // A sparse archive of 64 full-size entries: its payload pass runs long enough.
    test::RawImg big;
    for (std::uint32_t i = 0; i < 64; ++i) big.record("e" + std::to_string(i) + ".dff", 1 + i * 65535u, 65535);
    big.file_size = (1 + 64 * 65535ull) * test::kRawSector;
    test::write_raw_img(dir / "big.img", big);
    open(dir / "big.img");
    FakeZenity zenity(dir.path, platform::to_utf8(dir / "other.img") + "\n", 0);

    controller.start_validate_active(true);
    ASSERT_TRUE(controller.is_busy());
    open_archive_prompt(controller, ui, nullptr);
    create_archive_prompt(controller, ui, nullptr);
    EXPECT_FALSE(zenity.ran());

    // Frames while it runs: the status bar shows the task; of the shortcuts only Ctrl+F acts.
    set_key_name_lookup([](int) -> const char* { return nullptr; });
    gui.set_ctrl(true);
    for (int key : {GLFW_KEY_O, GLFW_KEY_N, GLFW_KEY_W, GLFW_KEY_F}) gui.press_key(key, draw());
    gui.set_ctrl(false);
    set_key_name_lookup(nullptr);
    // Ctrl+F reached the table: its search box has the keyboard.
    EXPECT_FALSE(ui.focus_search_request);
    EXPECT_EQ(GImGui->ActiveId, HeadlessGui::item_id("##MainRootWindow/##CenterExplorer", "##SearchEntries"));
    EXPECT_FALSE(zenity.ran());
    EXPECT_EQ(controller.documents.size(), 1u);

    controller.cancel_current_task();
    wait_idle();
}

TEST_F(MainViewFrame, CreatingOverADirtyTabsFileStartsNothing) {
    const stdfs::path a = archive("a.img");
    open(a);
    open(archive("b.img"));
    ASSERT_TRUE(controller.documents[0]->stage_delete({1}).is_ok());
    controller.set_active_tab(1);
    frame();
    const std::string before = read_text(a);

    FakeZenity zenity(dir.path, platform::to_utf8(a) + "\n", 0);
    create_archive_prompt(controller, ui, nullptr);
    ASSERT_TRUE(zenity.ran());
    EXPECT_NE(zenity.args().find("--save\n--confirm-overwrite\n--filename=new_archive.img\n"), std::string::npos);
    EXPECT_FALSE(controller.is_busy());
    EXPECT_EQ(controller.active_tab, std::optional<std::size_t>(0));
    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_EQ(ui.toasts[0].title, tr("toast.already_open_pending"));
    EXPECT_EQ(ui.toasts[0].message, "a.img");
    EXPECT_TRUE(ui.toasts[0].is_error);

    // Opening it again is refused the same way; the staged change survives.
    zenity.reset();
    open_archive_prompt(controller, ui, nullptr);
    EXPECT_FALSE(controller.is_busy());
    frame();
    EXPECT_EQ(ui.toasts.size(), 2u);
    EXPECT_EQ(read_text(a), before);
    EXPECT_TRUE(controller.documents[0]->has_pending_changes());

    // A clean tab reopens as usual.
    FakeZenity other(dir.path, platform::to_utf8(dir / "b.img") + "\n", 0);
    open_archive_prompt(controller, ui, nullptr);
    wait_idle();
    frame();
    EXPECT_EQ(ui.toasts.back().title, "Opened b.img");
}

// At the window's default size with the sidebar and inspector shown the side
// panels give way so that nothing scrolls sideways; once a fixed column is
// widened past what they can give, the table scrolls sideways and Filename
// keeps its least. The type column holds its longest label. Where the area is
// wide enough nothing scrolls.
TEST_F(MainViewFrame, FilenameColumnKeepsItsMinimumWidth) {
    apply_modern_dark_theme(1.0f);
    ImGui::GetIO().DisplaySize = ImVec2(1400, 860);
    open(archive("a.img"));
    const auto table = [] {
        ImGuiWindow* centre = HeadlessGui::find_window("##MainRootWindow/##CenterExplorer");
        return centre ? ImGui::TableFindByID(centre->GetID("##ArchiveExplorerTable")) : nullptr;
    };
    constexpr int kFilename = 1;
    constexpr int kType = 3;
    for (int i = 0; i < 3; ++i) frame();
    ImGuiTable* t = table();
    ASSERT_NE(t, nullptr);
    const float least = current_layout_metrics().px(kMinFilenameWidth);
    const ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    const float txd_label = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, tr("category.txd").c_str()).x;
    EXPECT_GE(t->Columns[kFilename].WidthGiven, least);
    EXPECT_EQ(t->InnerWindow->ScrollMax.x, 0.0f);
    const float type_width = t->Columns[kType].WidthGiven;
    EXPECT_GE(type_width, txd_label);  // sized from what it shows

    t->Columns[kType].WidthRequest = 400.0f;  // what dragging its border leaves
    for (int i = 0; i < 2; ++i) frame();
    EXPECT_GE(t->Columns[kFilename].WidthGiven, least);
    EXPECT_EQ(t->Columns[kType].WidthGiven, 400.0f);
    EXPECT_GT(t->InnerWindow->ScrollMax.x, 0.0f);
    t->Columns[kType].WidthRequest = type_width;

    controller.settings.show_inspector = false;
    ImGui::GetIO().DisplaySize = ImVec2(1800, 860);
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_EQ(t->InnerWindow->ScrollMax.x, 0.0f);
    EXPECT_GT(t->Columns[kFilename].WidthGiven, 600.0f);  // the area's width less the fixed columns
}


// The running task's Cancel, title, progress bar and counts stand on one text
// line, with the font's sizes, inside the status bar.
TEST_F(MainViewFrame, RunningTaskLineIsOneTextLineInsideTheStatusBar) {
    const std::string bar_name = "##MainRootWindow/##StatusBar";
    for (const std::uint64_t total : {16u, 0u}) {
        float top = 0.0f;
        ImRect counts;
        float line_height = 0.0f;
        const HeadlessGui::Draw draw = [&] {
            ImGui::Begin("##MainRootWindow");
            if (begin_status_bar("##StatusBar")) {
                top = ImGui::GetCursorScreenPos().y;
                draw_running_task("Exporting entries", "tram.txd", 3, total);
                counts = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
                line_height = ImGui::GetCurrentWindow()->DC.PrevLineSize.y;
            }
            end_status_bar();
            ImGui::End();
        };
        gui.frame(draw);
        const ImRect bar = HeadlessGui::window_rect(bar_name);
        const std::optional<ImRect> cancel =
            gui.find_item_rect(HeadlessGui::item_id(bar_name, "###TaskCancel"), bar, draw);
        ASSERT_TRUE(cancel.has_value()) << total;
        EXPECT_FLOAT_EQ(bar.GetHeight(), status_bar_height(ImGui::GetFontSize())) << total;
        EXPECT_FLOAT_EQ(line_height, ImGui::GetTextLineHeight()) << total;
        EXPECT_FLOAT_EQ(counts.Min.y, top) << total;
        EXPECT_FLOAT_EQ(counts.Max.y, top + ImGui::GetTextLineHeight()) << total;
        EXPECT_NEAR(cancel->Min.y, top, 1.0f) << total;
        EXPECT_NEAR(cancel->Max.y, top + ImGui::GetTextLineHeight(), 1.0f) << total;
        EXPECT_NEAR(cancel->GetCenter().y, bar.GetCenter().y, 1.0f) << total;
    }
}

// A task that cannot be canceled (a restore) is shown without Cancel; the
// controller says which of its tasks can be.
TEST_F(MainViewFrame, OnlyATaskThatCanBeCanceledOffersCancel) {
    const std::string bar_name = "##MainRootWindow/##StatusBar";
    for (const bool cancelable : {true, false}) {
        const HeadlessGui::Draw draw = [&] {
            ImGui::Begin("##MainRootWindow");
            if (begin_status_bar("##StatusBar")) draw_running_task("Restoring backup", "a.img", 0, 1, cancelable);
            end_status_bar();
            ImGui::End();
        };
        gui.frame(draw);
        const ImRect bar = HeadlessGui::window_rect(bar_name);
        EXPECT_EQ(gui.find_item_rect(HeadlessGui::item_id(bar_name, "###TaskCancel"), bar, draw).has_value(),
                  cancelable);
    }
}

// Cancel stays where the hand is: at the same place in frames whose item
// names, counts and totals differ, and it cancels the task.
TEST_F(MainViewFrame, CancelStaysPutWhileTheItemNamesChange) {
    open(archive("a.img"));
    frame();
    const std::string bar_name = "##MainRootWindow/##StatusBar";
    struct Step {
        const char* title;
        const char* name;
        std::uint64_t done, total;
    };
    const Step steps[] = {
        {"Exporting entries", "a.dff", 3, 16},
        {"Exporting entries", "a_much_longer_entry_name_of_a_vehicle.txd", 12, 16},
        {"Exporting entries", "c.col", 1234, 300000},
        {"Preparing export", "a.img", 0, 0},
    };
    std::optional<ImRect> first;
    for (const Step& step : steps) {
        controller.update_progress(step.title, step.name, step.done, step.total);
        frame();
        const std::optional<ImRect> cancel = gui.find_item_rect(
            HeadlessGui::item_id(bar_name, "###TaskCancel"), HeadlessGui::window_rect(bar_name), draw(), 2.0f);
        ASSERT_TRUE(cancel.has_value()) << step.name;
        if (!first) first = cancel;
        EXPECT_EQ(cancel->Min.x, first->Min.x) << step.name;
        EXPECT_EQ(cancel->Max.x, first->Max.x) << step.name;
        EXPECT_EQ(cancel->Min.y, first->Min.y) << step.name;
    }
    gui.click(first->GetCenter(), draw());
    EXPECT_TRUE(app::detail::RunnerAccess::of(controller).cancel_flag()->load());
}

}  // namespace
}  // namespace zedireve::ui
