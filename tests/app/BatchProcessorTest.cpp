/*
 * Tests the batch processor from the outside, in five groups: label and default records, the
 * folding of duplicate archive paths and export sub-folder names, single archives run through each
 * operation, whole runs (synchronous and background), and the JSON summary report. Most tests
 * build a BatchJobSpec, run it with BatchProcessor::run_sync or a started BatchProcessor, and read
 * the BatchSummary that comes back, whose items keep the order of job.archives. Some tests swap in
 * their own per-item executor through detail::run_sync_with_executor or
 * detail::start_with_executor, which lets them hold, count or fail items without real files.
 * Others call detail::execute_single_item directly on a worker thread, together with a BackupTurn
 * they own, to hold the batch's backup turn or an archive lease while the item waits. The small
 * helpers near the top are shared across the groups.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/ArchiveDocument.h"
#include "app/ArchiveWriteLease.h"
#include "app/BackupManager.h"
#include "app/BackupTestFiles.h"
#include "app/BatchProcessor.h"
#include "app/BatchTestSupport.h"
#include "core/ImgArchive.h"
#include "fs/FileLock.h"
#include "platform/Platform.h"
#include "support/BackgroundTasks.h"
#include "support/FileSizeLimit.h"
#include "support/Leftovers.h"
#include "support/RawImgWriter.h"
#include "support/RwChunkWriter.h"
#include "support/ThreadStartFailure.h"

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;
using test::read_text_file;
using test::write_small_archive;
using test::write_text_file;

// Turns each item's status into its display label, so a whole batch's outcomes compare as one
// vector in list order.
std::vector<std::string> statuses(const BatchSummary& s) {
    std::vector<std::string> out;
    for (const BatchItemResult& item : s.items) out.push_back(batch_status_label(item.status));
    return out;
}

// Items still Pending or Running count toward none of these, so this equality holds in every
// snapshot, not only at the end.
void expect_counters_add_up(const BatchSummary& s) {
    EXPECT_EQ(s.completed, s.succeeded + s.failed + s.canceled);
}

// ---------------------------------------------------------------- records

TEST(BatchRecords, LabelsAndDefaults) {
    // Each operation kind has fixed display text; the same text is what the JSON report writes
    // under "operation".
    EXPECT_STREQ(batch_operation_label(BatchOperationKind::Validate), "Batch Validate");
    EXPECT_STREQ(batch_operation_label(BatchOperationKind::Backup), "Batch Backup");
    EXPECT_STREQ(batch_operation_label(BatchOperationKind::ExportAll), "Batch Export All");
    EXPECT_STREQ(batch_operation_label(BatchOperationKind::ImportFiles), "Batch Import Files");
    EXPECT_STREQ(batch_operation_label(BatchOperationKind::ReplaceMatching), "Batch Replace Matching");
    // A value outside the labeled kinds gets the text "Unknown"; the status labels below behave
    // the same way.
    EXPECT_STREQ(batch_operation_label(static_cast<BatchOperationKind>(5)), "Unknown");
    EXPECT_STREQ(batch_status_label(BatchItemStatus::Pending), "Pending");
    EXPECT_STREQ(batch_status_label(BatchItemStatus::Running), "Running");
    EXPECT_STREQ(batch_status_label(BatchItemStatus::Succeeded), "Succeeded");
    EXPECT_STREQ(batch_status_label(BatchItemStatus::Failed), "Failed");
    EXPECT_STREQ(batch_status_label(BatchItemStatus::Canceled), "Canceled");
    EXPECT_STREQ(batch_status_label(static_cast<BatchItemStatus>(5)), "Unknown");

    // A summary that was never filled in reads as idle: no flags set, every counter zero, no
    // items.
    const BatchSummary s;
    EXPECT_FALSE(s.running || s.finished || s.was_canceled);
    EXPECT_EQ(s.total + s.completed + s.succeeded + s.failed + s.canceled, 0u);
    EXPECT_TRUE(s.items.empty());
    // A fresh item is Pending and carries no texts and no backup id until a worker fills it in.
    const BatchItemResult item;
    EXPECT_EQ(item.status, BatchItemStatus::Pending);
    EXPECT_TRUE(item.summary.empty() && item.error_detail.empty() && item.backup_id.empty());
}

// ---------------------------------------------------------------- de-duplication

TEST(BatchDedupe, SameFileUnderOtherNamesCountsOnceAndKeepsTheFirstPath) {
    // Each spelling in the list names the same file.
    test::ScratchDir dir;
    stdfs::create_directories(dir / "mods");
    write_small_archive(dir / "mods" / "gta3.img", {"a.dff"});
    // The hard link shows that identity is judged by the file itself: its path text and canonical
    // path share nothing with the original's.
    stdfs::create_hard_link(dir / "mods" / "gta3.img", dir / "hard.img");
    const stdfs::path first = dir / "mods" / ".." / "mods" / "gta3.img";
    std::vector<stdfs::path> spellings = {first, dir / "mods" / "gta3.img", dir / "mods" / "." / "gta3.img",
                                       dir / "hard.img"};
#ifdef _WIN32
    spellings.push_back(dir / "MODS" / "GTA3.IMG");  // Windows names ignore case
#else
    stdfs::create_symlink(dir / "mods" / "gta3.img", dir / "link.img");  // the Windows build cannot make links
    spellings.push_back(dir / "link.img");
#endif

    // Of several spellings of one file, the first in list order is kept.
    const std::vector<stdfs::path> kept = detail::deduplicate_paths(spellings);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], first);  // unchanged, not its canonical form

    // An empty list gives an empty list rather than an error.
    EXPECT_TRUE(detail::deduplicate_paths({}).empty());
}

// Linux names are case-sensitive: A.img and a.img are two archives, and both
// run. On Windows they name one file (the second write replaced the first),
// which runs once.
TEST(BatchDedupe, NamesDifferingInCaseFollowTheFileSystem) {
    test::ScratchDir dir;
    // The second write has a different directory (two entries), so the summaries show which file a
    // run actually read.
    write_small_archive(dir / "A.img", {"a.dff"});
    write_small_archive(dir / "a.img", {"b.dff", "c.dff"});
    BatchJobSpec job;
    // The third spelling normalises to a.img, so it is dropped on both systems; only the case
    // difference between the first two is left to the file system.
    job.archives = {dir / "A.img", dir / "a.img", dir / "x" / ".." / "a.img"};
    // The operation is left at its default, which the background tests show to be Validate.
    const BatchSummary s = BatchProcessor::run_sync(job, nullptr);
#ifdef _WIN32
    ASSERT_EQ(s.total, 1u);
    // Windows keeps one file: the one the second write left behind, so its directory has two
    // entries.
    EXPECT_EQ(s.items[0].summary, "Valid (2 entries, 0 warnings)");
#else
    ASSERT_EQ(s.total, 2u);
    EXPECT_EQ(s.items[0].summary, "Valid (1 entries, 0 warnings)");
    EXPECT_EQ(s.items[1].summary, "Valid (2 entries, 0 warnings)");
#endif
}

// Missing files are one where their canonical paths are one text; two
// letter cases of a missing name are a doubt (a folder may keep case, on
// Windows too), and a doubt never leaves an archive out.
TEST(BatchDedupe, MissingFilesCompareByCanonicalPath) {
    test::ScratchDir dir;
    // "x/../gone.img" and the repeated "gone.img" reduce to the first spelling's canonical text;
    // "Gone.img" differs only in case, and since a missing file cannot be checked for identity it
    // is kept.
    const std::vector<stdfs::path> kept = detail::deduplicate_paths(
        {dir / "gone.img", dir / "x" / ".." / "gone.img", dir / "Gone.img", dir / "gone.img"});
    EXPECT_EQ(kept, (std::vector<stdfs::path>{dir / "gone.img", dir / "Gone.img"}));
}

// ---------------------------------------------------------------- export sub-folders

TEST(BatchExportFolders, EveryArchiveOfARunGetsItsOwnSafeDirectChild) {
    struct Case {
        std::vector<stdfs::path> archives;
        std::vector<std::string> names;
    };
    // Repeated stems get _2, _3 in list order, comparing names without regard to case. A stem that
    // is "." or ".." (from "..img" and "...img") or empty (the path "/m/") becomes "archive".
    // "/m/.img" keeps ".img" because a leading dot starts the name rather than an extension. A
    // generated "gta3_2" that collides with a real stem "gta3_2" moves on to "gta3_2_2".
    const Case cases[] = {
        {{"/m/gta3.img", "/n/gta3.img", "/o/gta3.IMG"}, {"gta3", "gta3_2", "gta3_3"}},
        {{"/m/GTA3.img", "/n/gta3.img"}, {"GTA3", "gta3_2"}},  // apart on case-insensitive volumes too
        {{platform::from_utf8("/m/Caf\xC3\xA9.img"), platform::from_utf8("/n/CAF\xC3\x89.img"), "/o/Cafe.img"},
         {"Caf\xC3\xA9", "CAF\xC3\x89_2", "Cafe_3"}},  // Café, CAFÉ, and what a wide fold joins
        {{"/m/gta3.img", "/n/gta3.img", "/o/gta3_2.img"}, {"gta3", "gta3_2", "gta3_2_2"}},
        {{"/m/...img", "/m/..img", "/m/.img", "/m/noext"}, {"archive", "archive_2", ".img", "noext"}},
        {{"/m/", "/m/int.img"}, {"archive", "int"}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> names = detail::export_subfolder_names(c.archives);
        EXPECT_EQ(names, c.names);
        for (const std::string& name : names) {
            // Every name joined under /out must stay a direct child after normalising: no
            // separators and no "..", so no export can land outside its own folder.
            const stdfs::path joined = (stdfs::path("/out") / name).lexically_normal();
            EXPECT_EQ(joined.parent_path(), stdfs::path("/out")) << name;
        }
    }
}

// ---------------------------------------------------------------- one archive: validate, backup

TEST(BatchItems, ValidateSentences) {
    test::ScratchDir dir;
    write_small_archive(dir / "good.img", {"a.dff", "b.txd"});
    test::RawImg warned;  // a zero-size entry is a warning only
    warned.record("zero.dff", 0, 0).entry("b.txd", 1, test::pattern_bytes(2048, 3));
    test::write_raw_img(dir / "warned.img", warned);
    test::RawImg broken;  // payload past the end: an error
    // This record points past the file's end, which is a structural error and fails the item.
    broken.record("far.dff", 40, 1).entry("b.txd", 1, test::pattern_bytes(2048, 3));
    test::write_raw_img(dir / "broken.img", broken);

    BatchJobSpec job;
    job.archives = {dir / "good.img", dir / "warned.img", dir / "broken.img", dir / "missing.img"};
    // Four workers for four archives; the results still come back in list order.
    job.worker_count = 4;
    // The verdicts and texts are expected to match with and without verify_reads for these four
    // files.
    for (bool verify : {false, true}) {
        job.verify_reads = verify;
        const BatchSummary s = BatchProcessor::run_sync(job, nullptr);
        ASSERT_EQ(s.items.size(), 4u);
        EXPECT_EQ(statuses(s), (std::vector<std::string>{"Succeeded", "Succeeded", "Failed", "Failed"}));
        EXPECT_EQ(s.items[0].summary, "Valid (2 entries, 0 warnings)");
        EXPECT_EQ(s.items[1].summary, "Valid (2 entries, 1 warnings)");
        // rfind with position 0 is a starts-with test: the summary opens with "Errors: " followed
        // by the findings.
        EXPECT_EQ(s.items[2].summary.rfind("Errors: ", 0), 0u) << s.items[2].summary;
        EXPECT_EQ(s.items[2].error_detail, "Entry payload extends beyond archive end of file.");
        // A missing archive gets a fixed summary, while the system's reason goes into
        // error_detail.
        EXPECT_EQ(s.items[3].summary, "Archive file does not exist.");
        EXPECT_FALSE(s.items[3].error_detail.empty());
        EXPECT_EQ(s.succeeded, 2u);
        EXPECT_EQ(s.failed, 2u);
        expect_counters_add_up(s);
    }
}

// A check that read every payload before the cancel came keeps its verdict
// (a cancel that stops the payload pass: ui/linux/BatchCanceledCheckTest.cpp).
TEST(BatchItems, ValidateFinishedBeforeTheCancelKeepsItsVerdict) {
    test::ScratchDir dir;
    write_small_archive(dir / "good.img", {"a.dff", "b.txd", "c.col"});
    std::atomic<bool> cancel{false};
    BatchJobSpec job;
    job.archives = {dir / "good.img"};
    job.verify_reads = true;
    // The executor runs the real item and only then raises the flag, so the item finishes unaware
    // of the cancel.
    const BatchSummary s = detail::run_sync_with_executor(
        job, &cancel,
        [&](const BatchJobSpec& j, const stdfs::path& a, const std::string& sub, BackupTurn& lock,
            const std::atomic<bool>* c) {
            BatchItemResult begun = detail::execute_single_item(j, a, sub, lock, c);
            cancel = true;  // after this item's last read of the flag
            return begun;
        });
    // A finished item keeps its verdict; the cancel shows only in was_canceled, and no item is
    // counted as canceled.
    EXPECT_EQ(s.items[0].status, BatchItemStatus::Succeeded);
    EXPECT_EQ(s.items[0].summary, "Valid (3 entries, 0 warnings)");
    EXPECT_EQ(s.succeeded, 1u);
    EXPECT_EQ(s.canceled, 0u);
    EXPECT_TRUE(s.was_canceled);
}

TEST(BatchItems, BackupMakesOneManualBackupPerArchive) {
    test::ScratchDir dir;
    write_small_archive(dir / "one.img", {"a.dff"});
    write_small_archive(dir / "two.img", {"b.dff"}, 9);
    BatchJobSpec job;
    job.operation = BatchOperationKind::Backup;
    job.archives = {dir / "one.img", dir / "two.img", dir / "missing.img"};
    job.backup_dir = dir / "backups";
    job.worker_count = 3;
    const BatchSummary s = BatchProcessor::run_sync(job, nullptr);
    EXPECT_EQ(statuses(s), (std::vector<std::string>{"Succeeded", "Succeeded", "Failed"}));
    // Two records only: the missing archive made no backup and left no record.
    const std::vector<BackupRecord> records = BackupManager(job.backup_dir).list_backups({});
    ASSERT_EQ(records.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(s.items[i].summary, "Backup created: " + s.items[i].backup_id);
        // Each record is found by the id its item reports, not by position, since nothing here
        // fixes the order of the list.
        const auto it = std::find_if(records.begin(), records.end(),
                                     [&](const BackupRecord& r) { return r.id == s.items[i].backup_id; });
        ASSERT_NE(it, records.end());
        EXPECT_EQ(it->kind, BackupKind::Manual);
        EXPECT_EQ(it->reason, "Batch backup");
        EXPECT_EQ(read_text_file(it->backup_file_path), read_text_file(s.items[i].archive));
    }
    EXPECT_TRUE(s.items[2].backup_id.empty());
    // A failed backup still has a summary explaining it, but no id.
    EXPECT_FALSE(s.items[2].summary.empty());
}

TEST(BatchItems, CancelIsLookedAtBeforeTheOperation) {
    test::ScratchDir dir;
    write_small_archive(dir / "a.img", {"a.dff"});
    std::atomic<bool> set{true};
    BatchJobSpec job;
    // A value with no operation behind it; it shows whether the cancel check comes before choosing
    // the operation.
    job.operation = static_cast<BatchOperationKind>(9);
    job.archives = {dir / "a.img"};
    // With the flag already set, the item is canceled before the unknown operation is even looked
    // at.
    BatchSummary s = BatchProcessor::run_sync(job, &set);
    EXPECT_EQ(s.items[0].status, BatchItemStatus::Canceled);
    EXPECT_EQ(s.items[0].summary, "Canceled before execution.");
    // Without a cancel flag, the same job reaches the operation switch and fails there.
    s = BatchProcessor::run_sync(job, nullptr);
    EXPECT_EQ(s.items[0].status, BatchItemStatus::Failed);
    EXPECT_EQ(s.items[0].summary, "Unsupported batch operation.");
}

// ---------------------------------------------------------------- one archive: export, import, replace

// Every entry of an archive, in directory order: name and payload bytes.
std::vector<std::pair<std::string, test::Bytes>> archive_contents(const stdfs::path& path) {
    // Entries are read in directory order, so an index into the result is an entry's position in
    // the archive.
    std::vector<std::pair<std::string, test::Bytes>> out;
    fs::Result<core::ImgArchive> opened = core::ImgArchive::open(path, {});
    // An archive that will not open gives an empty list; callers that index into it see that as a
    // failed size check.
    if (!opened.is_ok()) return out;
    const std::string bytes = read_text_file(path);
    for (const core::ImgEntry& e : opened.value->data.entries) {
        // Offsets and sizes are counted in 2048-byte sectors: an entry at sector 4 that is 1
        // sector long covers bytes 8192 through 10239.
        const std::size_t at = std::size_t{e.offset_sectors} * 2048;
        // archive_size is used when it is non-zero, otherwise streaming_size.
        const std::size_t size = std::size_t{e.archive_size != 0 ? e.archive_size : e.streaming_size} * 2048;
        // The end is clamped to the file size, so a payload running past the end yields a short
        // slice instead of reading out of range.
        test::Bytes payload(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + size)));
        out.emplace_back(e.name, std::move(payload));
    }
    return out;
}

// `bytes` padded with zeros to whole sectors, as a rebuild stores a staged file.
test::Bytes sector_padded(test::Bytes bytes) {
    // Rounds up to whole sectors: 3000 bytes become 4096, 100 become 2048, 2048 stay 2048, and 0
    // stay 0.
    bytes.resize((bytes.size() + 2047) / 2048 * 2048, 0);
    return bytes;
}

void write_input(const stdfs::path& path, const test::Bytes& bytes) {
    // The input folders do not exist beforehand, so the parent folders are created first.
    stdfs::create_directories(path.parent_path());
    write_text_file(path, std::string(bytes.begin(), bytes.end()));
}

// Keeps only the names, in directory order, so tests can compare layouts without comparing bytes.
std::vector<std::string> names_of(const std::vector<std::pair<std::string, test::Bytes>>& contents) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : contents) names.push_back(name);
    return names;
}

// Archives sharing a stem, and one whose stem is "..", export side by side into
// their own direct children of the export folder, four at a time.
TEST(BatchItems, ExportAllGivesEveryArchiveItsOwnSubFolder) {
    test::ScratchDir dir;
    for (const char* sub : {"m", "n", "o"}) stdfs::create_directories(dir / sub);
    // The two gta3.img archives share a stem, so the second must get the "_2" sub-folder.
    write_small_archive(dir / "m" / "gta3.img", {"a.dff", "b.txd"}, 10);
    write_small_archive(dir / "n" / "gta3.img", {"a.dff", "c.col"}, 20);
    // The stem of "...img" is "..", which cannot serve as a folder name and becomes "archive".
    write_small_archive(dir / "o" / "...img", {"d.ifp"}, 30);
    BatchJobSpec job;
    job.operation = BatchOperationKind::ExportAll;
    job.archives = {dir / "m" / "gta3.img", dir / "n" / "gta3.img", dir / "o" / "...img"};
    // The export folder is two levels below a folder that does not exist yet; the run must create
    // it.
    job.export_dir = dir / "out" / "inner";
    job.worker_count = 4;
    const BatchSummary s = BatchProcessor::run_sync(job, nullptr);
    EXPECT_EQ(s.items[0].summary, "Exported 2 entry(s) to gta3");
    EXPECT_EQ(s.items[1].summary, "Exported 2 entry(s) to gta3_2");
    EXPECT_EQ(s.items[2].summary, "Exported 1 entry(s) to archive");
    EXPECT_EQ(s.succeeded, 3u);

    // Nothing appears beside "inner", so no sub-folder name reached out of the export folder.
    EXPECT_EQ(test::folder_names(dir / "out"), std::set<std::string>{"inner"});
    EXPECT_EQ(test::folder_names(job.export_dir), (std::set<std::string>{"archive", "gta3", "gta3_2"}));
    // In these small archives, the first entry's payload is the file's second 2048-byte sector.
    EXPECT_EQ(read_text_file(job.export_dir / "gta3" / "a.dff"), read_text_file(dir / "m" / "gta3.img").substr(2048, 2048));
    EXPECT_EQ(read_text_file(job.export_dir / "gta3_2" / "a.dff"), read_text_file(dir / "n" / "gta3.img").substr(2048, 2048));
    EXPECT_EQ(test::folder_names(job.export_dir / "archive"), std::set<std::string>{"d.ifp"});
}

// A batch export writes over no file that an open tab's staged edits read
// from: that item fails with the reason, the file stays, the others are written.
TEST(BatchItems, ExportAllLeavesTheFilesOfOpenTabsStagedEdits) {
    test::ScratchDir dir;
    write_small_archive(dir / "gta3.img", {"a.dff", "b.txd"}, 10);
    // This is exactly where b.txd of gta3.img would be exported.
    const stdfs::path model = dir / "out" / "gta3" / "b.txd";
    stdfs::create_directories(model.parent_path());
    write_text_file(model, "the user's model");
    BatchJobSpec job;
    job.operation = BatchOperationKind::ExportAll;
    job.archives = {dir / "gta3.img"};
    job.export_dir = dir / "out";
    // Listing the file as a staged source is what protects it; without this entry it would be
    // overwritten.
    job.staged_sources = {model};
    const BatchSummary s = BatchProcessor::run_sync(job, nullptr);
    EXPECT_EQ(s.items[0].status, BatchItemStatus::Failed);
    // One entry written and one refused fail the item as a whole, with a count in the summary.
    EXPECT_EQ(s.items[0].summary, "Exported 1, failed 1");
    EXPECT_EQ(s.items[0].error_detail,
              "b.txd: Extraction target is a file that staged edits read from; it was not written.");
    EXPECT_EQ(read_text_file(model), "the user's model");
    // The entry that was not protected is still exported in full.
    EXPECT_EQ(read_text_file(dir / "out" / "gta3" / "a.dff"), read_text_file(dir / "gta3.img").substr(2048, 2048));
}

TEST(BatchItems, ExportAllFailures) {
    test::ScratchDir dir;
    test::RawImg img;  // one entry the extractor refuses to name, one it writes
    // The colon makes the extractor refuse this entry's name, while ok.dff is still written.
    img.entry("bad:name.dff", 1, test::pattern_bytes(2048, 1)).entry("ok.dff", 2, test::pattern_bytes(2048, 2));
    test::write_raw_img(dir / "mixed.img", img);
    BatchJobSpec job;
    job.operation = BatchOperationKind::ExportAll;
    job.archives = {dir / "mixed.img"};
    job.export_dir = dir / "out";
    BatchSummary s = BatchProcessor::run_sync(job, nullptr);
    EXPECT_EQ(s.items[0].status, BatchItemStatus::Failed);
    EXPECT_EQ(s.items[0].summary, "Exported 1, failed 1");
    // Each failed entry's detail starts with its name and ": ".
    EXPECT_EQ(s.items[0].error_detail.rfind("bad:name.dff: ", 0), 0u) << s.items[0].error_detail;

    // An entry without a name: the reason alone, no ": " before it.
    test::RawImg unnamed;
    // An entry with an empty name gives a detail with no name prefix, so it does not start with ":
    // ".
    unnamed.entry("", 1, test::pattern_bytes(2048, 3));
    test::write_raw_img(dir / "unnamed.img", unnamed);
    job.archives = {dir / "unnamed.img"};
    s = BatchProcessor::run_sync(job, nullptr);
    EXPECT_EQ(s.items[0].error_detail, "Cannot export an entry with an empty filename.");
    // Puts back the mixed archive for the export-folder case below.
    job.archives = {dir / "mixed.img"};

    write_text_file(dir / "file", "x");
    // A regular file where the export folder should be: the per-archive sub-folder cannot be made,
    // and nothing is extracted.
    job.export_dir = dir / "file";
    s = BatchProcessor::run_sync(job, nullptr);
    EXPECT_EQ(s.items[0].summary, "Failed to create export subfolder.");
    EXPECT_FALSE(s.items[0].error_detail.empty());
}

// A file that is no IMG VER2 archive fails as Batch Validate fails it, with
// the finding that says why, and nothing is exported.
TEST(BatchItems, ExportAllOfAFileThatIsNoArchiveFails) {
    test::ScratchDir dir;
    write_text_file(dir / "notes.img", "These are notes, not an archive.\n");
    // A small chunked binary made by the test writers, so one of the inputs is binary data rather
    // than text.
    const test::Bytes clump =
        test::rw_container(0x10, {test::rw_chunk(0x01, test::ByteWriter().u32(0).u32(0).u32(0).bytes)});
    test::write_file_bytes(dir / "car.dff", clump);
    write_text_file(dir / "empty.img", "");
    BatchJobSpec job;
    job.operation = BatchOperationKind::ExportAll;
    job.archives = {dir / "notes.img", dir / "car.dff", dir / "empty.img"};
    job.export_dir = dir / "out";
    const BatchSummary s = BatchProcessor::run_sync(job, nullptr);
    EXPECT_EQ(statuses(s), (std::vector<std::string>{"Failed", "Failed", "Failed"}));
    // All three share one summary; only error_detail says what was wrong with each.
    for (const BatchItemResult& item : s.items) EXPECT_EQ(item.summary, kNotAnArchiveExportMessage) << item.archive;
    EXPECT_EQ(s.items[0].error_detail, "Invalid IMG signature (expected 'VER2').");
    EXPECT_EQ(s.items[1].error_detail, "Invalid IMG signature (expected 'VER2').");
    EXPECT_EQ(s.items[2].error_detail, "File is smaller than the required 8-byte VER2 header.");
    // Since no archive opened, the export folder is not created at all.
    EXPECT_FALSE(stdfs::exists(job.export_dir));

    job.operation = BatchOperationKind::Validate;
    // Batch Validate fails the same three files, so both operations agree on what counts as an
    // archive.
    EXPECT_EQ(statuses(BatchProcessor::run_sync(job, nullptr)),
              (std::vector<std::string>{"Failed", "Failed", "Failed"}));
}

// Another program changes the archive between the check of the file and the
// reads of its payloads: replaced by the same entries in another layout (a
// rename, as a rebuild does), or a payload already exported rewritten in
// place. No export says it succeeded: each exported file holds its entry's
// bytes as the archive holds them at the end, or the item fails saying the
// archive changed.
TEST(BatchItems, ExportAllOfAnArchiveChangedUnderItNeverSucceedsWithOtherBytes) {
    // x, y and z are three, one and two sectors long.
    const test::Bytes x = test::pattern_bytes(3 * 2048, 41), y = test::pattern_bytes(2048, 42),
                      z = test::pattern_bytes(2 * 2048, 43);
    // In the first layout x starts at sector 1 (up to 3), y at 4 and z at 5. The moved layout puts
    // z at 1, y at 3 and x at 4, so a reader that kept the old offsets would read bytes from the
    // wrong entries.
    const test::RawImg first = test::RawImg().entry("x.dff", 1, x).entry("y.txd", 4, y).entry("z.col", 5, z);
    const test::RawImg moved = test::RawImg().entry("z.col", 1, z).entry("y.txd", 3, y).entry("x.dff", 4, x);
    enum class Change { ReplacedAfterTheCheck, ReplacedDuringTheRun, RewrittenInPlace };
    for (const Change change : {Change::ReplacedAfterTheCheck, Change::ReplacedDuringTheRun, Change::RewrittenInPlace}) {
        SCOPED_TRACE(static_cast<int>(change));
        test::ScratchDir dir;
        const stdfs::path a = dir / "a.img";
        test::write_raw_img(a, first);
        test::write_raw_img(dir / "moved.img", moved);
        test::set_written_long_ago(a);  // a write now is a new modification time
        bool changed = false;
        bool staged = true;
        // The rename swaps in the moved layout under the same path. staged records whether the
        // swap happened, and changed records that the archive was altered.
        const auto replace = [&] {
            std::error_code ec;
            stdfs::rename(dir / "moved.img", a, ec);  // Windows refuses it while a reader holds the file
            staged = !ec;
            changed = true;
        };
        detail::ArchiveExportHooks hooks;
        switch (change) {
            // Replaced after the archive's check but before any payload is read.
            case Change::ReplacedAfterTheCheck: hooks.archive_checked = replace; break;
            case Change::ReplacedDuringTheRun:
                // Index 1 is the second write, so one entry is already written and the rest are
                // read after the swap.
                hooks.extraction.before_write = [&](std::size_t i) {
                    if (i == 1) replace();
                };
                break;
            case Change::RewrittenInPlace:  // in x.dff, written already
                // Overwrites bytes at sector 1, the start of x.dff in the first layout, after
                // x.dff has been exported.
                hooks.extraction.before_write = [&](std::size_t i) {
                    if (i != 1) return;
                    std::fstream file(a, std::ios::in | std::ios::out | std::ios::binary);
                    file.seekp(1 * 2048);
                    file.write("later bytes", 11);
                    changed = file.good();
                };
                break;
        }
        BatchJobSpec job;
        job.operation = BatchOperationKind::ExportAll;
        job.archives = {a};
        job.export_dir = dir / "out";
        const BatchSummary s = detail::run_sync_with_executor(
            job, nullptr,
            [&](const BatchJobSpec& j, const stdfs::path& archive, const std::string& sub, BackupTurn& turn,
                const std::atomic<bool>* cancel) {
                // The same item run as in a real batch, with the hooks above added.
                return detail::execute_single_item_with(j, archive, sub, turn, cancel, hooks);
            });
        // When the rename was refused, no change happened, so nothing can be judged.
        if (!staged) GTEST_SKIP() << "the archive cannot be replaced while it is open here";
        ASSERT_TRUE(changed);
        const BatchItemResult& item = s.items[0];
        EXPECT_EQ(item.status, BatchItemStatus::Failed);
        EXPECT_EQ(item.summary, kArchiveChangedDuringExportMessage);
        // All three entries were written, yet the item fails, since the archive was not the one
        // that was checked.
        EXPECT_EQ(item.error_detail, platform::to_utf8(a) + ": Exported 3 of 3 entry(s)");
        const stdfs::path out = job.export_dir / "a";
        // The exported files hold the entries' bytes as first written, each read from its own
        // entry; the failure is how the change is reported.
        EXPECT_TRUE(test::read_file_bytes(out / "x.dff") == x);
        EXPECT_TRUE(test::read_file_bytes(out / "z.col") == z);
        EXPECT_TRUE(test::read_file_bytes(out / "y.txd") == y);
    }
}

// PED.DFF replaces ped.dff, once per listing; an archive with no match, and one
// with structural errors, are left as they were; warnings do not block. An
// archive holding ped.dff and Ped.dff has both staged, but the builder refuses
// two names that match without regard to case, so it stays as it was.
TEST(BatchItems, ReplaceMatchingByFoldedName) {
    test::ScratchDir dir;
    const test::Bytes ped = test::pattern_bytes(3000, 77);
    // The upper-case input still matches ped.dff, because names are compared after folding case.
    write_input(dir / "in" / "PED.DFF", ped);
    write_input(dir / "in" / "nomatch.col", test::pattern_bytes(10, 5));
    write_small_archive(dir / "one.img", {"ped.dff", "other.txd"});
    write_small_archive(dir / "none.img", {"x.dff"});
    test::RawImg broken;
    // far.txd points past the end, a structural error, so this archive is skipped even though it
    // holds ped.dff.
    broken.entry("ped.dff", 1, test::pattern_bytes(2048, 1)).record("far.txd", 50, 1);
    test::write_raw_img(dir / "broken.img", broken);
    test::RawImg warned;
    // The zero-size record is only a warning, so this archive is still rebuilt.
    warned.record("zero.txd", 0, 0).entry("ped.dff", 1, test::pattern_bytes(2048, 1));
    test::write_raw_img(dir / "warned.img", warned);
    write_small_archive(dir / "twice.img", {"ped.dff", "Ped.dff"});
    const auto before_one = archive_contents(dir / "one.img");
    std::map<std::string, std::string> before;
    // Copies of the archives that must come through the run byte for byte.
    for (const char* name : {"none.img", "broken.img", "twice.img"}) before[name] = read_text_file(dir / name);
    // The archive with no match must not even be rewritten, so its modification time is checked
    // too.
    const auto none_time = stdfs::last_write_time(dir / "none.img");

    BatchJobSpec job;
    job.operation = BatchOperationKind::ReplaceMatching;
    job.archives = {dir / "one.img", dir / "none.img", dir / "broken.img", dir / "warned.img", dir / "twice.img"};
    // PED.DFF is listed twice and nomatch.col matches nothing.
    job.input_files = {dir / "in" / "PED.DFF", dir / "in" / "nomatch.col", dir / "in" / "PED.DFF"};
    job.worker_count = 4;
    const BatchSummary s = BatchProcessor::run_sync(job, nullptr);
    // Two changes: each listing of PED.DFF counts as one replacement of ped.dff. other.txd is
    // untouched.
    EXPECT_EQ(s.items[0].summary, "Rebuilt (2 change(s))");
    EXPECT_EQ(s.items[1].summary, "No matching changes needed (archive untouched).");
    EXPECT_EQ(s.items[2].summary, "Skipped rebuild: archive has structural validation errors.");
    EXPECT_EQ(s.items[2].status, BatchItemStatus::Failed);
    // A skipped rebuild explains itself in the summary alone and leaves error_detail empty.
    EXPECT_TRUE(s.items[2].error_detail.empty());
    EXPECT_EQ(s.items[3].summary, "Rebuilt (2 change(s))");
    EXPECT_EQ(s.items[4].status, BatchItemStatus::Failed);
    // The builder refuses ped.dff and Ped.dff together because their names match once case is
    // folded.
    EXPECT_EQ(s.items[4].summary, "Duplicate entry filename in rebuild plan.");

    const auto after_one = archive_contents(dir / "one.img");
    EXPECT_EQ(names_of(after_one), (std::vector<std::string>{"ped.dff", "other.txd"}));
    // The new payload is stored padded to whole sectors, and the second entry keeps its old bytes.
    EXPECT_EQ(after_one[0].second, sector_padded(ped));
    EXPECT_EQ(after_one[1].second, before_one[1].second);
    // In warned.img, ped.dff is the second entry, after the zero-size record.
    EXPECT_EQ(archive_contents(dir / "warned.img")[1].second, sector_padded(ped));
    for (const auto& [name, bytes] : before) EXPECT_EQ(read_text_file(dir / name), bytes) << name;
    EXPECT_EQ(stdfs::last_write_time(dir / "none.img"), none_time);
}

TEST(BatchItems, ImportFilesUnderEachPolicy) {
    struct Case {
        DuplicateImportPolicy policy;
        std::string summary;
        std::vector<std::string> names;
        bool a_replaced;
    };
    // Replace and Ask both replace a.dff: two changes. Skip leaves a.dff and only adds c.col: one
    // change. AutoRename keeps a.dff and adds the input under a new name, A_1.DFF, before c.col,
    // and both are changes.
    const Case cases[] = {
        {DuplicateImportPolicy::Replace, "Rebuilt (2 change(s))", {"a.dff", "b.txd", "c.col"}, true},
        {DuplicateImportPolicy::Ask, "Rebuilt (2 change(s))", {"a.dff", "b.txd", "c.col"}, true},
        {DuplicateImportPolicy::Skip, "Rebuilt (1 change(s))", {"a.dff", "b.txd", "c.col"}, false},
        {DuplicateImportPolicy::AutoRename, "Rebuilt (2 change(s))", {"a.dff", "b.txd", "A_1.DFF", "c.col"}, false},
    };
    test::ScratchDir dir;
    const test::Bytes new_a = test::pattern_bytes(100, 50);
    write_input(dir / "in" / "A.DFF", new_a);
    write_input(dir / "in" / "c.col", test::pattern_bytes(2048, 60));
    for (const Case& c : cases) {
        // Each case starts from a freshly written archive, since the case before it rebuilt this
        // one.
        write_small_archive(dir / "a.img", {"a.dff", "b.txd"});
        const auto before = archive_contents(dir / "a.img");
        BatchJobSpec job;
        job.operation = BatchOperationKind::ImportFiles;
        job.archives = {dir / "a.img"};
        job.input_files = {dir / "in" / "A.DFF", dir / "in" / "c.col"};
        job.duplicate_policy = c.policy;
        const BatchSummary s = BatchProcessor::run_sync(job, nullptr);
        EXPECT_EQ(s.items[0].summary, c.summary) << static_cast<int>(c.policy);
        const auto after = archive_contents(dir / "a.img");
        EXPECT_EQ(names_of(after), c.names) << static_cast<int>(c.policy);
        ASSERT_FALSE(after.empty());
        // The first entry is always a.dff. Only the replacing policies change its bytes.
        EXPECT_EQ(after[0].second, c.a_replaced ? sector_padded(new_a) : before[0].second);
    }
}

// Outcomes that leave the archive as it was.
TEST(BatchItems, ModificationsThatWriteNothing) {
    test::ScratchDir dir;
    write_small_archive(dir / "a.img", {"a.dff", "b.txd"});
    write_input(dir / "in" / "A.DFF", test::pattern_bytes(100, 50));
    const std::string before = read_text_file(dir / "a.img");
    struct Case {
        BatchOperationKind operation;
        DuplicateImportPolicy policy;
        std::vector<stdfs::path> inputs;
        std::string summary;
        std::string detail;
    };
    // First: no inputs at all. Second: the only input duplicates an entry under Skip. Third: one
    // input is missing, which rejects the whole import even though the other is valid, and
    // error_detail names the missing path. Fourth: a replacement that does not exist.
    const Case cases[] = {
        {BatchOperationKind::ImportFiles, DuplicateImportPolicy::Skip, {}, "No input files specified for batch modification.", ""},
        {BatchOperationKind::ImportFiles, DuplicateImportPolicy::Skip, {dir / "in" / "A.DFF"},
         "No matching changes needed (archive untouched).", ""},
        {BatchOperationKind::ImportFiles, DuplicateImportPolicy::Replace, {dir / "in" / "A.DFF", dir / "in" / "gone.dff"},
         "Input file rejected: File does not exist or is not a regular file.", platform::to_utf8(dir / "in" / "gone.dff")},
        {BatchOperationKind::ReplaceMatching, DuplicateImportPolicy::Ask, {dir / "gone" / "b.txd"},
         "Replacement file does not exist.", ""},
    };
    for (const Case& c : cases) {
        BatchJobSpec job;
        job.operation = c.operation;
        job.archives = {dir / "a.img"};
        job.input_files = c.inputs;
        job.duplicate_policy = c.policy;
        // Automatic backups are on, but an item that writes nothing must not make one.
        job.auto_backup = true;
        job.backup_dir = dir / "backups";
        const BatchSummary s = BatchProcessor::run_sync(job, nullptr);
        EXPECT_EQ(s.items[0].summary, c.summary);
        EXPECT_EQ(s.items[0].error_detail, c.detail);
        EXPECT_TRUE(s.items[0].backup_id.empty());
    }
    // After all four cases, the archive is still byte for byte as it was.
    EXPECT_EQ(read_text_file(dir / "a.img"), before);
    // The backup store's index file was never created, so no backup was even begun.
    EXPECT_FALSE(stdfs::exists(dir / "backups" / "backups_index.json"));
}

// One archive a.img whose a.dff an input file replaces, with automatic backups.
BatchJobSpec replace_one_entry_job(const test::ScratchDir& dir) {
    // The input's bytes differ from the archive's entry, so the rebuild has exactly one change to
    // make.
    write_small_archive(dir / "a.img", {"a.dff"});
    write_input(dir / "in" / "a.dff", test::pattern_bytes(100, 50));
    BatchJobSpec job;
    job.operation = BatchOperationKind::ReplaceMatching;
    job.archives = {dir / "a.img"};
    job.input_files = {dir / "in" / "a.dff"};
    // backup_dir is left unset; each caller picks the folder it needs.
    job.auto_backup = true;
    return job;
}

TEST(BatchItems, AutomaticBackupBeforeTheRebuild) {
    test::ScratchDir dir;
    BatchJobSpec job = replace_one_entry_job(dir);
    const std::string original = read_text_file(dir / "a.img");

    // A file where the backup folder should be: the backup fails, naming the
    // system's reason, and nothing is rebuilt.
    write_text_file(dir / "blocked", "x");
    job.backup_dir = dir / "blocked";
    BatchSummary s = BatchProcessor::run_sync(job, nullptr);
    EXPECT_EQ(s.items[0].summary, "Pre-rebuild backup failed; the archive was not rebuilt.");
    // The detail starts with the backup manager's message and then the system's error.
    EXPECT_EQ(s.items[0].error_detail.rfind("Failed to create backup directory. (System error ", 0), 0u)
        << s.items[0].error_detail;
    EXPECT_TRUE(s.items[0].backup_id.empty());
    // A failed pre-rebuild backup stops the rebuild: the archive is unchanged.
    EXPECT_EQ(read_text_file(dir / "a.img"), original);

    job.backup_dir = dir / "backups";
    // With a usable folder, the same job backs up first and then rebuilds.
    s = BatchProcessor::run_sync(job, nullptr);
    EXPECT_EQ(s.items[0].summary, "Rebuilt (1 change(s))");
    const std::vector<BackupRecord> records = BackupManager(job.backup_dir).list_backups({});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, s.items[0].backup_id);
    // A backup made before a rebuild is recorded as Automatic, with its own reason text.
    EXPECT_EQ(records[0].kind, BackupKind::Automatic);
    EXPECT_EQ(records[0].reason, "Batch pre-rebuild backup");
    // The backup holds the archive as it was before the rebuild, while the archive itself has
    // changed.
    EXPECT_EQ(read_text_file(records[0].backup_file_path), original);
    EXPECT_NE(read_text_file(dir / "a.img"), original);
}

// Cancel ends every wait of an item for another task at once, with that
// task still at work: for the archive's lease (a task writing an archive
// that shares its lock file) and for the batch's backup turn. The item reads
// Canceled, and nothing is written: neither the archive nor a backup.
TEST(BatchItems, CancelEndsEveryWaitForAnotherTaskAndNothingIsWritten) {
    struct Case {
        const char* wait;
        // Returns a handle that keeps the other task's hold alive, or null when the hold could not
        // be taken.
        std::function<std::shared_ptr<void>(const stdfs::path& dir, BackupTurn&)> hold;  // the other task
        std::function<bool(const BackupTurn&)> waiting;
    };
    const Case cases[] = {
        {"the lease",
         [](const stdfs::path& dir, BackupTurn&) {
             // Locks "A.IMG", a spelling that shares its lock file with a.img, so the item's lease
             // for a.img has to wait.
             auto lock = std::make_shared<fs::Result<fs::FileLock>>(lock_archive_for_writing(dir / "A.IMG"));
             return lock->is_ok() ? std::shared_ptr<void>(lock) : nullptr;
         },
         [](const BackupTurn&) { return fs::FileLock::takers_waiting_here() != 0; }},
        {"the backup turn",
         [](const stdfs::path&, BackupTurn& turn) {
             // The test takes the turn itself. The custom deleter gives it back when the handle
             // goes out of scope, and deletes nothing.
             return turn.take(nullptr) ? std::shared_ptr<void>(&turn, [](BackupTurn* t) { t->give_back(); })
                                       : nullptr;
         },
         [](const BackupTurn& turn) { return turn.waiting() != 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wait);
        test::ScratchDir dir;
        BatchJobSpec job = replace_one_entry_job(dir);
        job.backup_dir = dir / "backups";
        const std::string original = read_text_file(dir / "a.img");
        BackupTurn turn;
        // The other task's hold is taken before the item starts, so the item must wait for it.
        std::shared_ptr<void> other_task = c.hold(dir.path, turn);
        ASSERT_TRUE(other_task);
        std::atomic<bool> cancel{false};
        BatchItemResult item;
        // The real item runs on its own thread, so the test thread stays free to watch it wait and
        // to cancel it.
        std::thread worker([&] { item = detail::execute_single_item(job, dir / "a.img", "a", turn, &cancel); });
        // Canceling only after the item is blocked shows that the cancel ends a wait that is
        // already under way.
        EXPECT_TRUE(test::wait_until([&] { return c.waiting(turn); })) << "the item never waited";
        cancel = true;
        // The join returns while other_task still holds the lease or turn; only the cancel could
        // have ended the wait.
        worker.join();
        EXPECT_EQ(item.status, BatchItemStatus::Canceled) << item.summary;
        EXPECT_EQ(read_text_file(dir / "a.img"), original);
        EXPECT_TRUE(item.backup_id.empty());
        // Not even the backup folder was made, so the cancel came before any backup work.
        EXPECT_FALSE(stdfs::exists(job.backup_dir));
        std::set<std::string> names = test::folder_names(dir.path);
        // The other task's lock file is removed from the listing; everything else must be exactly
        // what was there before the item ran.
        names.erase(platform::to_utf8(archive_lock_path(dir / "a.img").filename()));  // the other task's
        EXPECT_EQ(names, (std::set<std::string>{"a.img", "in"}));
    }
}

// A rebuild while another task holds the archive's write lease is refused
// before its backup: no copy is made of an archive it will not rebuild.
TEST(BatchItems, RebuildRespectsTheArchiveWriteLease) {
    test::ScratchDir dir;
    BatchJobSpec job = replace_one_entry_job(dir);
    const std::string original = read_text_file(dir / "a.img");
    job.backup_dir = dir / "backups";
    {
        // The lease is held for this block only and released at its closing brace.
        const std::optional<ArchiveWriteLease> held = ArchiveWriteLease::try_acquire(dir / "a.img");
        ASSERT_TRUE(held.has_value());
        const BatchSummary s = BatchProcessor::run_sync(job, nullptr);
        EXPECT_EQ(s.items[0].status, BatchItemStatus::Failed);
        EXPECT_EQ(s.items[0].summary, ArchiveWriteLease::kBusyMessage);
        EXPECT_TRUE(s.items[0].backup_id.empty());
        // The busy lease is detected before the backup, so no backup folder appears.
        EXPECT_FALSE(stdfs::exists(job.backup_dir));
        EXPECT_EQ(read_text_file(dir / "a.img"), original);
    }
    // Once the lease is released, the same job rebuilds normally.
    const BatchSummary s = BatchProcessor::run_sync(job, nullptr);
    EXPECT_EQ(s.items[0].summary, "Rebuilt (1 change(s))");
}

// Another program rewrites the archive after the batch read it: before an
// export looks at it again, or while a rebuild waits for the backup turn.
// The item says so in the batch's words, not in a tab's (its staged changes
// kept), and how the archive changed; the archive is left as the other
// program wrote it.
TEST(BatchItems, AnArchiveChangedAfterTheBatchReadItIsToldInTheBatchsWords) {
    test::ScratchDir dir;
    int rewrites = 0;
    // Each rewrite writes a different directory and gets a new modification time, so the change
    // shows both in time and in content.
    const auto rewrite = [&] {  // another directory each time
        test::set_written_long_ago(dir / "a.img");
        write_small_archive(dir / "a.img", {"other" + std::to_string(rewrites++) + ".dff", "more.txd"}, 9);
    };

    BatchJobSpec job = replace_one_entry_job(dir);
    job.backup_dir = dir / "backups";
    BackupTurn turn;
    // Holding the turn makes the item's pre-rebuild backup wait, which leaves a gap for the
    // rewrite after the item has read the archive.
    ASSERT_TRUE(turn.take(nullptr));  // another backup of the batch
    BatchItemResult item;
    std::thread worker([&] { item = detail::execute_single_item(job, dir / "a.img", "a", turn, nullptr); });
    const bool waited = test::wait_until([&] { return turn.waiting() != 0; });
    // The rewrite happens only once the item is waiting, so it falls between the item's read and
    // its backup.
    if (waited) rewrite();
    turn.give_back();
    worker.join();
    // Asserted only after the join, so the worker thread is always joined first, even when this
    // check fails.
    ASSERT_TRUE(waited) << "the item never waited for the backup turn";
    EXPECT_EQ(item.status, BatchItemStatus::Failed);
    EXPECT_EQ(item.summary, kArchiveChangedBatchRebuildMessage);
    // The detail names the archive and says it was written in place.
    EXPECT_EQ(item.error_detail, platform::to_utf8(dir / "a.img") + ": written in place since it was read");
    // The archive keeps the other program's contents: no rebuild happened.
    EXPECT_EQ(names_of(archive_contents(dir / "a.img")), (std::vector<std::string>{"other0.dff", "more.txd"}));

    job.operation = BatchOperationKind::ExportAll;
    job.export_dir = dir / "out";
    detail::ArchiveExportHooks hooks;
    // For export, the rewrite comes just before the archive is looked at again.
    hooks.before_check = rewrite;
    item = detail::execute_single_item_with(job, dir / "a.img", "a", turn, nullptr, hooks);
    EXPECT_EQ(item.status, BatchItemStatus::Failed);
    EXPECT_EQ(item.summary, kArchiveChangedBatchExportMessage);
    EXPECT_EQ(item.error_detail, platform::to_utf8(dir / "a.img") + ": written in place since it was read");
    // Nothing was extracted; folder_names is empty whether or not the sub-folder exists.
    EXPECT_TRUE(test::folder_names(dir / "out" / "a").empty());
}

// ---------------------------------------------------------------- synchronous runs

TEST(BatchRunSync, PresetCancelCancelsEveryItem) {
    test::ScratchDir dir;
    BatchJobSpec job;
    job.archives = test::write_archives(dir.path, 5);
    job.worker_count = 4;
    std::atomic<bool> cancel{true};
    // With the flag already set, every item is canceled without running its operation.
    const BatchSummary s = BatchProcessor::run_sync(job, &cancel);
    EXPECT_EQ(s.total, 5u);
    EXPECT_EQ(s.canceled, 5u);
    // Canceled items count as completed, so a canceled run still ends with every item accounted
    // for.
    EXPECT_EQ(s.completed, 5u);
    EXPECT_TRUE(s.was_canceled && s.finished);
    EXPECT_FALSE(s.running);
    for (const BatchItemResult& item : s.items) EXPECT_EQ(item.summary, "Canceled before execution.");
}

TEST(BatchRunSync, NullCancelAndEmptyList) {
    test::ScratchDir dir;
    write_small_archive(dir / "a.img", {"a.dff"});
    BatchJobSpec job;
    // The same path twice counts as one archive.
    job.archives = {dir / "a.img", dir / "a.img"};
    BatchSummary s = BatchProcessor::run_sync(job, nullptr);
    EXPECT_TRUE(s.finished);
    EXPECT_FALSE(s.running || s.was_canceled);
    EXPECT_EQ(s.total, 1u);
    EXPECT_EQ(s.succeeded, 1u);

    job.archives.clear();
    // An empty list finishes at once with no items.
    s = BatchProcessor::run_sync(job, nullptr);
    EXPECT_TRUE(s.finished);
    EXPECT_EQ(s.total, 0u);
    EXPECT_TRUE(s.items.empty());
}

// Items run by one thread, in list order, when no worker count is asked for.
TEST(BatchRunSync, WorkerCountZeroRunsInListOrder) {
    BatchJobSpec job;
    for (int i = 0; i < 5; ++i) job.archives.push_back("/nowhere/a" + std::to_string(i) + ".img");
    // With no worker count requested, the items run one at a time on a single thread.
    job.worker_count = 0;
    std::vector<stdfs::path> order;
    std::set<std::thread::id> threads;
    std::mutex m;
    const BatchSummary s = detail::run_sync_with_executor(
        job, nullptr, [&](const BatchJobSpec&, const stdfs::path& a, const std::string&, BackupTurn&,
                          const std::atomic<bool>*) {
            // The lock keeps the test's own records intact even if several threads called in.
            std::lock_guard<std::mutex> lock(m);
            order.push_back(a);
            threads.insert(std::this_thread::get_id());
            return test::succeeded_item(a);
        });
    // The items ran in list order.
    EXPECT_EQ(order, job.archives);
    EXPECT_EQ(threads.size(), 1u);
    // Once run_sync returns, no item is left in the Running state.
    for (const BatchItemResult& item : s.items) EXPECT_NE(item.status, BatchItemStatus::Running);
}

// No worker thread to be had: the calling thread runs every item, in list order.
TEST(BatchRunSync, WithoutWorkerThreadsTheCallerRunsEveryItem) {
    if (!test::ThreadStartFailure::kAvailable) GTEST_SKIP() << test::ThreadStartFailure::kSkipReason;
    BatchJobSpec job;
    for (int i = 0; i < 4; ++i) job.archives.push_back("/nowhere/a" + std::to_string(i) + ".img");
    job.worker_count = 4;
    std::vector<stdfs::path> order;
    std::set<std::thread::id> threads;
    BatchSummary s;
    {
        // Thread creation fails while this object exists, and is restored when the block closes.
        test::ThreadStartFailure failing;
        ASSERT_TRUE(failing.ok());
        s = detail::run_sync_with_executor(job, nullptr,
                                           [&](const BatchJobSpec&, const stdfs::path& a, const std::string&,
                                               BackupTurn&, const std::atomic<bool>*) {
                                               order.push_back(a);
                                               threads.insert(std::this_thread::get_id());
                                               return test::succeeded_item(a);
                                           });
    }
    // With no worker thread available, the calling thread ran every item itself, in list order.
    EXPECT_EQ(order, job.archives);
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(s.succeeded, 4u);
    EXPECT_TRUE(s.finished);
}

// An exception out of one item fails that item with its text; the rest go on.
TEST(BatchRunSync, ExceptionInAnItemFailsThatItemOnly) {
    BatchJobSpec job;
    job.archives = {"/x/a.img", "/x/throws.img", "/x/c.img", "/x/odd.img"};
    job.worker_count = 2;
    const BatchSummary s = detail::run_sync_with_executor(
        job, nullptr, [](const BatchJobSpec&, const stdfs::path& a, const std::string&, BackupTurn&,
                         const std::atomic<bool>*) -> BatchItemResult {
            // A std::exception fails its item, with what() as the detail.
            if (a.filename() == "throws.img") throw std::runtime_error("boom");
            // Anything else that is thrown fails its item with a fixed detail.
            if (a.filename() == "odd.img") throw 42;
            return test::succeeded_item(a);
        });
    // The exceptions stay inside their items; the other archives go on and succeed.
    EXPECT_EQ(statuses(s), (std::vector<std::string>{"Succeeded", "Failed", "Succeeded", "Failed"}));
    EXPECT_EQ(s.items[1].archive, stdfs::path("/x/throws.img"));
    EXPECT_EQ(s.items[1].summary, "Unexpected error while processing the archive.");
    EXPECT_EQ(s.items[1].error_detail, "boom");
    EXPECT_EQ(s.items[3].error_detail, "Unknown exception.");
    EXPECT_EQ(s.completed, 4u);
    EXPECT_EQ(s.failed, 2u);
    expect_counters_add_up(s);
}

// ---------------------------------------------------------------- background batches

BatchJobSpec job_of(std::size_t n, std::uint64_t workers = 4) {
    // These paths do not exist, so jobs built this way are only for executors that read no files.
    BatchJobSpec job;
    for (std::size_t i = 0; i < n; ++i) job.archives.push_back("/batch/a" + std::to_string(i) + ".img");
    job.worker_count = workers;
    return job;
}

TEST(BatchProcessor, EmptyListFinishesAtOnce) {
    BatchProcessor p;
    // A start with no archives still ends with the batch finished.
    p.start(BatchJobSpec{});
    ASSERT_TRUE(test::wait_until([&] { return p.snapshot().finished; }));
    const BatchSummary s = p.snapshot();
    EXPECT_EQ(s.total, 0u);
    EXPECT_TRUE(s.items.empty());
    EXPECT_FALSE(s.running);
}

TEST(BatchProcessor, StartWhileRunningIsIgnoredAndClaimedItemsShowRunning) {
    BatchProcessor p;
    test::Gate gate;
    std::atomic<int> calls{0};
    // One worker, and the gate holds the first item, so the job is stuck after one claim.
    detail::start_with_executor(p, job_of(3, 1),
                                [&](const BatchJobSpec&, const stdfs::path& a, const std::string&, BackupTurn&,
                                    const std::atomic<bool>*) {
                                    ++calls;
                                    gate.wait();
                                    return test::succeeded_item(a);
                                });
    ASSERT_TRUE(test::wait_until([&] { return calls.load() == 1; }));
    BatchSummary s = p.snapshot();
    EXPECT_TRUE(s.running);
    // Only the claimed item shows Running; the ones not yet claimed stay Pending.
    EXPECT_EQ(statuses(s), (std::vector<std::string>{"Running", "Pending", "Pending"}));

    BatchJobSpec other = job_of(7);
    other.operation = BatchOperationKind::Backup;
    // A start while a batch is running is ignored: the snapshot still shows the first job's three
    // items and its operation.
    p.start(other);
    s = p.snapshot();
    EXPECT_EQ(s.total, 3u);
    EXPECT_EQ(s.operation, BatchOperationKind::Validate);

    // Opening the gate lets the first job run to the end.
    gate.open();
    ASSERT_TRUE(test::wait_until([&] { return p.snapshot().finished; }));
    s = p.snapshot();
    EXPECT_EQ(s.succeeded, 3u);
    EXPECT_EQ(calls.load(), 3);
    EXPECT_FALSE(s.was_canceled);
}

// Cancel while the first item holds its worker: the rest drain as Canceled;
// a second start clears the flag and runs normally.
TEST(BatchProcessor, CancelDrainsTheListAndARestartRunsNormally) {
    test::ScratchDir dir;
    BatchJobSpec job;
    job.archives = test::write_archives(dir.path, 6);
    job.worker_count = 1;
    BatchProcessor p;
    test::Gate gate;
    std::atomic<bool> first_claimed{false};
    detail::start_with_executor(p, job,
                                [&](const BatchJobSpec& j, const stdfs::path& a, const std::string& sub,
                                    BackupTurn& lock, const std::atomic<bool>* cancel) {
                                    // Only the first item waits at the gate; the exchange makes
                                    // that true for exactly one call.
                                    if (!first_claimed.exchange(true)) gate.wait();
                                    return detail::execute_single_item(j, a, sub, lock, cancel);
                                });
    ASSERT_TRUE(test::wait_until([&] { return first_claimed.load(); }));
    // The cancel is raised while the first item is still held, so even that item sees the flag
    // when it reaches the real execution.
    p.cancel();
    gate.open();
    ASSERT_TRUE(test::wait_until([&] { return p.snapshot().finished; }));
    BatchSummary s = p.snapshot();
    EXPECT_TRUE(s.was_canceled);
    EXPECT_EQ(s.canceled, 6u);
    EXPECT_EQ(s.completed, 6u);
    // Every item, the held one included, reports a cancel before execution.
    for (const BatchItemResult& item : s.items) EXPECT_EQ(item.summary, "Canceled before execution.");

    // Starting again with the same job is expected to clear the cancel and run all six normally.
    p.start(job);
    ASSERT_TRUE(test::wait_until([&] {
        const BatchSummary now = p.snapshot();
        return now.finished && now.total == 6 && now.completed == 6;
    }));
    s = p.snapshot();
    EXPECT_FALSE(s.was_canceled);
    EXPECT_EQ(s.succeeded, 6u);
}

// No coordinator thread: every archive fails, the batch ends, and the next start runs.
TEST(BatchProcessor, CoordinatorThatCannotStartFailsEveryArchive) {
    if (!test::ThreadStartFailure::kAvailable) GTEST_SKIP() << test::ThreadStartFailure::kSkipReason;
    BatchProcessor p;
    const auto succeed = [](const BatchJobSpec&, const stdfs::path& a, const std::string&, BackupTurn&,
                            const std::atomic<bool>*) { return test::succeeded_item(a); };
    {
        test::ThreadStartFailure failing;
        ASSERT_TRUE(failing.ok());
        // The coordinator thread cannot be created while failing is alive.
        detail::start_with_executor(p, job_of(3), succeed);
    }

    BatchSummary s = p.snapshot();
    EXPECT_TRUE(s.finished);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.completed, 3u);
    EXPECT_EQ(s.failed, 3u);
    for (const BatchItemResult& item : s.items) {
        // Each archive fails with this summary, with the system's reason in error_detail.
        EXPECT_EQ(item.summary, "Failed to start batch worker thread.");
        EXPECT_FALSE(item.error_detail.empty());
    }

    // The failed start leaves nothing running, so a later start works.
    detail::start_with_executor(p, job_of(2), succeed);
    ASSERT_TRUE(test::wait_until([&] { return p.snapshot().finished; }));
    EXPECT_EQ(p.snapshot().succeeded, 2u);
}

// The destructor cancels the batch and returns only once every worker has stopped.
TEST(BatchProcessor, DestructionDuringABatchCancelsAndJoinsEveryWorker) {
    std::atomic<int> inside{0};
    std::atomic<int> entered{0};
    std::atomic<int> calls{0};
    {
        BatchProcessor p;
        // Twenty items on four workers, each held until cancel.
        detail::start_with_executor(p, job_of(20),
                                    [&](const BatchJobSpec&, const stdfs::path& a, const std::string&, BackupTurn&,
                                        const std::atomic<bool>* cancel) {
                                        ++calls;
                                        ++inside;
                                        ++entered;
                                        test::Gate never;
                                        // The gate never opens; only the cancel releases the wait.
                                        never.wait(cancel);  // held until the destructor cancels
                                        BatchItemResult item = test::succeeded_item(a);
                                        if (cancel->load()) item.status = BatchItemStatus::Canceled;
                                        --inside;
                                        return item;
                                    });
        // All four workers are inside an item when the processor goes out of scope.
        ASSERT_TRUE(test::wait_until([&] { return entered.load() == 4; }));
    }
    // The destructor returned only after every item had left the executor.
    EXPECT_EQ(inside.load(), 0);
    // The sixteen items that had not started still went through the executor, which saw the
    // cancel.
    EXPECT_EQ(calls.load(), 20);  // the unstarted items drained through the executor too
}

// ---------------------------------------------------------------- summary report

BatchSummary sample_summary() {
    // The flags and the completed counter are set but are not written to the report. The counters
    // are written as given, not recomputed from the items.
    BatchSummary s;
    s.running = true;
    s.was_canceled = true;
    s.operation = BatchOperationKind::ImportFiles;
    s.total = 3;
    s.completed = 2;
    s.succeeded = 1;
    s.canceled = 1;
    BatchItemResult a;
    a.archive = platform::from_utf8("/m/caf\xC3\xA9.img");
    a.status = BatchItemStatus::Succeeded;
    a.summary = "Rebuilt (2 change(s))";
    a.backup_id = "cafe_1.img";
    BatchItemResult b;
    b.archive = "/m/b.img";
    b.status = BatchItemStatus::Canceled;
    b.summary = "Export canceled after 0 entry(s).";
    // The byte after "bad" is not valid UTF-8.
    b.error_detail = "bad\xFF: name";
    BatchItemResult c;
    c.archive = "/m/c.img";
    // An item still running has an empty summary.
    c.status = BatchItemStatus::Running;
    s.items = {a, b, c};
    return s;
}

TEST(BatchSummaryReport, WritesSortedKeysTwoSpacesAndRepairsInvalidUtf8) {
    test::ScratchDir dir;
    const stdfs::path target = dir / "batch_summary.json";
    ASSERT_TRUE(BatchProcessor::export_summary_json(sample_summary(), target).is_ok());
    // Keys are sorted at every level, the indent is two spaces, and the file ends with a newline.
    // The invalid byte in error_detail comes out replaced by a valid UTF-8 sequence, and running,
    // was_canceled and completed are absent.
    EXPECT_EQ(read_text_file(target),
              "{\n"
              "  \"canceled\": 1,\n"
              "  \"failed\": 0,\n"
              "  \"items\": [\n"
              "    {\n"
              "      \"archive\": \"/m/caf\xC3\xA9.img\",\n"
              "      \"backup_id\": \"cafe_1.img\",\n"
              "      \"error_detail\": \"\",\n"
              "      \"status\": \"Succeeded\",\n"
              "      \"summary\": \"Rebuilt (2 change(s))\"\n"
              "    },\n"
              "    {\n"
              "      \"archive\": \"/m/b.img\",\n"
              "      \"backup_id\": \"\",\n"
              "      \"error_detail\": \"bad\xEF\xBF\xBD: name\",\n"
              "      \"status\": \"Canceled\",\n"
              "      \"summary\": \"Export canceled after 0 entry(s).\"\n"
              "    },\n"
              "    {\n"
              "      \"archive\": \"/m/c.img\",\n"
              "      \"backup_id\": \"\",\n"
              "      \"error_detail\": \"\",\n"
              "      \"status\": \"Running\",\n"
              "      \"summary\": \"\"\n"
              "    }\n"
              "  ],\n"
              "  \"operation\": \"Batch Import Files\",\n"
              "  \"succeeded\": 1,\n"
              "  \"total\": 3\n"
              "}\n");
    // Only the target is left in the folder: no temporary file remains.
    EXPECT_EQ(test::folder_names(dir.path), std::set<std::string>{"batch_summary.json"});

    BatchSummary empty;
    // An operation with no label is written as "Unknown", and an empty item list as [].
    empty.operation = static_cast<BatchOperationKind>(7);
    ASSERT_TRUE(BatchProcessor::export_summary_json(empty, target).is_ok());
    EXPECT_EQ(read_text_file(target),
              "{\n  \"canceled\": 0,\n  \"failed\": 0,\n  \"items\": [],\n  \"operation\": \"Unknown\",\n"
              "  \"succeeded\": 0,\n  \"total\": 0\n}\n");
}


TEST(BatchSummaryReport, FailuresLeaveTheTargetAlone) {
    test::ScratchDir dir;
    const stdfs::path target = dir / "summary.json";
    write_text_file(target, "old");

    // A target whose parent folder is missing cannot be opened, and nothing is created.
    fs::Result<void> r = BatchProcessor::export_summary_json(sample_summary(), dir / "no" / "summary.json");
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message, "Failed to open batch report output file.");

    if (test::FileSizeLimit::kAvailable) {  // Linux only: Windows has no file-size limit
        {
            // Writes are limited to 64 bytes, so writing the report fails partway.
            test::FileSizeLimit limit(64);
            ASSERT_TRUE(limit.ok());
            r = BatchProcessor::export_summary_json(sample_summary(), target);
        }
        ASSERT_TRUE(r.error.has_value());
        EXPECT_EQ(r.error->message, "Failed to write batch summary JSON.");
        // The failed write leaves no temporary file, and the old target is untouched.
        EXPECT_EQ(test::folder_names(dir.path), std::set<std::string>{"summary.json"});
        EXPECT_EQ(read_text_file(target), "old");
    }

    // A folder in the target's place refuses the replacement; its failure passes through.
    stdfs::create_directories(dir / "taken");
    // A folder at the target's path refuses the final replacement. The error reports that, and the
    // folder is left in place.
    r = BatchProcessor::export_summary_json(sample_summary(), dir / "taken");
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message, "Failed to save batch summary.");
    EXPECT_TRUE(stdfs::is_directory(dir / "taken"));
}

}  // namespace
}  // namespace zedireve::app
