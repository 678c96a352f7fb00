// Headless frames of the edits outside the dialogs that pass the controller's
// edit gate: the inspector's history buttons, and undo and redo as the
// toolbar, the menu and the shortcuts run them.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "ui/InspectorPanel.h"
#include "ui/MainView.h"
#include "ui/MainViewFixture.h"

namespace zedireve::ui {
namespace {

using test::HeadlessGui;

class EditGate : public MainViewFixture {
protected:
    // The inspector alone: no completion is installed, as between a worker's
    // completion and the main view's next poll.
    HeadlessGui::Draw inspector_only() {
        return [this] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(420, 520));
            ImGui::Begin("##Inspector");
            render_inspector_panel(controller, ui, nullptr, fonts);
            ImGui::End();
        };
    }
    // Shows the History tab; its id, the scope of the tab's buttons.
    ImGuiID show_history_tab() {
        const HeadlessGui::Draw draw = inspector_only();
        gui.frame(draw);
        ImGuiWindow* window = HeadlessGui::find_window("##Inspector");
        ImGuiTabBar* bar = window ? GImGui->TabBars.GetByKey(window->GetID("##InspectorTabs")) : nullptr;
        if (!bar) return 0;
        const ImGuiID tab = ImHashStr("###InspHist", 0, bar->ID);
        const auto at = gui.find_item(tab, window->Rect(), draw, 4.0f);
        if (!at) return 0;
        gui.click(*at, draw);
        return tab;
    }
    // Presses the History tab's button of `key` in one frame, as a click would.
    void press(ImGuiID tab, const char* key) {
        ImGui::ActivateItem(ImHashStr(tr(key).c_str(), 0, tab));
        gui.frame(inspector_only());
        gui.frame(inspector_only());
    }
};

// A validation has finished but waits for the main view's next poll: Undo,
// Redo and Discard of the History tab, and undo and redo of the toolbar, the
// menu and the shortcuts, change nothing until it is installed; then they act.
TEST_F(EditGate, HistoryAndUndoWaitUntilAFinishedTaskIsInstalled) {
    open(archive("a.img"));
    app::ArchiveDocument& doc = *controller.active_document();
    ASSERT_TRUE(doc.stage_delete({1}).is_ok());
    ASSERT_TRUE(doc.stage_delete({2}).is_ok());
    ASSERT_TRUE(doc.undo());  // a step to undo and one to redo
    ui.selected_ids = {3};
    const ImGuiID tab = show_history_tab();
    ASSERT_NE(tab, 0u);
    controller.start_validate_active(false);
    wait_idle();
    ASSERT_TRUE(controller.has_waiting_completions());

    ui.visible_rows_dirty = false;
    for (const char* key : {"inspector.history.undo", "inspector.history.redo", "inspector.history.discard"}) {
        press(tab, key);
    }
    undo_active(controller, ui);
    redo_active(controller, ui);
    EXPECT_EQ(doc.history.cursor, 1u);
    EXPECT_EQ(doc.history.entries.size(), 2u);
    EXPECT_EQ(doc.pending_change_count(), 1u);
    EXPECT_FALSE(ui.visible_rows_dirty);
    EXPECT_EQ(ui.selected_ids.size(), 1u);
    EXPECT_TRUE(ui.toasts.empty());

    ASSERT_EQ(controller.poll_completions().size(), 1u);
    press(tab, "inspector.history.undo");
    EXPECT_EQ(doc.history.cursor, 0u);
    EXPECT_TRUE(ui.visible_rows_dirty);
    redo_active(controller, ui);
    EXPECT_EQ(doc.history.cursor, 1u);
    press(tab, "inspector.history.discard");
    EXPECT_FALSE(doc.has_pending_changes());
    EXPECT_TRUE(ui.selected_ids.empty());
    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_EQ(ui.toasts[0].title, tr("toast.discarded"));
}

// The menus, the toolbar and the context menu draw the edit commands enabled
// by the gate's own decision: while a task runs and while its result waits to
// be installed they are drawn disabled and the gate refuses them; once it is
// installed both let them through.
TEST_F(EditGate, CommandsAreDrawnEnabledExactlyWhenTheGateLetsThemThrough) {
    open(archive("a.img"));
    app::ArchiveDocument& doc = *controller.active_document();
    ASSERT_TRUE(doc.stage_delete({1}).is_ok());
    ASSERT_TRUE(doc.stage_delete({2}).is_ok());
    ASSERT_TRUE(doc.undo());  // a step to undo and one to redo

    std::promise<void> gate;
    std::shared_future<void> released = gate.get_future().share();
    ASSERT_TRUE(app::detail::RunnerAccess::of(controller).start(app::AsyncCompletion{}, [&] {
        return [released] {
            released.wait();
            app::AsyncCompletion c;
            c.kind = app::AsyncTaskKind::Commit;
            c.message = "Rebuild canceled by user.";
            return c;
        };
    }));
    struct Case {
        const char* state;
        std::function<void()> enter;
        bool open;
    };
    const Case cases[] = {
        {"task running", [] {}, false},
        {"result waiting", [&] { gate.set_value(); wait_idle(); }, false},
        {"result installed", [&] { controller.poll_completions(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        c.enter();
        ASSERT_EQ(controller.can_edit_now(), c.open);
        const CommandContext context = command_context(controller, 1);
        const MenuStates m = menu_states(context);
        const ToolbarStates t = toolbar_states(context);
        for (const bool drawn : {m.export_selected, m.replace, m.rename, m.remove, m.undo, m.redo, m.import,
                                 m.rebuild_save, t.export_selected, t.replace, t.rename, t.remove, t.undo, t.redo,
                                 t.import, t.rebuild}) {
            EXPECT_EQ(drawn, c.open);
        }
        EXPECT_TRUE(m.select_all);
        EXPECT_EQ(controller.redo_active(), m.redo);
        EXPECT_EQ(controller.stage_rename_active(3, "renamed.col").is_ok(), m.rename);
    }
}

// Discard on a tab whose archive another program rewrote reads it again: the
// tab's new document is drawn on in the same frame, the old one is gone. A
// file that can no longer be read says so and keeps the staged changes.
TEST_F(EditGate, DiscardReadsAnArchiveChangedOnDiskAgain) {
    const std::filesystem::path img = archive("a.img");
    open(img);
    ASSERT_TRUE(controller.active_document()->stage_delete({1}).is_ok());
    ui.selected_ids = {2};
    const ImGuiID tab = show_history_tab();
    ASSERT_NE(tab, 0u);
    app::doctest::write_archive(img, {"x.dff", "y.dff", "z.dff", "w.dff"});
    const std::uint64_t serial = controller.document_serial(0);

    press(tab, "inspector.history.discard");
    EXPECT_NE(controller.document_serial(0), serial);
    EXPECT_EQ(app::doctest::names_of(*controller.active_document()),
              (std::vector<std::string>{"x.dff", "y.dff", "z.dff", "w.dff"}));
    EXPECT_TRUE(ui.selected_ids.empty());
    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_EQ(ui.toasts[0].title, tr("toast.discarded"));

    ASSERT_TRUE(controller.active_document()->stage_delete({1}).is_ok());
    std::filesystem::remove(img);
    press(tab, "inspector.history.discard");
    ASSERT_EQ(ui.toasts.size(), 2u);
    EXPECT_TRUE(ui.toasts[1].is_error);
    EXPECT_EQ(ui.toasts[1].title, "Archive file does not exist.");
    EXPECT_TRUE(controller.active_document()->has_pending_changes());
}

}  // namespace
}  // namespace zedireve::ui
