// Headless frames of the batch workspace over the real batch processor and controller.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "WorkspaceFrames.h"
#include "support/BackgroundTasks.h"
#include "ui/BatchView.h"

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;
using test::pattern_bytes;
using test::RawImg;
using test_frames::contains;

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class BatchFrames : public test_frames::ViewFrames<BatchView> {
protected:

    // Each call writes a fresh two-entry archive at scratch/name, replacing any earlier file of
    // that name. That lets a queue repeat a path that points at one real file.
    stdfs::path archive(const char* name) {
        const stdfs::path p = scratch / name;
        test::write_raw_img(p, RawImg{}.entry("a.dff", 1, pattern_bytes(100, 1)).entry("b.txd", 2, pattern_bytes(50, 2)));
        return p;
    }

    // One frame is drawn before the press so the Start button exists to be pressed. The text
    // returned is the frame in which the processor's snapshot first reports finished.
    std::string start_and_finish() {
        frame(draw);
        press("##BatchConfig", "###BatchStart", draw);
        return frames_until([&] { return view.processor.snapshot().finished; }, draw);
    }

    // Only toasts titled "Batch finished" count, so a "Batch canceled" toast leaves this at zero.
    std::size_t done_toasts() const {
        return static_cast<std::size_t>(std::count_if(ui.toasts.begin(), ui.toasts.end(),
                                                      [](const Toast& t) { return t.title == "Batch finished"; }));
    }
};

// The worker count and the policy index are set to values the shown checks expect to pass through
// or map. Index 3 must come out as AutoRename, and 7 workers stay 7.
TEST(BatchJob, BuiltFromEveryFieldOfTheView) {
    BatchView view;
    view.queue = {"/a.img", "/b.img", "/a.img"};
    view.input_files = {"/in/x.dff"};
    view.export_dir = "/out";
    view.operation = kBatchOpExportAll;
    view.worker_count = 7;  // outside the slider's range: passed on unchanged
    view.duplicate_policy = 3;
    view.auto_backup = false;
    view.verify_reads = true;
    const app::BatchJobSpec job = build_batch_job(view, "/backups");
    EXPECT_EQ(job.operation, app::BatchOperationKind::ExportAll);
    EXPECT_EQ(job.archives, view.queue);  // repeats kept; the processor removes them
    EXPECT_EQ(job.export_dir, "/out");
    EXPECT_EQ(job.input_files, view.input_files);
    EXPECT_EQ(job.backup_dir, "/backups");
    EXPECT_FALSE(job.auto_backup);
    EXPECT_TRUE(job.verify_reads);
    EXPECT_EQ(job.duplicate_policy, app::DuplicateImportPolicy::AutoRename);
    EXPECT_EQ(job.worker_count, 7u);

    // A default view must give Validate, auto backup on, Replace and two workers.
    const BatchView defaults;
    const app::BatchJobSpec d = build_batch_job(defaults, "");
    EXPECT_EQ(d.operation, app::BatchOperationKind::Validate);
    EXPECT_TRUE(d.auto_backup);
    EXPECT_EQ(d.duplicate_policy, app::DuplicateImportPolicy::Replace);
    EXPECT_EQ(d.worker_count, 2u);
}

