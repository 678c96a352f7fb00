// The look at a target before its replacement (fs::look_at_target): the
// bytes decide whether it changed, not its change time, and they are read
// from the disk, past what a layer under the path keeps.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fs/DiskFile.h"
#include "fs/FileOutput.h"
#include "fs/GuardedReplace.h"
#include "fs/RangeReader.h"
#include "support/StatusChanges.h"
#include "support/TestEnv.h"
#include "support/UnionMount.h"

namespace zedireve::fs {
namespace {

namespace stdfs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kHead = 64;  // the first bytes a look compares, as an archive's directory

Bytes some_bytes(std::size_t n, std::uint8_t seed) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

void write_all(const stdfs::path& file, const Bytes& bytes) {
    test::write_file(file, std::string(bytes.begin(), bytes.end()));
}

Bytes read_all(const stdfs::path& file) {
    const std::string text = test::read_file(file);
    return Bytes(text.begin(), text.end());
}

// Gives the file the last write of `stamp`, as a copy that keeps times does.
void set_times_of(const stdfs::path& file, const FileStamp& stamp) {
    const timespec time{static_cast<time_t>(stamp.modified_ns / 1'000'000'000),
                        static_cast<long>(stamp.modified_ns % 1'000'000'000)};
    const timespec times[2] = {time, time};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << std::strerror(errno);
}

// Another program writes `bytes` at `offset` in place and sets the file's
// times back to those of `stamp`.
void write_in_place_keeping_times(const stdfs::path& file, std::size_t offset, const Bytes& bytes,
                                  const FileStamp& stamp) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    ::close(fd);
    ASSERT_EQ(written, static_cast<ssize_t>(bytes.size()));
    set_times_of(file, stamp);
}

// A file of `bytes` in a fresh folder, and its stamp as its writer read it.
struct Target {
    test::TempDir dir;
    stdfs::path file = dir.path / "a.img";
    std::optional<FileStamp> stamp;
    explicit Target(const Bytes& bytes) {
        write_all(file, bytes);
        stamp = read_target_stamp(file);
        EXPECT_TRUE(stamp);
    }
};

// The whole file compared with `expected`, as a writer's own look at the
// bytes it relies on would.
HoldsBytesRead holds(const Bytes& expected) {
    return [expected](const stdfs::path& file) {
        return TargetFinding{read_all(file) == expected ? TargetLook::AsRead : TargetLook::Changed, {}, {}, {}};
    };
}

// A link, an attribute, the rights or a touch move the stamp and leave the
// bytes: with bytes to compare the file is as read, and the look gives the
// stamp it found; with none, the moved stamp is all it can tell.
TEST(TargetLook, AChangeOfStatusAloneLeavesTheFileAsRead) {
    for (const test::StatusChange& c : test::status_changes()) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = some_bytes(3 * 4096, 1);
        const Target target(bytes);
        const stdfs::path& file = target.file;
        const std::optional<FileStamp>& before = target.stamp;
        const int refused = c.make(file);
        ASSERT_EQ(refused, 0) << std::strerror(refused);
        const std::optional<FileStamp> after = read_target_stamp(file);
        ASSERT_TRUE(after);
        if (after->changed_ns == before->changed_ns) GTEST_SKIP() << "the change time did not move; nothing to tell";

        const TargetFinding first_bytes =
            look_at_target(file, {true, before, Bytes(bytes.begin(), bytes.begin() + kHead), {}});
        EXPECT_EQ(first_bytes.look, TargetLook::AsRead);
        EXPECT_EQ(first_bytes.stamp, after);
        EXPECT_EQ(look_at_target(file, {true, before, Bytes(bytes.begin(), bytes.begin() + kHead), holds(bytes)}).look,
                  TargetLook::AsRead);
        const TargetFinding nothing = look_at_target(file, {true, before, {}, {}});
        EXPECT_EQ(nothing.look, TargetLook::Changed);
        EXPECT_EQ(nothing.change, TargetChange::Status);
    }
}

// Written, replaced or removed, the file is not the one read, and the look
// says how; a write in place with its times set back moves only the change
// time, and the bytes show it, in the first ones or through `holds_bytes`.
TEST(TargetLook, AWriteAReplacementOrARemovalIsToldApart) {
    struct Case {
        const char* what;
        std::function<void(const stdfs::path&, const FileStamp&)> make;
        TargetLook look;
        TargetChange change;
    };
    const Case cases[] = {
        {"first bytes written in place, times set back",
         [](const stdfs::path& file, const FileStamp& stamp) {
             write_in_place_keeping_times(file, 8, {0xEE}, stamp);
         },
         TargetLook::Changed, TargetChange::Written},
        {"later bytes written in place, times set back",
         [](const stdfs::path& file, const FileStamp& stamp) {
             write_in_place_keeping_times(file, 2 * 4096 + 5, {0xEE}, stamp);
         },
         TargetLook::Changed, TargetChange::Written},
        {"grown",
         [](const stdfs::path& file, const FileStamp&) {
             Bytes longer = read_all(file);
             longer.push_back(1);
             write_all(file, longer);
         },
         TargetLook::Changed, TargetChange::Written},
        {"replaced by a copy of the same bytes and times",
         [](const stdfs::path& file, const FileStamp& stamp) {
             const stdfs::path copy = file.parent_path() / "copy";
             write_all(copy, read_all(file));
             set_times_of(copy, stamp);
             ASSERT_EQ(::rename(copy.c_str(), file.c_str()), 0) << std::strerror(errno);
         },
         TargetLook::Changed, TargetChange::Replaced},
        {"removed", [](const stdfs::path& file, const FileStamp&) { stdfs::remove(file); }, TargetLook::Missing,
         TargetChange::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = some_bytes(3 * 4096, 2);
        const Target target(bytes);
        c.make(target.file, *target.stamp);
        const TargetFinding found = look_at_target(
            target.file, {true, target.stamp, Bytes(bytes.begin(), bytes.begin() + kHead), holds(bytes)});
        EXPECT_EQ(found.look, c.look);
        EXPECT_EQ(found.change, c.change);
    }
}

// The stamp must stay put while the bytes are compared: a status that moves
// meanwhile has the look taken again, and one that keeps moving leaves the
// file unexamined rather than as read.
TEST(TargetLook, AStatusMovingWhileTheBytesAreComparedIsLookedAtAgain) {
    for (const int moves : {1, 10}) {
        SCOPED_TRACE(moves);
        const Target target(some_bytes(4096, 3));
        ASSERT_EQ(::chmod(target.file.c_str(), 0644), 0);
        int compared = 0;
        const HoldsBytesRead moving = [&](const stdfs::path& at) {
            if (compared++ < moves) ::setxattr(at.c_str(), "user.n", &compared, sizeof compared, 0);
            return TargetFinding{};
        };
        const TargetFinding found = look_at_target(target.file, {true, target.stamp, {}, moving});
        if (moves == 1) {
            EXPECT_EQ(found.look, TargetLook::AsRead);
            EXPECT_EQ(compared, 2);
        } else {
            EXPECT_EQ(found.look, TargetLook::Unexaminable);
            EXPECT_EQ(found.reason, "it kept changing while it was compared");
        }
    }
}

// Through a mergerfs pool of an exFAT folder, a file replaced through one
// spelling of its name still reads as the old one through the other:
// exfat-fuse keeps each name's pages from one open to the next. With the
// same size and last write, only the first bytes tell, and the look reads
// them from the disk.
TEST(TargetLook, ThroughAUnionOfAnExfatFolderTheLookReadsTheDisk) {
    const test::ExfatPool pool;
    if (!pool.mounted()) GTEST_SKIP() << pool.skip_reason();
    const stdfs::path listed = pool.root() / "a.img";
    const stdfs::path other = pool.root() / "A.img";
    const Bytes old_bytes = some_bytes(3 * 4096, 4);
    write_all(listed, old_bytes);
    ASSERT_EQ(read_all(other), old_bytes);
    const std::optional<FileStamp> before = read_target_stamp(other);
    ASSERT_TRUE(before);

    Bytes new_bytes = old_bytes;
    new_bytes[10] ^= 0xFF;
    write_all(pool.root() / "new.tmp", new_bytes);
    set_times_of(pool.root() / "new.tmp", *before);
    ASSERT_EQ(::rename((pool.root() / "new.tmp").c_str(), listed.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(read_all(listed), new_bytes);
    if (read_all(other) != old_bytes) GTEST_SKIP() << "the layer kept no pages of the old file; nothing to tell";

    std::vector<std::uint8_t> head;
    std::error_code error;
    ASSERT_TRUE(read_head_from_disk(other, kHead, head, error)) << error.message();
    EXPECT_EQ(head, Bytes(new_bytes.begin(), new_bytes.begin() + kHead));
    const Bytes old_head(old_bytes.begin(), old_bytes.begin() + kHead);
    EXPECT_EQ(look_at_target(other, {true, before, old_head, {}}).look, TargetLook::Changed);
}

// The first bytes as the disk holds them, fewer where the file ends first,
// and the open's own reasons where it cannot be read.
TEST(TargetLook, TheFirstBytesFromTheDisk) {
    test::TempDir dir;
    const Bytes bytes = some_bytes(5000, 5);
    write_all(dir.path / "a.img", bytes);
    std::vector<std::uint8_t> head;
    std::error_code error;
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{4097}, bytes.size(),
                                bytes.size() + 100}) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(read_head_from_disk(dir.path / "a.img", n, head, error)) << error.message();
        EXPECT_EQ(head, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size()))));
    }
    EXPECT_FALSE(read_head_from_disk(dir.path / "none", 8, head, error));
    EXPECT_EQ(error, std::error_code(ENOENT, std::generic_category()));
    EXPECT_FALSE(read_head_from_disk(dir.path, 8, head, error));
    EXPECT_EQ(error, std::error_code(EISDIR, std::generic_category()));
}

