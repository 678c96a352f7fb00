// Layout at every window size and interface scale.
//   rules    the sizing functions as tables of cases
//   frames   the whole window in headless frames with the real fonts and theme
//            at scales 1, 1.25 and 1.5, in windows of 1024 x 700, 1400 x 860
//            and 1920 x 1080 (raised to the least window of the scale)

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "GuiContext.h"
#include "MainViewFixture.h"
#include "support/HeadlessGui.h"
#include "ui/AppRunner.h"
#include "ui/DffBenchView.h"
#include "ui/ExplorerTable.h"
#include "ui/Fonts.h"
#include "ui/Icons.h"
#include "ui/InspectorPanel.h"
#include "ui/Layout.h"
#include "ui/MainView.h"
#include "ui/Theme.h"
#include "ui/TxdBenchView.h"

namespace zedireve::ui {
namespace {

using test::HeadlessGui;

// The theme's style at `scale` with the UI font at 15 x `font_scale`.
LayoutMetrics metrics_at(float scale, float font_scale = 0.0f) {
    test::GuiContext gui;
    apply_modern_dark_theme(scale);
    return layout_metrics(ImGui::GetStyle(), kBaseFontSize * (font_scale > 0.0f ? font_scale : scale));
}

// ---------------------------------------------------------------------------
// Rules

TEST(LayoutRules, ItemsFlowOntoANewLineWhereTheyCrossTheEdge) {
    struct Case {
        std::vector<float> widths;
        float available;
        std::vector<bool> starts;
        int lines;
    };
    const Case cases[] = {
        {{}, 100, {}, 0},
        {{40, 40}, 100, {true, false}, 1},
        {{46, 46}, 100, {true, false}, 1},             // 46 + 8 + 46: exactly to the edge
        {{40, 40, 40}, 100, {true, false, true}, 2},   // the third crosses it
        {{150, 20, 20}, 100, {true, true, false}, 2},  // wider than the line: alone on its own
    };
    for (const Case& c : cases) {
        const RowFlow flow = flow_items(c.widths, c.available, 8.0f);
        EXPECT_EQ(flow.starts_line, c.starts) << c.widths.size() << " items in " << c.available;
        EXPECT_EQ(flow.lines, c.lines) << c.widths.size() << " items in " << c.available;
    }
}

TEST(LayoutRules, BarsAndPanelsKeepTheirSizesAtScaleOneAndHoldTheirLinesAtEveryScale) {
    const LayoutMetrics one = metrics_at(1.0f);
    EXPECT_FLOAT_EQ(one.scale, 1.0f);
    EXPECT_FLOAT_EQ(one.frame_height, kBaseFrameHeight);
    EXPECT_FLOAT_EQ(bar_height(one, kSwitcherHeight), 38.0f);
    EXPECT_FLOAT_EQ(bar_height(one, kToolbarHeight), 44.0f);
    EXPECT_FLOAT_EQ(status_bar_height(one.font_size), 30.0f);
    EXPECT_FLOAT_EQ(panel_height(one, 118.0f, 3), 118.0f);  // the comparison's top panel
    EXPECT_FLOAT_EQ(panel_height(one, 155.0f, 4), 155.0f);  // the batch configuration

    // Theme and fonts scaled alike, and fonts scaled by the monitor alone.
    const LayoutMetrics scaled[] = {metrics_at(1.25f), metrics_at(1.5f), metrics_at(2.0f), metrics_at(1.0f, 1.5f)};
    for (const LayoutMetrics& m : scaled) {
        for (int lines = 1; lines <= 3; ++lines) {
            EXPECT_FLOAT_EQ(bar_height(m, kToolbarHeight, lines) - 2.0f * bar_padding_y(m, kToolbarHeight),
                            lines_height(m, lines))
                << m.scale;
            EXPECT_GE(panel_height(m, 118.0f, lines + 3), lines_height(m, lines + 3) + 2.0f * m.window_padding_y)
                << m.scale;
        }
        EXPECT_GE(status_bar_height(m.font_size), 2.0f * m.font_size) << m.scale;
        EXPECT_GT(bar_height(m, kSwitcherHeight), bar_height(one, kSwitcherHeight)) << m.scale;
    }
    EXPECT_FLOAT_EQ(bar_height(metrics_at(1.5f), kToolbarHeight), 66.0f);
    EXPECT_FLOAT_EQ(lines_height(one, 0), 0.0f);
}

TEST(LayoutRules, WidthsMakeRoomForTheirText) {
    const LayoutMetrics m = metrics_at(1.5f);  // frame padding 15, frame 40.5, inner spacing 9
    EXPECT_FLOAT_EQ(button_width(m, 100), 130);
    EXPECT_FLOAT_EQ(sized_button_width(m, 130, 50), 195);   // the designed width, scaled
    EXPECT_FLOAT_EQ(sized_button_width(m, 130, 200), 230);  // a longer text widens it
    EXPECT_FLOAT_EQ(checkbox_width(m, 60), 40.5f + 9 + 60);
    EXPECT_FLOAT_EQ(checkbox_width(m, 0), 40.5f);
    EXPECT_FLOAT_EQ(combo_width(m, 120, 50), 180);
    EXPECT_FLOAT_EQ(combo_width(m, 120, 200), 200 + 30 + 40.5f);  // its widest item and the arrow

    struct Field {
        float available, trailing, expected;
    };
    for (const Field& f : {Field{1000, 200, 430}, Field{500, 200, 300}, Field{300, 200, 160}}) {
        EXPECT_FLOAT_EQ(field_width(f.available, f.trailing, 430, 160), f.expected) << f.available;
    }

    const LayoutMetrics one = metrics_at(1.0f);
    // Four labels of 210 with their 4 pixels and 18 of spacing take 232 before padding.
    const float labels[] = {60, 42, 58, 50};
    struct Tabs {
        float available, expected;
    };
    for (const Tabs& t : {Tabs{400, 10}, Tabs{312, 10}, Tabs{300, 8}, Tabs{250, 3}, Tabs{200, 3}}) {
        EXPECT_FLOAT_EQ(tab_padding_x(one, labels, t.available, 3), t.expected) << t.available;
    }
    EXPECT_FLOAT_EQ(tab_padding_x(one, labels, 200, 12), 10);  // never more than the style's
    EXPECT_FLOAT_EQ(tab_padding_x(one, {}, 0, 3), 10);
    EXPECT_FLOAT_EQ(tab_bar_width(one, labels, 10), 312);  // where the style's padding just fits
    EXPECT_FLOAT_EQ(tab_bar_width(one, labels, 3), 256);
    EXPECT_FLOAT_EQ(tab_bar_width(one, {}, 3), 0);

    struct Switcher {
        float available, widest, expected;
    };
    const Switcher switchers[] = {
        {1368, 81, 158},           // five of 158 fit
        {700, 81, (700 - 32) / 5.0f},  // an equal share
        {500, 100, 120},           // never less than the widest text
    };
    for (const Switcher& s : switchers) {
        EXPECT_FLOAT_EQ(switcher_button_width(one, s.available, s.widest), s.expected) << s.available;
    }
}

TEST(ToolbarOverflow, LastItemsMoveIntoTheMenuAndNoSeparatorEndsTheBar) {
    // Three buttons, a separator, two buttons: 294 pixels with the spacing of 8.
    const std::vector<ToolbarSlot> slots = {{50, false}, {50, false}, {50, false},
                                            {4, true},   {50, false}, {50, false}};
    struct Case {
        float available;
        std::size_t shown;
    };
    const Case cases[] = {
        {294, 6},  // all of them: no overflow button
        {293, 5},  // the overflow button (30) takes the last one's place
        {250, 3},  // the separator would end the bar
        {100, 1},
        {20, 0},   // the overflow button alone
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toolbar_shown_count(slots, c.available, 8.0f, 30.0f), c.shown) << c.available;
    }
}

TEST(ExplorerSizes, FilterRowKeepsClearAndTheBoxesGiveWayInTurn) {
    const LayoutMetrics m = metrics_at(1.0f);
    struct Case {
        float available;
        FilterRowLayout expected;
    };
    // Clear 50 wide, the showing text 100, three gaps of 8.
    const Case cases[] = {
        {1000, {280, 115, false}},
        {500, {211, 115, false}},  // the search box gives way first
        {400, {120, 106, false}},  // then the extension box
        {350, {169, 115, true}},   // the showing text moves below
    };
    for (const Case& c : cases) {
        const FilterRowLayout row = filter_row_layout(m, c.available, 50, 100);
        EXPECT_FLOAT_EQ(row.search_width, c.expected.search_width) << c.available;
        EXPECT_FLOAT_EQ(row.ext_width, c.expected.ext_width) << c.available;
        EXPECT_EQ(row.showing_below, c.expected.showing_below) << c.available;
    }
}

TEST(ExplorerSizes, FixedColumnsShowTheirHeaderBesideTheSortArrowAndTheirWidestText) {
    const LayoutMetrics one = metrics_at(1.0f);  // sort arrow floor(15 x 0.65 + 10) = 19, cell padding 8
    EXPECT_FLOAT_EQ(explorer_column_width(one, 29, 146), 146);  // the text wins
    EXPECT_FLOAT_EQ(explorer_column_width(one, 79, 43), 90);    // the header and its arrow
    const LayoutMetrics big = metrics_at(1.5f);  // arrow floor(22.5 x 0.65 + 15) = 29, padding 12
    EXPECT_FLOAT_EQ(explorer_column_width(big, 100, 43), 117);
    // Fixed columns, Filename's 200, 16 of padding a column, 7 inner and 2 outer borders.
    EXPECT_FLOAT_EQ(explorer_table_width(one, 500, 8), 500 + 200 + 128 + 9);
    EXPECT_FLOAT_EQ(explorer_table_width(big, 500, 8), 500 + 300 + 192 + 9);
}

// The inspector's least holds its four tab labels whole beside their least
// padding (3 at scale 1), with the panel's padding and a scroll bar beside them.
TEST(ExplorerSizes, TheInspectorsLeastHoldsItsTabLabels) {
    struct Case {
        float scale;
        std::vector<float> labels;  // at that scale
        float expected;             // at scale 1
    };
    const Case cases[] = {
        {1.0f, {60, 42, 58, 50}, 287},              // 210 + 4 + 18 + 24 = 256, 20 of padding, 11 of scroll bar
        {1.0f, {40, 30, 40, 30}, kMinInspectorWidth},  // short labels: the designed least
        {1.5f, {90, 63, 87, 75}, 428 / 1.5f},       // 315 + 4 + 27 + 36 = 382, 30 and 16
        {1.25f, {75, 52.5f, 72.5f, 62.5f}, 354.5f / 1.25f},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(inspector_least_width(metrics_at(c.scale), c.labels), c.expected) << c.scale;
    }
}

// The explorer's panels in the three windows at each scale (1024 x 700 raised
// to 1225 at scale 1.5, the least window there), beside the table's need as
// the fixture archive of the frames below measures it (849 pixels at scale 1)
// and tab labels as wide as the English ones: the panels reach their least
// before the table scrolls sideways, and a smaller window never has wider ones.
TEST(ExplorerSizes, PanelsReachTheirLeastBeforeTheTableScrolls) {
    struct Case {
        float scale;
        float window;  // width
        SidePanelWidths expected;
        bool scrolls;  // the table does not fit the centre
    };
    const Case cases[] = {
        {1.0f, 1024, {200, 287}, true},          {1.0f, 1400, {200, 299}, false},
        {1.0f, 1920, {270, 340}, false},         {1.25f, 1024, {200, 283.6f}, true},
        {1.25f, 1400, {200, 283.6f}, true},      {1.25f, 1920, {270, 340}, false},
        {1.5f, 1225, {200, 285.3333f}, true},    {1.5f, 1400, {200, 285.3333f}, true},
        {1.5f, 1920, {200, 285.3333f}, true},
    };
    SidePanelWidths smaller;  // of the previous, smaller window at the same scale
    for (const Case& c : cases) {
        const LayoutMetrics m = metrics_at(c.scale);
        const float labels[] = {60 * c.scale, 42 * c.scale, 58 * c.scale, 50 * c.scale};
        const float least = inspector_least_width(m, labels);
        const float available = c.window - 2.0f * m.px(kRootPaddingX);
        const float needed = 849 * c.scale + 2.0f * m.window_padding_x;
        const SidePanelWidths w = side_panel_widths(m, available, 270, 340, needed, least);
        EXPECT_NEAR(w.sidebar, c.expected.sidebar, 1e-3) << c.scale << " " << c.window;
        EXPECT_NEAR(w.inspector, c.expected.inspector, 1e-3) << c.scale << " " << c.window;
        const float centre = available - (m.px(w.sidebar) + m.spacing_x) - m.px(w.inspector + kInspectorGap);
        EXPECT_EQ(centre < needed - 0.5f, c.scrolls) << c.scale << " " << c.window << ": centre " << centre;
        if (c.scrolls) {
            EXPECT_FLOAT_EQ(w.sidebar, kMinSidebarWidth) << c.scale << " " << c.window;
            EXPECT_FLOAT_EQ(w.inspector, least) << c.scale << " " << c.window;
        }
        if (c.window > 1300) {
            EXPECT_GE(w.sidebar, smaller.sidebar) << c.scale << " " << c.window;
            EXPECT_GE(w.inspector, smaller.inspector) << c.scale << " " << c.window;
        }
        smaller = w;
    }
}

TEST(WindowSize, TheLeastWindowHoldsEveryWorkspaceAtItsScale) {
    struct Case {
        float scale;
        int width, height;
    };
    const Case cases[] = {
        {1.0f, kWindowMinWidth, kWindowMinHeight},
        {1.25f, kWindowMinWidth, kWindowMinHeight},
        {1.5f, 1225, kWindowMinHeight},  // the texture workspace's three panes
        {2.0f, 1634, 764},               // and the explorer's panels at their least
    };
    for (const Case& c : cases) {
        const LayoutMetrics m = metrics_at(c.scale);
        const WindowSize least = minimum_window_size(m, std::max(dff_min_width(m), txd_min_width(m)));
        EXPECT_EQ(least.width, c.width) << c.scale;
        EXPECT_EQ(least.height, c.height) << c.scale;
        const float content = static_cast<float>(least.width) - 2.0f * m.px(kRootPaddingX);
        EXPECT_LE(txd_min_width(m), content) << c.scale;
        EXPECT_LE(dff_min_width(m), content) << c.scale;
        EXPECT_LE(m.px(kMinSidebarWidth + kMinCenterWidth + kMinInspectorWidth) + 2.0f * m.spacing_x, content)
            << c.scale;
    }
    // Tab labels that need a wider inspector widen it: sidebar, spacing, centre, inspector and gap, padding.
    EXPECT_EQ(minimum_window_size(metrics_at(1.0f), 0, 600).width, 200 + 8 + 280 + 608 + 16);
    // Tool workspaces wider than the explorer at its least widen it too.
    EXPECT_EQ(minimum_window_size(metrics_at(1.0f), 1500).width, 1500 + 16);
}

TEST(WorkspaceSizes, PanesScaleAndKeepTheirLeast) {
    const LayoutMetrics big = metrics_at(1.5f);
    const DffPanelSizes dff = dff_panel_sizes(big, 1400, 100);
    EXPECT_FLOAT_EQ(dff.viewport_width, 1400 - 537);  // the information panel's 350 and the gap, scaled
    EXPECT_FLOAT_EQ(dff.height, 330);
    EXPECT_FLOAT_EQ(dff_panel_sizes(big, 500, 500).viewport_width, 360);

    const TxdPaneSizes txd = txd_pane_sizes(big, 1800, 900);
    EXPECT_FLOAT_EQ(txd.grid_width, 547);  // two cards of 244.5, their gap, padding and scroll bar
    EXPECT_FLOAT_EQ(txd.preview_width, 1800 - 547 - 489);
    EXPECT_FLOAT_EQ(txd_pane_sizes(big, 900, 900).preview_width, 360);
    const ImVec2 card = txd_card_size(metrics_at(1.0f));
    EXPECT_FLOAT_EQ(card.x, 163);
    EXPECT_FLOAT_EQ(card.y, 144);  // thumbnail, two lines and padding need more than 138
}

// ---------------------------------------------------------------------------
// Frames

constexpr Workspace kWorkspaces[] = {Workspace::Explorer, Workspace::DffBench, Workspace::TxdBench,
                                     Workspace::ImgCompare, Workspace::Batch};
const ImVec2 kWindowSizes[] = {ImVec2(1024, 700), ImVec2(1400, 860), ImVec2(1920, 1080)};

// The whole window with the real fonts and theme at one interface scale.
class ScaledWindow : public MainViewFixture {
protected:
    LayoutMetrics m;
    std::string where;  // scale, size and workspace of the frames, for messages

