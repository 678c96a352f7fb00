// The archive jobs on 0, 1 and 4 workers: the same rows, files, counts,
// failures and callbacks whatever the thread count, and a prompt, clean stop.
// Named *Concurrency* so that CI also runs them under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/BinaryIO.h"
#include "core/ImgBuilder.h"
#include "core/ImgCompare.h"
#include "core/ImgExtractor.h"
#include "core/WorkerPool.h"
#include "fs/Sha256.h"
#include "fs/SystemErrorText.h"
#include "support/RawImgWriter.h"

namespace zedireve::core {
namespace {
namespace stdfs = std::filesystem;
using test::Bytes;
using test::pattern_bytes;
using test::RawImg;

// Sector size in bytes. Offsets and sizes below are counted in sectors and turned into bytes by
// multiplying with S, so sector 20 starts at byte 40960.
constexpr std::uint64_t S = 2048;
// Where a test compares runs, the first count, 0, gives the reference that the runs with 1 and 4
// workers must match.
const std::vector<std::size_t> kWorkerCounts = {0, 1, 4};

Bytes read_file(const stdfs::path& path) { return test::read_file_bytes(path); }
void write_file(const stdfs::path& path, const Bytes& bytes) { test::write_file_bytes(path, bytes); }

// Every file under `dir` with its bytes.
std::map<std::string, Bytes> files_in(const stdfs::path& dir) {
    std::map<std::string, Bytes> out;
    // Lists only the top level, keyed by file name. std::map sorts the keys, so two maps compare
    // equal whatever order the directory yields its entries in.
    for (const auto& e : stdfs::directory_iterator(dir)) out[e.path().filename().string()] = read_file(e.path());
    return out;
}

// A file name that only a temporary file carries.
bool is_temporary(const stdfs::path& p) {
    const std::string name = p.filename().string();
    // Any name ending in the three letters "tmp" counts, with or without a dot before them.
    return name.ends_with("tmp");
}

std::size_t temporaries_in(const stdfs::path& dir) {
    std::size_t n = 0;
    // The tests expect 0 here after every finished, failed or canceled run.
    for (const auto& e : stdfs::directory_iterator(dir)) n += is_temporary(e.path()) ? 1 : 0;
    return n;
}

// ---- Ordered jobs -------------------------------------------------------------

TEST(OrderedJobsConcurrency, EveryReleasedJobRunsOnceAndWaitSeesItsResult) {
    // Each window, including 0 and SIZE_MAX, is paired with each worker count, and every pairing
    // must still run all 300 jobs exactly once.
    for (const std::size_t workers : kWorkerCounts) {
        for (const std::size_t window : {std::size_t{0}, std::size_t{2}, SIZE_MAX}) {
            WorkerPool pool(workers);
            // The counters are atomic because a job may run on any worker. Each job writes only
            // its own slot of results, which this thread reads only after wait or finish.
            std::vector<std::atomic<int>> runs(300);
            std::vector<std::size_t> results(300, 0);
            OrderedJobs jobs(&pool, 300, window, [&](std::size_t k, std::size_t lane) {
                ++runs[k];
                // Lane pool.size() is the caller's own lane: the wait-helping test below gets
                // lanes {0, 1, 1, 1} on a pool of one.
                EXPECT_LE(lane, pool.size());
                results[k] = k * k;
            });
            for (std::size_t k = 0; k < 300; ++k) {
                jobs.release(k);
                // Every seventh job (0, 7, 14, …) is waited on as soon as it is released, so
                // wait(7) must not return before results[7] holds 49.
                if (k % 7 == 0) {
                    jobs.wait(k);
                    EXPECT_EQ(results[k], k * k);
                }
            }
            // finish must leave every released job done before the checks below read runs and
            // results.
            jobs.finish();
            for (std::size_t k = 0; k < 300; ++k) {
                // Exactly one run per job: none is lost, and none is run by both a worker and the
                // caller.
                EXPECT_EQ(runs[k].load(), 1) << "job " << k << ", workers " << workers << ", window " << window;
                EXPECT_EQ(results[k], k * k);
            }
        }
    }
}

TEST(OrderedJobsConcurrency, CancelDropsWhatHasNotStartedAndLetsRunningJobsSeeIt) {
    // With four workers and jobs that spin until abort, exactly four jobs can be running when
    // cancel is called.
    WorkerPool pool(4);
    std::atomic<int> started{0};
    std::atomic<int> saw_abort{0};
    {
        // The job reaches jobs through the by-reference capture. No job starts before release_all,
        // which comes after construction has finished.
        OrderedJobs jobs(&pool, 1000, SIZE_MAX, [&](std::size_t, std::size_t) {
            ++started;
            while (!jobs.aborted()) std::this_thread::yield();
            ++saw_abort;
        });
        jobs.release_all();
        while (started.load() < 4) std::this_thread::yield();
        // The four spinning jobs return only once aborted() turns true. The checks after the block
        // expect them to have returned by the time jobs is gone.
        jobs.cancel();
        EXPECT_TRUE(jobs.aborted());
    }
    EXPECT_EQ(started.load(), 4);  // the other 996 never started
    EXPECT_EQ(saw_abort.load(), 4);
}

TEST(OrderedJobsConcurrency, AJobsExceptionReachesTheCaller) {
    for (const std::size_t workers : kWorkerCounts) {
        WorkerPool pool(workers);
        // Only job 3 throws; the other nine return normally.
        OrderedJobs jobs(&pool, 10, SIZE_MAX, [](std::size_t k, std::size_t) {
            if (k == 3) throw std::runtime_error("job 3");
        });
        jobs.release_all();
        // The exception thrown inside job 3 must come out of wait(3) on this thread, with no
        // workers as well as with one or four.
        EXPECT_THROW(jobs.wait(3), std::runtime_error) << "workers " << workers;
    }
}

// A caller that needs a job no worker has started runs it itself, on its own
// lane, rather than wait for the busy workers.
TEST(OrderedJobsConcurrency, WaitHelpingRunsUnstartedJobsOnTheCaller) {
    // With a single worker, once it blocks inside job 0, jobs 1 to 3 can only run if the caller
    // takes them.
    WorkerPool pool(1);
    ASSERT_EQ(pool.size(), 1u);
    std::mutex mutex;
    std::condition_variable changed;
    bool first_started = false;
    bool first_may_end = false;
    bool first_ended = false;
    std::vector<std::size_t> lanes(4, SIZE_MAX);
    OrderedJobs jobs(&pool, 4, SIZE_MAX, [&](std::size_t k, std::size_t lane) {
        // Each job records its lane. Job 0 then holds its worker, and the rest return at once.
        lanes[k] = lane;
        if (k != 0) return;
        std::unique_lock lock(mutex);
        first_started = true;
        changed.notify_all();
        // Bounded: a caller that waits for this worker instead is let go here.
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return first_may_end; });
        first_ended = true;
    });
    jobs.release_all();
    {
        std::unique_lock lock(mutex);
        // Goes on only once the worker is inside job 0, so jobs 1 to 3 are still unstarted when
        // wait_helping is called.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return first_started; }));
    }
    // Needs job 3 while the only worker is held, so the caller must run jobs 1 to 3 itself.
    jobs.wait_helping(3);
    {
        std::lock_guard lock(mutex);
        // Job 0 cannot end before first_may_end is set here. A false first_ended therefore shows
        // that wait_helping returned without waiting for job 0.
        EXPECT_FALSE(first_ended) << "the caller waited for the worker";
        first_may_end = true;
    }
    changed.notify_all();
    // finish can return once the worker, let go above, leaves job 0.
    jobs.finish();
    // Job 0 ran on worker lane 0. Jobs 1 to 3 ran on lane 1, the caller's lane, which equals
    // pool.size() for a pool of one.
    EXPECT_EQ(lanes, (std::vector<std::size_t>{0, 1, 1, 1}));
}

