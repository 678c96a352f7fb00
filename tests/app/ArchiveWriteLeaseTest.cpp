#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "app/ArchiveWriteLease.h"
#include "fs/FileLock.h"
#include "fs/LockFile.h"
#include "platform/Platform.h"
#include "support/BackgroundTasks.h"
#include "support/RawImgWriter.h"

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;

TEST(ArchiveWriteLease, OneHolderPerArchiveWhateverItsSpelling) {
    test::ScratchDir dir;
    const stdfs::path archive = dir.path / "gta3.img";
    std::ofstream(archive) << "x";
    std::error_code ec;
    stdfs::create_directory(dir.path / "sub", ec);
    ASSERT_FALSE(ec);
    stdfs::create_hard_link(archive, dir.path / "hard.img", ec);
    ASSERT_FALSE(ec);
    const stdfs::path no_spelling_of_it = dir.path / "gta3.im";
#ifdef _WIN32
    // Windows names ignore case; the Windows build cannot make symbolic links.
    const stdfs::path other_spelling = dir.path / "GTA3.IMG";
#else
    stdfs::create_symlink(archive, dir.path / "link.img", ec);
    ASSERT_FALSE(ec);
    const stdfs::path other_spelling = dir.path / "link.img";
#endif

    auto first = ArchiveWriteLease::try_acquire(archive);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(ArchiveWriteLease::try_acquire(dir.path / "sub" / ".." / "gta3.img").has_value());
    EXPECT_FALSE(ArchiveWriteLease::try_acquire(other_spelling).has_value());
    // A hard link is another entry, with a lock file of its own: its rename replaces only its own name.
    EXPECT_TRUE(ArchiveWriteLease::try_acquire(dir.path / "hard.img").has_value());
    EXPECT_TRUE(ArchiveWriteLease::try_acquire(no_spelling_of_it).has_value());
    EXPECT_TRUE(ArchiveWriteLease::try_acquire(dir.path / "other.img").has_value());

    // A moved lease is held once; releasing it frees the archive.
    ArchiveWriteLease moved = std::move(*first);
    first.reset();
    EXPECT_FALSE(ArchiveWriteLease::try_acquire(archive).has_value());
    { ArchiveWriteLease gone = std::move(moved); }
    EXPECT_TRUE(ArchiveWriteLease::try_acquire(archive).has_value());
}

// Sameness is asked when a lease is sought: once the holder's rename has put a
// new file at its name, that name is still leased, while another name of the
// file it replaced is another file, as it was another entry before.
TEST(ArchiveWriteLease, ReplacedArchiveStaysLeasedByName) {
    test::ScratchDir dir;
    const stdfs::path archive = dir.path / "gta3.img";
    std::ofstream(archive) << "old";
    std::error_code ec;
    stdfs::create_hard_link(archive, dir.path / "old_name.img", ec);
    ASSERT_FALSE(ec);
    auto held = ArchiveWriteLease::try_acquire(archive);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(ArchiveWriteLease::try_acquire(dir.path / "old_name.img").has_value());

    std::ofstream(dir.path / "rebuilt.tmp") << "new";
    stdfs::rename(dir.path / "rebuilt.tmp", archive);
    EXPECT_FALSE(ArchiveWriteLease::try_acquire(archive).has_value());
    EXPECT_TRUE(ArchiveWriteLease::try_acquire(dir.path / "old_name.img").has_value());
}

TEST(ArchiveWriteLease, NotYetExistingArchiveIsLeasedByItsPath) {
    test::ScratchDir dir;
    auto lease = ArchiveWriteLease::try_acquire(dir.path / "new.img");
    ASSERT_TRUE(lease.has_value());
    EXPECT_FALSE(ArchiveWriteLease::try_acquire(dir.path / "." / "new.img").has_value());
}

