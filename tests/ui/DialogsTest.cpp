// Headless frames of the dialogs and the toast stack over a real controller.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/ArchiveController.h"
#include "app/DocumentTestFiles.h"
#include "app/Localization.h"
#include "fs/FileLock.h"
#include "platform/Platform.h"
#include "ExplorerFixtures.h"
#include "support/BackgroundTasks.h"
#include "support/HeadlessGui.h"
#include "support/Leftovers.h"
#include "support/Processes.h"
#include "support/RawImgWriter.h"
#include "ui/AppRunner.h"
#include "ui/Dialogs.h"
#include "ui/Fonts.h"
#include "ui/MainView.h"
#include "ui/MainViewFixture.h"
#include "ui/UiState.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;
using test::HeadlessGui;

class Dialogs : public MainViewFixture {
protected:
    void TearDown() override { app::Localization::instance().set_language("en"); }

    void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }
    bool shown(const char* id) { return HeadlessGui::drawn_last_frame(id); }
    // An archive "a.img" with one recorded backup, open (through a hard link
    // of that name when `link` is given), its inspector on the Backups tab;
    // `list` is the tab's list window.
    void show_backups_of_an_archive(stdfs::path& img, ImGuiWindow*& list, const char* link = nullptr) {
        img = archive("a.img");
        if (link) stdfs::create_hard_link(img, dir / link);
        open(link ? dir / link : img);
        controller.backup_manager.set_backup_directory(dir / "backups");
        ASSERT_TRUE(controller.backup_manager.create_backup(img, app::BackupKind::Manual, "test").is_ok());
        frames(2);
        ImGuiWindow* inspector = HeadlessGui::find_window("##MainRootWindow/##RightInspector");
        ASSERT_NE(inspector, nullptr);
        ImGuiTabBar* bar = GImGui->TabBars.GetByKey(inspector->GetID("##InspectorTabs"));
        ASSERT_NE(bar, nullptr);
        auto tab = gui.find_item(ImHashStr("###InspBkp", 0, bar->ID), inspector->Rect(), draw(), 4.0f);
        ASSERT_TRUE(tab.has_value());
        gui.click(*tab, draw());
        frame();
        list = HeadlessGui::find_window(std::string(inspector->Name) + "/##BackupList");
        ASSERT_NE(list, nullptr);
    }
    // The restore button of row `row` of the Backups tab's list.
    static ImGuiID restore_button(ImGuiWindow* list, int row) {
        return ImHashStr(tr("inspector.backups.restore").c_str(), 0, ImHashData(&row, sizeof row, list->ID));
    }
    static bool says(const char* window, const std::string& text) { return HeadlessGui::window_shows(window, text); }

    // Clicks the item `label` of the popup `id` in frames of `with` (the main
    // view when empty); false when it cannot be found.
    bool click(const char* id, const char* label, HeadlessGui::Draw with = {}) {
        if (!with) with = draw();
        const ImGuiID item = HeadlessGui::item_id(id, label);
        auto point = gui.find_item(item, HeadlessGui::window_rect(id), with, 5.0f);
        if (!point) return false;
        gui.click(*point, with);
        return true;
    }
    // Frames of the dialogs alone: no completion is installed, as between a
    // worker's completion and the main view's next poll.
    HeadlessGui::Draw dialogs_only() {
        return [this] {
            ImGui::Begin("##MainRootWindow");
            render_modals_and_toasts(controller, ui, nullptr, exit_requested);
            ImGui::End();
        };
    }
    // Raises the dialog `id`, clicks `confirm`: it stays open; then closes it
    // with the button of `cancel_key`.
    void expect_confirm_stays_open(const char* id, const std::string& confirm, bool& request,
                                   const HeadlessGui::Draw& with, const char* cancel_key = "common.cancel") {
        request = true;
        gui.frame(with);
        gui.frame(with);
        ASSERT_TRUE(shown(id));
        press(id, confirm, with);
        gui.frame(with);
        EXPECT_TRUE(shown(id));
        press(id, tr(cancel_key), with);
        gui.frame(with);
        EXPECT_FALSE(shown(id));
    }
    // Presses the button `label` of the popup `id` in one frame, as a click
    // would, without searching for it with the mouse.
    void press(const char* id, const std::string& label, const HeadlessGui::Draw& with) {
        const ImGuiID item = HeadlessGui::item_id(id, label.c_str());
        ASSERT_NE(item, 0u) << id << " " << label;
        ImGui::ActivateItem(item);
        gui.frame(with);
    }
    // Clicks the rename field so that it takes the keyboard.
    void focus_rename_field() {
        ASSERT_TRUE(click("###RenameModal", rename_field_label(ui).c_str()));
        ASSERT_EQ(GImGui->ActiveId, HeadlessGui::item_id("###RenameModal", rename_field_label(ui).c_str()));
    }
    void raise_rename(std::uint64_t id, const std::string& name) {
        ui.rename_target_id = id;
        ui.rename_buffer = name;
        ui.rename_error.clear();
        ui.open_rename_modal = true;
        frames(2);
        ASSERT_TRUE(shown("###RenameModal"));
    }
    const app::ArchiveDocument& doc(std::size_t tab = 0) const { return *controller.documents[tab]; }
    // A manual backup of `img` in the scratch folder's backups.
    app::BackupRecord backup_of(const stdfs::path& img) {
        controller.backup_manager.set_backup_directory(dir / "backups");
        auto record = controller.backup_manager.create_backup(img, app::BackupKind::Manual, "test");
        EXPECT_TRUE(record.is_ok()) << record.error->message;
        return record.is_ok() ? *record.value : app::BackupRecord{};
    }
    // A file of 100 bytes in the scratch folder.
    stdfs::path loose_file(const char* name) {
        const stdfs::path file = dir / name;
        std::ofstream(file, std::ios::binary) << std::string(100, 'x');
        return file;
    }
    // Raises the duplicates dialog over `paths` and resolves it with Replace.
    void resolve_with_replace(std::vector<stdfs::path> paths) {
        ui.duplicate_paths = std::move(paths);
        ui.open_duplicates_modal = true;
        frames(2);
        ASSERT_TRUE(click("###DupModal", tr("modal.dup.replace").c_str()));
        frame();
        EXPECT_FALSE(shown("###DupModal"));
        EXPECT_TRUE(ui.duplicate_paths.empty());
    }
};