// ---- Comparison ---------------------------------------------------------------

std::string describe(const CompareSideInfo& s) {
    // Joins every field of one side with '|', so whole results compare with EXPECT_EQ and a
    // mismatch prints readably.
    std::ostringstream o;
    o << s.present << '|' << s.name << '|' << s.index << '|' << s.offset_sectors << '|' << s.streaming_size << '|'
      << s.archive_size << '|' << s.size_bytes << '|' << s.sha256 << '|' << s.readable << '|' << s.is_duplicate;
    return o.str();
}

std::vector<std::string> describe(const ArchiveComparisonResult& r) {
    std::vector<std::string> rows;
    std::ostringstream counts;
    // The first row holds the seven counters, so a change in any total shows even when every entry
    // row matches.
    counts << r.unchanged << ' ' << r.added << ' ' << r.removed << ' ' << r.modified << ' ' << r.metadata_diff << ' '
           << r.ambiguous << ' ' << r.canceled;
    rows.push_back(counts.str());
    for (const CompareEntryResult& e : r.entries) {
        // One row per entry in result order: the status as its integer value, then name, detail
        // and both sides. Equal vectors therefore also mean equal ordering.
        rows.push_back(std::to_string(static_cast<int>(e.status)) + ' ' + e.name + ' ' + e.detail + " a:" +
                       describe(e.a) + " b:" + describe(e.b));
    }
    return rows;
}