// Sets or clears the immutable flag of `folder`; the errno of a disk that refuses it, or 0.
int set_immutable(const stdfs::path& folder, bool on) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int flags = 0;
    int error = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : errno;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    if (error == 0 && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) error = errno;
    ::close(fd);
    return error;
}

// A replacement whose rename fails in a folder made immutable meanwhile:
// the target is as read, but the new file cannot be removed either, and
// the outcome names it where it stays.
TEST(TargetLook, ANewFileItsFolderWillNotLetGoIsNamed) {
    const Bytes bytes = some_bytes(4096, 6);
    const Target target(bytes);
    FileOutput out;
    ASSERT_TRUE(out.create(target.file, ".rebuild.tmp", Creation::PrivateCopy));
    ASSERT_TRUE(out.write(bytes.data(), bytes.size()));
    ASSERT_TRUE(out.close());
    const stdfs::path temporary = out.temp_path();
    int refused = 0;
    ReplacementOutcome outcome;
    {
        const FileOutputFault fault(
            FileOutputStep::Commit, [&] { refused = set_immutable(target.dir.path, true); }, EIO, 1);
        outcome = replace_guarded(out, target.file, {true, target.stamp, {}, {}}, {"rebuild"});
    }
    set_immutable(target.dir.path, false);
    if (refused != 0) GTEST_SKIP() << "the test's disk takes no immutable flag: " << std::strerror(refused);
    EXPECT_EQ(outcome.fate, ReplacementFate::TargetKept);
    EXPECT_EQ(outcome.kept.path, temporary);
    EXPECT_TRUE(stdfs::exists(temporary));
    EXPECT_EQ(read_all(target.file), bytes);
}

}  // namespace
}  // namespace zedireve::fs