TEST_F(Dialogs, RenameAcceptsTwentyThreeBytesAndEnterIsInertBeyond) {
    open(archive("a.img"));
    frame();
    const std::string longest(19, 'n');  // + ".dff" = 23 bytes

    raise_rename(1, longest + "x.dff");
    EXPECT_TRUE(says("###RenameModal", "Filename exceeds 23-byte VER2 null-terminated limit."));
    focus_rename_field();
    gui.press_key(GLFW_KEY_ENTER, draw());
    frame();
    EXPECT_TRUE(shown("###RenameModal"));
    EXPECT_EQ(doc().find_by_id(1)->name, "a.dff");
    ASSERT_TRUE(click("###RenameModal", tr("modal.rename.apply").c_str()));
    EXPECT_TRUE(shown("###RenameModal"));
    EXPECT_EQ(doc().find_by_id(1)->name, "a.dff");
    ImGui::GetIO().ClearInputCharacters();
    ASSERT_TRUE(click("###RenameModal", tr("common.cancel").c_str()));
    frame();
    EXPECT_FALSE(shown("###RenameModal"));

    raise_rename(1, longest + ".dff");
    EXPECT_TRUE(says("###RenameModal", "23 of 23 bytes"));
    focus_rename_field();
    gui.press_key(GLFW_KEY_ENTER, draw());
    frame();
    EXPECT_FALSE(shown("###RenameModal"));
    EXPECT_EQ(doc().find_by_id(1)->name, longest + ".dff");
    ASSERT_FALSE(ui.toasts.empty());
    EXPECT_EQ(ui.toasts.back().title, tr("toast.rename_ok"));
    EXPECT_EQ(ui.toasts.back().message, longest + ".dff");
}

// Each opening of the rename dialog starts from the entry's whole name,
// selected, as the first does: typing replaces it, on a second entry too.
TEST_F(Dialogs, EveryRenameStartsFromTheWholeNameSelected) {
    open(archive("a.img"));
    frame();
    const std::pair<std::uint64_t, const char*> renames[] = {{1, "gun.dff"}, {2, "pistol.dff"}, {1, "x.dff"}};
    for (const auto& [id, name] : renames) {
        SCOPED_TRACE(name);
        raise_rename(id, doc().find_by_id(id)->name);
        ASSERT_EQ(GImGui->ActiveId, HeadlessGui::item_id("###RenameModal", rename_field_label(ui).c_str()));
        ImGui::GetIO().AddInputCharactersUTF8(name);
        frame();
        EXPECT_EQ(ui.rename_buffer, name);
        gui.press_key(GLFW_KEY_ENTER, draw());
        frame();
        EXPECT_FALSE(shown("###RenameModal"));
        EXPECT_EQ(doc().find_by_id(id)->name, name);
    }
}

TEST_F(Dialogs, RefusedRenameStaysOpenWithTheMessage) {
    open(archive("a.img"));
    frame();
    raise_rename(1, "B.TXD");
    ASSERT_TRUE(click("###RenameModal", tr("modal.rename.apply").c_str()));
    frames(2);
    EXPECT_TRUE(shown("###RenameModal"));
    EXPECT_EQ(ui.rename_error, "Another active entry already has that name (case-insensitive).");
    EXPECT_TRUE(says("###RenameModal", ui.rename_error)) << HeadlessGui::window_glyphs("###RenameModal");
    EXPECT_EQ(doc().find_by_id(1)->name, "a.dff");
    EXPECT_TRUE(ui.toasts.empty());
}

TEST_F(Dialogs, ToastArrivingWhileTypingLeavesTheFieldActive) {
    open(archive("a.img"));
    frame();
    raise_rename(1, "a.dff");
    focus_rename_field();
    const ImGuiID field = GImGui->ActiveId;
    ui.push_toast("Opened", "b.img", false, 5.0);
    frames(3);
    EXPECT_TRUE(shown("##Toast_0"));
    EXPECT_EQ(GImGui->ActiveId, field);
    ImGui::GetIO().AddInputCharactersUTF8("z");
    frame();
    EXPECT_EQ(ui.rename_buffer.size(), 6u);
    EXPECT_NE(ui.rename_buffer.find('z'), std::string::npos);
}

TEST_F(Dialogs, DialogsRaisedOnOneTabActOnNothingOnceAnotherIsActive) {
    open(archive("one.img"));
    open(archive("two.img"));
    controller.set_active_tab(0);
    frame();

    raise_rename(1, "renamed.dff");
    controller.set_active_tab(1);  // e.g. a file dropped meanwhile
    frame();
    ASSERT_TRUE(click("###RenameModal", tr("modal.rename.apply").c_str()));
    frame();
    EXPECT_FALSE(shown("###RenameModal"));
    EXPECT_EQ(doc(0).find_by_id(1)->name, "a.dff");
    EXPECT_EQ(doc(1).find_by_id(1)->name, "a.dff");
    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_TRUE(ui.toasts[0].is_error);
    EXPECT_EQ(ui.toasts[0].title, tr("toast.dialog_stale"));

    controller.set_active_tab(0);
    ui.delete_ids = {1, 2};
    ui.open_delete_modal = true;
    frames(2);
    controller.set_active_tab(1);
    ASSERT_TRUE(click("###DeleteModal", tr("modal.delete.confirm").c_str()));
    frame();
    EXPECT_FALSE(shown("###DeleteModal"));
    EXPECT_FALSE(doc(0).has_pending_changes());
    EXPECT_FALSE(doc(1).has_pending_changes());
}