// 300 names: ranges shared by several entries, payloads past the end of the
// file, names held twice in other letter case, and every eighth payload changed.
void write_compare_pair(const stdfs::path& a_path, const stdfs::path& b_path) {
    RawImg a, b;
    for (std::uint32_t i = 0; i < 300; ++i) {
        const std::string name = "item" + std::to_string(i) + ".dff";
        // One to three sectors, cycling with i: item0 has 1, item1 has 2, item2 has 3.
        const auto sectors = static_cast<std::uint16_t>(1 + i % 3);
        Bytes payload = pattern_bytes(sectors * S, static_cast<std::uint8_t>(i));
        // A's entries start at sector 20 and step by 3, the most sectors any entry takes, so A's
        // own payloads never overlap.
        const std::uint32_t at = 20 + i * 3;
        // i = 5, 15, 25, … point at sector 20, where item0's payload lies.
        if (i % 10 == 5) {
            a.record(name, 20, 1);  // shares item0's first sector
        } else if (i % 17 == 3) {
            a.record(name, 5000, 1);  // past the end of A
        } else {
            a.entry(name, at, payload);
        }
        // Flipping byte 7 for i = 0, 8, 16, … makes B's payload differ from A's under the same
        // name.
        if (i % 8 == 0) payload[7] ^= 0xFF;
        // B places its entries from the other end, at 1000 - at (980 for item0, down to 83 for
        // item299). It also spells i = 0, 25, 50, … in capitals.
        b.entry(i % 25 == 0 ? "ITEM" + std::to_string(i) + ".DFF" : name, 1000 - at, payload);
        // i = 7, 37, 67, … add a second name to B that differs only in letter case and points at
        // the same range.
        if (i % 30 == 7) b.record("Item" + std::to_string(i) + ".dff", 1000 - at, sectors);  // clash in B
    }
    test::write_raw_img(a_path, a);
    test::write_raw_img(b_path, b);
}

TEST(CompareConcurrency, RowsAndProgressAreTheSameOnAnyNumberOfWorkers) {
    test::ScratchDir dir;
    write_compare_pair(dir / "a.img", dir / "b.img");
    std::vector<std::string> first_rows;
    std::vector<std::string> first_progress;
    for (const std::size_t workers : kWorkerCounts) {
        std::vector<std::string> progress;
        CompareOptions options;
        options.workers = workers;
        // Records each progress call in order. Equal lists across worker counts mean the same
        // calls in the same order.
        options.progress = [&](std::uint64_t cur, std::uint64_t total, std::string_view name) {
            progress.push_back(std::to_string(cur) + "/" + std::to_string(total) + " " + std::string(name));
        };
        const auto r = ImgCompare::compare(dir / "a.img", dir / "b.img", options);
        ASSERT_TRUE(r.is_ok());
        const std::vector<std::string> rows = describe(*r.value);
        // All 300 names give a row on every worker count. Both ambiguous and modified must occur,
        // or the comparison of rows would prove little.
        ASSERT_EQ(r.value->entries.size(), 300u);
        EXPECT_GT(r.value->ambiguous, 0u);
        EXPECT_GT(r.value->modified, 0u);
        if (workers == kWorkerCounts.front()) {
            first_rows = rows;
            first_progress = progress;
            continue;
        }
        EXPECT_EQ(rows, first_rows) << "workers " << workers;
        EXPECT_EQ(progress, first_progress) << "workers " << workers;
    }
}