    void use_scale(float scale) {
        apply_modern_dark_theme(scale);
        fonts = load_application_fonts(1.0f, scale);
        ASSERT_NE(fonts.description.find("Inter"), std::string::npos) << fonts.description;
        m = current_layout_metrics();
    }

    // `size`, raised to the least window of the scale.
    void use_window(ImVec2 size) {
        const WindowSize least = current_minimum_window_size();
        ImGui::GetIO().DisplaySize = ImVec2(std::max(size.x, static_cast<float>(least.width)),
                                            std::max(size.y, static_cast<float>(least.height)));
    }

    void show(Workspace workspace) {
        ui.active_workspace = workspace;
        for (int i = 0; i < 3; ++i) frame();  // what overflows shows from the frame after
        const ImVec2 size = ImGui::GetIO().DisplaySize;
        where = "scale " + std::to_string(m.scale) + ", " + std::to_string(static_cast<int>(size.x)) + " x " +
                std::to_string(static_cast<int>(size.y)) + ", workspace " +
                std::to_string(static_cast<int>(workspace)) + ": ";
    }

    // The root window, or its child `name`.
    static ImGuiWindow* window(const std::string& name) {
        return HeadlessGui::find_window(name.empty() ? "##MainRootWindow" : "##MainRootWindow/" + name);
    }

