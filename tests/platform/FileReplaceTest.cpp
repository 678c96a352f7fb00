/*
 * Exercises the platform's file replacement helpers on a real temporary folder per test:
 * make_unique_temp_path builds sibling names from the target path, process id, a digit run and a
 * suffix, while creating no file. atomic_replace_file moves a finished temporary file over a new
 * or existing target, and on each failure reports a message and system detail while leaving the
 * target as it was. copy_file_verified copies into missing folder chains and keeps the
 * destination's existing permission bits.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestEnv.h"
#include "platform/Platform.h"

namespace zedireve::platform {
namespace {

namespace fs = std::filesystem;

// Names are sorted so comparisons do not depend on the order the directory iterator yields
// entries.
std::vector<fs::path> listing(const fs::path& dir) {
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FileReplace, TempNameIsTargetPidClockSuffix) {
    test::TempDir tmp;
    const fs::path target = tmp.path / "mod\xC3\xA8les.img";
    // Non-ASCII bytes in both target and suffix check that they pass into the name unchanged; two
    // calls in a row with the same arguments must still differ.
    const fs::path a = make_unique_temp_path(target, ".r\xC3\xA9" "build.tmp");
    const fs::path b = make_unique_temp_path(target, ".r\xC3\xA9" "build.tmp");
    const std::string prefix = target.native() + "." + std::to_string(getpid()) + ".";
    for (const fs::path& p : {a, b}) {
        const std::string s = p.native();
        ASSERT_EQ(s.rfind(prefix, 0), 0u) << s;
        const std::string tail = s.substr(prefix.size());
        // The tail must start with at least one digit before the suffix, so the clock part is
        // never empty.
        const std::size_t digits = tail.find_first_not_of("0123456789");
        EXPECT_GT(digits, 0u);
        EXPECT_EQ(tail.substr(digits), ".r\xC3\xA9" "build.tmp");
    }
    EXPECT_NE(a, b);
    // Making names alone creates nothing on disk.
    EXPECT_TRUE(fs::is_empty(tmp.path));
}

TEST(FileReplace, ReplacesNewAndExistingTargetsKeepingPermissionBits) {
    test::TempDir tmp;
    const fs::path target = tmp.path / "a.img";

    const fs::path first = make_unique_temp_path(target, ".newtmp");
    test::write_file(first, "first", 0600);
    ASSERT_TRUE(atomic_replace_file(first, target).is_ok());
    EXPECT_EQ(test::read_file(target), "first");
    // A target that did not exist takes the temporary file's 0600 bits.
    EXPECT_EQ(test::mode_of(target), 0600u);

    // Giving the target bits that differ from the next temporary file's 0600 shows which file's
    // bits survive the replacement.
    chmod(target.c_str(), 0640);
    const fs::path second = make_unique_temp_path(target, ".rebuild.tmp");
    test::write_file(second, "second content", 0600);
    ASSERT_TRUE(atomic_replace_file(second, target).is_ok());
    EXPECT_EQ(test::read_file(target), "second content");
    EXPECT_EQ(test::mode_of(target), 0640u);
    // Only the target remains: both temporary names were consumed by the renames.
    EXPECT_EQ(listing(tmp.path), std::vector<fs::path>{"a.img"});
}

TEST(FileReplace, FailedReplacementLeavesTargetUntouched) {
    test::TempDir tmp;
    const fs::path file_target = tmp.path / "archive.img";
    test::write_file(file_target, "old", 0644);

    // Missing temporary file.
    auto missing = atomic_replace_file(tmp.path / "nope.tmp", file_target);
    ASSERT_FALSE(missing.is_ok());
    EXPECT_EQ(missing.error->message, "Temporary file does not exist for atomic replacement.");
    EXPECT_EQ(missing.error->detail, (tmp.path / "nope.tmp").string());

    // A temporary name that is a symbolic link is not flushed, so nothing is replaced.
    test::write_file(tmp.path / "elsewhere", "planted", 0644);
    fs::create_symlink(tmp.path / "elsewhere", tmp.path / "link.tmp");
    // The link points at a real file, yet the flush step refuses it, so replacement stops before
    // any rename.
    auto linked = atomic_replace_file(tmp.path / "link.tmp", file_target);
    ASSERT_FALSE(linked.is_ok());
    EXPECT_EQ(linked.error->message, "Failed to flush temporary file to disk.");
    EXPECT_EQ(linked.error->detail.rfind("System error ", 0), 0u);
    EXPECT_TRUE(fs::is_symlink(tmp.path / "link.tmp")) << "the temporary file stays for the caller";

    // The rename itself fails: the target is a non-empty folder.
    const fs::path dir_target = tmp.path / "folder";
    fs::create_directories(dir_target);
    test::write_file(dir_target / "inside", "keep");
    const fs::path temp = tmp.path / "real.tmp";
    test::write_file(temp, "new", 0644);
    // Renaming a file over a non-empty folder fails, and the folder's contents and the temporary
    // file both stay.
    auto onto_dir = atomic_replace_file(temp, dir_target);
    ASSERT_FALSE(onto_dir.is_ok());
    EXPECT_EQ(onto_dir.error->message, "Failed to atomically replace target file.");
    EXPECT_EQ(onto_dir.error->detail.rfind("System error ", 0), 0u);
    EXPECT_EQ(test::read_file(dir_target / "inside"), "keep");
    EXPECT_TRUE(fs::exists(temp));

    // A named pipe is never replaced by a file.
    const fs::path fifo = tmp.path / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Only failure and the pipe's survival are checked here, not the message.
    auto onto_fifo = atomic_replace_file(temp, fifo);
    ASSERT_FALSE(onto_fifo.is_ok());
    EXPECT_TRUE(fs::is_fifo(fifo));

    // A new target in a folder that does not exist.
    auto no_folder = atomic_replace_file(temp, tmp.path / "missing" / "x.img");
    ASSERT_FALSE(no_folder.is_ok());
    EXPECT_EQ(no_folder.error->message, "Failed to move rebuilt file to destination.");
    EXPECT_EQ(no_folder.error->detail, "System error 2: No such file or directory");

    // After all five failures the original file keeps its content and 0644 bits.
    EXPECT_EQ(test::read_file(file_target), "old");
    EXPECT_EQ(test::mode_of(file_target), 0644u);
}

TEST(FileReplace, CopyVerifiedKeepsReadOnlySourceBitsAndLeavesNoTemporaryFile) {
    test::TempDir tmp;
    const fs::path source = tmp.path / "backup.img";
    // 3 << 20 is 3145728 bytes; the byte value i * 31 + 7 wraps as a char, so a dropped or
    // misplaced buffer changes the content.
    std::string content(3 << 20, '\0');  // several read buffers
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
    test::write_file(source, content, 0444);

    // Into a folder chain that does not exist yet.
    const fs::path fresh = tmp.path / "a" / "b" / "copy.img";
    ASSERT_TRUE(copy_file_verified(source, fresh).is_ok());
    EXPECT_EQ(test::read_file(fresh), content);
    // A fresh destination takes the source's read-only 0444 bits.
    EXPECT_EQ(test::mode_of(fresh), 0444u);
    EXPECT_EQ(listing(fresh.parent_path()), std::vector<fs::path>{"copy.img"});

    // Onto an existing destination, whose bits stay.
    const fs::path existing = tmp.path / "existing.img";
    test::write_file(existing, "old", 0640);
    ASSERT_TRUE(copy_file_verified(source, existing).is_ok());
    EXPECT_EQ(test::read_file(existing), content);
    EXPECT_EQ(test::mode_of(existing), 0640u);

    // A missing source.
    auto missing = copy_file_verified(tmp.path / "absent.img", tmp.path / "out" / "x.img");
    ASSERT_FALSE(missing.is_ok());
    EXPECT_EQ(missing.error->message, "Failed to copy file.");
    EXPECT_EQ(missing.error->detail, "System error 2: No such file or directory");
    // fs::is_empty throws when the path is absent, so this also requires that the out folder was
    // created before the source failed to open.
    EXPECT_TRUE(fs::is_empty(tmp.path / "out"));

    // A destination folder that cannot be made (a file is in the way).
    auto blocked = copy_file_verified(source, tmp.path / "existing.img" / "x.img");
    ASSERT_FALSE(blocked.is_ok());
    EXPECT_EQ(blocked.error->message, "Failed to create target directory.");
}

}  // namespace
}  // namespace zedireve::platform