// The canceled title and styling depend on archives actually having been canceled, not on the
// cancel flag alone. Compare {2,0,6,true}, titled "Batch canceled", with {8,0,0,true}, which reads
// as finished.
TEST(BatchJob, EndToastCountsCanceledArchivesAndIsNoPlainSuccessThen) {
    test_frames::load_english_texts();
    struct Case {
        std::uint64_t ok, failed, canceled;
        bool was_canceled;  // the user canceled the batch
        const char* title;
        const char* message;
        bool error, canceled_look;
    };
    const Case cases[] = {
        {3, 0, 0, false, "Batch finished", "3 succeeded, 0 failed", false, false},
        {2, 1, 0, false, "Batch finished", "2 succeeded, 1 failed", true, false},
        {0, 0, 0, false, "Batch finished", "0 succeeded, 0 failed", false, false},
        {2, 0, 6, true, "Batch canceled", "2 succeeded, 0 failed, 6 canceled", false, true},
        {1, 1, 1, true, "Batch canceled", "1 succeeded, 1 failed, 1 canceled", true, true},  // a cancel wins
        {0, 0, 4, true, "Batch canceled", "0 succeeded, 0 failed, 4 canceled", false, true},
        // Canceled after every archive had passed its last cancel point: nothing was stopped.
        {1, 0, 0, true, "Batch finished", "1 succeeded, 0 failed", false, false},
        {0, 1, 0, true, "Batch finished", "0 succeeded, 1 failed", true, false},
        {8, 0, 0, true, "Batch finished", "8 succeeded, 0 failed", false, false},
    };
    for (const Case& c : cases) {
        app::BatchSummary s;
        s.finished = true;
        s.was_canceled = c.was_canceled;
        s.succeeded = c.ok;
        s.failed = c.failed;
        s.canceled = c.canceled;
        // Completed and total are both set to the sum, e.g. 1+1+1 = 3, so every case describes a
        // batch that has ended.
        s.completed = s.total = c.ok + c.failed + c.canceled;
        const BatchDoneToast toast = batch_done_toast(s);
        EXPECT_EQ(toast.title, c.title) << c.message;
        EXPECT_EQ(toast.message, c.message);
        EXPECT_EQ(toast.is_error, c.error) << c.message;
        EXPECT_EQ(toast.canceled, c.canceled_look) << c.message;
    }
}

// Items are listed while a batch runs, or after it until the queue is edited. Before any start,
// only the queue is listed.
TEST(BatchJob, TableListsTheLastItemsUntilTheQueueChanges) {
    app::BatchSummary none;
    app::BatchSummary running;
    running.running = true;
    running.items.resize(2);
    app::BatchSummary finished;
    finished.finished = true;
    finished.items.resize(2);
    struct Case { const app::BatchSummary* summary; bool queue_edited; bool items; };
    const Case cases[] = {
        {&none, false, false},    {&none, true, false},      // before the first start: the queue
        {&running, false, true},  {&running, true, true},    // a running batch: its items
        {&finished, false, true}, {&finished, true, false},  // after it: until the queue changes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(batch_table_lists_items(*c.summary, c.queue_edited), c.items)
            << c.summary->running << c.summary->finished << c.queue_edited;
    }
}

// The third queue entry repeats one.img, so three queue rows wait before the start, but the
// processor makes only two items.
TEST_F(BatchFrames, RepeatedArchiveRunsOnceAndTheEndToastFiresOncePerStart) {
    view.queue = {archive("one.img"), archive("two.img"), scratch / "one.img"};
    std::string text = frame(draw);
    EXPECT_EQ(count_of(text, "Waiting to start"), 3u);
    EXPECT_TRUE(contains(text, "3 queued"));
    EXPECT_FALSE(contains(text, "Export summary"));

    text = start_and_finish();
    const app::BatchSummary s = view.processor.snapshot();
    ASSERT_EQ(s.items.size(), 2u);
    EXPECT_EQ(s.succeeded, 2u);
    // Each "Succeeded" is one item row, so a count of 2 shows the repeated archive ran once.
    EXPECT_EQ(count_of(text, "Succeeded"), 2u);  // the table lists the items now
    EXPECT_EQ(count_of(text, "Waiting to start"), 0u);
    EXPECT_EQ(done_toasts(), 1u);
    EXPECT_EQ(ui.toasts.back().message, "2 succeeded, 0 failed");
    EXPECT_FALSE(ui.toasts.back().is_error);
    // Three more frames must not raise the toast again once it has been shown for this start.
    for (int i = 0; i < 3; ++i) frame(draw);
    EXPECT_EQ(done_toasts(), 1u);
    EXPECT_TRUE(contains(frame(draw), "Export summary"));

    // A second start gives a second toast, and its items replace the first batch's rather than
    // adding to them.
    start_and_finish();
    EXPECT_EQ(done_toasts(), 2u);
    EXPECT_EQ(view.processor.snapshot().items.size(), 2u);
}

