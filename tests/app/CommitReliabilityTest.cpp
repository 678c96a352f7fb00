#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "DocumentTestFiles.h"
#include "support/ChildProgram.h"
#include "support/Leftovers.h"

// A commit that dies at any moment leaves the archive either byte for byte as
// it was or wholly the new verified file; a commit that runs out of space
// leaves the archive and no temporary file. Every commit runs in another
// program (this test program started again), so the Windows build leaves
// this suite out.

namespace zedireve::app {
namespace {

using namespace doctest;

constexpr int kKilledExit = 77;

struct Scene {
    stdfs::path dir;
    stdfs::path archive;
};

// The same archive and staged edits in a folder of its own.
Scene make_scene(const stdfs::path& root, const std::string& name) {
    Scene s{root / name, root / name / "gta3.img"};
    stdfs::create_directories(s.dir);
    test::RawImg img;
    for (std::uint32_t i = 0; i < 12; ++i)
        img.entry("e" + std::to_string(i) + ".dff", 1 + i * 16, test::pattern_bytes(16 * 2048, static_cast<std::uint8_t>(i)));
    test::write_raw_img(s.archive, img);
    return s;
}

void stage(ArchiveDocument& doc, const stdfs::path& staged_dir) {
    doc.stage_rename(2, "renamed.dff");
    doc.stage_replace(4, staged_dir / "replacement.txd");
    doc.stage_delete({6, 7});
    doc.stage_import({staged_dir / "added.col"}, DuplicateImportPolicy::Ask);
}

std::vector<std::string> rebuild_temporaries(const stdfs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.ends_with(fs::kRebuildSuffix) || n.ends_with(fs::kRebuildVerifiedSuffix)) names.push_back(n);
    }
    return names;
}

// The helpers below take the scene's folder, its archive and the staged
// files' folder as their first arguments.
Scene scene_of(const test::HelperArgs& args) { return Scene{args.at(0), args.at(1)}; }

// Commits with its backup and ends at once at progress call args[3] (kKilledExit).
const test::Helper kCommitKilledAtCall("commit-killed-at-call", [](const test::HelperArgs& args) {
    const Scene s = scene_of(args);
    const std::size_t k = std::stoul(args.at(3));
    ArchiveDocument doc = open_doc(s.archive);
    stage(doc, args.at(2));
    BackupManager backups(s.dir / "backups");
    std::size_t calls = 0;
    core::BuildOptions options;
    options.progress = [&](std::size_t, std::size_t, std::string_view) {
        if (++calls == k) ::_exit(kKilledExit);
    };
    return doc.commit_rebuild(&backups, true, options).is_ok() ? 0 : 1;
});

// Says it started on descriptor 3, then commits with its backup: 0 when it did.
const test::Helper kCommitWithBackup("commit-with-backup", [](const test::HelperArgs& args) {
    const char started = 's';
    [[maybe_unused]] const ssize_t n = ::write(3, &started, 1);
    ::close(3);
    const Scene s = scene_of(args);
    ArchiveDocument doc = open_doc(s.archive);
    stage(doc, args.at(2));
    BackupManager backups(s.dir / "backups");
    return doc.commit_rebuild(&backups, true, {}).is_ok() ? 0 : 1;
});

// Commits with its files limited to about half the new archive and writes
// the outcome's message (or "ok") to descriptor 3: 0 when it failed.
const test::Helper kCommitOutOfSpace("commit-out-of-space", [](const test::HelperArgs& args) {
    const Scene s = scene_of(args);
    ArchiveDocument doc = open_doc(s.archive);
    stage(doc, args.at(2));
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 * 2048, 64 * 2048};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const fs::Result<CommitResult> r = doc.commit_rebuild(nullptr, false, {});
    const std::string text = r.is_ok() ? "ok" : r.error->message;
    [[maybe_unused]] const ssize_t written = ::write(3, text.data(), text.size());
    return r.is_ok() ? 1 : 0;
});

class CommitReliability : public ::testing::Test {
protected:
    test::ScratchDir root;
    stdfs::path staged = root / "staged";
    test::Bytes original;
    test::Bytes committed;
    std::size_t progress_calls = 0;
    double commit_seconds = 0;

    test::HelperArgs args_of(const Scene& s) const { return {s.dir.string(), s.archive.string(), staged.string()}; }

