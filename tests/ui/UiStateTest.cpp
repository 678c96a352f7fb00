// Toast queue and the defaults of the interface state.

#include <gtest/gtest.h>

#include <string>

#include "GuiContext.h"
#include "ui/UiState.h"

namespace zedireve::ui {
namespace {

TEST(UiState, ToastsExpireAfterTheirLifetimeAndKeepTheLastFive) {
    test::GuiContext gui;
    // The clock starts at 2.5 s, so a toast pushed now with a 5 s lifetime expires at 2.5 + 5 =
    // 7.5.
    gui.advance(2.5f);
    UiState ui;
    ui.push_toast("Opened", "", false, 5.0);
    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_EQ(ui.toasts[0].title, "Opened");
    EXPECT_EQ(ui.toasts[0].message, "");
    EXPECT_FALSE(ui.toasts[0].is_error);
    EXPECT_DOUBLE_EQ(ui.toasts[0].expires_at, 7.5);  // counted again once it is seen
    EXPECT_DOUBLE_EQ(ui.toasts[0].lifetime, 5.0);
    EXPECT_FALSE(ui.toasts[0].seen);

    gui.advance(1.0f);
    // At 3.5 s five more toasts go in, t2 to t6, each expiring at 3.5 + 5 = 8.5; this sixth push
    // overflows the queue and drops the oldest, Opened.
    for (int i = 2; i <= 6; ++i) ui.push_toast("t" + std::to_string(i), "m", i == 6, 5.0);
    ASSERT_EQ(ui.toasts.size(), kMaxToasts);
    for (std::size_t i = 0; i < ui.toasts.size(); ++i) {
        EXPECT_EQ(ui.toasts[i].title, "t" + std::to_string(i + 2));  // the first one went, order kept
        EXPECT_DOUBLE_EQ(ui.toasts[i].expires_at, 8.5);
    }
    // Only t6 was pushed with the error flag, since i == 6 holds for it alone, so the newest kept
    // toast carries it.
    EXPECT_TRUE(ui.toasts.back().is_error);
}

TEST(UiState, FreshStateHasTheDefaults) {
    // A default-constructed state is checked field by field, so any changed default in UiState
    // fails here.
    const UiState ui;
    EXPECT_EQ(ui.active_workspace, Workspace::Explorer);
    EXPECT_TRUE(ui.validation_filter_errors && ui.validation_filter_warnings && ui.validation_filter_info);
    EXPECT_TRUE(ui.commit_backup_first);
    EXPECT_TRUE(ui.visible_rows_dirty);
    EXPECT_TRUE(ui.entry_filter.include_deleted);
    EXPECT_EQ(ui.entry_filter.quick_filter, app::EntryQuickFilter::All);
    EXPECT_EQ(ui.entry_filter.sort_column, app::EntrySortColumn::Id);
    EXPECT_TRUE(ui.entry_filter.ascending);
    EXPECT_EQ(ui.settings_language_at_open, "auto");
    EXPECT_TRUE(ui.selected_ids.empty());
    EXPECT_FALSE(ui.anchor_entry_id.has_value());
    EXPECT_EQ(ui.last_active_document_serial, 0u);
    EXPECT_FALSE(ui.open_unsaved_modal || ui.exit_after_unsaved || ui.open_settings_modal);
    EXPECT_TRUE(ui.toasts.empty());
}

}  // namespace
}  // namespace zedireve::ui