// After a batch the table lists its items until the queue changes; then it
// lists the queue as it stands: empty after Clear, then what was added.
TEST_F(BatchFrames, TableShowsTheQueueOnceItChangesAfterABatch) {
    view.queue = {archive("one.img"), archive("two.img")};
    std::string text = start_and_finish();
    EXPECT_EQ(count_of(text, "Succeeded"), 2u);

    // Clear empties the queue, and since the queue changed, the table drops the finished items
    // too.
    press("##BatchConfig", "###BatchClear", draw);
    text = frame(draw);
    EXPECT_TRUE(contains(text, "0 queued"));
    EXPECT_EQ(count_of(text, "Succeeded"), 0u);
    EXPECT_EQ(count_of(text, "Waiting to start"), 0u);
    EXPECT_FALSE(contains(text, "one.img"));

    // press_answering hands the dialog the given paths, here one new archive for Add.
    press_answering({archive("three.img")}, "##BatchConfig", "###BatchAdd", draw);
    text = frame(draw);
    EXPECT_TRUE(contains(text, "1 queued"));
    EXPECT_EQ(count_of(text, "Waiting to start"), 1u);
    EXPECT_TRUE(contains(text, "three.img"));
    EXPECT_TRUE(contains(text, "Export summary"));  // the last batch's summary is still there to save

    // The new batch runs only the one queued archive, so one "Succeeded" and no waiting rows
    // remain.
    text = start_and_finish();
    EXPECT_EQ(count_of(text, "Succeeded"), 1u);
    EXPECT_EQ(count_of(text, "Waiting to start"), 0u);
}

// missing.img does not exist, so one archive fails and the toast must be an error.
TEST_F(BatchFrames, EndToastWaitsUntilTheWorkspaceIsDrawn) {
    view.queue = {archive("one.img"), scratch / "missing.img"};
    frame(draw);
    press("##BatchConfig", "###BatchStart", draw);
    // Drawn no more until the batch has ended.
    ASSERT_TRUE(test::wait_until([&] { return view.processor.snapshot().finished; }));
    EXPECT_EQ(done_toasts(), 0u);
    frame(draw);
    ASSERT_EQ(done_toasts(), 1u);
    EXPECT_EQ(ui.toasts.back().message, "1 succeeded, 1 failed");
    EXPECT_TRUE(ui.toasts.back().is_error);
}

// The batch is started straight on the processor, bypassing the Start button, and only the main
// view's frames are drawn.
TEST_F(BatchFrames, MainViewDrawsTheWorkspaceFromBenchModules) {
    BenchModules modules;
    modules.batch.queue = {archive("one.img")};
    modules.batch.processor.start(build_batch_job(modules.batch, controller.backup_manager.backup_dir));
    ASSERT_TRUE(
        test::wait_until([&] { return modules.batch.processor.snapshot().finished; }));
    main_view_frame(modules);  // the explorer is shown: the batch is not announced yet
    EXPECT_EQ(done_toasts(), 0u);
    // Only with the Batch workspace shown does the main view raise the finished toast and mark it
    // shown.
    ui.active_workspace = Workspace::Batch;
    main_view_frame(modules);
    EXPECT_EQ(done_toasts(), 1u);
    EXPECT_TRUE(modules.batch.completion_toast_shown);
}