TEST(CompareConcurrency, CancelStopsAtTheSameRowWithFourWorkers) {
    test::ScratchDir dir;
    write_compare_pair(dir / "a.img", dir / "b.img");
    std::vector<std::string> reference;
    // The no-worker run comes first and becomes the reference.
    for (const std::size_t workers : {std::size_t{0}, std::size_t{4}}) {
        std::atomic<bool> cancel{false};
        CompareOptions options;
        options.workers = workers;
        options.cancel_flag = &cancel;
        options.progress = [&](std::uint64_t cur, std::uint64_t, std::string_view) {
            // The flag is set at the 129th progress call. Both worker counts must then return
            // exactly 129 rows, so rows worked on ahead of that point are left out.
            if (cur == 129) cancel = true;
        };
        const auto r = ImgCompare::compare(dir / "a.img", dir / "b.img", options);
        ASSERT_TRUE(r.is_ok());
        EXPECT_TRUE(r.value->canceled);
        EXPECT_EQ(r.value->entries.size(), 129u);
        // reference is empty only on the first pass, since a result always carries its counts row.
        if (reference.empty()) {
            reference = describe(*r.value);
        } else {
            EXPECT_EQ(describe(*r.value), reference);
        }
    }
}

// ---- Rebuild ------------------------------------------------------------------

struct RebuildFixture {
    test::ScratchDir dir;
    RebuildPlan plan;

    // 120 entries: source ranges (some taken twice), staged files of odd
    // sizes, empty staged files.
    RebuildFixture() {
        RawImg source;
        for (std::uint32_t i = 0; i < 60; ++i) {
            // Source entry i sits at sector 10 + 4i with 1 to 4 sectors, so the 4-sector step
            // keeps payloads apart. s59 covers sectors 246 to 249.
            source.entry("s" + std::to_string(i) + ".dff", 10 + i * 4,
                         pattern_bytes((1 + i % 4) * S, static_cast<std::uint8_t>(i)));
        }
        test::write_raw_img(dir / "source.img", source);
        plan.source_path = dir / "source.img";
        for (std::uint32_t i = 0; i < 120; ++i) {
            BuildEntrySpec e;
            e.name = "e" + std::to_string(i) + (i % 2 ? ".txd" : ".dff");
            // i = 2, 5, 8, … (40 entries) come from staged files; the rest copy a range of
            // source.img.
            if (i % 3 == 2) {
                e.from_external = true;
                e.external_path = dir / ("staged" + std::to_string(i) + ".bin");
                write_file(e.external_path,
                           pattern_bytes(i % 9 == 2 ? 0 : 100 + 977 * i, static_cast<std::uint8_t>(i + 1)));
            } else {
                // For example, i = 4, 9 and 19 all copy slot 7. Other copies take slot i % 60, so
                // i and i + 60 also share a range.
                const std::uint32_t slot = i % 5 == 4 ? 7 : i % 60;  // slot 7 is copied several times
                // Byte offset of that slot's source entry: slot 7 gives (10 + 28) × 2048 = 77824.
                e.source_offset = (10 + slot * 4) * S;
                // Matches the sector count the source entry was written with, 1 + slot % 4: 4 for
                // slot 7.
                e.original_streaming_size = static_cast<std::uint16_t>(1 + slot % 4);
                e.keep_size_fields = true;
            }
            plan.entries.push_back(std::move(e));
        }
    }
};

TEST(RebuildConcurrency, SameFileAndCallbacksOnAnyNumberOfWorkers) {
    RebuildFixture f;
    Bytes first_file;
    std::vector<std::string> first_calls;
    for (const std::size_t workers : kWorkerCounts) {
        std::vector<std::string> calls;
        BuildOptions options;
        options.workers = workers;
        // Copy and verify calls go into one list, so their interleaving must also match across
        // worker counts.
        options.progress = [&](std::size_t cur, std::size_t, std::string_view name) {
            calls.push_back("copy " + std::to_string(cur) + " " + std::string(name));
        };
        options.verify_progress = [&](std::size_t cur, std::size_t, std::string_view name) {
            calls.push_back("verify " + std::to_string(cur) + " " + std::string(name));
        };
        const stdfs::path out = f.dir / ("out" + std::to_string(workers) + ".img");
        const auto r = ImgBuilder::build_to_file(f.plan, out, options);
        ASSERT_TRUE(r.is_ok()) << r.error->message << " " << r.error->detail;
        // One copy call and one verify call for each of the 120 entries.
        EXPECT_EQ(calls.size(), 240u);
        // The first pass, with no workers, sets the reference, and a built archive is never empty.
        if (first_file.empty()) {
            first_file = read_file(out);
            first_calls = calls;
            continue;
        }
        EXPECT_EQ(read_file(out), first_file) << "workers " << workers;
        EXPECT_EQ(calls, first_calls) << "workers " << workers;
    }
    // Checked once, after all three builds have written their own out file into the same folder.
    EXPECT_EQ(temporaries_in(f.dir.path), 0u);
}

