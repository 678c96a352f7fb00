// The look at a target before its replacement (fs::look_at_target): its
// first bytes are read from the disk, past what a layer under the path keeps.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fs/GuardedReplace.h"
#include "fs/RangeReader.h"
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
    EXPECT_EQ(look_at_target(other, {true, before, old_head}).look, TargetLook::Changed);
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

}  // namespace
}  // namespace zedireve::fs