// There are three exports: one to a valid path, one into a folder that does not exist, and one
// whose dialog is canceled. Only the first two leave a toast, giving 2.
TEST_F(BatchFrames, SummaryExportAndTheInputFilesDialog) {
    view.queue = {archive("one.img")};
    start_and_finish();
    ui.toasts.clear();

    press_answering({scratch / "summary.json"}, "##BatchConfig", "###BatchExpJson", draw);
    press_answering({scratch / "no_such_folder" / "summary.json"}, "##BatchConfig", "###BatchExpJson", draw);
    press_answering({}, "##BatchConfig", "###BatchExpJson", draw);
    ASSERT_EQ(ui.toasts.size(), 2u);
    EXPECT_EQ(ui.toasts[0].title, "Batch summary saved");
    EXPECT_EQ(ui.toasts[0].message, "summary.json");
    EXPECT_TRUE(stdfs::is_regular_file(scratch / "summary.json"));
    EXPECT_EQ(ui.toasts[1].title, "Export failed");
    EXPECT_EQ(ui.toasts[1].message, "Failed to open batch report output file.");
    EXPECT_TRUE(ui.toasts[1].is_error);

    // The dialogs replace the input list; a cancelled one empties it.
    view.operation = kBatchOpReplaceMatching;
    // A frame is drawn after the operation changes, so the input-selection button is in place
    // before it is pressed.
    frame(draw);
    press_answering({scratch / "x.dff", scratch / "y.txd"}, "##BatchConfig", "###BatchSelInputs", draw);
    EXPECT_EQ(view.input_files.size(), 2u);
    EXPECT_TRUE(contains(frame(draw), "2 file(s) selected"));
    press_answering({}, "##BatchConfig", "###BatchSelInputs", draw);
    EXPECT_TRUE(view.input_files.empty());

    // Add appends to the queue, so the one archive already there plus two gives three.
    press_answering({scratch / "p.img", scratch / "q.img"}, "##BatchConfig", "###BatchAdd", draw);
    EXPECT_EQ(view.queue.size(), 3u);
}

// A batch canceled part-way says so in its toast, counting the canceled
// archives, in warning styling also when an archive failed before the cancel.
TEST_F(BatchFrames, CanceledBatchToastCountsTheCanceledArchives) {
    view.queue = {archive("one.img"), archive("two.img"), archive("three.img")};
    frame(draw);
    // A stub executor picks each archive's result by file name, giving one success, one failure
    // and one cancel without touching the archives.
    const auto executor = [](const app::BatchJobSpec&, const stdfs::path& archive, const std::string&, app::BackupTurn&,
                             const std::atomic<bool>*) {
        app::BatchItemResult r;
        r.archive = archive;
        const std::string name = archive.filename().string();
        r.status = name == "one.img"   ? app::BatchItemStatus::Succeeded
                   : name == "two.img" ? app::BatchItemStatus::Failed
                                       : app::BatchItemStatus::Canceled;
        r.summary = name == "one.img" ? "Valid" : name == "two.img" ? "Failed." : "Canceled before execution.";
        return r;
    };
    app::BatchJobSpec job = build_batch_job(view, controller.backup_manager.backup_dir);
    // One worker is set before the stub takes over from the built job.
    job.worker_count = 1;
    app::detail::start_with_executor(view.processor, job, executor);
    frames_until([&] { return view.processor.snapshot().finished; }, draw);
    ASSERT_EQ(done_toasts(), 0u);
    const auto toast = std::find_if(ui.toasts.begin(), ui.toasts.end(),
                                    [](const Toast& t) { return t.title == "Batch canceled"; });
    ASSERT_NE(toast, ui.toasts.end());
    EXPECT_EQ(toast->message, "1 succeeded, 1 failed, 1 canceled");
    // The toast keeps warning styling even though two.img failed.
    EXPECT_TRUE(toast->is_warning);
    EXPECT_FALSE(toast->is_error);
}

TEST_F(BatchFrames, RewritingBatchRefusedOverATabWithPendingChanges) {
    const stdfs::path a = archive("a.img");
    // The hard link names the open archive's file by another path, so the refusal must see through
    // the spelling.
    stdfs::create_hard_link(a, scratch / "a_link.img");
    const stdfs::path input = scratch / "a.dff";
    std::ofstream(input) << "new model bytes";
    ASSERT_TRUE(controller.open_archive_sync(a).is_ok());
    // A staged import gives the open tab pending changes, which a rewriting batch must not
    // overwrite.
    ASSERT_TRUE(controller.active_document()->stage_import({input}, app::DuplicateImportPolicy::Replace).is_ok());

    view.queue = {scratch / "a_link.img"};
    view.input_files = {input};
    view.operation = kBatchOpImportFiles;
    // The flag is set beforehand and must stay set, so the refused start leaves it untouched.
    view.completion_toast_shown = true;
    frame(draw);
    press("##BatchConfig", "###BatchStart", draw);
    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_EQ(ui.toasts[0].title, "Batch not started");
    EXPECT_TRUE(ui.toasts[0].is_error);
    EXPECT_TRUE(contains(ui.toasts[0].message, "a_link.img")) << ui.toasts[0].message;
    EXPECT_TRUE(contains(ui.toasts[0].message, "(1 queued")) << ui.toasts[0].message;
    EXPECT_TRUE(view.processor.snapshot().items.empty());
    EXPECT_TRUE(view.completion_toast_shown);

    // A validation does not rewrite: it runs.
    view.operation = kBatchOpValidate;
    // A validation runs over the same queue despite the pending tab.
    start_and_finish();
    EXPECT_EQ(view.processor.snapshot().succeeded, 1u);
}

