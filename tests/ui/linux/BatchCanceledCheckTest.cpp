// A batch check that reads every payload, canceled with the workspace's
// button while its worker is inside a payload read: the archive is held at
// that read on a disk of the test's own (support/FailingReadsMount.h), so
// the cancel falls between two entries whatever the machine's speed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "app/BatchTestSupport.h"
#include "support/FailingReadsMount.h"
#include "ui/BatchView.h"
#include "ui/WorkspaceFrames.h"

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;
using test_frames::contains;

class BatchCanceledCheck : public test_frames::ViewFrames<BatchView> {};

// The row, the end toast and the saved summary all read canceled for the
// archive the cancel stopped, with what its check had found by then; the
// archive checked before it keeps its verdict, and the one after it never
// starts.
TEST_F(BatchCanceledCheck, RowToastAndSummarySayCanceledAndHowFar) {
    test::RawImg held_img;  // three one-sector entries from sector 1, and one past the end (an error)
    for (std::uint32_t i = 0; i < 3; ++i)
        held_img.entry("e" + std::to_string(i) + ".dff", 1 + i, test::pattern_bytes(2048, static_cast<std::uint8_t>(i)));
    held_img.record("far.dff", 40, 1);
    test::FailingReadsMount disk("held.img", test::raw_img_bytes(held_img), 0, 0);
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    std::atomic<bool> reached{false};
    test::Gate go_on;
    // The second entry's payload: the worker has read the first and waits in this read.
    disk.on_first_read(2 * 2048, 3 * 2048, [&] {
        reached = true;
        go_on.wait();
    });

    test::write_small_archive(scratch / "before.img", {"a.dff", "b.txd"});
    test::write_small_archive(scratch / "after.img", {"c.dff"});
    view.queue = {scratch / "before.img", disk.file(), scratch / "after.img"};
    view.operation = kBatchOpValidate;
    view.verify_reads = true;
    view.worker_count = 1;  // in list order
    frame(draw);
    press("##BatchConfig", "###BatchStart", draw);
    const bool stopped_in_read = test::wait_until([&] { return reached.load(); });
    if (stopped_in_read) press("##BatchConfig", "Cancel", draw);
    go_on.open();
    ASSERT_TRUE(stopped_in_read);
    const std::string text = frames_until([&] { return view.processor.snapshot().finished; }, draw);

    const app::BatchSummary s = view.processor.snapshot();
    ASSERT_EQ(s.items.size(), 3u);
    EXPECT_EQ(s.items[0].status, app::BatchItemStatus::Succeeded);
    EXPECT_EQ(s.items[0].summary, "Valid (2 entries, 0 warnings)");
    EXPECT_EQ(s.items[1].status, app::BatchItemStatus::Canceled);
    EXPECT_EQ(s.items[1].summary, "Validation canceled after 2 of 4 entries (Errors: 1, Warnings: 0)");
    EXPECT_EQ(s.items[1].error_detail, "Entry payload extends beyond archive end of file.");
    EXPECT_EQ(s.items[2].status, app::BatchItemStatus::Canceled);
    EXPECT_EQ(s.items[2].summary, "Canceled before execution.");
    EXPECT_EQ(s.succeeded, 1u);
    EXPECT_EQ(s.failed, 0u);
    EXPECT_EQ(s.canceled, 2u);
    EXPECT_TRUE(contains(text, s.items[1].summary)) << text;

    const auto toast = std::find_if(ui.toasts.begin(), ui.toasts.end(),
                                    [](const Toast& t) { return t.title == "Batch canceled"; });
    ASSERT_NE(toast, ui.toasts.end());
    EXPECT_EQ(toast->message, "1 succeeded, 0 failed, 2 canceled");
    EXPECT_TRUE(toast->is_warning);

    press_answering({scratch / "summary.json"}, "##BatchConfig", "###BatchExpJson", draw);
    const nlohmann::json saved = nlohmann::json::parse(std::ifstream(scratch / "summary.json"));
    EXPECT_EQ(saved["succeeded"], 1);
    EXPECT_EQ(saved["failed"], 0);
    EXPECT_EQ(saved["canceled"], 2);
    ASSERT_EQ(saved["items"].size(), 3u);
    EXPECT_EQ(saved["items"][0]["status"], "Succeeded");
    EXPECT_EQ(saved["items"][1]["status"], "Canceled");
    EXPECT_EQ(saved["items"][1]["summary"], s.items[1].summary);
}

}  // namespace
}  // namespace zedireve::ui
