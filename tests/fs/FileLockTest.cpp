// Locks between programs on lock files: one set of cases for both systems;
// a holder that dies is another program, so that case is Linux only.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <string>
#include <fstream>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "fs/FileLock.h"
#include "support/NamedPipe.h"
#include "support/TestEnv.h"
#ifndef _WIN32
#include "support/ChildProgram.h"
#endif

namespace zedireve::fs {
namespace {


namespace stdfs = std::filesystem;
using std::chrono::milliseconds;

TEST(FileLock, OneHolderAtATimeAndTheFileOnlyWhileHeld) {
    test::TempDir tmp;
    const stdfs::path file = tmp.path / "a.img.lock";
    fs::FileLock first = fs::FileLock::acquire(file, milliseconds(0));
    ASSERT_TRUE(first.held()) << first.error_number();
    EXPECT_TRUE(stdfs::exists(file));

    fs::FileLock at_once = fs::FileLock::acquire(file, milliseconds(0));
    EXPECT_FALSE(at_once.held());
    EXPECT_TRUE(at_once.busy());
    const auto start = std::chrono::steady_clock::now();
    fs::FileLock after_a_wait = fs::FileLock::acquire(file, milliseconds(150));
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(150));
    EXPECT_TRUE(after_a_wait.busy());

    // Moved, the lock is still the one lock; let go, its file is gone.
    fs::FileLock moved = std::move(first);
    EXPECT_FALSE(first.held());
    EXPECT_TRUE(moved.held());
    moved.release();
    EXPECT_FALSE(stdfs::exists(file));

    // A waiter gets it as soon as the holder lets go.
    fs::FileLock holder = fs::FileLock::acquire(file, milliseconds(0));
    ASSERT_TRUE(holder.held());
    std::thread letting_go([&] {
        std::this_thread::sleep_for(milliseconds(100));
        holder.release();
    });
    fs::FileLock waiter = fs::FileLock::acquire(file, milliseconds(60000));
    letting_go.join();
    EXPECT_TRUE(waiter.held());
}

TEST(FileLock, SomethingElseAtTheNameIsAFailureNotAWait) {
    test::TempDir tmp;
    std::vector<stdfs::path> names = {tmp.path / "folder.lock", tmp.path / "missing" / "x.lock"};
    stdfs::create_directory(names[0]);
    if (zedireve::test::kNamedPipesAvailable) {
        names.push_back(tmp.path / "pipe.lock");
        ASSERT_TRUE(zedireve::test::make_named_pipe(names.back()));
    }
    // Each acquire may wait a minute: one that waits at all fails the test
    // by its time, however busy the machine, and one that fails at once
    // never comes near it.
    constexpr milliseconds kLongWait(60000);
    for (const stdfs::path& name : names) {
        SCOPED_TRACE(name.filename().string());
        const auto start = std::chrono::steady_clock::now();
        fs::FileLock lock = fs::FileLock::acquire(name, kLongWait);
        EXPECT_FALSE(lock.held());
        EXPECT_FALSE(lock.busy());
        EXPECT_NE(lock.error_number(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kLongWait);
    }
    EXPECT_TRUE(stdfs::is_directory(names[0]));
}

// Threads take and let go of one lock file over and over (each lock is its
// own open file): never two inside, and no file once all are done.
TEST(FileLock, ThreadsNeverHoldItTogether) {
    test::TempDir tmp;
    const stdfs::path file = tmp.path / "index.lock";
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> refusals{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                fs::FileLock lock = fs::FileLock::acquire(file, milliseconds(10000));
                if (!lock.held()) {
                    ++refusals;
                    continue;
                }
                if (inside.fetch_add(1) != 0) ++overlaps;
                std::this_thread::yield();
                inside.fetch_sub(1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(refusals.load(), 0);
    EXPECT_FALSE(stdfs::exists(file));
}

// A file with bytes at the lock's name is somebody's own: never taken, never removed.
TEST(FileLock, AFileWithBytesAtTheNameIsNoLock) {
    test::TempDir tmp;
    const stdfs::path file = tmp.path / "a.img~00000000000000000000000000000000.zedireve-lock";
    std::ofstream(file, std::ios::binary) << "mine";
    fs::FileLock lock = fs::FileLock::acquire(file, milliseconds(0));
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(lock.busy());
    EXPECT_EQ(lock.error_number(), EEXIST);
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
}

#ifndef _WIN32
// Takes the lock at args[0] and ends holding it: 0 when it was taken.
const zedireve::test::Helper kTakeLockAndEnd("take-lock-and-end", [](const zedireve::test::HelperArgs& args) {
    fs::FileLock lock = fs::FileLock::acquire(stdfs::path(args.at(0)), milliseconds(0));
    ::_exit(lock.held() ? 0 : 1);
    return 1;
});
#endif

TEST(FileLock, AHolderThatDiesLetsGoAndTheNextTakerRemovesItsFile) {
#ifdef _WIN32
    GTEST_SKIP() << "needs fork; on Windows the file goes with the dead holder's handle";
#else
    test::TempDir tmp;
    const stdfs::path file = tmp.path / "a.img.lock";
    std::string why;
    const std::optional<int> code = zedireve::test::run_child_program("take-lock-and-end", {file.string()}, why);
    ASSERT_TRUE(code.has_value()) << why;
    ASSERT_EQ(*code, 0);
    EXPECT_TRUE(stdfs::exists(file));
    fs::FileLock lock = fs::FileLock::acquire(file, milliseconds(0));
    EXPECT_TRUE(lock.held());
    lock.release();
    EXPECT_FALSE(stdfs::exists(file));
#endif
}

}  // namespace
}  // namespace zedireve::fs