// Two names not there yet that fold alike may be one file (a folder may join
// them), and share a lock file: on the holder's own thread, where it would
// wait for itself, a taker is refused at once (but a lease, which leaves a
// lock of its thread to that lock's refusal); on another it waits until the
// holder of this process lets go, however long, or until its cancel flag is
// set. One registry serves every holder and taker: leases and the lock files'
// own locks.
TEST(ArchiveWriteLease, AHolderOfThisProcessIsWaitedOutUntilItLetsGoOrACancel) {
    using fs::FileLock;
    struct Holder {
        const char* what;
        std::function<std::function<void()>(const stdfs::path&)> hold;  // holds; returns what lets go
    };
    struct Taker {
        const char* what;
        std::function<bool(const stdfs::path&, const std::atomic<bool>*)> take;  // taken; false when not
        std::function<bool(const stdfs::path&, const std::atomic<bool>*)> canceled;  // the wait ended at the flag
    };
    const auto lease_of = [](const stdfs::path& archive) {
        auto held = std::make_shared<std::optional<ArchiveWriteLease>>(ArchiveWriteLease::try_acquire(archive));
        return held->has_value() ? std::function<void()>([held] { held->reset(); }) : nullptr;
    };
    const auto lock_of = [](const stdfs::path& archive) {
        auto held = std::make_shared<FileLock>(FileLock::acquire(fs::lock_file_path(archive), {}));
        return held->held() ? std::function<void()>([held] { held->release(); }) : nullptr;
    };
    const Holder holders[] = {{"a lease", lease_of}, {"the lock file's lock", lock_of}};
    const auto lease_taken = [](const stdfs::path& archive, const std::atomic<bool>* cancel) {
        return ArchiveWriteLease::acquire(archive, cancel).is_ok();
    };
    const auto lease_canceled = [](const stdfs::path& archive, const std::atomic<bool>* cancel) {
        const fs::Result<ArchiveWriteLease> lease = ArchiveWriteLease::acquire(archive, cancel);
        return !lease.is_ok() && lease.error->canceled &&
               lease.error->message == ArchiveWriteLease::kWaitCanceledMessage;
    };
    // The wait for other programs covers a Windows lock file on its way out.
    const auto lock_taken = [](const stdfs::path& archive, const std::atomic<bool>* cancel) {
        return FileLock::acquire(fs::lock_file_path(archive), std::chrono::milliseconds(60000),
                                 FileLock::HolderHere::WaitOut, cancel)
            .held();
    };
    const auto lock_canceled = [](const stdfs::path& archive, const std::atomic<bool>* cancel) {
        const FileLock lock = FileLock::acquire(fs::lock_file_path(archive), std::chrono::milliseconds(60000),
                                                FileLock::HolderHere::WaitOut, cancel);
        return !lock.held() && lock.canceled() && !lock.busy();
    };
    const Taker takers[] = {{"a lease", lease_taken, lease_canceled}, {"the lock", lock_taken, lock_canceled}};

    for (const Holder& holder : holders) {
        for (const Taker& taker : takers) {
            // A lock file's own lock waits only for holders of the lock, not for leases.
            if (std::string_view(holder.what) == "a lease" && std::string_view(taker.what) == "the lock") continue;
            for (const bool cancel_it : {false, true}) {
                SCOPED_TRACE(std::string(holder.what) + " held, " + taker.what + " taken, " +
                             (cancel_it ? "canceled" : "let go"));
                test::ScratchDir dir;
                std::function<void()> let_go = holder.hold(dir.path / "new.img");
                ASSERT_TRUE(let_go);
                // A lease on the lock's own thread is left to the lock, which refuses saying so.
                const bool lease_after_lock =
                    std::string_view(holder.what) != "a lease" && std::string_view(taker.what) == "a lease";
                EXPECT_EQ(taker.take(dir.path / "NEW.IMG", nullptr), lease_after_lock) << "on the holder's own thread";
                EXPECT_TRUE(taker.take(dir.path / "other.img", nullptr));

                std::atomic<bool> cancel{false};
                std::atomic<bool> let_go_first{false};
                std::atomic<bool> ended{false};
                bool ended_as_expected = false;
                bool after_the_holder = false;
                std::thread other([&] {
                    ended_as_expected = cancel_it ? taker.canceled(dir.path / "NEW.IMG", &cancel)
                                                  : taker.take(dir.path / "NEW.IMG", &cancel);
                    after_the_holder = let_go_first;
                    ended = true;
                });
                EXPECT_TRUE(test::wait_until([] { return FileLock::takers_waiting_here() != 0; }))
                    << "the taker never waited for the holder";
                // Each wait for the taker is bounded: one that ignores its cue
                // fails here, and is then let go (and canceled) so that it ends.
                if (cancel_it) {
                    cancel = true;
                    EXPECT_TRUE(test::wait_until([&] { return ended.load(); })) << "the cancel did not end the wait";
                    let_go();
                    other.join();
                    EXPECT_FALSE(after_the_holder);
                } else {
                    let_go_first = true;
                    let_go();
                    EXPECT_TRUE(test::wait_until([&] { return ended.load(); })) << "letting go did not end the wait";
                    cancel = true;
                    other.join();
                    EXPECT_TRUE(after_the_holder);
                }
                EXPECT_TRUE(ended_as_expected);
                EXPECT_EQ(FileLock::takers_waiting_here(), 0u);
            }
        }
    }
}

TEST(ArchiveWriteLeaseConcurrency, NeverTwoHoldersAtOnce) {
    test::ScratchDir dir;
    const stdfs::path archive = dir.path / "a.img";
    std::atomic<int> holders{0};
    std::atomic<int> max_holders{0};
    std::atomic<int> acquired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto lease = ArchiveWriteLease::try_acquire(archive);
                if (!lease) continue;
                int now = ++holders;
                int seen = max_holders.load();
                while (now > seen && !max_holders.compare_exchange_weak(seen, now)) {
                }
                ++acquired;
                --holders;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(max_holders.load(), 1);
    EXPECT_GT(acquired.load(), 0);
}

}  // namespace
}  // namespace zedireve::app