    // Nothing of the window lies past its right (`width`) or bottom edge.
    void expect_fits(const std::string& name, bool width = true, bool height = true) {
        const ImGuiWindow* w = window(name);
        ASSERT_NE(w, nullptr) << where << name;
        ASSERT_EQ(w->LastFrameActive, ImGui::GetFrameCount()) << where << name;
        if (width) {
            EXPECT_EQ(w->ScrollMax.x, 0.0f) << where << name << " is cut on the right";
        }
        if (height) {
            EXPECT_EQ(w->ScrollMax.y, 0.0f) << where << name << " is cut at the bottom";
        }
    }

    float text_width(const std::string& text) const {
        return fonts.regular->CalcTextSizeA(fonts.regular->FontSize, FLT_MAX, 0.0f, text.c_str()).x;
    }

    // No column is cut: Filename keeps its least, the type column holds its
    // longest label, every header shows beside its sort arrow; and the table
    // scrolls sideways only where the centre cannot hold it, never when
    // `must_fit`.
    void expect_columns_whole(bool must_fit) {
        ImGuiWindow* centre = window("##CenterExplorer");
        ASSERT_NE(centre, nullptr) << where;
        ImGuiTable* t = ImGui::TableFindByID(centre->GetID("##ArchiveExplorerTable"));
        ASSERT_NE(t, nullptr) << where;
        const char* const headers[] = {"explorer.col.status", "explorer.col.filename", "explorer.col.ext",
                                       "explorer.col.type", "explorer.col.sector_offset", "explorer.col.streaming",
                                       "explorer.col.archive", "explorer.col.index"};
        const LayoutMetrics m = explorer_table_metrics(this->m);
        const float arrow = std::floor(m.font_size * 0.65f + m.frame_padding_x);
        float fixed = 0.0f;
        for (int i = 0; i < 8; ++i) {
            const float given = t->Columns[i].WidthGiven;
            EXPECT_GE(given + m.cell_padding_x - arrow, text_width(tr(headers[i])) - 0.5f) << where << headers[i];
            if (i != 1) fixed += given;
        }
        EXPECT_GE(t->Columns[1].WidthGiven, m.px(kMinFilenameWidth) - 0.5f) << where;
        EXPECT_GE(t->Columns[3].WidthGiven, text_width(tr("category.txd"))) << where;
        const float room = centre->ContentRegionRect.GetWidth() - m.scrollbar_size;
        if (must_fit) {
            EXPECT_GE(room, explorer_table_width(m, fixed, 8)) << where;
        }
        if (must_fit || room >= explorer_table_width(m, fixed, 8)) {
            EXPECT_EQ(t->InnerWindow->ScrollMax.x, 0.0f) << where << "scrolls sideways in " << room;
        }
    }