// A batch that rewrote the archive of a tab without pending changes: the next
// main-view frame, whatever workspace it shows, reads that tab again, so its
// export writes the new bytes. A tab of a rewritten archive that gained changes
// meanwhile keeps them; a tab of another archive stays as it was.
TEST_F(BatchFrames, CleanTabOverARewrittenArchiveIsReadAgain) {
    const stdfs::path a = archive("a.img");
    const stdfs::path b = archive("b.img");
    const stdfs::path c = archive("c.img");
    const stdfs::path input = scratch / "a.dff";
    std::ofstream(input) << "new model bytes";
    // Opening in the order a, c, b makes tab 0 a, tab 1 c and tab 2 b. The batch rewrites a and c,
    // but not b.
    for (const stdfs::path& p : {a, c, b}) ASSERT_TRUE(controller.open_archive_sync(p).is_ok());
    const std::uint64_t serials[] = {controller.document_serial(0), controller.document_serial(1),
                                     controller.document_serial(2)};

    BenchModules modules;
    BatchView& batch = modules.batch;
    const std::function<void()> draw_batch = [&] { batch.render(controller, ui, nullptr, fonts); };
    batch.queue = {a, c};
    batch.input_files = {input};
    batch.operation = kBatchOpReplaceMatching;
    batch.auto_backup = false;
    frame(draw_batch);
    press("##BatchConfig", "###BatchStart", draw_batch);
    frames_until([&] { return batch.processor.snapshot().finished; }, draw_batch);
    // If the run fails, the first item's error detail is printed.
    ASSERT_EQ(batch.processor.snapshot().succeeded, 2u) << batch.processor.snapshot().items[0].error_detail;
    EXPECT_EQ(controller.document_serial(0), serials[0]);  // the batch view alone reloads nothing
    // Tab 1's archive was rewritten, but it gains a change before the main view runs, so it must
    // keep its serial and its change.
    ASSERT_TRUE(controller.documents[1]->stage_delete({controller.documents[1]->entries[1].id}).is_ok());

    ui.active_workspace = Workspace::Explorer;
    // The Explorer workspace is shown, yet this frame still reloads the clean rewritten tab. Its
    // serial changes, and the pending flag clears.
    main_view_frame(modules);
    EXPECT_NE(controller.document_serial(0), serials[0]);
    EXPECT_EQ(controller.document_serial(1), serials[1]);
    EXPECT_TRUE(controller.documents[1]->has_pending_changes());
    EXPECT_EQ(controller.document_serial(2), serials[2]);
    EXPECT_FALSE(batch.reload_tabs_pending);
    EXPECT_TRUE(controller.documents[0]->check_unchanged_on_disk().is_ok());

    controller.set_active_tab(0);
    stdfs::create_directory(scratch / "out");
    controller.start_export_active({}, true, scratch / "out");
    ASSERT_TRUE(test::wait_idle(controller));
    std::vector<app::AsyncCompletion> done = controller.poll_completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].success) << done[0].message;
    std::ifstream exported(scratch / "out" / "a.dff", std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(exported), {});
    // The export reads the reloaded tab, so a.dff starts with the 15 bytes of "new model bytes"
    // written by the batch.
    EXPECT_EQ(bytes.substr(0, 15), "new model bytes");  // in its sector
}

}  // namespace
}  // namespace zedireve::ui