    void SetUp() override {
        stdfs::create_directory(staged);
        write_bytes(staged / "replacement.txd", test::pattern_bytes(40000, 50));
        write_bytes(staged / "added.col", test::pattern_bytes(9000, 51));
        // The reference commit gives the one acceptable new content.
        const Scene ref = make_scene(root.path, "reference");
        original = read_bytes(ref.archive);
        ArchiveDocument doc = open_doc(ref.archive);
        stage(doc, staged);
        BackupManager backups(ref.dir / "backups");
        core::BuildOptions options;
        options.progress = [&](std::size_t, std::size_t, std::string_view) { ++progress_calls; };
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(doc.commit_rebuild(&backups, true, options).is_ok());
        commit_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        committed = read_bytes(ref.archive);
        ASSERT_NE(original, committed);
    }

    // After the child is gone: old or new content, never anything else, and
    // the next open clears what the child left.
    // Returns whether the child had left a rebuild temporary.
    bool expect_whole(const Scene& s, const std::string& what) {
        SCOPED_TRACE(what);
        const bool left_temporary = !rebuild_temporaries(s.dir).empty();
        const test::Bytes now = read_bytes(s.archive);
        EXPECT_TRUE(now == original || now == committed);
        // Left long ago, as far as the next open can tell.
        test::age_temporaries(s.dir);
        test::age_temporaries(s.dir / "backups");
        ArchiveDocument doc = open_doc(s.archive);
        EXPECT_EQ(doc.archive.report.error_count, 0u);
        EXPECT_TRUE(rebuild_temporaries(s.dir).empty());
        return left_temporary;
    }
};

TEST_F(CommitReliability, KilledAtEveryProgressCallLeavesOldOrNewArchive) {
    ASSERT_GE(progress_calls, 10u);
    std::size_t cleared = 0;
    for (std::size_t k = 1; k <= progress_calls; ++k) {
        const Scene s = make_scene(root.path, "kill" + std::to_string(k));
        test::HelperArgs args = args_of(s);
        args.push_back(std::to_string(k));
        std::string why;
        const std::optional<int> code = test::run_child_program("commit-killed-at-call", args, why);
        ASSERT_TRUE(code.has_value()) << why;
        EXPECT_EQ(*code, kKilledExit);
        if (expect_whole(s, "killed at call " + std::to_string(k))) ++cleared;
    }
    EXPECT_GT(cleared, 0u);  // deaths inside the build left temporaries, and the reopen removed them
}

TEST_F(CommitReliability, KilledAtRandomMomentsLeavesOldOrNewArchive) {
    std::mt19937 rng(20261214);
    std::uniform_real_distribution<double> moment(0.0, commit_seconds * 1.5);
    int seen_old = 0;
    int seen_new = 0;
    for (int round = 0; round < 12; ++round) {
        const Scene s = make_scene(root.path, "random" + std::to_string(round));
        int started[2];
        ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
        test::ChildOptions options;
        options.descriptors = {started[1]};
        test::ChildProgram child("commit-with-backup", args_of(s), std::move(options));
        ::close(started[1]);
        char byte = 0;
        const bool began = ::read(started[0], &byte, 1) == 1;  // the moments count from the program's start
        ::close(started[0]);
        ASSERT_TRUE(child.started()) << child.why();
        ASSERT_TRUE(began);
        std::this_thread::sleep_for(std::chrono::duration<double>(moment(rng)));
        child.kill();
        const std::optional<int> code = child.wait();
        ASSERT_TRUE(code.has_value());
        if (*code != 128 + SIGKILL) {
            EXPECT_EQ(*code, 0);
        }
        (read_bytes(s.archive) == original ? seen_old : seen_new)++;
        expect_whole(s, "round " + std::to_string(round));
    }
    RecordProperty("old", seen_old);
    RecordProperty("new", seen_new);
}

TEST_F(CommitReliability, OutOfSpaceFailsAndLeavesNoTemporary) {
    const Scene s = make_scene(root.path, "full");
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    test::ChildOptions options;
    options.descriptors = {pipe_fds[1]};
    test::ChildProgram child("commit-out-of-space", args_of(s), std::move(options));
    ::close(pipe_fds[1]);
    char buffer[512] = {};
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer - 1);
    ::close(pipe_fds[0]);
    const std::optional<int> code = child.wait();
    ASSERT_TRUE(code.has_value()) << child.why();
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0),
              "Write error while writing payload during rebuild.");
    EXPECT_EQ(read_bytes(s.archive), original);
    EXPECT_TRUE(rebuild_temporaries(s.dir).empty());
}

}  // namespace
}  // namespace zedireve::app