    // The toolbar's glyphs, and those of its overflow menu when it has one.
    std::string toolbar_and_menu_glyphs() {
        const std::string name = "##MainRootWindow/##Toolbar";
        std::string glyphs = HeadlessGui::window_glyphs(name);
        if (glyphs.find(icon::kEllipsis) == std::string::npos) return glyphs;
        const ImGuiWindow* bar = HeadlessGui::find_window(name);
        // The overflow button ends the bar's content.
        const ImVec2 at(bar->DC.CursorStartPos.x + bar->ContentSize.x - m.frame_padding_x,
                        bar->DC.CursorStartPos.y + m.frame_height * 0.5f);
        gui.click(at, draw());
        frame();
        EXPECT_FALSE(GImGui->OpenPopupStack.empty()) << where << "the overflow menu did not open";
        if (GImGui->OpenPopupStack.empty()) return glyphs;
        glyphs += "|menu|" + HeadlessGui::window_glyphs(GImGui->OpenPopupStack.back().Window->Name);
        gui.click(ImVec2(2, ImGui::GetIO().DisplaySize.y - 2), draw());  // elsewhere: the menu closes
        EXPECT_TRUE(GImGui->OpenPopupStack.empty()) << where;
        return glyphs;
    }

    // Each of the thirteen commands stands on the bar or in the menu.
    void expect_toolbar_reachable() {
        std::string glyphs = toolbar_and_menu_glyphs();
        std::erase(glyphs, ' ');
        const auto text = [](std::string s) {
            std::erase(s, ' ');
            return s;
        };
        const std::string commands[] = {
            text(tr("toolbar.open")),     text(tr("toolbar.new")),      text(tr("toolbar.rebuild_save")),
            text(tr("toolbar.import")),   text(tr("toolbar.export")),   text(tr("toolbar.replace")),
            text(tr("toolbar.rename")),   text(tr("toolbar.delete")),   icon::kUndo,
            icon::kRedo,                  text(tr("toolbar.validate")), text(tr("toolbar.backup")),
            icon::kGear,
        };
        for (const std::string& command : commands) {
            EXPECT_NE(glyphs.find(command), std::string::npos) << where << command << " unreachable in " << glyphs;
        }
    }