TEST_F(Dialogs, DeleteToastCountsTheEntriesChanged) {
    open(archive("a.img"));
    frame();
    ASSERT_TRUE(controller.active_document()->stage_delete({1}).is_ok());
    ui.selected_ids = {1, 2};
    ui.anchor_entry_id = 2;
    ui.delete_ids = {1, 2};
    ui.open_delete_modal = true;
    frames(2);
    EXPECT_TRUE(says("###DeleteModal", "Delete 2 selected entries?"));
    ASSERT_TRUE(click("###DeleteModal", tr("modal.delete.confirm").c_str()));
    frame();
    EXPECT_FALSE(shown("###DeleteModal"));
    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_EQ(ui.toasts[0].message, "1 entry marked deleted");
    EXPECT_TRUE(ui.selected_ids.empty());
    EXPECT_FALSE(ui.anchor_entry_id);

    // One entry asked for: the singular.
    ui.delete_ids = {3};
    ui.open_delete_modal = true;
    frames(2);
    EXPECT_TRUE(says("###DeleteModal", "Delete 1 selected entry?"));
}

TEST_F(Dialogs, DuplicatesListSixNamesThenCountTheRest) {
    open(archive("a.img"));
    frame();
    for (const std::size_t count : {6u, 7u}) {
        SCOPED_TRACE(count);
        ui.duplicate_paths.clear();
        for (std::size_t i = 0; i < count; ++i) ui.duplicate_paths.push_back(dir / ("dup" + std::to_string(i) + ".dff"));
        ui.open_duplicates_modal = true;
        frames(2);
        ASSERT_TRUE(shown("###DupModal"));
        EXPECT_TRUE(says("###DupModal", "dup5.dff"));
        EXPECT_FALSE(says("###DupModal", "dup6.dff"));
        EXPECT_EQ(says("###DupModal", "... and 1 more"), count == 7);
        ASSERT_TRUE(click("###DupModal", tr("common.cancel").c_str()));
        frame();
        EXPECT_FALSE(shown("###DupModal"));
        EXPECT_TRUE(ui.duplicate_paths.empty());
    }
}

TEST_F(Dialogs, DuplicateResolutionReplacesAndReportsCounts) {
    open(archive("a.img"));
    frame();
    const stdfs::path file = loose_file("a.dff");
    resolve_with_replace({file});
    EXPECT_EQ(doc().pending_change_count(), 1u);
    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_EQ(ui.toasts[0].message, "1 replaced, 0 renamed, 0 skipped");
}

TEST_F(Dialogs, DuplicateResolutionWithRefusedFilesTellsThemAsAnImportDoes) {
    open(archive("a.img"));
    frame();
    const stdfs::path kept = loose_file("a.dff");
    const stdfs::path gone = dir / "b.txd";  // removed after the import found the conflict
    resolve_with_replace({kept, gone});
    EXPECT_EQ(doc().pending_change_count(), 1u);
    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_TRUE(ui.toasts[0].is_error);
    EXPECT_EQ(ui.toasts[0].title, "1 file(s) rejected");
    EXPECT_EQ(ui.toasts[0].message.rfind("b.txd: ", 0), 0u) << ui.toasts[0].message;
}

