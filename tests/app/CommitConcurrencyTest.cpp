#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DocumentTestFiles.h"
#include "app/ArchiveWriteLease.h"

namespace zedireve::app {
namespace {

using namespace doctest;

// Two documents of one archive commit at the same moment: one set of changes
// reaches the file, the other is refused (lease busy, or the file changed
// under it), never both reported as done.
TEST(DocumentCommitConcurrency, TwoDocumentsOfOneArchiveNeverBothCommit) {
    test::ScratchDir dir;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const stdfs::path archive = write_archive(dir / "a.img", {"a.dff", "b.dff", "c.dff"});
        ArchiveDocument first = open_doc(archive);
        ArchiveDocument second = open_doc(archive);
        ASSERT_TRUE(first.stage_rename(1, "first.dff").is_ok());
        ASSERT_TRUE(second.stage_rename(2, "second.dff").is_ok());

        std::atomic<int> ready{0};
        fs::Result<CommitResult> results[2];
        const auto commit = [&](ArchiveDocument& doc, fs::Result<CommitResult>& out) {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            out = doc.commit_rebuild(nullptr, false, {});
        };
        std::thread t1(commit, std::ref(first), std::ref(results[0]));
        std::thread t2(commit, std::ref(second), std::ref(results[1]));
        t1.join();
        t2.join();

        ASSERT_NE(results[0].is_ok(), results[1].is_ok());
        const int winner = results[0].is_ok() ? 0 : 1;
        const std::string& refusal = results[1 - winner].error->message;
        EXPECT_TRUE(refusal == ArchiveWriteLease::kBusyMessage || refusal == kArchiveChangedMessage) << refusal;
        const ArchiveDocument on_disk = open_doc(archive);
        EXPECT_EQ(names_of(on_disk), winner == 0 ? (std::vector<std::string>{"first.dff", "b.dff", "c.dff"})
                                                 : (std::vector<std::string>{"a.dff", "second.dff", "c.dff"}));
    }
}

}  // namespace
}  // namespace zedireve::app
