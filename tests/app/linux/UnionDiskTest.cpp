// Commits through a union of folders: a mergerfs pool of an exFAT folder,
// where exfat-fuse keeps each spelling's pages of a file from one open to
// the next, and a file replaced through one spelling of its name may still
// read as the old one through another.

#include <gtest/gtest.h>

#include "app/DocumentTestFiles.h"
#include "support/UnionMount.h"

namespace zedireve::app {
namespace {

using namespace doctest;

// Two documents of one archive, opened through `a.img` and `A.img` in the
// pool, each with its own edit: committed one after the other, the second
// is refused as changed on disk and the first one's edit stays.
TEST(UnionDisk, TwoSpellingsOfAnArchiveInAPoolNeverBothCommit) {
    const test::ExfatPool pool;
    if (!pool.mounted()) GTEST_SKIP() << pool.skip_reason();
    const stdfs::path folder = pool.folder();
    for (const bool lower_first : {true, false}) {
        SCOPED_TRACE(lower_first ? "a.img first" : "A.img first");
        write_archive(folder / "a.img", {"a.dff", "b.dff", "c.dff"});
        ArchiveDocument first = open_doc(pool.root() / (lower_first ? "a.img" : "A.img"));
        ArchiveDocument second = open_doc(pool.root() / (lower_first ? "A.img" : "a.img"));
        // Both spellings read: each keeps its pages of the file.
        EXPECT_EQ(read_bytes(pool.root() / "a.img"), read_bytes(pool.root() / "A.img"));
        ASSERT_TRUE(first.stage_rename(2, "first.dff").is_ok());
        ASSERT_TRUE(second.stage_rename(3, "second.dff").is_ok());

        const fs::Result<CommitResult> committed = first.commit_rebuild(nullptr, false, {});
        ASSERT_TRUE(committed.is_ok()) << committed.error->message << " " << committed.error->detail;
        const fs::Result<CommitResult> refused = second.commit_rebuild(nullptr, false, {});
        ASSERT_FALSE(refused.is_ok());
        EXPECT_EQ(refused.error->message, kArchiveChangedMessage);
        EXPECT_TRUE(second.has_pending_changes());
        EXPECT_EQ(names_of(open_doc(folder / "a.img")), (std::vector<std::string>{"a.dff", "first.dff", "c.dff"}));
    }
}

}  // namespace
}  // namespace zedireve::app