TEST(RebuildConcurrency, VerificationReportsTheFirstBadEntryInOrder) {
    RebuildFixture f;
    const stdfs::path out = f.dir / "out.img";
    ASSERT_TRUE(ImgBuilder::build_to_file(f.plan, out, {}).is_ok());
    // Layouts as the builder plans them, with the digests of the written file;
    // then entries 40 and 90 are spoiled on disk.
    Bytes bytes = read_file(out);
    std::vector<PlannedEntryLayout> layouts;
    for (std::size_t i = 0; i < f.plan.entries.size(); ++i) {
        // Directory records are 32 bytes each, after an 8-byte header. Entry 40's record starts at
        // byte 8 + 1280 = 1288.
        const std::uint8_t* rec = bytes.data() + 8 + 32 * i;
        PlannedEntryLayout l;
        // Record layout: u32 offset in sectors, u16 streaming size, u16 archive size, then a
        // 24-byte name.
        l.offset_sectors = read_u32_le(rec);
        l.streaming_size = read_u16_le(rec + 4);
        l.archive_size = read_u16_le(rec + 6);
        // A nonzero archive size takes precedence over the streaming size.
        l.sector_count = l.archive_size != 0 ? l.archive_size : l.streaming_size;
        std::copy_n(rec + 8, 24, reinterpret_cast<std::uint8_t*>(l.raw_name.data()));
        // Digest of exactly the bytes written, so only the spoiling below makes verification fail.
        l.sha256 = fs::Sha256::hash_bytes_hex({bytes.data() + l.offset_sectors * S, l.sector_count * S});
        layouts.push_back(l);
    }
    // Entry 90 is spoiled first, yet e40 must be reported: the lowest-index bad entry is expected
    // whatever the worker count.
    for (const std::size_t i : {90u, 40u}) {
        // Flipping byte 5 needs at least one sector, so the byte lies inside the hashed range.
        ASSERT_GT(layouts[i].sector_count, 0u);
        bytes[layouts[i].offset_sectors * S + 5] ^= 0xFF;
    }
    write_file(out, bytes);
    for (const std::size_t workers : kWorkerCounts) {
        const auto r = ImgBuilder::verify_built_archive(out, layouts, workers);
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, "Post-build verification failed: SHA-256 payload mismatch.");
        // e40 is a copied .dff entry (40 % 3 = 1, even index).
        EXPECT_EQ(r.error->detail, "e40.dff") << "workers " << workers;
    }
}

TEST(RebuildConcurrency, FailuresAndCancelMidRunLeaveNoTemporary) {
    for (const std::size_t workers : kWorkerCounts) {
        // A fresh fixture per worker count, because the first half deletes a staged file.
        RebuildFixture f;
        const stdfs::path out = f.dir / "out.img";
        // A staged file that goes missing while earlier entries are copied.
        BuildOptions options;
        options.workers = workers;
        options.progress = [&](std::size_t cur, std::size_t, std::string_view) {
            // When progress reaches 50, the staged file of entry 53 (53 % 3 = 2, 51881 bytes) is
            // deleted by name.
            if (cur == 50) stdfs::remove(f.plan.entries[53].external_path);
        };
        auto r = ImgBuilder::build_to_file(f.plan, out, options);
#ifdef _WIN32
        // Windows keeps the name of a file deleted while open for sharing
        // until its last handle closes: the plan's open reads it whole.
        const bool deferred = r.is_ok();
        if (deferred) stdfs::remove(out);
#else
        const bool deferred = false;
#endif
        if (!deferred) {
            // Outside the deferred Windows case, the build must fail and name the staged path.
            ASSERT_FALSE(r.is_ok());
            // Opened by the plan, it is read whole; its name leads nowhere by the end of its copy.
            EXPECT_EQ(r.error->message, "Staged file changed while the rebuild read it.");
            EXPECT_EQ(r.error->detail,
                      fs::path_to_utf8(f.plan.entries[53].external_path) + ": was removed or moved while it was read");
        }
        // A failed build leaves neither the output nor a temporary in the folder.
        EXPECT_FALSE(stdfs::exists(out));
        EXPECT_EQ(temporaries_in(f.dir.path), 0u);

        // The staged file is restored (10 bytes), so the second build can only stop through the
        // cancel flag.
        write_file(f.plan.entries[53].external_path, pattern_bytes(10, 1));
        std::atomic<bool> cancel{false};
        std::size_t last_progress = 0;
        // options keeps its worker count; only cancel_flag and progress change.
        options.cancel_flag = &cancel;
        options.progress = [&](std::size_t cur, std::size_t, std::string_view) {
            last_progress = cur;
            if (cur == 30) cancel = true;
        };
        r = ImgBuilder::build_to_file(f.plan, out, options);
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, "Rebuild canceled by user.");
        EXPECT_EQ(last_progress, 30u) << "stops before the next entry";
        EXPECT_FALSE(stdfs::exists(out));
        EXPECT_EQ(temporaries_in(f.dir.path), 0u) << "workers " << workers;
    }
}

