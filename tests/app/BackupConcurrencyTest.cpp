#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/BackupListCache.h"
#include "app/BackupManager.h"
#include "app/BackupTestFiles.h"
#include "core/WorkerPool.h"
#include "support/FileSizeLimit.h"
#include "support/Latch.h"
#include "support/RawImgWriter.h"

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;

using test::Latch;

// Workers back up distinct archives and archives sharing one stem into one
// folder at the same moment, while another thread keeps listing the index.
TEST(BackupConcurrency, SimultaneousBackupsIntoOneFolderAllKeepTheirRecords) {
    test::ScratchDir dir;
    const stdfs::path folder = dir / "backups";
    constexpr int kDistinct = 5;
    constexpr int kSameStem = 5;
    constexpr int kWorkers = kDistinct + kSameStem;
    constexpr int kRounds = 3;

    std::vector<stdfs::path> sources;
    std::vector<std::string> contents;
    for (int i = 0; i < kWorkers; ++i) {
        stdfs::path source = i < kDistinct ? dir / ("archive" + std::to_string(i) + ".img")
                                        : dir / ("copy" + std::to_string(i)) / "gta3.img";
        stdfs::create_directories(source.parent_path());
        contents.push_back(std::string(256 * 1024, static_cast<char>('a' + i)));
        test::write_text_file(source, contents.back());
        sources.push_back(std::move(source));
    }

    std::vector<BackupRecord> made;
    bool listing_went_back = false;
    for (int round = 0; round < kRounds; ++round) {
        Latch start(kWorkers + 1);
        std::atomic<bool> done{false};
        std::vector<fs::Result<BackupRecord>> results(kWorkers);
        std::thread lister([&] {
            BackupManager manager(folder);
            start.arrive_and_wait();
            std::size_t last = 0;
            while (!done.load()) {
                const std::size_t n = manager.list_backups({}).size();
                if (n < last) listing_went_back = true;
                last = n;
            }
        });
        std::vector<std::thread> workers;
        for (int i = 0; i < kWorkers; ++i) {
            workers.emplace_back([&, i] {
                BackupManager manager(folder);
                const BackupKind kind = i % 2 == 0 ? BackupKind::Manual : BackupKind::Automatic;
                start.arrive_and_wait();
                results[i] = manager.create_backup(sources[i], kind, "worker " + std::to_string(i));
            });
        }
        for (std::thread& t : workers) t.join();
        done = true;
        lister.join();
        for (int i = 0; i < kWorkers; ++i) {
            ASSERT_TRUE(results[i].is_ok()) << results[i].error->message << " " << results[i].error->detail;
            made.push_back(*results[i].value);
        }
    }
    EXPECT_FALSE(listing_went_back);

    const std::vector<BackupRecord> listed = BackupManager(folder).list_backups({});
    ASSERT_EQ(listed.size(), made.size());
    std::set<std::string> ids;
    for (const BackupRecord& r : listed) ids.insert(r.id);
    ASSERT_EQ(ids.size(), made.size()) << "two backups share one file";

    // Every copy still holds its own archive's bytes, and nothing else is left in the folder.
    std::set<std::string> expected_names = ids;
    expected_names.insert("backups_index.json");
    EXPECT_TRUE(test::folder_names(folder) == expected_names);
    for (std::size_t k = 0; k < made.size(); ++k) {
        const int worker = static_cast<int>(k % kWorkers);
        EXPECT_EQ(test::read_text_file(made[k].backup_file_path), contents[worker]) << made[k].id;
        EXPECT_EQ(made[k].sha256_hex, BackupManager::compute_file_sha256(made[k].backup_file_path));
    }
}

