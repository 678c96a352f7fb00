#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fs/FileOutput.h"
#include "fs/FileReplace.h"
#include "support/ChildProgram.h"
#include "support/TestEnv.h"

namespace zedireve::fs {
namespace {


namespace stdfs = std::filesystem;

using test::listing;

// Opening a pipe for reading waits for a writer. Should the code under test
// do that, this opens the writing end after a while, so that the test fails
// instead of hanging.
class FifoWatchdog {
public:
    explicit FifoWatchdog(stdfs::path fifo)
        : thread_([this, fifo = std::move(fifo)] {
              std::unique_lock lock(mutex_);
              if (cv_.wait_for(lock, std::chrono::seconds(3), [this] { return done_; })) return;
              const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
              if (fd >= 0) close(fd);
              fired_ = true;
          }) {}
    // True when the call under test was still busy after the delay.
    bool fired() const { return fired_; }
    ~FifoWatchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    FifoWatchdog(const FifoWatchdog&) = delete;
    FifoWatchdog& operator=(const FifoWatchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

TEST(FileReplace, TempNameIsTargetPidClockSuffix) {
    test::TempDir tmp;
    const stdfs::path target = tmp.path / "mod\xC3\xA8les.img";
    const stdfs::path a = fs::unique_temp_path(target, test::utf8_path(".r\xC3\xA9" "build.tmp"));
    const stdfs::path b = fs::unique_temp_path(target, test::utf8_path(".r\xC3\xA9" "build.tmp"));
    const std::string prefix = target.native() + "." + std::to_string(getpid()) + ".";
    for (const stdfs::path& p : {a, b}) {
        const std::string s = p.native();
        ASSERT_EQ(s.rfind(prefix, 0), 0u) << s;
        const std::string tail = s.substr(prefix.size());
        const std::size_t digits = tail.find_first_not_of("0123456789");
        EXPECT_GT(digits, 0u);
        EXPECT_EQ(tail.substr(digits), ".r\xC3\xA9" "build.tmp");
    }
    EXPECT_NE(a, b);
    EXPECT_TRUE(stdfs::is_empty(tmp.path));
}

TEST(FileReplace, ReplacesNewAndExistingTargetsKeepingPermissionBits) {
    test::TempDir tmp;
    const stdfs::path target = tmp.path / "a.img";

    const stdfs::path first = fs::unique_temp_path(target, ".newtmp");
    test::write_file(first, "first", 0600);
    ASSERT_TRUE(fs::atomic_replace_file(first, target).is_ok());
    EXPECT_EQ(test::read_file(target), "first");
    EXPECT_EQ(test::mode_of(target), 0600u);

    chmod(target.c_str(), 0640);
    const stdfs::path second = fs::unique_temp_path(target, ".rebuild.tmp");
    test::write_file(second, "second content", 0600);
    ASSERT_TRUE(fs::atomic_replace_file(second, target).is_ok());
    EXPECT_EQ(test::read_file(target), "second content");
    EXPECT_EQ(test::mode_of(target), 0640u);
    EXPECT_EQ(listing(tmp.path), std::vector<stdfs::path>{"a.img"});
}

TEST(FileReplace, FailedReplacementLeavesTargetUntouched) {
    test::TempDir tmp;
    const stdfs::path file_target = tmp.path / "archive.img";
    test::write_file(file_target, "old", 0644);

    // Missing temporary file.
    auto missing = fs::atomic_replace_file(tmp.path / "nope.tmp", file_target);
    ASSERT_FALSE(missing.is_ok());
    EXPECT_EQ(missing.error->message, "Temporary file does not exist for atomic replacement.");
    EXPECT_EQ(missing.error->detail, (tmp.path / "nope.tmp").string());

    // Temporary names that cannot be flushed (a symbolic link, a pipe) replace
    // nothing; the failure is the replacement's or the move's.
    test::write_file(tmp.path / "elsewhere", "planted", 0644);
    stdfs::create_symlink(tmp.path / "elsewhere", tmp.path / "link.tmp");
    ASSERT_EQ(mkfifo((tmp.path / "fifo.tmp").c_str(), 0644), 0);
    struct Unflushable { stdfs::path temp; stdfs::path target; std::string message; std::string detail; };
    const Unflushable unflushable[] = {
        {tmp.path / "link.tmp", file_target, "Failed to atomically replace target file.",
         "System error 40: Too many levels of symbolic links"},
        {tmp.path / "link.tmp", tmp.path / "new.img", "Failed to move rebuilt file to destination.",
         "System error 40: Too many levels of symbolic links"},
        {tmp.path / "fifo.tmp", file_target, "Failed to atomically replace target file.",
         "System error 22: Invalid argument"},
        {tmp.path / "fifo.tmp", tmp.path / "new.img", "Failed to move rebuilt file to destination.",
         "System error 22: Invalid argument"},
    };
    for (const Unflushable& c : unflushable) {
        const FifoWatchdog watchdog(tmp.path / "fifo.tmp");
        auto result = fs::atomic_replace_file(c.temp, c.target);
        EXPECT_FALSE(watchdog.fired());
        ASSERT_FALSE(result.is_ok()) << c.temp << " -> " << c.target;
        EXPECT_EQ(result.error->message, c.message) << c.temp << " -> " << c.target;
        EXPECT_EQ(result.error->detail, c.detail) << c.temp << " -> " << c.target;
    }
    EXPECT_TRUE(stdfs::is_symlink(tmp.path / "link.tmp")) << "the temporary file stays for the caller";
    EXPECT_TRUE(stdfs::is_fifo(tmp.path / "fifo.tmp"));
    EXPECT_FALSE(stdfs::exists(tmp.path / "new.img"));

    // The rename itself fails: the target is a non-empty folder, tried as
    // every writer tries one, and the folder is named with the system's reason.
    const stdfs::path dir_target = tmp.path / "folder";
    stdfs::create_directories(dir_target);
    test::write_file(dir_target / "inside", "keep");
    const stdfs::path temp = tmp.path / "real.tmp";
    test::write_file(temp, "new", 0644);
    auto onto_dir = fs::atomic_replace_file(temp, dir_target);
    ASSERT_FALSE(onto_dir.is_ok());
    EXPECT_EQ(onto_dir.error->message, "Failed to atomically replace target file.");
    EXPECT_EQ(onto_dir.error->detail, dir_target.string() + ": System error 21: Is a directory");
    EXPECT_EQ(test::read_file(dir_target / "inside"), "keep");
    EXPECT_TRUE(stdfs::exists(temp));

    // A named pipe is never replaced by a file.
    const stdfs::path fifo = tmp.path / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    auto onto_fifo = fs::atomic_replace_file(temp, fifo);
    ASSERT_FALSE(onto_fifo.is_ok());
    EXPECT_TRUE(stdfs::is_fifo(fifo));

    // A new target in a folder that does not exist.
    auto no_folder = fs::atomic_replace_file(temp, tmp.path / "missing" / "x.img");
    ASSERT_FALSE(no_folder.is_ok());
    EXPECT_EQ(no_folder.error->message, "Failed to move rebuilt file to destination.");
    EXPECT_EQ(no_folder.error->detail,
              (tmp.path / "missing" / "x.img").string() + ": System error 2: No such file or directory");

    EXPECT_EQ(test::read_file(file_target), "old");
    EXPECT_EQ(test::mode_of(file_target), 0644u);
}

TEST(FileReplace, CopyVerifiedKeepsReadOnlySourceBitsAndLeavesNoTemporaryFile) {
    test::TempDir tmp;
    const stdfs::path source = tmp.path / "backup.img";
    std::string content(3 << 20, '\0');  // several read buffers
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
    test::write_file(source, content, 0444);

    // Into a folder chain that does not exist yet.
    const stdfs::path fresh = tmp.path / "a" / "b" / "copy.img";
    ASSERT_TRUE(fs::copy_file_verified(source, fresh).is_ok());
    EXPECT_EQ(test::read_file(fresh), content);
    EXPECT_EQ(test::mode_of(fresh), 0444u);
    EXPECT_EQ(listing(fresh.parent_path()), std::vector<stdfs::path>{"copy.img"});

    // Onto an existing destination, whose bits stay.
    const stdfs::path existing = tmp.path / "existing.img";
    test::write_file(existing, "old", 0640);
    ASSERT_TRUE(fs::copy_file_verified(source, existing).is_ok());
    EXPECT_EQ(test::read_file(existing), content);
    EXPECT_EQ(test::mode_of(existing), 0640u);

    // A missing source.
    auto missing = fs::copy_file_verified(tmp.path / "absent.img", tmp.path / "out" / "x.img");
    ASSERT_FALSE(missing.is_ok());
    EXPECT_EQ(missing.error->message, "Failed to copy file.");
    EXPECT_EQ(missing.error->detail, "System error 2: No such file or directory");
    EXPECT_TRUE(stdfs::is_empty(tmp.path / "out"));

    // A source that is not a regular file: a pipe is refused without waiting for a writer.
    const stdfs::path fifo = tmp.path / "pipe.img";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    struct Refused { stdfs::path source; std::string detail; };
    const Refused refused[] = {
        {fifo, "Not a regular file"},
        {tmp.path / "a", "System error 21: Is a directory"},
    };
    for (const Refused& c : refused) {
        const FifoWatchdog watchdog(fifo);
        auto result = fs::copy_file_verified(c.source, tmp.path / "out" / "y.img");
        EXPECT_FALSE(watchdog.fired());
        ASSERT_FALSE(result.is_ok()) << c.source;
        EXPECT_EQ(result.error->message, "Failed to copy file.");
        EXPECT_EQ(result.error->detail, c.detail);
    }
    EXPECT_TRUE(stdfs::is_empty(tmp.path / "out"));

    // A destination folder that cannot be made (a file is in the way).
    auto blocked = fs::copy_file_verified(source, tmp.path / "existing.img" / "x.img");
    ASSERT_FALSE(blocked.is_ok());
    EXPECT_EQ(blocked.error->message, "Failed to create target directory.");
}

// With the signal ignored, writes to args[0] past a limit of 10 bytes: 0
// when the first is cut at the limit and the second fails with EFBIG.
const zedireve::test::Helper kWritePastTheLimit("write-past-the-limit", [](const zedireve::test::HelperArgs& args) {
    fs::ignore_file_size_signal();
    rlimit small{};
    ::getrlimit(RLIMIT_FSIZE, &small);
    small.rlim_cur = 10;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const int fd = ::open(args.at(0).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char bytes[100] = {};
    const ssize_t first = ::write(fd, bytes, sizeof bytes);   // cut at the limit
    const ssize_t second = ::write(fd, bytes, sizeof bytes);  // refused
    return first == 10 && second < 0 && errno == EFBIG ? 0 : 1;
});

// In another program: with the signal ignored, a write past the file-size
// limit fails with EFBIG instead of ending the process.
TEST(FileReplace, FileSizeLimitFailsTheWriteInsteadOfEndingTheProcess) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("zedireve_fsize_" + std::to_string(::getpid()))).string();
    std::string why;
    const std::optional<int> code = zedireve::test::run_child_program("write-past-the-limit", {path}, why);
    ::unlink(path.c_str());
    ASSERT_TRUE(code.has_value()) << why;
    EXPECT_EQ(*code, 0) << "above 128: ended by a signal";
}

}  // namespace
}  // namespace zedireve::fs
