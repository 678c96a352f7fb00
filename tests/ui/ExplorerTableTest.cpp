// The explorer table in headless frames over a real controller: sorting,
// filtering, mouse and keyboard selection, previews, the context menu and
// the clipper.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ExplorerFixtures.h"
#include "ui/ExplorerTable.h"

namespace zedireve::ui {
namespace {

namespace fs = std::filesystem;
using fixtures::OpenArchive;

// Dear ImGui frames without a window or renderer; input is set before a
// frame the way the GLFW backend sets it (io.KeysDown by GLFW key codes).
class Frames {
public:
    explicit Frames(ImVec2 display = ImVec2(1280, 800)) {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = display;
        io.DeltaTime = 1.0f / 60.0f;
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        // The GLFW backend's key map.
        const std::pair<ImGuiKey, int> keys[] = {
            {ImGuiKey_Tab, GLFW_KEY_TAB},           {ImGuiKey_LeftArrow, GLFW_KEY_LEFT},
            {ImGuiKey_RightArrow, GLFW_KEY_RIGHT},  {ImGuiKey_UpArrow, GLFW_KEY_UP},
            {ImGuiKey_DownArrow, GLFW_KEY_DOWN},    {ImGuiKey_PageUp, GLFW_KEY_PAGE_UP},
            {ImGuiKey_PageDown, GLFW_KEY_PAGE_DOWN}, {ImGuiKey_Home, GLFW_KEY_HOME},
            {ImGuiKey_End, GLFW_KEY_END},           {ImGuiKey_Insert, GLFW_KEY_INSERT},
            {ImGuiKey_Delete, GLFW_KEY_DELETE},     {ImGuiKey_Backspace, GLFW_KEY_BACKSPACE},
            {ImGuiKey_Space, GLFW_KEY_SPACE},       {ImGuiKey_Enter, GLFW_KEY_ENTER},
            {ImGuiKey_Escape, GLFW_KEY_ESCAPE},     {ImGuiKey_KeyPadEnter, GLFW_KEY_KP_ENTER},
            {ImGuiKey_A, GLFW_KEY_A},               {ImGuiKey_C, GLFW_KEY_C},
            {ImGuiKey_V, GLFW_KEY_V},               {ImGuiKey_X, GLFW_KEY_X},
            {ImGuiKey_Y, GLFW_KEY_Y},               {ImGuiKey_Z, GLFW_KEY_Z},
        };
        for (const auto& [imgui_key, glfw_key] : keys) io.KeyMap[imgui_key] = glfw_key;
        io.Fonts->Build();
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
    }
    ~Frames() { ImGui::DestroyContext(context_); }
    Frames(const Frames&) = delete;
    Frames& operator=(const Frames&) = delete;