    // A comparison result to show, a batch with its widest options row.
    void fill_workspaces() {
        ImgCompareView& compare = modules.img_compare;
        compare.path_a = dir / "a_rather_long_folder_name" / "another_folder_level" / "gta3.img";
        compare.path_b = dir / "a_rather_long_folder_name" / "another_folder_level" / "gta3_patched.img";
        core::ArchiveComparisonResult result;
        result.archive_a_entries = 16000;
        result.archive_b_entries = 16001;
        result.unchanged = 15990;
        result.entries.push_back({core::CompareDiffKind::Modified, "infernus.dff", {}, {}, "Payload size differs."});
        compare.result = std::move(result);
        BatchView& batch = modules.batch;
        batch.operation = kBatchOpImportFiles;
        batch.queue = {compare.path_a, compare.path_b};
        batch.input_files = {dir / "one.dff", dir / "two.txd"};
    }

    // Shows the inspector's tab `index` (1 History, 2 Validation, 3 Backups)
    // by a click on it and expects nothing of it past the panel's right edge,
    // nor of its child `list` when one is named; returns the child's name.
    std::string inspector_tab_fits(int index, const std::string& list = "") {
        ImGuiWindow* inspector = window("##RightInspector");
        const ImGuiTabBar* tabs = inspector ? GImGui->TabBars.GetByKey(inspector->GetID("##InspectorTabs")) : nullptr;
        if (!tabs || tabs->Tabs.Size <= index) {
            ADD_FAILURE() << where << "no inspector tab " << index;
            return {};
        }
        const ImGuiTabItem& tab = tabs->Tabs[index];
        gui.click(ImVec2(tabs->BarRect.Min.x + tab.Offset + tab.Width * 0.5f, tabs->BarRect.GetCenter().y), draw());
        frame();
        frame();  // a child shown again measures its content in its first frame
        EXPECT_EQ(tabs->SelectedTabId, tab.ID) << where;
        EXPECT_EQ(inspector->ScrollMax.x, 0.0f) << where << "tab " << index << " runs past the panel's edge";
        if (list.empty()) return {};
        const std::string name = std::string(inspector->Name) + "/" + list;
        const ImGuiWindow* child = HeadlessGui::find_window(name);
        EXPECT_TRUE(child && child->ScrollMax.x == 0.0f) << where << list << " missing or past the panel's edge";
        return name;
    }

    // The inspector's tabs show their labels whole: the bar shortened none.
    void expect_tab_labels_whole() {
        ImGuiWindow* inspector = window("##RightInspector");
        ASSERT_NE(inspector, nullptr) << where;
        const ImGuiTabBar* tabs = GImGui->TabBars.GetByKey(inspector->GetID("##InspectorTabs"));
        ASSERT_NE(tabs, nullptr) << where;
        ASSERT_EQ(tabs->Tabs.Size, 4) << where;
        for (const ImGuiTabItem& tab : tabs->Tabs) EXPECT_GE(tab.Width, tab.ContentWidth) << where << "a tab is cut";
    }

    // The side panels are at their least wherever the table scrolls sideways,
    // and no wider than in the larger window before (`larger`, widths 0 for
    // none); returns this window's widths.
    ImVec2 expect_panels_give_way(ImVec2 larger) {
        ImGuiWindow* centre = window("##CenterExplorer");
        const ImGuiWindow* sidebar = window("##LeftSidebar");
        const ImGuiWindow* inspector = window("##RightInspector");
        if (!centre || !sidebar || !inspector) {
            ADD_FAILURE() << where << "a panel is missing";
            return {};
        }
        const float inspector_least = m.px(inspector_least_width(m, inspector_tab_label_widths(m)));
        const ImGuiTable* t = ImGui::TableFindByID(centre->GetID("##ArchiveExplorerTable"));
        if (t && t->InnerWindow->ScrollMax.x > 0.0f) {
            EXPECT_NEAR(sidebar->Size.x, m.px(kMinSidebarWidth), 0.5f) << where << "scrolls, sidebar wide";
            EXPECT_NEAR(inspector->Size.x, inspector_least, 0.5f) << where << "scrolls, inspector wide";
        }
        EXPECT_GE(inspector->Size.x, inspector_least - 0.5f) << where;
        if (larger.x > 0.0f) {
            EXPECT_LE(sidebar->Size.x, larger.x + 0.5f) << where << "wider sidebar than in a larger window";
            EXPECT_LE(inspector->Size.x, larger.y + 0.5f) << where << "wider inspector than in a larger window";
        }
        return {sidebar->Size.x, inspector->Size.x};
    }

