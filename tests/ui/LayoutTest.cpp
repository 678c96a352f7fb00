// Layout at every window size and interface scale.
//   rules    the sizing functions as tables of cases

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <string>
#include <vector>

#include "GuiContext.h"
#include "ui/AppRunner.h"
#include "ui/DffBenchView.h"
#include "ui/ExplorerTable.h"
#include "ui/Layout.h"
#include "ui/MainView.h"
#include "ui/Theme.h"
#include "ui/TxdBenchView.h"

namespace zedireve::ui {
namespace {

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
    EXPECT_FLOAT_EQ(status_bar_height(one), 30.0f);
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
        EXPECT_GE(status_bar_height(m), std::max(m.font_size, m.px(kStatusProgressHeight))) << m.scale;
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
        const WindowSize least = minimum_window_size(m, 270.0f);
        EXPECT_EQ(least.width, c.width) << c.scale;
        EXPECT_EQ(least.height, c.height) << c.scale;
        const float content = static_cast<float>(least.width) - 2.0f * m.px(kRootPaddingX);
        EXPECT_LE(txd_min_width(m), content) << c.scale;
        EXPECT_LE(dff_min_width(m), content) << c.scale;
        EXPECT_LE(m.px(270.0f + kMinCenterWidth + kMinInspectorWidth) + 2.0f * m.spacing_x, content) << c.scale;
    }
    // A wider sidebar setting widens the least window.
    EXPECT_EQ(minimum_window_size(metrics_at(1.25f), 450.0f).width, 1203);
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

}  // namespace
}  // namespace zedireve::ui