    void frame(const std::function<void()>& draw) {
        ImGui::NewFrame();
        draw();
        ImGui::Render();
    }
    void mouse(ImVec2 pos) { ImGui::GetIO().MousePos = pos; }
    // Press and release of a mouse button at `pos`, one frame each after the move.
    void click(ImVec2 pos, const std::function<void()>& draw, int button = 0) {
        mouse(pos);
        frame(draw);
        ImGui::GetIO().MouseDown[button] = true;
        frame(draw);
        ImGui::GetIO().MouseDown[button] = false;
        frame(draw);
    }
    void double_click(ImVec2 pos, const std::function<void()>& draw) {
        click(pos, draw);
        ImGui::GetIO().MouseDown[0] = true;
        frame(draw);
        ImGui::GetIO().MouseDown[0] = false;
        frame(draw);
    }
    void press(int glfw_key, const std::function<void()>& draw) {
        ImGui::GetIO().KeysDown[glfw_key] = true;
        frame(draw);
        ImGui::GetIO().KeysDown[glfw_key] = false;
        frame(draw);
    }

private:
    ImGuiContext* context_ = nullptr;
};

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

ImGuiWindow* table_window() {
    static constexpr char kPrefix[] = "Host/##ArchiveExplorerTable_";
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        if (std::strncmp(w->Name, kPrefix, sizeof kPrefix - 1) == 0) return w;
    }
    return nullptr;
}

bool table_drawn() {
    const ImGuiWindow* w = table_window();
    return w && w->LastFrameActive == ImGui::GetFrameCount();
}

// Id of the selectable of the row of `entry_id`, as the table builds it.
ImGuiID row_item_id(std::uint64_t entry_id) {
    ImGuiWindow* host = ImGui::FindWindowByName("Host");
    const ImGuiID table_id = host->GetID("##ArchiveExplorerTable");
    const int key = static_cast<int>(entry_id & 0x7FFFFFFFu);
    const ImGuiID seed = ImHashData(&key, sizeof key, table_id);
    const std::string label = "##row_" + std::to_string(entry_id);
    return ImHashStr(label.c_str(), 0, seed);
}

// A point over the row of `entry_id`, found by hovering down the status column.
std::optional<ImVec2> row_point(Frames& frames, const std::function<void()>& draw, std::uint64_t entry_id) {
    const ImGuiWindow* w = table_window();
    if (!w) return std::nullopt;
    const ImGuiID id = row_item_id(entry_id);
    for (float y = w->Rect().Min.y + 1.0f; y < w->Rect().Max.y; y += 3.0f) {
        const ImVec2 p(w->Rect().Min.x + 40.0f, y);
        frames.mouse(p);
        frames.frame(draw);
        if (ImGui::GetCurrentContext()->HoveredId == id) return p;
    }
    return std::nullopt;
}

std::vector<std::string> visible_names(const UiState& ui, const app::ArchiveDocument& doc) {
    std::vector<std::string> names;
    for (std::size_t position : ui.visible_rows) names.push_back(doc.entries[position].name);
    return names;
}

class ExplorerTable : public ::testing::Test {
protected:
    void SetUp() override { fixtures::use_english(); }
    Frames frames;
    UiState ui;
};

TEST_F(ExplorerTable, NoActiveDocumentDrawsNothing) {
    OpenArchive a({"a.dff"});
    a.controller.active_tab.reset();
    ui.selected_ids = {5};
    frames.frame(TableView{a, ui});
    EXPECT_FALSE(table_drawn());
    EXPECT_TRUE(ui.visible_rows_dirty);
    EXPECT_TRUE(ui.visible_rows.empty());
    EXPECT_EQ(ui.selected_ids.size(), 1u);
}

TEST_F(ExplorerTable, SortsByNameFirstAndFiltersOnTheFrameAfterAnEdit) {
    OpenArchive a({"d.dff", "b.txd", "a.col", "c.dff"});
    const TableView view{a, ui};
    frames.frame(view);
    ASSERT_TRUE(table_drawn());
    // The table's default (Filename ascending) wins over the criteria's Id.
    EXPECT_EQ(ui.entry_filter.sort_column, app::EntrySortColumn::Name);
    EXPECT_TRUE(ui.entry_filter.ascending);
    EXPECT_EQ(visible_names(ui, a.doc()), (std::vector<std::string>{"a.col", "b.txd", "c.dff", "d.dff"}));
    EXPECT_FALSE(ui.visible_rows_dirty);

    // Ctrl+F focuses the search box; a typed character edits the criteria.
    ui.focus_search_request = true;
    frames.frame(view);
    EXPECT_FALSE(ui.focus_search_request);
    frames.frame(view);
    ImGui::GetIO().AddInputCharacter('B');
    frames.frame(view);
    EXPECT_EQ(ui.entry_filter.search, "B");
    EXPECT_TRUE(ui.visible_rows_dirty);
    EXPECT_EQ(ui.visible_rows.size(), 4u);  // not before the next frame
    frames.frame(view);
    EXPECT_EQ(visible_names(ui, a.doc()), (std::vector<std::string>{"b.txd"}));

    // Hiding Deleted entries in the settings refreshes the rows.
    frames.click(ImVec2(640.0f, 780.0f), view);  // the search box lets go of the keyboard
    ui.entry_filter.search.clear();
    ui.visible_rows_dirty = true;
    ASSERT_TRUE(a.doc().stage_delete({a.id_of("a.col")}).is_ok());
    frames.frame(view);
    EXPECT_EQ(ui.visible_rows.size(), 4u);
    a.controller.settings.show_deleted_entries = false;
    frames.frame(view);
    EXPECT_EQ(visible_names(ui, a.doc()), (std::vector<std::string>{"b.txd", "c.dff", "d.dff"}));
}

TEST_F(ExplorerTable, StatusHeaderSortsAscendingThenDescending) {
    OpenArchive a({"a.dff", "b.txd", "c.col"});
    const TableView view{a, ui};
    ASSERT_TRUE(a.doc().stage_delete({a.id_of("a.dff")}).is_ok());
    frames.frame(view);
    const ImRect r = table_window()->Rect();
    const ImVec2 status_header(r.Min.x + 30.0f, r.Min.y + 6.0f);
    frames.click(status_header, view);
    EXPECT_EQ(ui.entry_filter.sort_column, app::EntrySortColumn::Status);
    EXPECT_TRUE(ui.entry_filter.ascending);
    EXPECT_EQ(visible_names(ui, a.doc()), (std::vector<std::string>{"b.txd", "c.col", "a.dff"}));
    frames.mouse(ImVec2(r.Max.x - 5.0f, r.Max.y - 5.0f));  // away, so the next press is a new click
    frames.frame(view);
    frames.click(status_header, view);
    EXPECT_FALSE(ui.entry_filter.ascending);
    EXPECT_EQ(visible_names(ui, a.doc()).front(), "a.dff");
}

TEST_F(ExplorerTable, ClicksKeysAndPreviews) {
    OpenArchive a({"a.dff", "b.txd", "c.col", "d.dff"});
    const TableView view{a, ui};
    frames.frame(view);
    const std::optional<ImVec2> b = row_point(frames, view, a.id_of("b.txd"));
    ASSERT_TRUE(b.has_value());
    frames.click(*b, view);
    EXPECT_EQ(ui.selected_ids, (std::unordered_set<std::uint64_t>{a.id_of("b.txd")}));
    EXPECT_EQ(ui.last_clicked_row, 1u);

    // The table has the keyboard focus now: Down moves, Ctrl+A selects every row.
    frames.press(GLFW_KEY_DOWN, view);
    EXPECT_EQ(ui.selected_ids, (std::unordered_set<std::uint64_t>{a.id_of("c.col")}));
    EXPECT_EQ(ui.anchor_entry_id, a.id_of("c.col"));
    ImGui::GetIO().KeyCtrl = true;
    frames.press(GLFW_KEY_A, view);
    ImGui::GetIO().KeyCtrl = false;
    EXPECT_EQ(ui.selected_ids.size(), 4u);
    EXPECT_EQ(ui.anchor_entry_id, a.id_of("a.dff"));
    EXPECT_EQ(ui.last_clicked_row, 2u);

    // A double-click hands a TXD entry to its bench.
    frames.double_click(*b, view);
    EXPECT_EQ(ui.txd_preview_request, a.id_of("b.txd"));
    EXPECT_EQ(ui.active_workspace, Workspace::TxdBench);

    // A Deleted model is not handed over: the loader would ignore it.
    ui.txd_preview_request.reset();
    ui.active_workspace = Workspace::Explorer;
    ASSERT_TRUE(a.doc().stage_delete({a.id_of("d.dff")}).is_ok());
    frames.frame(view);
    const std::optional<ImVec2> d = row_point(frames, view, a.id_of("d.dff"));
    ASSERT_TRUE(d.has_value());
    frames.double_click(*d, view);
    EXPECT_EQ(ui.selected_ids, (std::unordered_set<std::uint64_t>{a.id_of("d.dff")}));
    EXPECT_FALSE(ui.dff_preview_request.has_value());
    EXPECT_EQ(ui.active_workspace, Workspace::Explorer);
}

// Every item of the open context menu: hovered in turn, whether it is enabled.
std::vector<std::pair<ImGuiID, bool>> context_items(Frames& frames, const std::function<void()>& draw) {
    std::vector<std::pair<ImGuiID, bool>> items;
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    if (g.OpenPopupStack.empty() || !g.OpenPopupStack.back().Window) return items;
    const ImRect r = g.OpenPopupStack.back().Window->Rect();
    for (float y = r.Min.y + 1.0f; y < r.Max.y; y += 2.0f) {
        frames.mouse(ImVec2((r.Min.x + r.Max.x) * 0.5f, y));
        frames.frame(draw);
        if (g.HoveredId != 0 && (items.empty() || items.back().first != g.HoveredId)) {
            items.emplace_back(g.HoveredId, !g.HoveredIdDisabled);
        }
    }
    return items;
}

TEST_F(ExplorerTable, ContextMenuSelectsTheRowAndIsDisabledWhileBusy) {
    OpenArchive a({"a.dff", "b.txd", "c.col"});
    const TableView view{a, ui};
    frames.frame(view);
    ui.selected_ids = {a.id_of("b.txd"), a.id_of("c.col")};
    ui.anchor_entry_id = a.id_of("c.col");
    const std::optional<ImVec2> p = row_point(frames, view, a.id_of("a.dff"));
    ASSERT_TRUE(p.has_value());

    // Right click outside the selection: that row alone; idle, all six items but
    // those needing one selected entry are enabled.
    frames.click(*p, view, 1);
    frames.frame(view);
    EXPECT_EQ(ui.selected_ids, (std::unordered_set<std::uint64_t>{a.id_of("a.dff")}));
    EXPECT_EQ(ui.anchor_entry_id, a.id_of("a.dff"));
    std::vector<std::pair<ImGuiID, bool>> items = context_items(frames, view);
    ASSERT_EQ(items.size(), 5u);  // preview, export, replace, rename, delete
    for (const auto& [id, enabled] : items) EXPECT_TRUE(enabled);

    // Delete is requested for the selection.
    ImGuiWindow* popup = ImGui::GetCurrentContext()->OpenPopupStack.back().Window;
    const ImGuiID delete_id = popup->GetID(app::Localization::instance().tr_c("explorer.ctx.delete"));
    EXPECT_EQ(items.back().first, delete_id);
    const ImRect pr = popup->Rect();
    for (float y = pr.Max.y - 2.0f; y > pr.Min.y; y -= 2.0f) {
        frames.mouse(ImVec2((pr.Min.x + pr.Max.x) * 0.5f, y));
        frames.frame(view);
        if (ImGui::GetCurrentContext()->HoveredId == delete_id) {
            frames.click(ImVec2((pr.Min.x + pr.Max.x) * 0.5f, y), view);
            break;
        }
    }
    EXPECT_TRUE(ui.open_delete_modal);
    EXPECT_EQ(ui.delete_ids, std::vector<std::uint64_t>{a.id_of("a.dff")});

    // While a task runs: every item disabled, a double-click does nothing.
    a.hold_busy();
    frames.click(*p, view, 1);
    frames.frame(view);
    items = context_items(frames, view);
    ASSERT_EQ(items.size(), 5u);
    for (const auto& [id, enabled] : items) EXPECT_FALSE(enabled);
    frames.mouse(ImVec2(2.0f, ImGui::GetIO().DisplaySize.y - 2.0f));
    frames.click(ImVec2(2.0f, ImGui::GetIO().DisplaySize.y - 2.0f), view);  // closes the menu
    frames.double_click(*p, view);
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
        for (int i = 0; i < 3; ++i) frames.frame(view);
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