// ---- Extraction ---------------------------------------------------------------

struct ExtractFixture {
    test::ScratchDir dir;
    std::vector<ExtractionItem> items;

    // 150 archive items, some sharing ranges, some past the end of the file;
    // names that clash once repaired or in letter case, the same name twice,
    // staged files (one missing), and a file already in the folder. They go
    // to the workers in several batches (of at most 64 items).
    ExtractFixture() {
        RawImg img;
        for (std::uint32_t i = 0; i < 150; ++i) {
            // i = 39, 79 and 119 point at sector 10, the range of x0; all other items point at
            // their own entry.
            const std::uint32_t sector = 10 + (i % 40 == 39 ? 0 : i * 2);
            // Archive entry i sits at sector 10 + 2i with 1 or 2 sectors, so a 2-sector entry ends
            // where the next one begins.
            img.entry("x" + std::to_string(i), 10 + i * 2,
                      pattern_bytes((1 + i % 2) * S, static_cast<std::uint8_t>(i)));
            std::string name = "item" + std::to_string(i) + ".dff";
            if (i % 23 == 4) name = "clash" + std::to_string(i / 23) + "?.dff";  // repaired to clashN_.dff
            if (i % 23 == 5) name = "clash" + std::to_string(i / 23) + "_.dff";
            // i = 6, 37, 68, 99 and 130 all use twice.dff.
            if (i % 31 == 6) name = "twice.dff";
            // i = 8 becomes ITEM7.DFF, clashing in letter case with item7.dff from i = 7.
            if (i % 37 == 8) name = "ITEM" + std::to_string(i - 1) + ".DFF";
            // i = 10, 51, 92 and 133 ask for 5000 sectors, beyond the archive's end.
            const std::uint64_t sectors = i % 41 == 10 ? 5000 : 1 + i % 2;  // past the end
            items.push_back(ExtractionItem{name, false, {}, sector * S, sectors * S});
        }
        test::write_raw_img(dir / "arc.img", img);
        write_file(dir / "staged.bin", pattern_bytes(7000, 9));
        // Each insert lands in the already shifted vector at a higher index, so 20, 70 and 100 are
        // the final positions.
        items.insert(items.begin() + 20, ExtractionItem{"staged.txd", true, dir / "staged.bin", 0, 1});
        items.insert(items.begin() + 70, ExtractionItem{"missing.txd", true, dir / "missing.bin", 0, 1});
        // before.dff collides with the file fresh_out writes ahead of each run, so overwrite
        // changes its outcome.
        items.insert(items.begin() + 100, ExtractionItem{"before.dff", false, {}, 10 * S, S});
        // The missing staged file's name again, a batch later: this one is written.
        items.push_back(ExtractionItem{"missing.txd", false, {}, 12 * S, S});
    }

    stdfs::path fresh_out(const std::string& name) const {
        // A new folder for each run, so runs cannot see each other's files; the 3-byte before.dff
        // is there from the start.
        const stdfs::path out = dir / name;
        stdfs::create_directory(out);
        write_file(out / "before.dff", pattern_bytes(3, 3));
        return out;
    }
};

std::string describe(const ExtractionResult& r) {
    std::ostringstream o;
    // Counters first, then each failure with its message, in result order.
    o << r.requested << ' ' << r.extracted << ' ' << r.skipped << ' ' << r.canceled;
    for (const ExtractionFailure& f : r.failures) o << '\n' << f.name << ": " << f.message;
    return o.str();
}

