#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "app/BackupManager.h"
#include "app/BatchProcessor.h"
#include "app/BatchTestSupport.h"

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;

bool is_outcome(BatchItemStatus s) {
    return s == BatchItemStatus::Succeeded || s == BatchItemStatus::Failed || s == BatchItemStatus::Canceled;
}

// Checks one snapshot; returns the number of items shown Running.
std::size_t check_snapshot(const BatchSummary& s) {
    EXPECT_EQ(s.completed, s.succeeded + s.failed + s.canceled);
    std::size_t outcomes = 0;
    std::size_t running = 0;
    for (const BatchItemResult& item : s.items) {
        outcomes += is_outcome(item.status) ? 1 : 0;
        running += item.status == BatchItemStatus::Running ? 1 : 0;
    }
    EXPECT_EQ(outcomes, s.completed);
    EXPECT_EQ(s.items.size(), s.total);
    return running;
}

// Every snapshot the user-interface thread takes, while four workers store
// outcomes of every kind (and exceptions), shows counters that add up.
TEST(BatchConcurrency, CountersAddUpInEverySnapshot) {
    BatchJobSpec job;
    constexpr std::size_t kItems = 200;
    for (std::size_t i = 0; i < kItems; ++i) job.archives.push_back("/batch/a" + std::to_string(i) + ".img");
    job.worker_count = 4;

    BatchProcessor p;
    detail::start_with_executor(p, job,
                                [](const BatchJobSpec&, const stdfs::path& a, const std::string&, BackupTurn&,
                                   const std::atomic<bool>*) -> BatchItemResult {
                                    const std::size_t i = std::stoul(a.stem().string().substr(1));
                                    BatchItemResult item = test::succeeded_item(a);
                                    switch (i % 4) {
                                        case 1: item.status = BatchItemStatus::Failed; break;
                                        case 2: item.status = BatchItemStatus::Canceled; break;
                                        case 3: throw std::runtime_error("item " + std::to_string(i));
                                        default: break;
                                    }
                                    return item;
                                });
    std::uint64_t last_completed = 0;
    std::size_t most_running = 0;
    BatchSummary s;
    const bool finished = test::wait_until([&] {
        s = p.snapshot();
        most_running = std::max(most_running, check_snapshot(s));
        EXPECT_GE(s.completed, last_completed);
        last_completed = s.completed;
        return s.finished;
    });
    ASSERT_TRUE(finished);
    EXPECT_LE(most_running, 4u);
    EXPECT_EQ(s.completed, kItems);
    EXPECT_EQ(s.succeeded, kItems / 4);
    EXPECT_EQ(s.failed, kItems / 2);  // the thrown ones included
    EXPECT_EQ(s.canceled, kItems / 4);
    EXPECT_FALSE(s.running);
}

// Workers at once for n archives and a requested count: min(w, n, 4); one for w = 0.
TEST(BatchConcurrency, WorkerCountFollowsRequestAndList) {
    struct Case {
        std::size_t archives;
        std::uint64_t requested;
        int expected;
    };
    for (const Case c : {Case{2, 3, 2}, Case{6, 10, 4}, Case{5, 0, 1}, Case{5, 3, 3}, Case{1, 4, 1}}) {
        BatchJobSpec job;
        for (std::size_t i = 0; i < c.archives; ++i) job.archives.push_back("/w/a" + std::to_string(i) + ".img");
        job.worker_count = c.requested;
        std::atomic<int> in_flight{0};
        std::atomic<int> most{0};
        std::atomic<bool> reached{false};
        const BatchSummary s = detail::run_sync_with_executor(
            job, nullptr,
            [&](const BatchJobSpec&, const stdfs::path& a, const std::string&, BackupTurn&, const std::atomic<bool>*) {
                const int now = ++in_flight;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                if (now >= c.expected) reached = true;
                // Hold the item until as many run at once as should; then nobody waits.
                test::wait_until([&] { return reached.load(); });
                --in_flight;
                return test::succeeded_item(a);
            });
        EXPECT_EQ(most.load(), c.expected) << c.archives << " archives, " << c.requested << " requested";
        EXPECT_EQ(s.succeeded, c.archives);
    }
}

// Real validations, backups and rebuilds on four workers, canceled part-way:
// every archive ends with an outcome, the counters add up, and no backup record
// is lost.
TEST(BatchConcurrency, RealItemsCanceledPartWay) {
    test::ScratchDir dir;
    BatchJobSpec job;
    job.archives = test::write_archives(dir.path, 24, {"a.dff", "b.txd", "c.col"});
    job.worker_count = 4;
    job.verify_reads = true;
    job.auto_backup = true;
    stdfs::create_directories(dir / "in");
    test::write_small_archive(dir / "in" / "B.TXD", {"x.dff"});  // any bytes serve as a payload
    job.input_files = {dir / "in" / "B.TXD"};

    for (BatchOperationKind op :
         {BatchOperationKind::Validate, BatchOperationKind::Backup, BatchOperationKind::ReplaceMatching}) {
        job.operation = op;
        job.backup_dir = dir / ("backups" + std::to_string(static_cast<int>(op)));
        // The real items; those after the first eight wait for the cancel, so
        // that it always comes part-way however fast the first ones run.
        std::atomic<std::size_t> started{0};
        BatchProcessor p;
        detail::start_with_executor(p, job,
                                    [&](const BatchJobSpec& j, const stdfs::path& a, const std::string& folder,
                                        BackupTurn& backup_turn, const std::atomic<bool>* cancel) {
                                        if (started++ >= 8) test::wait_until([&] { return cancel->load(); });
                                        return detail::execute_single_item(j, a, folder, backup_turn, cancel);
                                    });
        ASSERT_TRUE(test::wait_until([&] { return p.snapshot().completed >= 6; }));
        p.cancel();
        ASSERT_TRUE(test::wait_until([&] { return p.snapshot().finished; }));
        const BatchSummary s = p.snapshot();
        check_snapshot(s);
        EXPECT_EQ(s.completed, 24u);
        EXPECT_TRUE(s.was_canceled);
        EXPECT_EQ(s.failed, 0u);
        for (const BatchItemResult& item : s.items) {
            EXPECT_NE(item.status, BatchItemStatus::Failed) << item.summary << " / " << item.error_detail;
        }
        std::size_t with_backup = 0;
        for (const BatchItemResult& item : s.items) with_backup += item.backup_id.empty() ? 0 : 1;
        EXPECT_EQ(BackupManager(job.backup_dir).list_backups({}).size(), with_backup);
        if (op != BatchOperationKind::Validate) {
            EXPECT_GE(with_backup, s.succeeded);
        }
    }
}

}  // namespace
}  // namespace zedireve::app
