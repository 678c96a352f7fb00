// Headless frames of the comparison workspace over the real comparison service.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "WorkspaceFrames.h"
#include "ui/ImgCompareView.h"

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;
using test::pattern_bytes;
using test::RawImg;
using test_frames::contains;

class CompareFrames : public test_frames::ViewFrames<ImgCompareView> {
protected:

    // A: a.dff b.txd c.col   B: a.dff (same), b.txd (changed), d.ifp
    void write_pair() {
        // a.dff is identical on both sides and b.txd differs; c.col is only in A and d.ifp only in
        // B. That gives four unique names: one unchanged, one modified, one removed and one added.
        test::write_raw_img(scratch / "a.img", RawImg{}
                                                   .entry("a.dff", 1, pattern_bytes(100, 1))
                                                   .entry("b.txd", 2, pattern_bytes(100, 2))
                                                   .entry("c.col", 3, pattern_bytes(100, 3)));
        test::write_raw_img(scratch / "b.img", RawImg{}
                                                   .entry("a.dff", 1, pattern_bytes(100, 1))
                                                   .entry("b.txd", 2, pattern_bytes(100, 9))
                                                   .entry("d.ifp", 3, pattern_bytes(100, 4)));
    }

    // Draws once so the run button exists, clicks it, then keeps drawing until the service is
    // idle. This lets the view poll and install the completion before the caller looks at it.
    std::string run_to_end() {
        frame(draw);
        press("##CompareTop", "###CmpRun", draw);
        return frames_until([&] { return !view.service.is_busy(); }, draw);
    }
};

// The preset fills A once, leaves B untouched and is then cleared, so a later edit to A is not
// overwritten.
TEST_F(CompareFrames, PresetFillsAOnceAndLeavesB) {
    view.path_b = "/keep/b.img";
    ui.compare_preset_path = stdfs::path("/from/menu.img");
    frame(draw);
    EXPECT_EQ(view.path_a, "/from/menu.img");
    EXPECT_EQ(view.path_b, "/keep/b.img");
    EXPECT_FALSE(ui.compare_preset_path.has_value());
    view.path_a = "/typed.img";
    frame(draw);
    EXPECT_EQ(view.path_a, "/typed.img");  // consumed once
}

// The main view routes to the compare workspace through the bench modules, so the preset reaches
// modules.img_compare.
TEST_F(CompareFrames, MainViewDrawsTheWorkspaceFromBenchModules) {
    BenchModules modules;
    ui.active_workspace = Workspace::ImgCompare;
    ui.compare_preset_path = stdfs::path("/sent/from/tools.img");
    main_view_frame(modules);
    EXPECT_EQ(modules.img_compare.path_a, "/sent/from/tools.img");
    EXPECT_FALSE(ui.compare_preset_path.has_value());
}

TEST_F(CompareFrames, FinishedComparisonInstallsRowsAndAFailedOneClearsThem) {
    write_pair();
    view.path_a = scratch / "a.img";
    view.path_b = scratch / "b.img";
    // Paths are set but nothing has run, so the empty-state prompt shows and there is no export
    // button.
    std::string text = frame(draw);
    EXPECT_TRUE(contains(text, "Choose archives A and B"));
    EXPECT_FALSE(contains(text, "Export JSON")) << "no export before a result";

    // Without path B the run button is disabled: a click starts nothing.
    const ImRect top = test::HeadlessGui::window_rect("Bench/##CompareTop");
    // Searches only the bottom 50 pixels and the left 220 pixels of the top window for the run
    // button's id.
    const auto run_at = gui.find_item(test::HeadlessGui::item_id("Bench/##CompareTop", "###CmpRun"),
                                      ImRect(top.Min.x, top.Max.y - 50, top.Min.x + 220, top.Max.y),
                                      in_window(draw));
    ASSERT_TRUE(run_at.has_value());
    // B is cleared after the button is found, so the click lands on it while it is disabled.
    view.path_b.clear();
    gui.click(*run_at, in_window(draw));
    EXPECT_FALSE(view.service.is_busy());
    EXPECT_FALSE(view.service.poll_completion().has_value());
    view.path_b = scratch / "b.img";
    // A stale selection must be dropped when the new result is installed.
    view.selected_index = 7;
    text = run_to_end();
    ASSERT_TRUE(view.result.has_value());
    EXPECT_EQ(view.result->entries.size(), 4u);
    EXPECT_FALSE(view.selected_index.has_value());
    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_EQ(ui.toasts[0].title, "Compared 4 unique entry name(s)");
    EXPECT_EQ(ui.toasts[0].message, "");
    EXPECT_FALSE(ui.toasts[0].is_error);
    text = frame(draw);
    EXPECT_TRUE(contains(text, "Export JSON"));
    EXPECT_TRUE(contains(text, "Unchanged 1"));
    EXPECT_TRUE(contains(text, "Added 1"));
    EXPECT_TRUE(contains(text, "d.ifp"));

    // The filter narrows the table, never the counts.
    view.search = "B.TX";
    text = frame(draw);
    EXPECT_TRUE(contains(text, "b.txd"));
    EXPECT_FALSE(contains(text, "d.ifp"));
    EXPECT_TRUE(contains(text, "Added 1"));

    // A run against a missing B fails, so the old result and the selection must both go.
    view.selected_index = 1;
    view.path_b = scratch / "missing.img";
    run_to_end();
    ASSERT_EQ(ui.toasts.size(), 2u);
    EXPECT_TRUE(ui.toasts[1].is_error);
    EXPECT_EQ(ui.toasts[1].title, "Failed to read Archive B.");
    // The message carries the full path, converted to UTF-8.
    EXPECT_EQ(ui.toasts[1].message, "Archive file does not exist: " + platform::to_utf8(scratch / "missing.img"));
    // The rows of A and B are not shown under the new path B.
    EXPECT_FALSE(view.result.has_value());
    EXPECT_FALSE(view.selected_index.has_value());
    text = frame(draw);
    EXPECT_TRUE(contains(text, "Choose archives A and B"));
    EXPECT_FALSE(contains(text, "d.ifp"));
    EXPECT_FALSE(contains(text, "Export JSON"));
}