TEST(ExtractConcurrency, SameFilesAndResultsOnAnyNumberOfWorkers) {
    ExtractFixture f;
    // Each overwrite setting gets its own reference run.
    for (const bool overwrite : {false, true}) {
        std::string first_result;
        std::map<std::string, Bytes> first_files;
        std::vector<std::string> first_progress;
        for (const std::size_t workers : kWorkerCounts) {
            // The folder name joins the flag and the worker count: "out14" for overwrite with 4
            // workers.
            const stdfs::path out = f.fresh_out("out" + std::to_string(overwrite) + std::to_string(workers));
            ExtractionOptions options;
            options.overwrite = overwrite;
            options.sanitize_names = true;
            options.workers = workers;
            std::vector<std::string> progress;
            options.progress = [&](std::size_t cur, std::size_t, std::string_view name) {
                progress.push_back(std::to_string(cur) + " " + std::string(name));
            };
            const auto r = ImgExtractor::extract_items(f.dir / "arc.img", f.items, out, options);
            ASSERT_TRUE(r.is_ok());
            // Each of the 154 items counts exactly once, as extracted, skipped or failed.
            EXPECT_EQ(r.value->extracted + r.value->skipped + r.value->failures.size(), f.items.size());
            EXPECT_GE(r.value->failures.size(), 3u);
            const std::map<std::string, Bytes> files = files_in(out);
            if (first_result.empty()) {
                first_result = describe(*r.value);
                first_files = files;
                first_progress = progress;
                // clash0?.dff (i = 4) repairs to the same name as clash0_.dff (i = 5). Both must
                // be kept, one of them with a _2 suffix.
                EXPECT_TRUE(files.contains("clash0_.dff") && files.contains("clash0__2.dff"));
                const Bytes archive = read_file(f.dir / "arc.img");
                const auto from = archive.begin() + 12 * S;
                // The staged missing.txd fails, yet the later archive item of that name must still
                // be written, with the archive's sector 12.
                const auto missing = files.find("missing.txd");
                ASSERT_NE(missing, files.end()) << "overwrite " << overwrite;
                EXPECT_EQ(missing->second, Bytes(from, from + S));
                continue;
            }
            EXPECT_EQ(describe(*r.value), first_result) << "workers " << workers << ", overwrite " << overwrite;
            EXPECT_EQ(files, first_files) << "workers " << workers << ", overwrite " << overwrite;
            EXPECT_EQ(progress, first_progress);
        }
        // Of the items named alike, the last one's bytes stay when overwriting, the first one's otherwise.
        std::vector<std::size_t> twice;
        // Indices of the twice.dff items, taken after the inserts.
        for (std::size_t i = 0; i < f.items.size(); ++i) {
            if (f.items[i].name == "twice.dff") twice.push_back(i);
        }
        ASSERT_GE(twice.size(), 3u);
        const ExtractionItem& kept = f.items[overwrite ? twice.back() : twice.front()];
        const Bytes archive = read_file(f.dir / "arc.img");
        const auto from = archive.begin() + static_cast<std::ptrdiff_t>(kept.offset_bytes);
        // first_files comes from the no-worker run of this overwrite setting.
        EXPECT_EQ(first_files["twice.dff"], Bytes(from, from + static_cast<std::ptrdiff_t>(kept.size_bytes)));
    }
}

TEST(ExtractConcurrency, CancelMidRunStopsAfterTheItemsLetGoAndLeavesNoTemporary) {
    ExtractFixture f;
    for (const std::size_t workers : {std::size_t{0}, std::size_t{4}}) {
        const stdfs::path out = f.fresh_out("cancel" + std::to_string(workers));
        std::atomic<bool> cancel{false};
        ExtractionOptions options;
        options.overwrite = true;
        options.workers = workers;
        options.cancel_flag = &cancel;
        options.progress = [&](std::size_t cur, std::size_t, std::string_view) {
            // The flag is set at the 40th progress call.
            if (cur == 40) cancel = true;
        };
        const auto r = ImgExtractor::extract_items(f.dir / "arc.img", f.items, out, options);
        ASSERT_TRUE(r.is_ok());
        EXPECT_TRUE(r.value->canceled);
        // The workers leave out what they had not started.
        const std::uint64_t counted = r.value->extracted + r.value->skipped + r.value->failures.size();
        if (workers == 0) {
            // Without workers, exactly the 40 items reported before the flag are counted.
            EXPECT_EQ(counted, 40u);
        }
        // With workers, no item beyond the 40th may be counted.
        EXPECT_LE(counted, 40u) << "workers " << workers;
        EXPECT_EQ(temporaries_in(out), 0u);
        // At most the 40 counted items, plus the before.dff that fresh_out wrote.
        EXPECT_LE(files_in(out).size(), 41u);
    }
}

