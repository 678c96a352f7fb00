#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "app/ArchiveWriteLease.h"
#include "support/RawImgWriter.h"

namespace zedireve::app {
namespace {

namespace fs = std::filesystem;

TEST(ArchiveWriteLease, OneHolderPerArchiveWhateverItsSpelling) {
    test::ScratchDir dir;
    const fs::path archive = dir.path / "gta3.img";
    std::ofstream(archive) << "x";
    std::error_code ec;
    fs::create_directory(dir.path / "sub", ec);
    ASSERT_FALSE(ec);
    fs::create_hard_link(archive, dir.path / "hard.img", ec);
    ASSERT_FALSE(ec);
#ifdef _WIN32
    // Windows names ignore case; the Windows build cannot make symbolic links.
    const fs::path other_spelling = dir.path / "GTA3.IMG";
    const fs::path no_spelling_of_it = dir.path / "gta3.im";
#else
    fs::create_symlink(archive, dir.path / "link.img", ec);
    ASSERT_FALSE(ec);
    const fs::path other_spelling = dir.path / "link.img";
    const fs::path no_spelling_of_it = dir.path / "GTA3.IMG";  // another file on Linux
#endif

    auto first = ArchiveWriteLease::try_acquire(archive);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(ArchiveWriteLease::try_acquire(dir.path / "sub" / ".." / "gta3.img").has_value());
    EXPECT_FALSE(ArchiveWriteLease::try_acquire(other_spelling).has_value());
    EXPECT_FALSE(ArchiveWriteLease::try_acquire(dir.path / "hard.img").has_value());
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
// file it replaced is another file now.
TEST(ArchiveWriteLease, ReplacedArchiveStaysLeasedByName) {
    test::ScratchDir dir;
    const fs::path archive = dir.path / "gta3.img";
    std::ofstream(archive) << "old";
    std::error_code ec;
    fs::create_hard_link(archive, dir.path / "old_name.img", ec);
    ASSERT_FALSE(ec);
    auto held = ArchiveWriteLease::try_acquire(archive);
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(ArchiveWriteLease::try_acquire(dir.path / "old_name.img").has_value());

    std::ofstream(dir.path / "rebuilt.tmp") << "new";
    fs::rename(dir.path / "rebuilt.tmp", archive);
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
// them): the second asker waits until the first lets go, and is never
// refused for it; on the holder's own thread, where it would wait for itself,
// it is refused.
TEST(ArchiveWriteLease, AFileThatOnlyMayBeTheHeldOneWaitsForIt) {
    test::ScratchDir dir;
    std::optional<ArchiveWriteLease> held = ArchiveWriteLease::try_acquire(dir.path / "new.img");
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(ArchiveWriteLease::try_acquire(dir.path / "NEW.IMG").has_value());
    EXPECT_TRUE(ArchiveWriteLease::try_acquire(dir.path / "other.img").has_value());

    std::atomic<bool> let_go{false};
    bool leased = false;
    bool after_the_holder = false;
    std::thread other([&] {
        const std::optional<ArchiveWriteLease> lease = ArchiveWriteLease::try_acquire(dir.path / "NEW.IMG");
        leased = lease.has_value();
        after_the_holder = let_go;
    });
    while (ArchiveWriteLease::waiting() == 0) std::this_thread::yield();
    let_go = true;
    held.reset();
    other.join();
    EXPECT_TRUE(leased);
    EXPECT_TRUE(after_the_holder);
}

TEST(ArchiveWriteLeaseConcurrency, NeverTwoHoldersAtOnce) {
    test::ScratchDir dir;
    const fs::path archive = dir.path / "a.img";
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