// Confirmed while a task runs, every dialog that stages, commits or restores
// stays open and changes nothing.
TEST_F(Dialogs, ConfirmWhileATaskRunsKeepsEveryEditingDialogOpen) {
    const stdfs::path img = archive("a.img");
    open(img);
    const app::BackupRecord record = backup_of(img);
    const stdfs::path file = loose_file("a.dff");
    ASSERT_TRUE(controller.documents[0]->stage_delete({3}).is_ok());
    frame();
    const std::string before = read_text(img);
    const std::uint64_t serial = controller.document_serial(0);
    fixtures::start_long_open(controller, dir.path);

    ui.rename_target_id = 1;
    ui.rename_buffer = "renamed.dff";
    ui.delete_ids = {1};
    ui.duplicate_paths = {file};
    ui.restore_record = record;
    ui.restore_tab_index = 0;
    struct Case {
        const char* id;
        const char* confirm;
        bool& request;
    };
    const Case cases[] = {
        {"###RenameModal", "modal.rename.apply", ui.open_rename_modal},
        {"###DeleteModal", "modal.delete.confirm", ui.open_delete_modal},
        {"###DupModal", "modal.dup.replace", ui.open_duplicates_modal},
        {"###CommitModal", "modal.commit.confirm", ui.open_commit_modal},
        {"###RestoreModal", "modal.restore.confirm", ui.open_restore_modal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ui.duplicate_paths = {file};  // the duplicates dialog empties it as it closes
        expect_confirm_stays_open(c.id, tr(c.confirm), c.request, draw());
        ASSERT_TRUE(controller.is_busy());
        EXPECT_EQ(doc().find_by_id(1)->name, "a.dff");
        EXPECT_EQ(doc().pending_change_count(), 1u);  // the delete staged before
        EXPECT_EQ(controller.document_serial(0), serial);
        EXPECT_EQ(read_text(img), before);
    }
    EXPECT_TRUE(ui.toasts.empty());
}

// A commit has finished but its reloaded document waits for the main view's
// next poll: what the dialogs would stage now would be replaced by it, and a
// second commit or a restore would start from the document it replaces.
TEST_F(Dialogs, EditingDialogsWaitUntilAFinishedCommitIsInstalled) {
    const stdfs::path img = archive("a.img");
    open(img);
    const app::BackupRecord record = backup_of(img);
    frame();
    const stdfs::path file = loose_file("a.dff");
    ASSERT_TRUE(controller.documents[0]->stage_delete({3}).is_ok());
    controller.start_commit_active(false);
    wait_idle();
    ASSERT_TRUE(controller.has_waiting_completions());
    const std::string committed = read_text(img);

    const HeadlessGui::Draw only = dialogs_only();
    ui.rename_target_id = 1;
    ui.rename_buffer = "renamed.dff";
    expect_confirm_stays_open("###RenameModal", tr("modal.rename.apply"), ui.open_rename_modal, only);
    ui.delete_ids = {1};
    expect_confirm_stays_open("###DeleteModal", tr("modal.delete.confirm"), ui.open_delete_modal, only);
    ui.duplicate_paths = {file};
    expect_confirm_stays_open("###DupModal", tr("modal.dup.replace"), ui.open_duplicates_modal, only);
    expect_confirm_stays_open("###CommitModal", tr("modal.commit.confirm"), ui.open_commit_modal, only);
    ui.restore_record = record;
    ui.restore_tab_index = 0;
    expect_confirm_stays_open("###RestoreModal", tr("modal.restore.confirm"), ui.open_restore_modal, only);
    EXPECT_EQ(doc().history.entries.size(), 1u);  // the delete only
    EXPECT_TRUE(ui.toasts.empty());
    EXPECT_FALSE(controller.is_busy());  // neither a second commit nor the restore started

    frame();
    EXPECT_FALSE(controller.has_waiting_completions());
    EXPECT_EQ(doc().entries.size(), 2u);
    EXPECT_FALSE(doc().has_pending_changes());
    EXPECT_EQ(read_text(img), committed);
}

// Tabs [one, two], the commit of "one" finished but not installed: closing
// "one" now would send its reloaded document into "two"'s place.
TEST_F(Dialogs, NoTabClosesUntilAFinishedCommitIsInstalled) {
    open(archive("one.img"));
    open(archive("two.img"));
    for (std::size_t tab : {0u, 1u}) ASSERT_TRUE(controller.documents[tab]->stage_delete({3}).is_ok());
    controller.set_active_tab(0);
    frame();
    controller.start_commit_active(false);
    wait_idle();
    ASSERT_TRUE(controller.has_waiting_completions());

    close_tab_or_ask(controller, ui, 0);
    EXPECT_EQ(controller.documents.size(), 2u);
    EXPECT_FALSE(ui.open_unsaved_modal);

    const HeadlessGui::Draw only = dialogs_only();
    ui.pending_close_tab = 0;
    expect_confirm_stays_open("###UnsavedModal", tr("modal.unsaved.discard"), ui.open_unsaved_modal, only,
                              "modal.unsaved.keep");
    EXPECT_FALSE(exit_requested);
    ASSERT_EQ(controller.documents.size(), 2u);

    frame();
    EXPECT_FALSE(controller.has_waiting_completions());
    EXPECT_EQ(doc(0).archive.data.path, dir / "one.img");
    EXPECT_FALSE(doc(0).has_pending_changes());
    EXPECT_EQ(doc(1).archive.data.path, dir / "two.img");
    EXPECT_TRUE(doc(1).has_pending_changes());
}

TEST_F(Dialogs, RestoreStartsOnlyOnConfirm) {
    const stdfs::path img = archive("a.img");
    open(img);
    const app::BackupRecord record = backup_of(img);
    app::doctest::write_archive(img, {"changed.dff"});
    const std::string changed = read_text(img);
    ASSERT_TRUE(controller.active_document()->stage_delete({1}).is_ok());
    frame();

    ui.restore_record = record;
    ui.restore_tab_index = 0;
    ui.open_restore_modal = true;
    frames(3);
    ASSERT_TRUE(shown("###RestoreModal"));
    EXPECT_TRUE(says("###RestoreModal", tr("modal.restore.pending_warning")));
    EXPECT_TRUE(says("###RestoreModal", platform::to_utf8(img)));
    EXPECT_FALSE(controller.is_busy());
    EXPECT_EQ(read_text(img), changed);

    ASSERT_TRUE(click("###RestoreModal", tr("modal.restore.confirm").c_str()));
    wait_idle();
    frame();
    EXPECT_FALSE(shown("###RestoreModal"));
    EXPECT_EQ(read_text(img), read_text(record.backup_file_path));
}

TEST_F(Dialogs, InspectorRestoreAsksFirst) {
    stdfs::path img;
    ImGuiWindow* list = nullptr;
    ASSERT_NO_FATAL_FAILURE(show_backups_of_an_archive(img, list));
    auto button = gui.find_item(restore_button(list, 0), list->Rect(), draw(), 3.0f);
    ASSERT_TRUE(button.has_value());
    gui.click(*button, draw());
    frames(2);
    EXPECT_TRUE(shown("###RestoreModal"));
    EXPECT_FALSE(controller.is_busy());
    EXPECT_EQ(ui.restore_tab_index, std::optional<std::size_t>(0));
    EXPECT_EQ(ui.restore_record.original_archive_path, stdfs::weakly_canonical(img));
}

// A tab opened through a hard link lists the backups of its file, but their
// restore is refused at the button, saying why, before a confirmation could
// promise to replace the other name.
TEST_F(Dialogs, InspectorRestoreThroughAHardLinkIsRefusedBeforeItIsAsked) {
    stdfs::path img;
    ImGuiWindow* list = nullptr;
    ASSERT_NO_FATAL_FAILURE(show_backups_of_an_archive(img, list, "hl.img"));
    auto button = gui.find_item(restore_button(list, 0), list->Rect(), draw(), 3.0f);
    ASSERT_TRUE(button.has_value());
    gui.click(*button, draw());
    frames(2);
    EXPECT_FALSE(shown("###RestoreModal"));
    EXPECT_FALSE(ui.open_restore_modal);
    EXPECT_FALSE(controller.is_busy());
    ASSERT_FALSE(ui.toasts.empty());
    EXPECT_EQ(ui.toasts.back().title, app::BackupManager::kTabIsAnotherNameMessage);
    // The recorded name and the tab's own.
    const stdfs::path recorded = stdfs::weakly_canonical(img);
    EXPECT_EQ(ui.toasts.back().message,
              platform::to_utf8(recorded) + "; this tab: " + platform::to_utf8(recorded.parent_path() / "hl.img"));
    EXPECT_TRUE(ui.toasts.back().is_error);
}

// The backups tab lists from the controller's cache: drawn frame after frame
// it reads the index once, and the backup of a finished task shows at once.
TEST_F(Dialogs, InspectorBackupsTabReadsTheIndexOnlyWhenItChanges) {
    stdfs::path img;
    ImGuiWindow* list = nullptr;
    ASSERT_NO_FATAL_FAILURE(show_backups_of_an_archive(img, list));
    const std::uint64_t reads = controller.backup_list.reads();
    EXPECT_GE(reads, 1u);
    frames(10);
    EXPECT_EQ(controller.backup_list.reads(), reads);

    controller.start_manual_backup_active("from the task");
    wait_idle();
    frame();
    EXPECT_GT(controller.backup_list.reads(), reads);
    EXPECT_TRUE(gui.find_item(restore_button(list, 1), list->Rect(), draw(), 3.0f).has_value());
}

TEST_F(Dialogs, CommitDialogClosesWithoutADocument) {
    ui.open_commit_modal = true;
    frames(3);
    EXPECT_FALSE(shown("###CommitModal"));
    EXPECT_FALSE(controller.is_busy());
}

// A file that is not a VER2 archive: the dialog says why before the confirm,
// and the confirm starts nothing.
TEST_F(Dialogs, CommitDialogShowsWhyAFileWithoutAReadableDirectoryIsNotRebuilt) {
    const stdfs::path old = app::doctest::write_ver1_archive(dir / "old.img");
    const std::string before = read_text(old);
    open(old);
    const stdfs::path file = loose_file("new.dff");
    ASSERT_TRUE(controller.stage_import_active({file}, app::DuplicateImportPolicy::Ask).is_ok());
    frame();

    ui.open_commit_modal = true;
    frames(2);
    ASSERT_TRUE(shown("###CommitModal"));
    EXPECT_TRUE(says("###CommitModal", tr("modal.commit.refused")));
    EXPECT_TRUE(says("###CommitModal", "Invalid IMG signature (expected 'VER2')."));
    ASSERT_TRUE(click("###CommitModal", tr("modal.commit.confirm").c_str()));
    frame();
    EXPECT_TRUE(shown("###CommitModal"));
    EXPECT_FALSE(controller.is_busy());
    EXPECT_FALSE(controller.has_waiting_completions());
    EXPECT_EQ(read_text(old), before);

    // A sound archive shows no such line.
    press("###CommitModal", tr("common.cancel"), draw());
    open(archive("a.img"));
    ui.open_commit_modal = true;
    frames(2);
    ASSERT_TRUE(shown("###CommitModal"));
    EXPECT_FALSE(says("###CommitModal", tr("modal.commit.refused")));
}

TEST_F(Dialogs, SettingsCancelRestoresTheLanguageOfTheMomentItOpened) {
    for (const char* at_open : {"auto", "en"}) {
        SCOPED_TRACE(at_open);
        app::Localization::instance().set_language(at_open);
        ui.settings_draft = controller.settings;
        ui.settings_draft.language = at_open;
        ui.open_settings_modal = true;
        frames(2);
        ASSERT_TRUE(shown("###SettingsModal"));
        EXPECT_EQ(ui.settings_language_at_open, at_open);
        // What choosing an item of the list does.
        ui.settings_draft.language = "xx";
        app::Localization::instance().set_language("xx");
        ASSERT_TRUE(click("###SettingsModal", tr("common.cancel").c_str()));
        frame();
        EXPECT_FALSE(shown("###SettingsModal"));
        EXPECT_EQ(app::Localization::instance().requested_language(), at_open);
        EXPECT_EQ(controller.settings.language, "auto");
    }
}

TEST_F(Dialogs, SettingsSaveWithABlankFolderUsesTheDefault) {
    controller.settings.recent_files = {dir / "x.img"};
    ui.settings_draft = controller.settings;
    ui.settings_draft.backup_directory.clear();
    ui.settings_draft.show_deleted_entries = false;
    ui.settings_draft.recent_files.clear();  // stale copy: live recent files win
    ui.open_settings_modal = true;
    frames(2);
    ASSERT_TRUE(click("###SettingsModal", tr("modal.settings.save").c_str()));
    frame();
    EXPECT_FALSE(shown("###SettingsModal"));
    const stdfs::path default_dir = platform::get_system_paths().backup_dir;
    EXPECT_EQ(controller.settings.backup_directory, default_dir);
    EXPECT_EQ(controller.backup_manager.backup_dir, default_dir);
    EXPECT_FALSE(controller.settings.show_deleted_entries);
    EXPECT_EQ(controller.settings.recent_files.size(), 1u);
    const app::AppSettings stored = app::AppSettingsStore::load_or_default(dir / "settings.json");
    EXPECT_EQ(stored.backup_directory, default_dir);
    EXPECT_FALSE(stored.show_deleted_entries);
    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_FALSE(ui.toasts[0].is_error);
    EXPECT_EQ(ui.toasts[0].title, tr("toast.settings_saved"));
}

TEST_F(Dialogs, SettingsSaveThatCannotWriteRaisesAnErrorToast) {
    std::ofstream(dir / "plain") << "x";
    controller.settings_file = dir / "plain" / "settings.json";
    ui.settings_draft = controller.settings;
    ui.open_settings_modal = true;
    frames(2);
    ASSERT_TRUE(click("###SettingsModal", tr("modal.settings.save").c_str()));
    frame();
    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_TRUE(ui.toasts[0].is_error);
    EXPECT_EQ(ui.toasts[0].title, tr("toast.settings_save_failed"));
}

// A save nobody waits on (an archive opened into the recent files) that
// fails is told once; the archive is written at the next save that goes.
TEST_F(Dialogs, ASaveOfTheRecentFilesThatFailsIsToldOnce) {
    std::ofstream(dir / "plain") << "x";
    controller.settings_file = dir / "plain" / "settings.json";
    const stdfs::path img = archive("a.img");
    open(img);
    frames(2);
    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_TRUE(ui.toasts[0].is_error);
    EXPECT_EQ(ui.toasts[0].title, tr("toast.settings_save_failed"));
    EXPECT_EQ(ui.toasts[0].message.rfind("Failed to create settings directory. (", 0), 0u) << ui.toasts[0].message;

    controller.settings_file = dir / "settings.json";
    ASSERT_TRUE(controller.save_settings().is_ok());
    frame();
    EXPECT_EQ(ui.toasts.size(), 1u);
    EXPECT_EQ(app::AppSettingsStore::load_or_default(dir / "settings.json").recent_files,
              std::vector<stdfs::path>{fs::final_path(img)});
}

TEST_F(Dialogs, DiscardEndsTheProgramOrClosesTheTab) {
    open(archive("a.img"));
    open(archive("b.img"));
    ASSERT_TRUE(controller.documents[0]->stage_delete({1}).is_ok());
    frame();

    ui.pending_close_tab = 0;
    ui.selected_ids = {2};
    ui.open_unsaved_modal = true;
    frames(2);
    ASSERT_TRUE(click("###UnsavedModal", tr("modal.unsaved.discard").c_str()));
    frame();
    EXPECT_FALSE(exit_requested);
    ASSERT_EQ(controller.documents.size(), 1u);
    EXPECT_EQ(doc(0).archive.data.path, dir / "b.img");
    EXPECT_TRUE(ui.selected_ids.empty());
    EXPECT_FALSE(ui.pending_close_tab);

    ASSERT_TRUE(controller.documents[0]->stage_delete({1}).is_ok());
    const std::string before = read_text(dir / "b.img");
    ui.exit_after_unsaved = true;
    ui.open_unsaved_modal = true;
    frames(2);
    ASSERT_TRUE(click("###UnsavedModal", tr("modal.unsaved.keep").c_str()));
    EXPECT_FALSE(exit_requested);
    EXPECT_FALSE(ui.exit_after_unsaved);

    ui.exit_after_unsaved = true;
    ui.open_unsaved_modal = true;
    frames(2);
    ASSERT_TRUE(click("###UnsavedModal", tr("modal.unsaved.discard").c_str()));
    EXPECT_TRUE(exit_requested);
    EXPECT_EQ(controller.documents.size(), 1u);
    EXPECT_EQ(read_text(dir / "b.img"), before);
}

// A quit while a commit runs (held at the archive's lock, which the test
// holds): the dialog says that the commit writes whatever is chosen and
// offers no discard. "Close when it ends" closes once the commit's result is
// in, or asks again while changes are left unsaved (a commit that failed);
// a commit that ends under the open dialog changes what it says.
TEST_F(Dialogs, AQuitDuringACommitWaitsForItAndAsksAgain) {
    enum class Ending { Committed, Failed, UnderTheDialog };
    for (const Ending ending : {Ending::Committed, Ending::Failed, Ending::UnderTheDialog}) {
        SCOPED_TRACE(static_cast<int>(ending));
        const stdfs::path img = archive(ending == Ending::Failed ? "f.img" : "a.img");
        open(img);
        ASSERT_TRUE(controller.active_document()->stage_delete({1}).is_ok());
        frame();
        fs::Result<fs::FileLock> held =
            app::lock_archive_for_writing(controller.active_document()->real_path());
        ASSERT_TRUE(held.is_ok());
        controller.start_commit_active(false);
        ASSERT_TRUE(controller.commit_running());

        ASSERT_FALSE(handle_close_request(false, controller.any_unsaved_changes(), controller.commit_running(), ui));
        frames(2);
        ASSERT_TRUE(shown("###UnsavedModal"));
        EXPECT_TRUE(says("###UnsavedModal", "A commit is rebuilding the archive now"));
        EXPECT_FALSE(click("###UnsavedModal", tr("modal.unsaved.discard").c_str()));

        if (ending == Ending::UnderTheDialog) {
            held.value->release();
            ASSERT_TRUE(test::frames_until([&] { frame(); }, [&] { return !controller.has_unsettled_task(); }));
            frame();
            EXPECT_TRUE(says("###UnsavedModal", "The commit has ended and nothing is left unsaved"));
            ASSERT_TRUE(click("###UnsavedModal", tr("common.close").c_str()));
            EXPECT_TRUE(exit_requested);
        } else {
            ASSERT_TRUE(click("###UnsavedModal", tr("modal.unsaved.close_after_commit").c_str()));
            frame();
            EXPECT_FALSE(shown("###UnsavedModal"));
            EXPECT_FALSE(exit_requested);  // the commit still waits
            if (ending == Ending::Failed) app::doctest::write_archive(img, {"other.dff"});  // another program's
            held.value->release();
            ASSERT_TRUE(test::frames_until([&] { frame(); }, [&] { return exit_requested || shown("###UnsavedModal"); }));
            if (ending == Ending::Committed) {
                EXPECT_TRUE(exit_requested);
                EXPECT_EQ(app::doctest::names_of(app::doctest::open_doc(img)),
                          (std::vector<std::string>{"b.txd", "c.col"}));
            } else {
                EXPECT_FALSE(exit_requested);
                EXPECT_TRUE(ui.exit_after_unsaved);
                frame();
                EXPECT_TRUE(says("###UnsavedModal", tr("modal.unsaved.prompt")));
                EXPECT_TRUE(controller.active_document()->has_pending_changes());
                ASSERT_TRUE(click("###UnsavedModal", tr("modal.unsaved.keep").c_str()));
            }
        }
        exit_requested = false;
        frame();
        EXPECT_FALSE(shown("###UnsavedModal"));
        EXPECT_FALSE(ui.exit_after_unsaved || ui.exit_after_task);
        ASSERT_TRUE(controller.close_tab(0));
        frame();
    }
}

// "Close when it ends" waits for the commit's document to be installed, not
// only for the commit to end: frames that draw the dialogs without taking
// the finished commit's completion (whose tab still holds the staged
// changes) neither close nor ask again; the frame that installs it closes.
TEST_F(Dialogs, AQuitWaitingForACommitClosesOnlyOnceItsDocumentIsInstalled) {
    const stdfs::path img = archive("a.img");
    open(img);
    ASSERT_TRUE(controller.active_document()->stage_delete({1}).is_ok());
    frame();
    fs::Result<fs::FileLock> held = app::lock_archive_for_writing(controller.active_document()->real_path());
    ASSERT_TRUE(held.is_ok());
    controller.start_commit_active(false);
    ASSERT_FALSE(handle_close_request(false, controller.any_unsaved_changes(), controller.commit_running(), ui));
    frames(2);
    ASSERT_TRUE(click("###UnsavedModal", tr("modal.unsaved.close_after_commit").c_str()));
    ASSERT_TRUE(ui.exit_after_task);

    held.value->release();
    const auto dialogs_only = [&] { render_modals_and_toasts(controller, ui, nullptr, exit_requested); };
    ASSERT_TRUE(test::wait_until([&] { return !controller.is_busy(); }));
    ASSERT_TRUE(controller.any_unsaved_changes());  // the finished commit's document waits to be installed
    for (int i = 0; i < 3; ++i) gui.frame(dialogs_only);
    EXPECT_FALSE(exit_requested);
    EXPECT_FALSE(ui.exit_after_unsaved) << "asked again about changes the commit has written";
    EXPECT_TRUE(ui.exit_after_task);
    frame();
    EXPECT_TRUE(exit_requested);
    EXPECT_FALSE(controller.any_unsaved_changes());
    EXPECT_FALSE(ui.exit_after_unsaved || ui.exit_after_task);
}

TEST_F(Dialogs, ToastsStackFiveAndExpireFiveSecondsAfterTheyAreSeen) {
    frame();
    for (int i = 0; i < 6; ++i) ui.push_toast("Toast " + std::to_string(i), i == 5 ? "" : "detail", false, 5.0);
    frames(2);  // a new window's first frame only measures it
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(shown(("##Toast_" + std::to_string(i)).c_str())) << i;
    EXPECT_FALSE(shown("##Toast_5"));
    EXPECT_TRUE(says("##Toast_0", "Toast 1"));
    EXPECT_TRUE(says("##Toast_4", "Toast 5"));

    // The newest sits lowest, above the status bar and in from the right edge.
    const ToastLayout layout = toast_layout(ImGui::GetFontSize());
    const ImRect newest = HeadlessGui::window_rect("##Toast_4");
    const ImRect older = HeadlessGui::window_rect("##Toast_3");
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    EXPECT_NEAR(newest.Max.x, vp->WorkPos.x + vp->WorkSize.x - layout.right_margin, 1.0f);
    EXPECT_NEAR(newest.Max.y, vp->WorkPos.y + vp->WorkSize.y - layout.bottom_offset, 1.0f);
    EXPECT_NEAR(older.Max.y, newest.Min.y - layout.gap, 1.0f);
    EXPECT_LT(newest.GetHeight(), older.GetHeight());  // no message: one line
    EXPECT_GE(newest.GetWidth(), layout.min_width - 1.0f);

    // Their time starts with the frame after the one that showed them.
    frame();
    const double seen = ImGui::GetTime();
    for (const Toast& toast : ui.toasts) EXPECT_DOUBLE_EQ(toast.expires_at, seen + 5.0);
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 4.75f;
    frame();
    io.DeltaTime = 0.25f;
    EXPECT_EQ(ui.toasts.size(), 5u);
    GImGui->Time = seen + 5.0 - io.DeltaTime;  // the next frame lands exactly on seen + 5
    frame();
    EXPECT_TRUE(ui.toasts.empty());
    EXPECT_FALSE(shown("##Toast_0"));
    io.DeltaTime = 1.0f / 60.0f;
}

// An open that finds a copy of the archive kept beside it tells where it is,
// what it holds and what to do with it, in a notice that outlives every
// toast's time and goes when it is dismissed.
TEST_F(Dialogs, KeptCopiesAreToldInANoticeThatStaysUntilDismissed) {
    const stdfs::path img = archive("a.img");
    const stdfs::path copy = dir / ("a.img." + std::to_string(test::ended_process_id()) + ".1.rebuild.verified.tmp");
    stdfs::copy_file(img, copy);
    test::age_temporaries(dir.path);
    controller.start_open_archive(img);
    wait_idle();
    frames(3);
    const auto notices = [&] {
        return std::count_if(ui.toasts.begin(), ui.toasts.end(), [](const Toast& t) { return t.sticky; });
    };
    ASSERT_EQ(notices(), 1);
    const std::string told = std::string(app::kKeptCopyMovedNote) + platform::to_utf8(dir / "a.kept-rebuild.img") +
                             " (was " + platform::to_utf8(copy) + ")\n\n" + tr("toast.kept_copies_detail");
    EXPECT_EQ(ui.toasts.back().message, told);

    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 60.0f;
    frame();
    io.DeltaTime = 1.0f / 60.0f;
    frames(2);
    ASSERT_EQ(ui.toasts.size(), 1u);  // the open's own toast is gone
    EXPECT_TRUE(says("##Toast_0", tr("toast.kept_copies")));
    std::string glyphs = told;  // every one drawn: nothing cut off
    std::erase(glyphs, '\n');
    EXPECT_TRUE(says("##Toast_0", glyphs));
    ImGuiWindow* notice = HeadlessGui::find_window("##Toast_0");
    ASSERT_NE(notice, nullptr);
    const auto dismiss = gui.find_item(ImHashStr("###Dismiss", 0, notice->ID), notice->Rect(), draw(), 3.0f);
    ASSERT_TRUE(dismiss.has_value());
    gui.click(*dismiss, draw());
    frame();
    EXPECT_TRUE(ui.toasts.empty());
}

TEST_F(Dialogs, ToastRaisedWhileANativeDialogHeldTheFrameLivesFromWhenItIsSeen) {
    frame();
    // The frame that showed the dialog raises the toast when the dialog
    // returns, with that frame's start time; the next frame comes 7 s later.
    gui.frame([&] {
        ui.push_toast("Entry replaced", "b.txd", false, kToastSeconds);
        draw()();
    });
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 7.0f;
    frame();
    io.DeltaTime = 0.5f;
    for (int i = 0; i < 8; ++i) frame();  // 4 s on
    EXPECT_EQ(ui.toasts.size(), 1u);
    EXPECT_TRUE(shown("##Toast_0"));
    for (int i = 0; i < 3; ++i) frame();  // past 5 s since it was seen
    EXPECT_TRUE(ui.toasts.empty());
    io.DeltaTime = 1.0f / 60.0f;
}

TEST_F(Dialogs, LongToastTextsWrapWithinTheToastWidth) {
    frame();
    std::string message;
    for (int i = 0; i < 40; ++i) message += "word" + std::to_string(i) + " ";
    const std::string title = "Failed to open output image file for writing, a title longer than any toast is wide.";
    ui.push_toast(title, message, true, kToastSeconds);
    frames(3);
    const ToastLayout layout = toast_layout(ImGui::GetFontSize());
    const ImRect rect = HeadlessGui::window_rect("##Toast_0");
    EXPECT_LE(rect.GetWidth(), layout.max_width + 1.0f);
    EXPECT_GT(rect.GetHeight(), 5.0f * ImGui::GetTextLineHeight());
    EXPECT_TRUE(says("##Toast_0", title));  // every glyph drawn: nothing cut off
    EXPECT_TRUE(says("##Toast_0", message));
}


TEST_F(Dialogs, EveryModalIsCentredWithItsRealSize) {
    open(archive("a.img"));
    ASSERT_TRUE(controller.active_document()->stage_delete({1}).is_ok());
    frame();
    ui.rename_target_id = 2;
    ui.rename_buffer = "b.txd";
    ui.delete_ids = {2, 3};
    ui.duplicate_paths = {dir / "a.dff", dir / "b.txd"};
    ui.restore_record.id = "backup-1";
    ui.restore_record.original_archive_path = dir / "a.img";
    ui.pending_close_tab = 0;
    struct Case {
        const char* id;
        bool& request;
    };
    const Case cases[] = {
        {"###RenameModal", ui.open_rename_modal},   {"###DeleteModal", ui.open_delete_modal},
        {"###CommitModal", ui.open_commit_modal},   {"###DupModal", ui.open_duplicates_modal},
        {"###RestoreModal", ui.open_restore_modal}, {"###SettingsModal", ui.open_settings_modal},
        {"###AboutModal", ui.open_about_modal},     {"###UnsavedModal", ui.open_unsaved_modal},
    };
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const ImVec2 centre(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f);
    for (const Case& c : cases) {
        c.request = true;
        frames(4);
        ASSERT_TRUE(shown(c.id)) << c.id;
        const ImRect rect = HeadlessGui::window_rect(c.id);
        EXPECT_NEAR(rect.GetCenter().x, centre.x, 2.0f) << c.id;
        EXPECT_NEAR(rect.GetCenter().y, centre.y, 2.0f) << c.id;
        EXPECT_GT(rect.Min.y, vp->WorkPos.y) << c.id << ": below the menu bar";
        gui.frame([&] {
            ImGui::ClosePopupToLevel(0, false);
            draw()();
        });
        ASSERT_FALSE(shown(c.id)) << c.id;
    }
}

TEST_F(Dialogs, RenameFieldHasTheKeyboardOnOpenAndAfterARefusedEnter) {
    open(archive("a.img"));
    frame();
    raise_rename(1, "B.TXD");
    const ImGuiID field = HeadlessGui::item_id("###RenameModal", rename_field_label(ui).c_str());
    EXPECT_EQ(GImGui->ActiveId, field) << "typing goes to the name field at once";

    // Enter is refused (the name is taken): the field takes the keyboard again.
    gui.press_key(GLFW_KEY_ENTER, draw());
    frames(2);
    EXPECT_TRUE(shown("###RenameModal"));
    ASSERT_FALSE(ui.rename_error.empty());
    EXPECT_TRUE(says("###RenameModal", ui.rename_error));
    EXPECT_EQ(GImGui->ActiveId, field);

    // The name comes selected, so typing replaces it; a changed text drops the
    // refusal and the length hint is back.
    ImGui::GetIO().AddInputCharactersUTF8("c.dff");
    frames(2);
    EXPECT_EQ(ui.rename_buffer, "c.dff");
    EXPECT_TRUE(ui.rename_error.empty());
    EXPECT_TRUE(says("###RenameModal", "5 of 23 bytes"));
}

}  // namespace
}  // namespace zedireve::ui