// Entries of 4 MiB or more are a batch each, and the caller lets many go
// ahead of the workers (up to 16 batches with 4 workers). Here the items
// declare 4 MiB (staged files, copied at their smaller size of now), and each
// worker holds its item until the flag is set: the items being written
// finish, and none of those let go after them is written or counted, also
// when the flag comes after the caller's last look at it. Without workers
// each item let go is written at once.
TEST(ExtractConcurrency, ACancelWritesNothingAfterTheItemsInProgress) {
    test::ScratchDir dir;
    write_file(dir / "staged.bin", pattern_bytes(100, 1));
    constexpr std::size_t kItems = 12;
    std::vector<ExtractionItem> items;
    for (std::size_t i = 0; i < kItems; ++i)
        items.push_back(ExtractionItem{"e" + std::to_string(i) + ".dat", true, dir / "staged.bin", 0, 4u << 20});
    // Cancelling at 6 sets the flag mid-run. kItems (12) sets it on the last progress call, after
    // the caller's last look at the flag.
    for (const std::size_t cancel_at : {std::size_t{6}, kItems}) {  // the progress call that sets the flag
        for (const std::size_t workers : {std::size_t{0}, std::size_t{4}}) {
            const std::string run = "cancel at " + std::to_string(cancel_at) + ", workers " + std::to_string(workers);
            const stdfs::path out = dir / ("out" + std::to_string(cancel_at) + "_" + std::to_string(workers));
            stdfs::create_directory(out);
            std::atomic<bool> cancel{false};
            std::mutex mutex;
            std::condition_variable changed;
            // Counted under mutex, since writers and the progress call touch it from different
            // threads.
            std::size_t writing = 0;  // items begun
            detail::ExtractionHooks hooks;
            hooks.before_write = [&](std::size_t) {
                std::unique_lock lock(mutex);
                ++writing;
                changed.notify_all();
                // With workers, each writer blocks here until the flag is set and keeps its item
                // in progress; without workers nothing blocks.
                if (workers > 0) changed.wait_for(lock, std::chrono::seconds(60), [&] { return cancel.load(); });
            };
            ExtractionOptions options;
            options.overwrite = true;
            options.workers = workers;
            options.cancel_flag = &cancel;
            options.progress = [&](std::size_t cur, std::size_t, std::string_view) {
                if (cur != cancel_at) return;
                std::unique_lock lock(mutex);
                // Sets the flag only once every worker is inside before_write; with no workers it
                // goes on at once.
                changed.wait_for(lock, std::chrono::seconds(60), [&] { return workers == 0 || writing == workers; });
                cancel = true;
                changed.notify_all();
            };
            const auto r = detail::extract_items_with(dir / "arc.img", items, out, options, hooks);
            ASSERT_TRUE(r.is_ok());
            // With 4 workers, the four items held when the flag was set are written. Without
            // workers, every item up to the cancelling call is written: 6 for cancel_at 6.
            const std::size_t written = workers == 0 ? cancel_at : workers;
            // Only the no-worker run with cancel_at 12 writes all twelve and reports no cancel.
            EXPECT_EQ(r.value->canceled, written < kItems) << run;
            EXPECT_EQ(r.value->extracted, written) << run;
            EXPECT_EQ(r.value->skipped + r.value->failures.size(), 0u) << run;
            // before_write calls equal the writes, so no item after the held ones is even begun.
            EXPECT_EQ(writing, written) << run;
            std::map<std::string, Bytes> expected;
            // Files e0 up to e{written - 1}, each holding the 100 staged bytes rather than 4 MiB.
            for (std::size_t i = 0; i < written; ++i)
                expected["e" + std::to_string(i) + ".dat"] = pattern_bytes(100, 1);
            EXPECT_EQ(files_in(out), expected) << run;
        }
    }
}

}  // namespace
}  // namespace zedireve::core
