#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fs/FileOutput.h"
#include "fs/Identity.h"
#include "fs/Leftovers.h"
#include "support/Leftovers.h"
#include "support/Processes.h"
#include "support/RawImgWriter.h"

namespace zedireve::fs {
namespace {
namespace stdfs = std::filesystem;

// A temporary that its writer holds, as every writer holds the temporary it
// writes, is in use whatever process id its name carries (a writer in
// another pid namespace); once let go, it is a leftover like the rest.
TEST(Leftovers, ATemporaryItsWriterHoldsIsNotALeftover) {
    test::ScratchDir dir;
    const std::string dead = std::to_string(test::ended_process_id());
    const stdfs::path temp = dir.path / ("b.json." + dead + ".5.json.tmp");
    test::write_file_bytes(temp, {1});
    const int writer = ::open(temp.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
    test::set_written_long_ago(temp);
    EXPECT_TRUE(find_leftover_temporaries(dir.path, {".json.tmp"}).empty());
    ::close(writer);
    EXPECT_EQ(find_leftover_temporaries(dir.path, {".json.tmp"}).size(), 1u);

    FileOutput out;
    ASSERT_TRUE(out.create(dir.path / "c.json", ".json.tmp", Creation::NewFile));
    EXPECT_TRUE(file_held_by_writer(out.temp_path()));
    ASSERT_TRUE(out.close());
    EXPECT_FALSE(file_held_by_writer(out.temp_path()));
}

// A temporary of a kept copy's form goes only where its writer's test of its
// content says it is not whole: with no test to ask, it stays.
TEST(Leftovers, AKeptCopysFormGoesOnlyWhereItsContentSaysPartial) {
    test::ScratchDir dir;
    const std::string dead = std::to_string(test::ended_process_id());
    const stdfs::path rebuild = dir.path / ("a.img." + dead + ".1" + kRebuildSuffix);
    const stdfs::path restore = dir.path / ("a.img." + dead + ".2" + kRestoreSuffix);
    const stdfs::path other = dir.path / ("a.img." + dead + ".3.newtmp");
    for (const stdfs::path& file : {rebuild, restore, other}) test::write_file_bytes(file, {1});
    test::age_temporaries(dir.path);
    const std::vector<std::string> suffixes = {kRebuildSuffix, kRestoreSuffix, ".newtmp"};

    EXPECT_EQ(find_whole_copies(dir.path, suffixes, {}).size(), 2u);
    EXPECT_EQ(remove_leftover_temporaries(dir.path, "a.img", suffixes), 1u);
    EXPECT_TRUE(stdfs::exists(rebuild));
    EXPECT_TRUE(stdfs::exists(restore));
    EXPECT_FALSE(stdfs::exists(other));
    const HoldsWholeCopy rebuild_whole = [&](const stdfs::path& file) { return file == rebuild; };
    EXPECT_EQ(remove_leftover_temporaries(dir.path, "a.img", suffixes, rebuild_whole), 1u);
    EXPECT_TRUE(stdfs::exists(rebuild));
    EXPECT_FALSE(stdfs::exists(restore));
}

}  // namespace
}  // namespace zedireve::fs
