// The explorer table in headless frames over a real controller: sorting,
// filtering, mouse and keyboard selection, previews, the context menu and
// the clipper.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ExplorerFixtures.h"
#include "ExplorerRows.h"
#include "support/HeadlessGui.h"
#include "ui/ExplorerTable.h"

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;
using fixtures::OpenArchive;

using test::HeadlessGui;
using Draw = HeadlessGui::Draw;

// A press and release of the right button at `pos`.
void right_click(HeadlessGui& gui, ImVec2 pos, const Draw& draw) {
    gui.move_mouse(pos);
    gui.frame(draw);
    ImGui::GetIO().MouseDown[1] = true;
    gui.frame(draw);
    ImGui::GetIO().MouseDown[1] = false;
    gui.frame(draw);
}

using explorer_rows::double_click;

// A window named "Host" over the display with the table in it.
struct TableView {
    OpenArchive& archive;
    UiState& ui;

    void operator()() const {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("Host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        render_explorer_table(archive.controller, ui, nullptr, FontBundle{});
        ImGui::End();
    }
};

ImGuiWindow* table_window() { return explorer_rows::table_window("Host"); }

bool table_drawn() {
    const ImGuiWindow* w = table_window();
    return w && w->LastFrameActive == ImGui::GetFrameCount();
}

std::optional<ImVec2> row_point(HeadlessGui& gui, const Draw& draw, std::uint64_t entry_id) {
    return explorer_rows::row_point(gui, draw, "Host", entry_id);
}

std::vector<std::string> visible_names(const UiState& ui, const app::ArchiveDocument& doc) {
    std::vector<std::string> names;
    for (std::size_t position : ui.visible_rows) names.push_back(doc.entries[position].name);
    return names;
}

class ExplorerTable : public ::testing::Test {
protected:
    void SetUp() override { fixtures::use_english(); }
    HeadlessGui gui;
    UiState ui;
};

TEST_F(ExplorerTable, NoActiveDocumentDrawsNothing) {
    OpenArchive a({"a.dff"});
    a.controller.active_tab.reset();
    ui.selected_ids = {5};
    gui.frame(TableView{a, ui});
    EXPECT_FALSE(table_drawn());
    EXPECT_TRUE(ui.visible_rows_dirty);
    EXPECT_TRUE(ui.visible_rows.empty());
    EXPECT_EQ(ui.selected_ids.size(), 1u);
}

TEST_F(ExplorerTable, SortsByNameFirstAndFiltersOnTheFrameAfterAnEdit) {
    OpenArchive a({"d.dff", "b.txd", "a.col", "c.dff"});
    const TableView view{a, ui};
    gui.frame(view);
    ASSERT_TRUE(table_drawn());
    // The table's default (Filename ascending) wins over the criteria's Id.
    EXPECT_EQ(ui.entry_filter.sort_column, app::EntrySortColumn::Name);
    EXPECT_TRUE(ui.entry_filter.ascending);
    EXPECT_EQ(visible_names(ui, a.doc()), (std::vector<std::string>{"a.col", "b.txd", "c.dff", "d.dff"}));
    EXPECT_FALSE(ui.visible_rows_dirty);

    // Ctrl+F focuses the search box; a typed character edits the criteria.
    ui.focus_search_request = true;
    gui.frame(view);
    EXPECT_FALSE(ui.focus_search_request);
    gui.frame(view);
    ImGui::GetIO().AddInputCharacter('B');
    gui.frame(view);
    EXPECT_EQ(ui.entry_filter.search, "B");
    EXPECT_TRUE(ui.visible_rows_dirty);
    EXPECT_EQ(ui.visible_rows.size(), 4u);  // not before the next frame
    gui.frame(view);
    EXPECT_EQ(visible_names(ui, a.doc()), (std::vector<std::string>{"b.txd"}));

    // Hiding Deleted entries in the settings refreshes the rows.
    gui.click(ImVec2(640.0f, 780.0f), view);  // the search box lets go of the keyboard
    ui.entry_filter.search.clear();
    ui.visible_rows_dirty = true;
    ASSERT_TRUE(a.doc().stage_delete({a.id_of("a.col")}).is_ok());
    gui.frame(view);
    EXPECT_EQ(ui.visible_rows.size(), 4u);
    a.controller.settings.show_deleted_entries = false;
    gui.frame(view);
    EXPECT_EQ(visible_names(ui, a.doc()), (std::vector<std::string>{"b.txd", "c.dff", "d.dff"}));
}

TEST_F(ExplorerTable, StatusHeaderSortsAscendingThenDescending) {
    OpenArchive a({"a.dff", "b.txd", "c.col"});
    const TableView view{a, ui};
    ASSERT_TRUE(a.doc().stage_delete({a.id_of("a.dff")}).is_ok());
    gui.frame(view);
    const ImRect r = table_window()->Rect();
    const ImVec2 status_header(r.Min.x + 30.0f, r.Min.y + 6.0f);
    gui.click(status_header, view);
    EXPECT_EQ(ui.entry_filter.sort_column, app::EntrySortColumn::Status);
    EXPECT_TRUE(ui.entry_filter.ascending);
    EXPECT_EQ(visible_names(ui, a.doc()), (std::vector<std::string>{"b.txd", "c.col", "a.dff"}));
    gui.move_mouse(ImVec2(r.Max.x - 5.0f, r.Max.y - 5.0f));  // away, so the next press is a new click
    gui.frame(view);
    gui.click(status_header, view);
    EXPECT_FALSE(ui.entry_filter.ascending);
    EXPECT_EQ(visible_names(ui, a.doc()).front(), "a.dff");
}

TEST_F(ExplorerTable, ClicksKeysAndPreviews) {
    OpenArchive a({"a.dff", "b.txd", "c.col", "d.dff"});
    const TableView view{a, ui};
    gui.frame(view);
    const std::optional<ImVec2> b = row_point(gui, view, a.id_of("b.txd"));
    ASSERT_TRUE(b.has_value());
    gui.click(*b, view);
    EXPECT_EQ(ui.selected_ids, (std::unordered_set<std::uint64_t>{a.id_of("b.txd")}));
    EXPECT_EQ(ui.last_clicked_row, 1u);

    // The table has the keyboard focus now: Down moves, Ctrl+A selects every row.
    gui.press_key(GLFW_KEY_DOWN, view);
    EXPECT_EQ(ui.selected_ids, (std::unordered_set<std::uint64_t>{a.id_of("c.col")}));
    EXPECT_EQ(ui.anchor_entry_id, a.id_of("c.col"));
    gui.set_ctrl(true);
    gui.press_key(GLFW_KEY_A, view);
    gui.set_ctrl(false);
    EXPECT_EQ(ui.selected_ids.size(), 4u);
    EXPECT_EQ(ui.anchor_entry_id, a.id_of("a.dff"));
    EXPECT_EQ(ui.last_clicked_row, 2u);

    // A double-click hands a TXD entry to its bench.
    double_click(gui, *b, view);
    EXPECT_EQ(ui.txd_preview_request, a.id_of("b.txd"));
    EXPECT_EQ(ui.active_workspace, Workspace::TxdBench);

    // A Deleted model is not handed over: the loader would ignore it.
    ui.txd_preview_request.reset();
    ui.active_workspace = Workspace::Explorer;
    ASSERT_TRUE(a.doc().stage_delete({a.id_of("d.dff")}).is_ok());
    gui.frame(view);
    const std::optional<ImVec2> d = row_point(gui, view, a.id_of("d.dff"));
    ASSERT_TRUE(d.has_value());
    double_click(gui, *d, view);
    EXPECT_EQ(ui.selected_ids, (std::unordered_set<std::uint64_t>{a.id_of("d.dff")}));
    EXPECT_FALSE(ui.dff_preview_request.has_value());
    EXPECT_EQ(ui.active_workspace, Workspace::Explorer);
}

// Every item of the open context menu: hovered in turn, whether it is enabled.
std::vector<std::pair<ImGuiID, bool>> context_items(HeadlessGui& gui, const Draw& draw) {
    std::vector<std::pair<ImGuiID, bool>> items;
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    if (g.OpenPopupStack.empty() || !g.OpenPopupStack.back().Window) return items;
    const ImRect r = g.OpenPopupStack.back().Window->Rect();
    for (float y = r.Min.y + 1.0f; y < r.Max.y; y += 2.0f) {
        gui.move_mouse(ImVec2((r.Min.x + r.Max.x) * 0.5f, y));
        gui.frame(draw);
        if (g.HoveredId != 0 && (items.empty() || items.back().first != g.HoveredId)) {
            items.emplace_back(g.HoveredId, !g.HoveredIdDisabled);
        }
    }
    return items;
}

TEST_F(ExplorerTable, ContextMenuSelectsTheRowAndIsDisabledWhileBusy) {
    OpenArchive a({"a.dff", "b.txd", "c.col"});
    const TableView view{a, ui};
    gui.frame(view);
    ui.selected_ids = {a.id_of("b.txd"), a.id_of("c.col")};
    ui.anchor_entry_id = a.id_of("c.col");
    const std::optional<ImVec2> p = row_point(gui, view, a.id_of("a.dff"));
    ASSERT_TRUE(p.has_value());

    // Right click outside the selection: that row alone; idle, all six items but
    // those needing one selected entry are enabled.
    right_click(gui, *p, view);
    gui.frame(view);
    EXPECT_EQ(ui.selected_ids, (std::unordered_set<std::uint64_t>{a.id_of("a.dff")}));
    EXPECT_EQ(ui.anchor_entry_id, a.id_of("a.dff"));
    std::vector<std::pair<ImGuiID, bool>> items = context_items(gui, view);
    ASSERT_EQ(items.size(), 5u);  // preview, export, replace, rename, delete
    for (const auto& [id, enabled] : items) EXPECT_TRUE(enabled);

    // Delete is requested for the selection.
    ImGuiWindow* popup = ImGui::GetCurrentContext()->OpenPopupStack.back().Window;
    const ImGuiID delete_id = popup->GetID(app::Localization::instance().tr_c("explorer.ctx.delete"));
    EXPECT_EQ(items.back().first, delete_id);
    const ImRect pr = popup->Rect();
    for (float y = pr.Max.y - 2.0f; y > pr.Min.y; y -= 2.0f) {
        gui.move_mouse(ImVec2((pr.Min.x + pr.Max.x) * 0.5f, y));
        gui.frame(view);
        if (ImGui::GetCurrentContext()->HoveredId == delete_id) {
            gui.click(ImVec2((pr.Min.x + pr.Max.x) * 0.5f, y), view);
            break;
        }
    }
    EXPECT_TRUE(ui.open_delete_modal);
    EXPECT_EQ(ui.delete_ids, std::vector<std::uint64_t>{a.id_of("a.dff")});

    // While a task runs: every item disabled, a double-click does nothing.
    a.hold_busy();
    right_click(gui, *p, view);
    gui.frame(view);
    items = context_items(gui, view);
    ASSERT_EQ(items.size(), 5u);
    for (const auto& [id, enabled] : items) EXPECT_FALSE(enabled);
    gui.move_mouse(ImVec2(2.0f, ImGui::GetIO().DisplaySize.y - 2.0f));
    gui.click(ImVec2(2.0f, ImGui::GetIO().DisplaySize.y - 2.0f), view);  // closes the menu
    double_click(gui, *p, view);
    EXPECT_FALSE(ui.dff_preview_request.has_value());
    EXPECT_EQ(ui.active_workspace, Workspace::Explorer);
}

// The clipper submits the rows in view only: 16,000 rows cost what 40 do.
// Vertices cannot tell, as text outside the window is culled anyway; the
// table's row counter can.
TEST_F(ExplorerTable, SixteenThousandRowsSubmitAboutFortyRows) {
    auto rows_submitted = [&](std::size_t count) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < count; ++i) names.push_back("e" + std::to_string(i) + ".dff");
        OpenArchive a(names);
        UiState local;
        const TableView view{a, local};
        for (int i = 0; i < 3; ++i) gui.frame(view);
        EXPECT_EQ(local.visible_rows.size(), count);
        const ImGuiTable* table = ImGui::TableFindByID(ImGui::FindWindowByName("Host")->GetID("##ArchiveExplorerTable"));
        return std::pair(table ? table->CurrentRow : -1, ImGui::GetIO().MetricsRenderVertices);
    };
    const auto [forty_rows, forty_vertices] = rows_submitted(40);
    const auto [many_rows, many_vertices] = rows_submitted(16000);
    EXPECT_GE(forty_rows, 40);  // the header row and all 40
    EXPECT_LE(many_rows, forty_rows + 10);
    EXPECT_LT(many_vertices, forty_vertices * 3 / 2);
}

}  // namespace
}  // namespace zedireve::ui