// Names that each hash a 4 MiB extent: far more work than a test waits for.
stdfs::path write_slow_archive(const stdfs::path& path) {
    RawImg img;
    // Every record starts at sector 1 and spans 2048 sectors. With a file of 2049 sectors each
    // extent fits, so each of the 8000 names is read in full.
    for (int i = 0; i < 8000; ++i) img.record("e" + std::to_string(i) + ".dff", 1, 2048);
    img.file_size = 2049 * test::kRawSector;
    test::write_raw_img(path, img);
    return path;
}

TEST_F(CompareFrames, CancelEndsInAWarningToastWithThePartialRows) {
    // The same archive on both sides; only the amount of work matters here.
    view.path_a = view.path_b = write_slow_archive(scratch / "slow.img");
    // An earlier result that the partial one must replace.
    view.result = core::ArchiveComparisonResult{};  // an earlier result, replaced by the partial one
    frame(draw);
    press("##CompareTop", "###CmpRun", draw);
    ASSERT_TRUE(view.service.is_busy());
    // Waits for at least one finished entry, so the canceled result has rows to keep.
    frames_until([&] { return view.service.progress_snapshot().done >= 1; }, draw);
    const std::string text = frame(draw);
    EXPECT_FALSE(contains(text, "Export JSON")) << "no export while busy";
    press("##CompareTop", "Cancel", draw);
    frames_until([&] { return !view.service.is_busy(); }, draw);

    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_EQ(ui.toasts[0].title, "Comparison canceled");
    EXPECT_TRUE(ui.toasts[0].is_warning);
    EXPECT_FALSE(ui.toasts[0].is_error);
    ASSERT_TRUE(view.result.has_value());
    EXPECT_TRUE(view.result->canceled);
    // Some, but not all, of the 8000 names were compared before the cancel took effect.
    EXPECT_GE(view.result->entries.size(), 1u);
    EXPECT_LT(view.result->entries.size(), 8000u);
}

TEST_F(CompareFrames, ReportsGoWhereTheSaveDialogSays) {
    write_pair();
    view.path_a = scratch / "a.img";
    view.path_b = scratch / "b.img";
    run_to_end();
    // Drops the comparison's own toast, so the indices below count export toasts only.
    ui.toasts.clear();

    // Each press answers the save dialog with the given path. The empty answer on the fourth press
    // adds no toast, so four presses give three toasts.
    press_answering({scratch / "out.json"}, "##CompareTop", "###CmpExpJson", draw);
    press_answering({scratch / "out.txt"}, "##CompareTop", "###CmpExpTxt", draw);
    // The folder does not exist, so opening the output file fails.
    press_answering({scratch / "no_such_folder" / "out.json"}, "##CompareTop", "###CmpExpJson", draw);
    press_answering({}, "##CompareTop", "###CmpExpTxt", draw);

    ASSERT_EQ(ui.toasts.size(), 3u);
    EXPECT_EQ(ui.toasts[0].title, "JSON report saved");
    // The toast names only the file, not its folder.
    EXPECT_EQ(ui.toasts[0].message, "out.json");
    EXPECT_FALSE(ui.toasts[0].is_error);
    EXPECT_EQ(ui.toasts[1].title, "Text report saved");
    EXPECT_EQ(ui.toasts[1].message, "out.txt");
    EXPECT_EQ(ui.toasts[2].title, "Export failed");
    EXPECT_EQ(ui.toasts[2].message, "Failed to open report output file.");
    EXPECT_TRUE(ui.toasts[2].is_error);

    std::ifstream json(scratch / "out.json");
    const std::string json_text((std::istreambuf_iterator<char>(json)), {});
    // The JSON report holds the added entry's name as a quoted string.
    EXPECT_TRUE(contains(json_text, "\"d.ifp\"")) << json_text;
    EXPECT_GT(stdfs::file_size(scratch / "out.txt"), 0u);
}

TEST_F(CompareFrames, BrowseAndUseActiveDoNothingWhileBusy) {
    test::write_raw_img(scratch / "a.img", RawImg{}.entry("x.dff", 1, pattern_bytes(10, 1)));
    frame(draw);
    // No archive is open yet, so the use-active buttons are not drawn.
    EXPECT_FALSE(contains(frame(draw), "Use active archive")) << "absent without an active tab";
    ASSERT_TRUE(controller.open_archive_sync(scratch / "a.img").is_ok());
    frame(draw);
    // Use-active for B takes the open archive's path; browse for A takes the dialog's answer.
    press("##CompareTop", "###CmpActiveB", draw);
    press_answering({scratch / "picked.img"}, "##CompareTop", "###CmpBrowseA", draw);
    EXPECT_EQ(view.path_b, scratch / "a.img");
    EXPECT_EQ(view.path_a, scratch / "picked.img");

    view.path_a = view.path_b = write_slow_archive(scratch / "slow.img");
    press("##CompareTop", "###CmpRun", draw);
    ASSERT_TRUE(view.service.is_busy());
    // While the service is busy, neither use-active nor browse changes a path.
    press("##CompareTop", "###CmpActiveA", draw);
    press("##CompareTop", "###CmpBrowseB", draw);
    EXPECT_EQ(view.path_a, scratch / "slow.img");
    EXPECT_EQ(view.path_b, scratch / "slow.img");
}

}  // namespace
}  // namespace zedireve::ui
