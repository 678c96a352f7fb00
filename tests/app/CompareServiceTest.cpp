/*
 * Tests the comparison service's two report exporters and its background comparison runs. Report
 * tests build small raw IMG archive pairs, run core::ImgCompare::compare directly, pin both
 * archive paths, and check the text and JSON exports against golden files, then check that a
 * failed export leaves its target untouched. Service tests call start_compare, wait with
 * test::wait_idle, take the single completion from poll_completion and read progress_snapshot.
 * Concurrency tests use a slow sparse archive and a report observer installed through
 * detail::RunnerAccess to cancel, restart or destroy the service while its worker runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/CompareService.h"
#include "fs/SystemErrorText.h"
#include "platform/Platform.h"
#include "support/BackgroundTasks.h"
#include "support/FileSizeLimit.h"
#include "support/RawImgWriter.h"
#include "support/SourceDir.h"

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test::pattern_bytes;
using test::RawImg;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string, so a
// missing golden file shows up as a mismatch rather than an exception.
std::string read_file(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Resolved from the source tree, so the golden files are found whatever directory the test binary
// runs in.
stdfs::path golden_dir() { return test::source_dir() / "tests" / "app" / "golden"; }

// How long a comparison may take to end or to report.
constexpr std::chrono::seconds kRunLimit{300};

// Waits for the run to end; the completion is stored before busy is cleared.
std::optional<CompareCompletion> finish_run(CompareService& service) {
    // A run that outlasts kRunLimit gives nullopt, so callers fail on ASSERT_TRUE(has_value)
    // instead of hanging.
    if (!test::wait_idle(service, kRunLimit)) return std::nullopt;
    return service.poll_completion();
}

// Rows in comparison order: gone (Removed), same (Unchanged), mod (Modified),
// Meta/meta (Metadata Diff), dup twice in A (Ambiguous, both sides), new (Added).
void write_mixed_pair(const stdfs::path& a, const stdfs::path& b) {
    // In A, dup.dff and DUP.DFF differ only in case, and Meta.txd pairs with B's meta.txd, so
    // names are matched without regard to case; mod.dff keeps its size but changes its seed (3 to
    // 9).
    test::write_raw_img(a, RawImg{}
                               .entry("gone.dff", 1, pattern_bytes(100, 1))
                               .entry("same.dff", 2, pattern_bytes(3000, 2))
                               .entry("mod.dff", 4, pattern_bytes(2048, 3))
                               .entry("Meta.txd", 5, pattern_bytes(500, 4))
                               .entry("dup.dff", 6, pattern_bytes(10, 5))
                               .entry("DUP.DFF", 7, pattern_bytes(10, 6)));
    // B drops gone.dff, moves the other entries to different sectors, and adds new.dff, which A
    // lacks.
    test::write_raw_img(b, RawImg{}
                               .entry("same.dff", 1, pattern_bytes(3000, 2))
                               .entry("mod.dff", 3, pattern_bytes(2048, 9))
                               .entry("meta.txd", 4, pattern_bytes(500, 4))
                               .entry("dup.dff", 5, pattern_bytes(10, 5))
                               .entry("new.dff", 6, pattern_bytes(700, 7)));
}

// `count` names, each hashing 4 MiB of zeros (a sparse file): long enough to
// cancel, restart or destroy the service while it runs.
stdfs::path write_slow_archive(const stdfs::path& path, int count = 8000) {
    RawImg img;
    // Every record points at the same range, sectors 1 through 2048, so the archive stays small on
    // disk while each name still makes the comparer read the full range.
    for (int i = 0; i < count; ++i) img.record("e" + std::to_string(i) + ".dff", 1, 2048);
    // 2049 sectors: one for the directory plus the 2048 the records span, so the shared range ends
    // exactly at the end of the file.
    img.file_size = 2049 * test::kRawSector;
    test::write_raw_img(path, img);
    return path;
}

// ---- Reports ---------------------------------------------------------------

struct ReportCase {
    const char* name;  // golden files <name>.txt and <name>.json
    bool identical;    // both archives hold the same entries
    // When set, the progress callback raises the cancel flag at its first report, so the result
    // comes back canceled with only the rows done so far.
    bool cancel_after_first_row;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class CompareReportGolden : public ::testing::TestWithParam<ReportCase> {};

// Writes the archive pair into `dir`, compares it synchronously and returns the result with fixed
// archive paths, so the report text does not depend on the scratch directory.
core::ArchiveComparisonResult compare_fixture(const test::ScratchDir& dir, const ReportCase& c) {
    if (c.identical) {
        const RawImg img = RawImg{}.entry("a.dff", 1, pattern_bytes(100, 1)).entry("b.txd", 2, pattern_bytes(4096, 2));
        test::write_raw_img(dir / "a.img", img);
        test::write_raw_img(dir / "b.img", img);
    } else {
        write_mixed_pair(dir / "a.img", dir / "b.img");
    }
    // The flag and the callback live on this frame; compare runs to the end before returning, so
    // both outlive every use of them.
    std::atomic<bool> stop{false};
    core::CompareOptions options;
    options.cancel_flag = &stop;
    if (c.cancel_after_first_row) options.progress = [&](std::uint64_t, std::uint64_t, std::string_view) { stop = true; };
    auto r = core::ImgCompare::compare(dir / "a.img", dir / "b.img", options);
    EXPECT_TRUE(r.is_ok());
    // If the compare failed, the EXPECT above records it and the test carries on with an empty
    // result instead of dereferencing an empty value.
    core::ArchiveComparisonResult result = std::move(r.value).value_or(core::ArchiveComparisonResult{});
    // Fixed paths for the golden files; A's is not ASCII.
    result.archive_a = platform::from_utf8("/srv/mods/Grove Street \xC3\xBC/gta3.img");
    result.archive_b = "/srv/mods/backup/gta3.img";
    return result;
}

TEST_P(CompareReportGolden, BothLayoutsMatchByteForByte) {
    const ReportCase& c = GetParam();
    test::ScratchDir dir;
    const core::ArchiveComparisonResult result = compare_fixture(dir, c);
    // Checks the fixture really produced the canceled or complete state that the golden file
    // expects.
    ASSERT_EQ(result.canceled, c.cancel_after_first_row);

    const stdfs::path text = dir / "report.txt";
    const stdfs::path json = dir / "report.json";
    ASSERT_TRUE(CompareService::export_report_text(result, text).is_ok());
    ASSERT_TRUE(CompareService::export_report_json(result, json).is_ok());
    for (const auto& [written, suffix] : {std::pair{text, ".txt"}, std::pair{json, ".json"}}) {
        const std::string golden_name = std::string(c.name) + suffix;
        const std::string actual = read_file(written);
        const std::string expected = read_file(golden_dir() / golden_name);
        // On a mismatch the actual bytes are saved as <golden>.actual in the working directory,
        // for inspection or for replacing the golden file.
        if (actual != expected) std::ofstream(golden_name + ".actual", std::ios::binary) << actual;
        EXPECT_EQ(actual, expected) << golden_name << " (output kept as " << golden_name << ".actual)";
    }
    // Nothing but the two reports is left beside them.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path), stdfs::directory_iterator()), 4);
}

// The name lambda turns each case's name into the test's suffix, e.g.
// Layouts/CompareReportGolden.BothLayoutsMatchByteForByte/compare_mixed.
INSTANTIATE_TEST_SUITE_P(Layouts, CompareReportGolden,
                         ::testing::Values(ReportCase{"compare_identical", true, false},
                                           ReportCase{"compare_mixed", false, false},
                                           ReportCase{"compare_canceled", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CompareReport, DifferenceLinesAndSidesOfEachKind) {
    test::ScratchDir dir;
    // An empty name is enough here because no golden file is read.
    const core::ArchiveComparisonResult result = compare_fixture(dir, {"", false, false});
    ASSERT_TRUE(CompareService::export_report_text(result, dir / "r.txt").is_ok());
    ASSERT_TRUE(CompareService::export_report_json(result, dir / "r.json").is_ok());

    const std::string text = read_file(dir / "r.txt");
    // A Modified line is its kind in brackets, the name, a separator and the reason, on a line of
    // its own.
    EXPECT_NE(text.find("\n[Modified] mod.dff \xE2\x80\x94 Same sector size, different SHA-256 payload.\n"),
              std::string::npos);
    // The JSON check below still finds same.dff, so unchanged rows are left out of the text report
    // only.
    EXPECT_EQ(text.find("same.dff"), std::string::npos);  // unchanged rows are left out

    const auto doc = nlohmann::json::parse(read_file(dir / "r.json"));
    // If a name appears in several rows, the last row read sets its entry.
    std::map<std::string, std::pair<bool, bool>> sides;  // name -> has "a", has "b"
    for (const auto& row : doc.at("entries")) {
        sides[row.at("name").get<std::string>()] = {row.contains("a"), row.contains("b")};
    }
    // A Removed row carries only side a and an Added row only side b; the other rows carry both.
    EXPECT_EQ(sides.at("gone.dff"), std::pair(true, false));
    EXPECT_EQ(sides.at("new.dff"), std::pair(false, true));
    EXPECT_EQ(sides.at("dup.dff"), std::pair(true, true));
    EXPECT_EQ(sides.at("same.dff"), std::pair(true, true));
}

TEST(CompareReport, InvalidUtf8NamesAreRawInTextAndReplacedInJson) {
    test::ScratchDir dir;
    test::write_raw_img(dir / "a.img", RawImg{}.entry("ok.dff", 1, pattern_bytes(10, 1)));
    // B's only name contains bytes that are not valid UTF-8.
    test::write_raw_img(dir / "b.img", RawImg{}.entry("bad\xFF\xC3.dff", 1, pattern_bytes(10, 1)));
    auto r = core::ImgCompare::compare(dir / "a.img", dir / "b.img", {});
    ASSERT_TRUE(r.is_ok());

    ASSERT_TRUE(CompareService::export_report_text(*r.value, dir / "r.txt").is_ok());
    // The text report copies the name's bytes unchanged.
    EXPECT_NE(read_file(dir / "r.txt").find("[Added] bad\xFF\xC3.dff \xE2\x80\x94 "), std::string::npos);

    const auto json = CompareService::export_report_json(*r.value, dir / "r.json");
    ASSERT_TRUE(json.is_ok()) << json.error->message;
    const auto doc = nlohmann::json::parse(read_file(dir / "r.json"));
    // Row 1 is the Added row, after ok.dff's Removed row; JSON output swaps the invalid bytes for
    // replacement sequences so the document still parses, keeping the text around them.
    EXPECT_EQ(doc.at("entries").at(1).at("name").get<std::string>(), "bad\xEF\xBF\xBD\xEF\xBF\xBD.dff");
}

using Exporter = fs::Result<void> (*)(const core::ArchiveComparisonResult&, const stdfs::path&);

// The error message each exporter is expected to give when opening, writing or the final save
// fails.
struct ExportFailureCase {
    const char* label;
    Exporter exporter;
    const char* open_failed;
    const char* write_failed;
    const char* save_failed;
};

TEST(CompareReport, FailedExportLeavesTargetAsItWas) {
    const ExportFailureCase cases[] = {
        {"text", &CompareService::export_report_text, "Failed to open text report output file.",
         "Failed to write comparison text report.", "Failed to save comparison text report."},
        {"json", &CompareService::export_report_json, "Failed to open report output file.",
         "Failed to flush comparison JSON report.", "Failed to save comparison JSON report."},
    };
    for (const ExportFailureCase& c : cases) {
        SCOPED_TRACE(c.label);
        test::ScratchDir dir;
        const core::ArchiveComparisonResult result = compare_fixture(dir, {"", false, false});
        const stdfs::path target = dir / "report.out";
        const std::string old_content = "previous report\n";
        std::ofstream(target, std::ios::binary) << old_content;

        // The temporary file cannot be created.
        auto opened = c.exporter(result, dir / "missing" / "report.out");
        ASSERT_FALSE(opened.is_ok());
        EXPECT_EQ(opened.error->message, c.open_failed);
        EXPECT_EQ(opened.error->detail, fs::system_error_text(ENOENT));

        // Writing stops part-way: the temporary file goes, the target stays
        // (Linux only: Windows has no file-size limit).
        if (test::FileSizeLimit::kAvailable) {
            fs::Result<void> written;
            {
                // With the process's file-size limit set to 64 bytes, writing the report fails
                // with EFBIG; the inner scope lifts the limit again before the checks read any
                // file.
                test::FileSizeLimit limit(64);
                ASSERT_TRUE(limit.ok());
                written = c.exporter(result, target);
            }
            ASSERT_FALSE(written.is_ok());
            EXPECT_EQ(written.error->message, c.write_failed);
            EXPECT_EQ(written.error->detail, fs::system_error_text(EFBIG));
            EXPECT_EQ(read_file(target), old_content);
            // Three entries means the half-written temporary file was removed.
            EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path), stdfs::directory_iterator()), 3);  // a.img b.img target
        }

        // The final replacement is refused: its failure comes back unchanged.
        stdfs::create_directory(dir / "taken");
        std::ofstream(dir / "taken" / "keep") << "x";
        auto replaced = c.exporter(result, dir / "taken");
        ASSERT_FALSE(replaced.is_ok());
        EXPECT_EQ(replaced.error->message, c.save_failed);
        EXPECT_EQ(read_file(dir / "taken" / "keep"), "x");

        // A later export replaces the old target whole.
        ASSERT_TRUE(c.exporter(result, target).is_ok());
        EXPECT_NE(read_file(target), old_content);
        EXPECT_EQ(read_file(target).back(), '\n');
    }
}

// ---- Service ---------------------------------------------------------------

TEST(CompareService, NewServiceIsIdle) {
    CompareService service;
    EXPECT_FALSE(service.is_busy());
    const TaskProgress p = service.progress_snapshot();
    EXPECT_FALSE(p.active);
    EXPECT_EQ(p.done, 0u);
    EXPECT_EQ(p.total, 0u);
    EXPECT_EQ(p.detail, "");
    EXPECT_FALSE(service.poll_completion().has_value());
    // Neither cancel nor join_worker may block or fail when no worker has been started.
    service.cancel();  // no effect while idle
    service.join_worker();
}

TEST(CompareService, CountsDistinctNamesAndReportsLastProgress) {
    test::ScratchDir dir;
    // TWO.dff in A and two.dff in B are one name once case is ignored, which leaves three unique
    // names: one, two, three.
    test::write_raw_img(dir / "a.img", RawImg{}.entry("one.dff", 1, pattern_bytes(10, 1)).entry("TWO.dff", 2, pattern_bytes(10, 2)));
    test::write_raw_img(dir / "b.img", RawImg{}.entry("two.dff", 1, pattern_bytes(10, 2)).entry("three.dff", 2, pattern_bytes(10, 3)));
    CompareService service;
    // The cancel happens before any run exists; the run started next still completes with canceled
    // false.
    service.cancel();  // a stale request does not stop the next run
    service.start_compare(dir / "a.img", dir / "b.img");
    auto done = finish_run(service);
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(done->success);
    EXPECT_EQ(done->message, "Compared 3 unique entry name(s)");
    EXPECT_EQ(done->detail, "");
    ASSERT_TRUE(done->result.has_value());
    EXPECT_FALSE(done->result->canceled);
    EXPECT_EQ(done->result->archive_a, dir / "a.img");
    EXPECT_EQ(done->result->entries.size(), 3u);

    const TaskProgress p = service.progress_snapshot();
    EXPECT_FALSE(p.active);
    EXPECT_EQ(p.done, 3u);
    EXPECT_EQ(p.total, 3u);
    // After the run, progress keeps the last name reported, three.dff, which comes last in
    // comparison order.
    EXPECT_EQ(p.detail, "three.dff");
    EXPECT_FALSE(service.poll_completion().has_value());  // taken once
}

TEST(CompareService, EmptyArchivesNeverLeaveReadingDirectories) {
    test::ScratchDir dir;
    test::write_raw_img(dir / "a.img", RawImg{});
    test::write_raw_img(dir / "b.img", RawImg{});
    CompareService service;
    service.start_compare(dir / "a.img", dir / "b.img");
    auto done = finish_run(service);
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(done->success);
    EXPECT_EQ(done->message, "Compared 0 unique entry name(s)");
    const TaskProgress p = service.progress_snapshot();
    EXPECT_FALSE(p.active);
    EXPECT_EQ(p.total, 0u);
    EXPECT_EQ(p.done, 0u);
    // With no names to compare, no per-name report follows, so the detail stays on the
    // directory-reading phase.
    EXPECT_EQ(p.detail, "Reading IMG directories...");
}

TEST(CompareService, ComparerFailuresBecomeCompletionsAndTheServiceStaysUsable) {
    test::ScratchDir dir;
    test::write_raw_img(dir / "ok.img", RawImg{}.entry("x.dff", 1, pattern_bytes(10, 1)));
    // A file whose content does not match the IMG layout, used to make either side fail
    // validation.
    std::ofstream(dir / "text.img") << "not an archive at all";
    struct Case {
        stdfs::path a, b;
        const char* message;
        // A std::string, because the expected detail for the missing file is built from the path
        // at run time.
        std::string detail;
    } cases[] = {
        {dir / "text.img", dir / "ok.img", "Archive A is not a valid VER2 IMG archive.", ""},
        {dir / "ok.img", dir / "text.img", "Archive B is not a valid VER2 IMG archive.", ""},
        {dir / "missing.img", dir / "ok.img", "Failed to read Archive A.",
         "Archive file does not exist: " + platform::to_utf8(dir / "missing.img")},
    };
    CompareService service;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        service.start_compare(c.a, c.b);
        auto done = finish_run(service);
        ASSERT_TRUE(done.has_value());
        EXPECT_FALSE(done->success);
        EXPECT_EQ(done->message, c.message);
        EXPECT_EQ(done->detail, c.detail);
        EXPECT_FALSE(done->result.has_value());
        EXPECT_FALSE(service.progress_snapshot().active);
    }
    // The same service, after three failed runs, still completes a good comparison.
    service.start_compare(dir / "ok.img", dir / "ok.img");
    auto done = finish_run(service);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->message, "Compared 1 unique entry name(s)");
}

// ---- Runs interrupted by cancel, restart and destruction (also under TSan) --

// The cancel comes from the worker's own progress report, at its first one
// or once a row is done, so it always lands in the middle of the run.
TEST(CompareServiceConcurrency, CancelKeepsRowsSoFar) {
    test::ScratchDir dir;
    const stdfs::path slow = write_slow_archive(dir / "slow.img");
    CompareService service;
    // Both rounds run on one service, which also checks that a canceled run leaves it ready for
    // the next one.
    for (const bool mid_run : {false, true}) {
        SCOPED_TRACE(mid_run ? "mid-run" : "at the first report");
        // The observer runs on the worker thread for each progress report, so the cancel arrives
        // from inside the run.
        detail::RunnerAccess::of(service).observe_reports([&](const TaskProgress& p) {
            if (!mid_run || p.done >= 1) service.cancel();
        });
        service.start_compare(slow, slow);
        EXPECT_TRUE(service.is_busy());
        // Progress read while the worker writes it.
        while (service.is_busy()) (void)service.progress_snapshot();
        auto done = finish_run(service);
        // Clears the observer so the next round, or the service's later use, is not canceled by
        // it.
        detail::RunnerAccess::of(service).observe_reports({});
        ASSERT_TRUE(done.has_value());
        EXPECT_TRUE(done->success);
        EXPECT_EQ(done->message, "Comparison canceled");
        ASSERT_TRUE(done->result.has_value());
        EXPECT_TRUE(done->result->canceled);
        // A cancel at the very first report may come before any row is done, so zero rows is
        // allowed only in that round.
        EXPECT_GE(done->result->entries.size(), mid_run ? 1u : 0u);
        // Fewer than all 8000 rows shows the run stopped early instead of finishing.
        EXPECT_LT(done->result->entries.size(), 8000u);
        // The archive is compared with itself, so every row finished before the cancel is
        // Unchanged.
        EXPECT_EQ(done->result->unchanged, done->result->entries.size());
        EXPECT_FALSE(service.progress_snapshot().active);
    }
}

TEST(CompareServiceConcurrency, StartWhileRunningIsIgnored) {
    test::ScratchDir dir;
    const stdfs::path slow = write_slow_archive(dir / "slow.img");
    test::write_raw_img(dir / "small.img", RawImg{}.entry("x.dff", 1, pattern_bytes(10, 1)));
    CompareService service;
    // Canceled at its first report, the slow run is still running when the second start comes.
    detail::RunnerAccess::of(service).observe_reports([&](const TaskProgress&) { service.cancel(); });
    service.start_compare(slow, slow);
    service.start_compare(dir / "small.img", dir / "small.img");
    auto done = finish_run(service);
    detail::RunnerAccess::of(service).observe_reports({});
    ASSERT_TRUE(done.has_value());
    ASSERT_TRUE(done->result.has_value());
    EXPECT_EQ(done->result->archive_a, slow);
    EXPECT_TRUE(done->result->canceled);
    // Gives any wrongly queued second run time to start before checking that the service stays
    // idle with no second completion.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(service.is_busy());
    EXPECT_FALSE(service.poll_completion().has_value());  // one completion per run
}

TEST(CompareServiceConcurrency, RestartBeforePollingDropsTheOldCompletion) {
    test::ScratchDir dir;
    test::write_raw_img(dir / "one.img", RawImg{}.entry("x.dff", 1, pattern_bytes(10, 1)));
    test::write_raw_img(dir / "two.img", RawImg{}.entry("x.dff", 1, pattern_bytes(10, 1)).entry("y.dff", 2, pattern_bytes(10, 2)));
    CompareService service;
    service.start_compare(dir / "one.img", dir / "one.img");
    // Waits for idle without polling, so the first run's completion is still stored when the
    // second start comes.
    ASSERT_TRUE(test::wait_idle(service, kRunLimit));
    service.start_compare(dir / "two.img", dir / "two.img");  // joins the first worker, drops its completion
    auto done = finish_run(service);
    ASSERT_TRUE(done.has_value());
    ASSERT_TRUE(done->result.has_value());
    EXPECT_EQ(done->result->archive_a, dir / "two.img");
    EXPECT_EQ(done->message, "Compared 2 unique entry name(s)");
    // Only the second run's completion is delivered; the first one is gone.
    EXPECT_FALSE(service.poll_completion().has_value());
}

TEST(CompareServiceConcurrency, DestructionDuringRunStopsAtTheNextName) {
    test::ScratchDir dir;
    const stdfs::path slow = write_slow_archive(dir / "slow.img");
    // Destroyed at once, while the directories are read.
    for (int i = 0; i < 3; ++i) {
        CompareService service;
        service.start_compare(slow, slow);
    }
    // Destroyed mid-run: 8000 names would take far longer than the limit.
    auto service = std::make_unique<CompareService>();
    service->start_compare(slow, slow);
    // Waits until at least one name has been compared, so the destruction below lands in the
    // per-name phase.
    ASSERT_TRUE(test::wait_until([&] { return service->progress_snapshot().done >= 1; }, kRunLimit));
    const auto before = std::chrono::steady_clock::now();
    service.reset();
    // Destroying the service must stop the worker at the next name; running all 8000 names would
    // take far longer than 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

}  // namespace
}  // namespace zedireve::app