// A writer holds both index locks (as it does across its flushes to the
// disk) while the user interface lists the backups: the list comes at once.
TEST(BackupConcurrency, ListingNeverWaitsForAWriter) {
    test::ScratchDir dir;
    const stdfs::path source = dir / "gta3.img";
    test::write_text_file(source, "archive bytes");
    const stdfs::path folder = dir / "backups";
    ASSERT_TRUE(BackupManager(folder).create_backup(source, BackupKind::Manual, "first").is_ok());

    Latch writing(1);
    Latch listed(1);
    fs::Result<BackupRecord> made;
    std::thread writer([&] {
        detail::BackupStepHooks hooks;
        hooks.before_index_save = [&] {
            writing.count_down();
            listed.wait();
        };
        made = detail::create_backup_with(BackupManager(folder), source, BackupKind::Manual, "second", hooks);
    });
    writing.wait();
    std::future<std::size_t> listing = std::async(std::launch::async, [&] {
        BackupListCache cache;
        return cache.records(BackupManager(folder), source).size();
    });
    // A listing that waited would wait until the writer is let go below:
    // a minute tells it from one slowed by a busy machine.
    const bool in_time = listing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    listed.count_down();
    writer.join();
    ASSERT_TRUE(in_time) << "the listing waited for the writer";
    EXPECT_EQ(listing.get(), 1u);
    ASSERT_TRUE(made.is_ok());
    EXPECT_EQ(BackupManager(folder).list_backups(source).size(), 2u);
}

// A copy of several steps is read back and hashed on a worker while it
// grows: the record's digest is the source's, and a copy that fails part-way
// (the file-size limit past the first step) ends the read-back with it and
// leaves nothing in the folder.
TEST(BackupConcurrency, CopyReadBackFollowsTheCopyAndEndsWithItsFailure) {
    test::ScratchDir dir;
    const stdfs::path source = dir / "gta3.img";
    std::string bytes(33u * 1024 * 1024 + 777, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    test::write_text_file(source, bytes);
    BackupManager manager(dir / "backups");

    const fs::Result<BackupRecord> made = manager.create_backup(source, BackupKind::Manual, "");
    ASSERT_TRUE(made.is_ok()) << made.error->message << " " << made.error->detail;
    EXPECT_EQ(made.value->sha256_hex, BackupManager::compute_file_sha256(source));
    EXPECT_EQ(test::read_text_file(made.value->backup_file_path), bytes);

    if (!test::FileSizeLimit::kAvailable) GTEST_SKIP() << test::FileSizeLimit::kSkipReason;
    const std::set<std::string> before = test::folder_names(manager.backup_dir);
    fs::Result<BackupRecord> failed;
    {
        test::FileSizeLimit limit(20u * 1024 * 1024);
        ASSERT_TRUE(limit.ok());
        failed = manager.create_backup(source, BackupKind::Manual, "");
    }
    ASSERT_FALSE(failed.is_ok());
    EXPECT_EQ(failed.error->message, "Failed to copy archive to backup location.");
    EXPECT_EQ(test::folder_names(manager.backup_dir), before);
}

// An exception inside the copy (out of memory) still ends the worker that
// reads the copy back, which is then waiting for more: the backup returns
// with the exception and leaves nothing.
TEST(BackupConcurrency, AnExceptionInsideTheCopyEndsTheReadBack) {
    if (core::default_worker_count() == 0) GTEST_SKIP() << "one core: the copy is read back after it, not beside it";
    test::ScratchDir dir;
    const stdfs::path source = dir / "gta3.img";
    test::write_text_file(source, "archive bytes");
    BackupManager manager(dir / "backups");
    std::mutex mutex;
    std::condition_variable changed;
    bool reading = false;
    detail::BackupStepHooks hooks;
    hooks.before_read_back = [&] {
        std::lock_guard lock(mutex);
        reading = true;
        changed.notify_all();
    };
    hooks.copy_grew = [&](std::uint64_t) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return reading; });
        throw std::bad_alloc();
    };
    EXPECT_THROW(detail::create_backup_with(manager, source, BackupKind::Manual, "", hooks), std::bad_alloc);
    EXPECT_EQ(test::folder_names(manager.backup_dir), std::set<std::string>{});
}

}  // namespace
}  // namespace zedireve::app