    void check_every_workspace(float scale) {
        use_scale(scale);
        if (HasFatalFailure()) return;
        open(archive("a.img"));
        fill_workspaces();
        ImVec2 panels;  // sidebar and inspector widths in the larger window before
        for (auto size = std::rbegin(kWindowSizes); size != std::rend(kWindowSizes); ++size) {
            use_window(*size);
            for (const Workspace workspace : kWorkspaces) {
                show(workspace);
                expect_fits("", true, true);
                expect_fits("##WorkspaceSwitcher");
                switch (workspace) {
                    case Workspace::Explorer:
                        expect_fits("##Toolbar");
                        expect_fits("##StatusBar", false, true);
                        expect_fits("##CenterExplorer", true, false);  // the filter row
                        // The default window at scale 1 holds all eight beside both panels.
                        expect_columns_whole(m.scale == 1.0f && size->x == 1400.0f && size->y == 860.0f);
                        expect_tab_labels_whole();
                        panels = expect_panels_give_way(panels);
                        expect_toolbar_reachable();
                        break;
                    case Workspace::DffBench:
                        expect_fits("##DffToolbar");
                        EXPECT_TRUE(HeadlessGui::window_shows("##MainRootWindow/##DffToolbar", tr("dff.background")))
                            << where << "the background colour has no label";
                        break;
                    case Workspace::TxdBench: expect_fits("##TxdToolbar"); break;
                    case Workspace::ImgCompare: expect_fits("##CompareTop"); break;
                    case Workspace::Batch: expect_fits("##BatchConfig"); break;
                }
            }
        }
    }
};

TEST_F(ScaledWindow, EveryWorkspaceFitsAtScaleOne) { check_every_workspace(1.0f); }
TEST_F(ScaledWindow, EveryWorkspaceFitsAtScaleOneAndAQuarter) { check_every_workspace(1.25f); }
TEST_F(ScaledWindow, EveryWorkspaceFitsAtScaleOneAndAHalf) { check_every_workspace(1.5f); }

// In the default window at scale 1 nothing overflows and all eight columns
// stand without scrolling once the inspector is hidden; in a small window the
// overflow menu runs the commands that left the bar.
TEST_F(ScaledWindow, OverflowMenuRunsTheCommandsThatLeftTheBar) {
    use_scale(1.0f);
    if (HasFatalFailure()) return;
    open(archive("a.img"));
    use_window(ImVec2(1920, 1080));
    show(Workspace::Explorer);
    EXPECT_EQ(HeadlessGui::window_glyphs("##MainRootWindow/##Toolbar").find(icon::kEllipsis), std::string::npos);
    ImGuiWindow* centre = window("##CenterExplorer");
    ASSERT_NE(centre, nullptr);
    EXPECT_EQ(ImGui::TableFindByID(centre->GetID("##ArchiveExplorerTable"))->InnerWindow->ScrollMax.x, 0.0f);

    use_window(ImVec2(1024, 700));
    show(Workspace::Explorer);
    const std::string bar = HeadlessGui::window_glyphs("##MainRootWindow/##Toolbar");
    ASSERT_NE(bar.find(icon::kEllipsis), std::string::npos) << bar;
    EXPECT_EQ(bar.find(icon::kGear), std::string::npos) << bar;
    const ImGuiWindow* toolbar = window("##Toolbar");
    gui.click(ImVec2(toolbar->DC.CursorStartPos.x + toolbar->ContentSize.x - m.frame_padding_x,
                     toolbar->DC.CursorStartPos.y + m.frame_height * 0.5f),
              draw());
    frame();
    ASSERT_FALSE(GImGui->OpenPopupStack.empty());
    ImGuiWindow* menu = GImGui->OpenPopupStack.back().Window;
    const std::string settings_label = std::string(icon::kGear) + " " + tr("toolbar.settings_tip");
    const ImRect band(menu->Rect().Min.x + m.px(20), menu->Rect().Min.y, menu->Rect().Min.x + m.px(24),
                      menu->Rect().Max.y);
    // A menu item is a selectable with an empty label under the item's own id.
    const ImGuiID item = ImHashStr("", 0, menu->GetID(settings_label.c_str()));
    const std::optional<ImVec2> at = gui.find_item(item, band, draw(), 4.0f);
    ASSERT_TRUE(at.has_value());
    gui.click(*at, draw());
    EXPECT_TRUE(GImGui->OpenPopupStack.size() == 1 &&
                std::string(GImGui->OpenPopupStack.back().Window->Name).find("###SettingsModal") != std::string::npos)
        << "the settings dialog did not open";
}

// In the default window the side panels give way to the table down to their
// least, their settings unchanged; the longest quick filter wraps in the
// narrower sidebar and still chooses its filter, the inspector's tabs stay on
// their line, their labels whole. With the table gone they take their
// settings again.
TEST_F(ScaledWindow, SidePanelsGiveWayToTheTableAndTheirTextsWrap) {
    use_scale(1.0f);
    if (HasFatalFailure()) return;
    open(archive("a.img"));
    use_window(ImVec2(1400, 860));
    show(Workspace::Explorer);
    ImGuiWindow* sidebar = window("##LeftSidebar");
    ASSERT_NE(sidebar, nullptr);
    EXPECT_FLOAT_EQ(sidebar->Size.x, kMinSidebarWidth);
    EXPECT_GE(window("##RightInspector")->Size.x, kMinInspectorWidth);
    EXPECT_LT(window("##RightInspector")->Size.x, controller.settings.inspector_width);
    EXPECT_FLOAT_EQ(controller.settings.sidebar_width, 270.0f);
    EXPECT_FLOAT_EQ(controller.settings.inspector_width, 340.0f);
    EXPECT_EQ(sidebar->ScrollMax.x, 0.0f);
    // The inspector's tabs take from their padding, then the bar shortens them to fit.
    ImGuiWindow* inspector = window("##RightInspector");
    const ImGuiTabBar* tabs = GImGui->TabBars.GetByKey(inspector->GetID("##InspectorTabs"));
    ASSERT_NE(tabs, nullptr);
    EXPECT_LT(tabs->FramePadding.x, m.frame_padding_x);
    EXPECT_GE(tabs->FramePadding.x, m.px(3));
    float tab_widths = 0.0f;
    for (const ImGuiTabItem& tab : tabs->Tabs) tab_widths += tab.Width;
    EXPECT_LE(tab_widths + 3 * m.inner_spacing_x, tabs->BarRect.GetWidth());
    expect_tab_labels_whole();

    const std::string label = tr("sidebar.filter.ipl_ide");
    ASSERT_GT(text_width(label), sidebar->ContentRegionRect.GetWidth());
    const ImGuiID item = sidebar->GetID(("##" + label).c_str());
    const ImRect band(sidebar->Pos.x + m.px(20), sidebar->Pos.y, sidebar->Pos.x + m.px(24),
                      sidebar->Pos.y + sidebar->Size.y);
    const std::optional<ImVec2> top = gui.find_item(item, band, draw(), 4.0f);
    ASSERT_TRUE(top.has_value());
    gui.click(ImVec2(top->x, top->y + m.font_size + m.spacing_y), draw());  // on its second line
    EXPECT_EQ(ui.entry_filter.quick_filter, app::EntryQuickFilter::IplIde);

    controller.close_tab(0);
    show(Workspace::Explorer);
    EXPECT_FLOAT_EQ(window("##LeftSidebar")->Size.x, 270.0f);
    EXPECT_FLOAT_EQ(window("##RightInspector")->Size.x, 340.0f);
    EXPECT_FLOAT_EQ(tabs->FramePadding.x, m.frame_padding_x);
}

// The History tab in the default window and at scale 1.5 in its least window:
// Discard starts the next line where Undo and Redo leave it no room, a rename
// of long names wraps and the delete of one entry reads in the singular.
TEST_F(ScaledWindow, HistoryTabFitsItsPanel) {
    for (const float scale : {1.0f, 1.5f}) {
        use_scale(scale);
        if (HasFatalFailure()) return;
        open(app::doctest::write_archive(dir / ("h" + std::to_string(static_cast<int>(scale * 100)) + ".img"),
                                         {"bbb_lr_slv1.dff", "b.txd", "c.col"}));
        app::ArchiveDocument& doc = *controller.active_document();
        ASSERT_TRUE(doc.stage_rename(doc.entries[0].id, "bbb_lr_slv1_fixed2.dff").is_ok());
        ASSERT_EQ(*doc.stage_delete({doc.entries[1].id}).value, 1u);
        use_window(scale == 1.0f ? ImVec2(1400, 860) : ImVec2(1024, 700));
        show(Workspace::Explorer);

        const std::string steps = inspector_tab_fits(1, "##HistoryScroll");
        EXPECT_TRUE(HeadlessGui::window_shows(window("##RightInspector")->Name, tr("inspector.history.discard")))
            << where;
        EXPECT_TRUE(HeadlessGui::window_shows(steps, "Renamed bbb_lr_slv1.dff -> bbb_lr_slv1_fixed2.dff")) << where;
        EXPECT_TRUE(HeadlessGui::window_shows(steps, "Marked 1 entry for deletion")) << where;
        controller.close_tab(0);
    }
}

// The Backups tab, the Validation tab and the sidebar in the least windows of
// scales 1 and 1.5 (1024 x 700 and 1225 x 700), over an archive of 16000
// entries with a long name and three backups of it: each record's id, time
// line and reason wrap, its three buttons flow onto the next line, so do the
// Validation tab's buttons, counts and filters, and the summary's lines wrap,
// none of them past its panel's edge.
TEST_F(ScaledWindow, BackupsTabAndSidebarFitTheirPanels) {
    controller.backup_manager.set_backup_directory(dir / "backups");
    for (const float scale : {1.0f, 1.5f}) {
        use_scale(scale);
        if (HasFatalFailure()) return;
        const std::filesystem::path path =
            dir / ("gta_sa_modded_ultimate_edition_" + std::to_string(static_cast<int>(scale * 100)) + "_real.img");
        test::RawImg img;
        for (std::uint32_t i = 0; i < 16000; ++i) img.record("entry" + std::to_string(i) + ".dat", 0, 0);
        test::write_raw_img(path, img);
        std::vector<std::string> ids;
        for (const auto& [kind, reason] :
             {std::pair{app::BackupKind::Automatic, "Automatic pre-commit backup (16000 change(s))"},
              std::pair{app::BackupKind::Manual, "User-requested manual backup"},
              std::pair{app::BackupKind::Manual, "User-requested manual backup"}}) {
            const fs::Result<app::BackupRecord> made = controller.backup_manager.create_backup(path, kind, reason);
            ASSERT_TRUE(made.is_ok()) << made.error->message << " " << made.error->detail;
            ids.push_back(made.value->id);
        }
        open(path);
        use_window(scale == 1.0f ? ImVec2(1024, 700) : ImVec2(1225, 700));
        show(Workspace::Explorer);

        const std::string list = inspector_tab_fits(3, "##BackupList");
        // The newest record comes first; the list scrolls down to the others.
        EXPECT_TRUE(HeadlessGui::window_shows(list, ids.back())) << where;
        EXPECT_TRUE(HeadlessGui::window_shows(list, "User-requested manual backup")) << where;
        EXPECT_TRUE(HeadlessGui::window_shows(list, tr("inspector.backups.reveal"))) << where;
        const std::string findings = inspector_tab_fits(2, "##ValidationList");
        EXPECT_TRUE(HeadlessGui::window_shows(window("##RightInspector")->Name, "16000 warnings")) << where;
        EXPECT_TRUE(HeadlessGui::window_shows(window("##RightInspector")->Name, tr("inspector.validation.export_json")))
            << where;

        const ImGuiWindow* sidebar = window("##LeftSidebar");
        ASSERT_NE(sidebar, nullptr) << where;
        EXPECT_FLOAT_EQ(sidebar->Size.x, m.px(kMinSidebarWidth)) << where;
        EXPECT_EQ(sidebar->ScrollMax.x, 0.0f) << where << "a summary line runs past the panel's edge";
        EXPECT_TRUE(HeadlessGui::window_shows(sidebar->Name, "Entries: 16000 active / 16000 total")) << where;
        EXPECT_TRUE(HeadlessGui::window_shows(sidebar->Name, path.filename().string())) << where;
        controller.close_tab(0);
    }
}

// A long name in Recent Archives wraps inside the sidebar, and hovering it
// shows the whole path.
TEST_F(ScaledWindow, LongRecentNamesWrapAndShowTheirPath) {
    use_scale(1.0f);
    if (HasFatalFailure()) return;
    const std::filesystem::path path = dir / "mods" / "gta3_vehicles_modded_with_a_long_archive_name.img";
    controller.settings.recent_files = {dir / "short.img", path};
    use_window(ImVec2(1024, 700));
    show(Workspace::Explorer);
    const ImGuiWindow* sidebar = window("##LeftSidebar");
    ASSERT_NE(sidebar, nullptr);
    EXPECT_EQ(sidebar->ScrollMax.x, 0.0f);
    EXPECT_TRUE(HeadlessGui::window_shows(sidebar->Name, path.filename().string()));

    // Up the panel until a tooltip shows: the last row's, the long name's.
    const ImGuiWindow* tooltip = nullptr;
    for (float y = sidebar->Pos.y + sidebar->Size.y - 4; y > sidebar->Pos.y && !tooltip; y -= 4) {
        gui.move_mouse(ImVec2(sidebar->Pos.x + m.px(30), y));
        frame();
        frame();
        for (const ImGuiWindow* w : GImGui->Windows) {
            if (w->Active && (w->Flags & ImGuiWindowFlags_Tooltip)) tooltip = w;
        }
    }
    ASSERT_NE(tooltip, nullptr);
    EXPECT_TRUE(HeadlessGui::window_shows(tooltip->Name, path.string()));
}

// In a window narrower than the least of its scale (a window manager may
// ignore the limits) the panels keep their least, the inspector's tab labels
// stay whole, and the root window scrolls sideways to what lies past the edge.
TEST_F(ScaledWindow, BelowTheLeastWindowTheRootWindowScrollsSideways) {
    use_scale(1.5f);
    if (HasFatalFailure()) return;
    open(archive("a.img"));
    ImGui::GetIO().DisplaySize = ImVec2(1024, 700);
    show(Workspace::Explorer);
    EXPECT_FLOAT_EQ(window("##LeftSidebar")->Size.x, m.px(kMinSidebarWidth));
    EXPECT_NEAR(window("##RightInspector")->Size.x, m.px(inspector_least_width(m, inspector_tab_label_widths(m))),
                0.5f);
    expect_tab_labels_whole();
    EXPECT_GT(window("")->ScrollMax.x, 0.0f);
}

// Long model warnings and a texture's unsupported reason wrap at the panel's
// edge instead of running past it.
TEST_F(ScaledWindow, LongWarningsAndUnsupportedReasonsWrap) {
    use_scale(1.0f);
    if (HasFatalFailure()) return;
    use_window(ImVec2(1024, 700));
    std::string sentence;
    for (int i = 0; i < 12; ++i) sentence += "a warning that goes on " + std::to_string(i) + " ";

    app::LoadedDffSession& session = modules.dff_bench.session.emplace();
    session.model.source_name = "car.dff";
    session.model.warnings = {{1, sentence}, {0, sentence}};
    session.texture_warnings = {sentence};
    show(Workspace::DffBench);
    const ImGuiWindow* info = window("##DffInfoPanel");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->ScrollMax.x, 0.0f);
    EXPECT_GT(info->ContentSize.y, 6 * m.font_size);  // three warnings on several lines each

    auto dictionary = std::make_shared<core::rw::TxdDictionary>();
    core::rw::TxdTexture texture;
    texture.name = "paint";
    texture.format_name = "D3DFMT_UNKNOWN";
    texture.unsupported_reason = sentence;
    dictionary->textures.push_back(texture);
    modules.txd_bench.set_dictionary(dictionary);
    show(Workspace::TxdBench);
    for (const char* pane : {"##TxdInspector", "##TxdPreviewPane"}) {
        const ImGuiWindow* w = window(pane);
        ASSERT_NE(w, nullptr) << pane;
        EXPECT_EQ(w->ScrollMax.x, 0.0f) << pane;
    }
    modules.txd_bench.shutdown();
}

}  // namespace
}  // namespace zedireve::ui
