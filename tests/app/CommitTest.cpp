#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "DocumentTestFiles.h"
#include "app/ArchiveWriteLease.h"
#include "app/BackupTestFiles.h"
#include "fs/FileLock.h"
#include "fs/FileOutput.h"
#include "fs/Identity.h"
#include "fs/RangeReader.h"
#include "support/BackgroundTasks.h"
#include "support/Leftovers.h"
#include "support/NamedPipe.h"
#include "support/Processes.h"
#ifndef _WIN32
#include "support/ChildProgram.h"
#endif

namespace zedireve::app {
namespace {

using namespace doctest;

std::vector<std::string> leftover_temporaries(const stdfs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.find(".tmp") != std::string::npos) names.push_back(n);
    }
    return names;
}

// An archive with one entry of each fate and the staged files for it.
struct CommitFixture {
    test::ScratchDir dir;
    stdfs::path archive = dir / "a.img";
    test::RawName trailing = trailing_name();
    ArchiveDocument doc;
    std::optional<test::Bytes> left_by_other;  // the archive as another program left it during the commit

    static test::RawName trailing_name() {
        test::RawName name = test::raw_name_field("clean.dff");
        name[14] = 'T';  // bytes after the NUL survive a rebuild
        return name;
    }

    static ArchiveDocument make(const stdfs::path& archive) {
        test::RawImg img;
        img.record(trailing_name(), 1, 1);
        img.payload(1, test::pattern_bytes(2048, 1));
        img.record("ren.txd", 2, 1, 2);  // archive size 2 wins
        img.payload(2, test::pattern_bytes(4096, 2));
        img.entry("rep.col", 4, test::pattern_bytes(2048, 3));
        img.entry("del.ifp", 5, test::pattern_bytes(2048, 4));
        test::write_raw_img(archive, img);
        return open_doc(archive);
    }

    CommitFixture() : doc(make(archive)) {
        write_bytes(dir / "replacement.bin", test::pattern_bytes(5000, 7));
        write_bytes(dir / "added.dff", test::pattern_bytes(100, 8));
    }

    void stage_all() {
        ASSERT_TRUE(doc.stage_rename(2, "renamed.txd").is_ok());
        ASSERT_TRUE(doc.stage_replace(3, dir / "replacement.bin").is_ok());
        ASSERT_EQ(*doc.stage_delete({4}).value, 1u);
        ASSERT_EQ(doc.stage_import({dir / "added.dff"}, DuplicateImportPolicy::Ask).value->added, 1u);
    }
};

// Any name the disk takes commits, with its backup: the lock's name, the
// temporary's and the backup's stay within what a disk takes.
TEST(DocumentCommit, NamesOfAnyLengthCommit) {
    std::string hangul, longer_fold;
    for (int i = 0; i < 28; ++i) hangul += "\xEA\xB0\x80";    // 가: three jamo once folded
    for (int i = 0; i < 125; ++i) longer_fold += "\xC8\xBA";  // Ⱥ: its fold takes a byte more
    for (const std::string& name : {std::string(251, 'a') + ".img", hangul + ".img", longer_fold + ".img"}) {
        SCOPED_TRACE(name.size());
#ifdef _WIN32
        // Windows counts a name in UTF-16 units, where these fit whole with
        // the temporary's tail; Wine keeps the files on a Linux disk, which
        // counts the bytes of their UTF-8 form.
        if (name.size() + 40 > 255 && name.size() != 255) continue;
#endif
        test::ScratchDir dir;
        const stdfs::path archive = write_archive(dir.path / platform::from_utf8(name), {"a.dff", "b.txd"});
        ArchiveDocument doc = open_doc(archive);
        ASSERT_TRUE(doc.stage_rename(2, "renamed.txd").is_ok());
        BackupManager backups(dir / "backups");
        const fs::Result<CommitResult> r = doc.commit_rebuild(&backups, true, {});
        ASSERT_TRUE(r.is_ok()) << r.error->message << " / " << r.error->detail;
        ASSERT_TRUE(r.value->backup.has_value());
        EXPECT_EQ(names_of(open_doc(archive)), (std::vector<std::string>{"a.dff", "renamed.txd"}));
        EXPECT_EQ(test::folder_names(dir.path), (std::set<std::string>{"backups", name}));
    }
}

// Two archives whose names fold alike share a lock: a commit of one waits
// for a task of this program writing the other, however long it takes, and
// then commits.
TEST(DocumentCommit, ACommitWaitsForAnotherTaskOnAnArchiveSharingItsLock) {
    test::ScratchDir dir;
    const stdfs::path first = write_archive(dir.path / platform::from_utf8("\xC3\xA9t\xC3\xA9.img"), {"a.dff"});  // été.img
    const stdfs::path second = write_archive(dir.path / "ete.img", {"b.dff", "c.txd"});
    ASSERT_EQ(archive_lock_path(first), archive_lock_path(second));
    ArchiveDocument doc = open_doc(second);
    ASSERT_TRUE(doc.stage_delete({1}).is_ok());

    fs::Result<fs::FileLock> writing_first = lock_archive_for_writing(first);
    ASSERT_TRUE(writing_first.is_ok());
    std::atomic<bool> let_go{false};
    bool after_the_other = false;
    fs::Result<CommitResult> committed = fs::Result<CommitResult>::failure("not run", "");
    std::thread commit([&] {
        committed = doc.commit_rebuild(nullptr, false, {});
        after_the_other = let_go;
    });
    EXPECT_TRUE(test::wait_until([] { return fs::FileLock::takers_waiting_here() != 0; }))
        << "the commit never waited for the other task";
    let_go = true;
    writing_first.value->release();
    commit.join();
    ASSERT_TRUE(committed.is_ok()) << committed.error->message << " / " << committed.error->detail;
    EXPECT_TRUE(after_the_other);
    EXPECT_EQ(names_of(open_doc(second)), std::vector<std::string>{"c.txd"});
}

// Cancel ends that wait at once, with the other task still at work: the
// commit reads canceled and nothing is written. A lock held by the taker's
// own thread is this program's, which the refusal says, at once.
TEST(DocumentCommit, CancelEndsTheWaitForAnotherTaskAndNothingIsWritten) {
    test::ScratchDir dir;
    const stdfs::path first = write_archive(dir.path / platform::from_utf8("\xC3\xA9t\xC3\xA9.img"), {"a.dff"});  // été.img
    const stdfs::path second = write_archive(dir.path / "ete.img", {"b.dff", "c.txd"});
    const test::Bytes before = read_bytes(second);
    ArchiveDocument doc = open_doc(second);
    ASSERT_TRUE(doc.stage_delete({1}).is_ok());
    fs::Result<fs::FileLock> writing_first = lock_archive_for_writing(first);
    ASSERT_TRUE(writing_first.is_ok());

    const fs::Result<fs::FileLock> here = lock_archive_for_writing(second);
    ASSERT_FALSE(here.is_ok());
    EXPECT_EQ(here.error->message, kArchiveLockedHereMessage);

    std::atomic<bool> cancel{false};
    fs::Result<CommitResult> committed = fs::Result<CommitResult>::failure("not run", "");
    std::thread commit([&] {
        core::BuildOptions options;
        options.cancel_flag = &cancel;
        committed = doc.commit_rebuild(nullptr, false, options);
    });
    EXPECT_TRUE(test::wait_until([] { return fs::FileLock::takers_waiting_here() != 0; }))
        << "the commit never waited for the other task";
    cancel = true;
    commit.join();
    ASSERT_FALSE(committed.is_ok());
    EXPECT_TRUE(committed.error->canceled);
    EXPECT_EQ(committed.error->message, ArchiveWriteLease::kWaitCanceledMessage);
    EXPECT_TRUE(writing_first.value->held());
    EXPECT_EQ(read_bytes(second), before);
    EXPECT_TRUE(leftover_temporaries(dir.path).empty());
    EXPECT_EQ(doc.pending_change_count(), 1u);
}

TEST(DocumentCommit, RebuildsStagedEntriesAndReloads) {
    CommitFixture f;
    f.stage_all();
    BackupManager backups(f.dir / "backups");
    const fs::Result<CommitResult> r = f.doc.commit_rebuild(&backups, true, {});
    ASSERT_TRUE(r.is_ok()) << r.error->message << " / " << r.error->detail;
    EXPECT_EQ(r.value->archive_path, f.archive);
    EXPECT_EQ(r.value->build.output_path, f.archive);
    EXPECT_TRUE(r.value->build.verified);
    EXPECT_EQ(r.value->build.entry_count, 4u);
    ASSERT_TRUE(r.value->backup.has_value());
    EXPECT_EQ(r.value->backup->reason, "Automatic backup before rebuild (4 staged change(s))");
    EXPECT_EQ(r.value->backup->kind, BackupKind::Automatic);
    EXPECT_TRUE(stdfs::exists(r.value->backup->backup_file_path));

    // The document now is the new file: clean, no history, ids from 1.
    EXPECT_EQ(names_of(f.doc), (std::vector<std::string>{"clean.dff", "renamed.txd", "rep.col", "added.dff"}));
    EXPECT_EQ(ids_of(f.doc), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_FALSE(f.doc.has_pending_changes());
    EXPECT_TRUE(f.doc.history.entries.empty());
    EXPECT_EQ(f.doc.archive.report.error_count, 0u);
    EXPECT_TRUE(leftover_temporaries(f.dir.path).empty());

    const std::vector<core::ImgEntry>& d = f.doc.archive.data.entries;
    EXPECT_EQ(d[0].raw_name, f.trailing);
    EXPECT_EQ(d[1].raw_name, core::encode_raw_filename("renamed.txd"));
    EXPECT_EQ(d[1].streaming_size, 1u);
    EXPECT_EQ(d[1].archive_size, 2u);
    EXPECT_EQ(d[2].streaming_size, 3u);
    EXPECT_EQ(d[2].archive_size, 0u);
    EXPECT_EQ(d[3].streaming_size, 1u);

    const stdfs::path out = f.dir / "out";
    stdfs::create_directory(out);
    ASSERT_TRUE(f.doc.export_all(out, {}).is_ok());
    EXPECT_EQ(read_bytes(out / "clean.dff"), test::pattern_bytes(2048, 1));
    EXPECT_EQ(read_bytes(out / "renamed.txd"), test::pattern_bytes(4096, 2));
    test::Bytes replaced = test::pattern_bytes(5000, 7);
    replaced.resize(3 * 2048, 0);
    EXPECT_EQ(read_bytes(out / "rep.col"), replaced);
}

TEST(DocumentCommit, EmptyAndUnchangedDocumentsStillRebuild) {
    CommitFixture f;
    BackupManager backups(f.dir / "backups");
    const fs::Result<CommitResult> same = f.doc.commit_rebuild(&backups, true, {});
    ASSERT_TRUE(same.is_ok());
    EXPECT_EQ(same.value->backup->reason, "Automatic backup before rebuild (0 staged change(s))");
    const fs::Result<CommitResult> without = f.doc.commit_rebuild(nullptr, true, {});
    ASSERT_TRUE(without.is_ok());
    EXPECT_FALSE(without.value->backup.has_value());

    f.doc.stage_delete({1, 2, 3, 4});
    ASSERT_TRUE(f.doc.commit_rebuild(nullptr, false, {}).is_ok());
    EXPECT_TRUE(f.doc.entries.empty());
    EXPECT_EQ(stdfs::file_size(f.archive), 2048u);
}

TEST(DocumentCommit, ReportsItsPhasesAroundThePayloads) {
    CommitFixture f;
    f.stage_all();
    BackupManager backups(f.dir / "backups");
    std::vector<std::string> calls;
    core::BuildOptions options;
    options.progress = [&](std::size_t current, std::size_t total, std::string_view name) {
        calls.push_back(std::to_string(current) + "/" + std::to_string(total) + " " + std::string(name));
    };
    options.verify_progress = [&](std::size_t current, std::size_t total, std::string_view name) {
        calls.push_back("verify " + std::to_string(current) + "/" + std::to_string(total) + " " + std::string(name));
    };
    ASSERT_TRUE(f.doc.commit_rebuild(&backups, true, options).is_ok());
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "0/1 Creating pre-commit backup", "1/1 Creating pre-commit backup", "1/4 clean.dff",
                         "2/4 renamed.txd", "3/4 rep.col", "4/4 added.dff", "verify 1/4 clean.dff",
                         "verify 2/4 renamed.txd", "verify 3/4 rep.col", "verify 4/4 added.dff",
                         "0/1 Replacing the archive file", "1/1 Replacing the archive file"}));
}

// The commit's temporary exists only while it holds the archive's lock, so
// that another program's clean-up, which cannot judge our process id, sees
// the lock busy and leaves the temporary alone.
TEST(DocumentCommit, TheTemporaryExistsOnlyUnderTheArchiveLock) {
    CommitFixture f;
    f.stage_all();
    std::vector<std::string> seen;
    core::BuildOptions options;
    options.progress = [&](std::size_t current, std::size_t, std::string_view name) {
        if (current != 2 && name != kCommitPhaseBackup && name != kCommitPhaseReplace) return;
        const bool busy = fs::FileLock::acquire(archive_lock_path(f.archive), {}).busy();
        seen.push_back(std::string(name) + (busy ? " locked" : " free") + ", temporaries " +
                       std::to_string(leftover_temporaries(f.dir.path).size()));
    };
    BackupManager backups(f.dir / "backups");
    ASSERT_TRUE(f.doc.commit_rebuild(&backups, true, options).is_ok());
    const std::string backup = kCommitPhaseBackup, replace = kCommitPhaseReplace;
    EXPECT_EQ(seen, (std::vector<std::string>{backup + " locked, temporaries 1", backup + " locked, temporaries 1",
                                              "renamed.txd locked, temporaries 1",
                                              replace + " locked, temporaries 1", replace + " locked, temporaries 0"}));
    EXPECT_FALSE(stdfs::exists(archive_lock_path(f.archive)));
}

// A lock that cannot be taken names its file and why, so the user knows what
// to remove; a temporary that cannot be made names the system's reason.
TEST(DocumentCommit, FailuresToLockOrToMakeTheTemporaryNameTheirCause) {
    struct Obstacle {
        const char* what;
        std::function<void(const stdfs::path&)> plant;  // at the lock file's name
        int error;
    };
    std::vector<Obstacle> obstacles = {{"a folder", [](const stdfs::path& p) { stdfs::create_directory(p); }, EISDIR}};
#ifndef _WIN32
    obstacles.push_back({"a named pipe", [](const stdfs::path& p) { test::make_named_pipe(p); }, EINVAL});
    obstacles.push_back({"a link", [](const stdfs::path& p) { stdfs::create_symlink("elsewhere", p); }, ELOOP});
#endif
    for (const Obstacle& o : obstacles) {
        SCOPED_TRACE(o.what);
        CommitFixture f;
        f.stage_all();
        const stdfs::path lock = archive_lock_path(f.archive);
        o.plant(lock);
        const test::Bytes before = read_bytes(f.archive);
        // The lock file named with its owner, whom the user may have to ask.
        const std::string detail = fs::lock_file_text(lock) + ": " + fs::system_error_text(o.error);
        EXPECT_NE(detail.find(" (owner: " + fs::file_owner_name(lock) + ")"), std::string::npos);
        EXPECT_FALSE(fs::file_owner_name(lock).empty());
        const fs::Result<CommitResult> r = f.doc.commit_rebuild(nullptr, false, {});
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, kArchiveLockFailedMessage);
        EXPECT_EQ(r.error->detail, detail);
        const fs::Result<ArchiveDocument> created = ArchiveDocument::create_new(f.archive);
        ASSERT_FALSE(created.is_ok());
        EXPECT_EQ(created.error->message, kArchiveLockFailedMessage);
        EXPECT_EQ(created.error->detail, detail);
        EXPECT_EQ(read_bytes(f.archive), before);
        EXPECT_TRUE(leftover_temporaries(f.dir.path).empty());
    }

    // A read-only disk refuses the temporary.
    CommitFixture f;
    f.stage_all();
    const fs::FileOutputFault read_only(fs::FileOutputStep::Create, EROFS);
    const fs::Result<CommitResult> r = f.doc.commit_rebuild(nullptr, false, {});
    const fs::Result<ArchiveDocument> created = ArchiveDocument::create_new(f.dir / "new.img");
    for (const fs::ErrorInfo* e : {r.error ? &*r.error : nullptr, created.error ? &*created.error : nullptr}) {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->message, kTemporaryFailedMessage);
        EXPECT_NE(e->detail.find(": System error " + std::to_string(EROFS) + ": Read-only file system"),
                  std::string::npos)
            << e->detail;
    }
    EXPECT_EQ(r.error->detail.rfind(platform::to_utf8(f.archive) + ".", 0), 0u) << "the temporary's path first";
    EXPECT_TRUE(leftover_temporaries(f.dir.path).empty());
    EXPECT_EQ(f.doc.pending_change_count(), 4u);
}

// Every failure before the replacement leaves the archive, the document and
// the folder as they were.
TEST(DocumentCommit, FailuresLeaveArchiveDocumentAndFolderAlone) {
    struct Case {
        const char* what;
        std::function<void(CommitFixture&, core::BuildOptions&, std::atomic<bool>&)> arrange;
        std::string message;
        std::string detail_start;
    };
    const std::vector<Case> cases = {
        {"staged file gone", [](CommitFixture& f, core::BuildOptions&, std::atomic<bool>&) {
             stdfs::remove(f.dir / "added.dff");
         },
         "External staged file does not exist or is not a regular file.", ""},
#ifndef _WIN32  // Windows refuses a rename over a file open for reading
        {"staged file replaced by a larger one during the build",
         [](CommitFixture& f, core::BuildOptions& o, std::atomic<bool>&) {
             o.progress = [&f](std::size_t, std::size_t, std::string_view name) {
                 if (name != "rep.col") return;
                 write_bytes(f.dir / "larger.bin", test::pattern_bytes(50000, 9));
                 stdfs::rename(f.dir / "larger.bin", f.dir / "replacement.bin");
             };
         },
         "Staged file changed while the rebuild read it.",
         "<dir>/replacement.bin: was replaced by a file with other bytes while it was read"},
#endif
        {"staged file grew during the build", [](CommitFixture& f, core::BuildOptions& o, std::atomic<bool>&) {
             o.progress = [&f](std::size_t, std::size_t, std::string_view name) {
                 if (name == "rep.col") write_bytes(f.dir / "replacement.bin", test::pattern_bytes(50000, 9));
             };
         },
         "Staged file changed while the rebuild read it.",
         "<dir>/replacement.bin: grew from 5000 to 50000 bytes while it was read"},
        {"canceled", [](CommitFixture&, core::BuildOptions& o, std::atomic<bool>& cancel) {
             o.progress = [&cancel](std::size_t current, std::size_t, std::string_view) {
                 if (current == 2) cancel = true;
             };
             o.cancel_flag = &cancel;
         },
         "Rebuild canceled by user.", ""},
        {"archive rewritten by another program", [](CommitFixture& f, core::BuildOptions&, std::atomic<bool>&) {
             std::this_thread::sleep_for(std::chrono::milliseconds(5));
             test::Bytes bytes = read_bytes(f.archive);
             bytes.at(8 + 8) ^= 0x20;  // the first entry's name in another letter case
             write_bytes(f.archive, bytes);
         },
         kArchiveChangedMessage, ""},
        {"archive rewritten during the build", [](CommitFixture& f, core::BuildOptions& o, std::atomic<bool>&) {
             o.progress = [&f](std::size_t current, std::size_t, std::string_view) {
                 if (current != 3) return;
                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
                 test::Bytes bytes = read_bytes(f.archive);
                 bytes.at(8 + 8) ^= 0x20;  // the first entry's name in another letter case
                 write_bytes(f.archive, bytes);
                 f.left_by_other = bytes;
             };
         },
         kArchiveChangedMessage, ""},
        {"archive moved away as the replacement begins: the last look comes after the flush",
         [](CommitFixture& f, core::BuildOptions& o, std::atomic<bool>&) {
             o.progress = [&f](std::size_t current, std::size_t, std::string_view name) {
                 if (current != 0 || name != kCommitPhaseReplace) return;
                 stdfs::rename(f.archive, f.dir / "kept.img");
                 stdfs::create_directory(f.archive);
                 write_bytes(f.archive / "x", {1});
             };
         },
         kArchiveChangedMessage, ""},
        {"replace refused", [](CommitFixture&, core::BuildOptions& o, std::atomic<bool>&) {
             auto fault = std::make_shared<std::optional<fs::FileOutputFault>>();
             o.progress = [fault](std::size_t current, std::size_t, std::string_view name) {
                 if (current == 0 && name == kCommitPhaseReplace && !*fault)
                     fault->emplace(fs::FileOutputStep::Commit, EIO);
             };
         },
         "Rebuilt archive was verified, but replacing target file failed (original preserved).",
         "a.img: " + fs::system_error_text(EIO)},  // after the folder's path
        {"backup refused", [](CommitFixture& f, core::BuildOptions&, std::atomic<bool>&) {
             write_bytes(f.dir / "backups", {1});  // a file where the backup folder should be
         },
         "Pre-rebuild automatic backup failed; commit aborted to keep original archive safe.",
         "Failed to create backup directory. ("},
        {"lock file cannot be made: nothing is made before the lock",
         [](CommitFixture& f, core::BuildOptions& o, std::atomic<bool>&) {
             stdfs::create_directory(archive_lock_path(f.archive));
             auto fault = std::make_shared<fs::FileOutputFault>(fs::FileOutputStep::Create, EROFS);
             o.progress = [fault](std::size_t, std::size_t, std::string_view) {};  // keeps it for the call
         },
         kArchiveLockFailedMessage, ""},
        {"lease held", [](CommitFixture& f, core::BuildOptions& o, std::atomic<bool>&) {
             auto lease = std::make_shared<std::optional<ArchiveWriteLease>>(ArchiveWriteLease::try_acquire(f.archive));
             o.progress = [lease](std::size_t, std::size_t, std::string_view) {};  // keeps it for the call
         },
         ArchiveWriteLease::kBusyMessage, ""},
        {"lease held with the cancel flag set: a failure, not a cancel",
         [](CommitFixture& f, core::BuildOptions& o, std::atomic<bool>& cancel) {
             auto lease = std::make_shared<std::optional<ArchiveWriteLease>>(ArchiveWriteLease::try_acquire(f.archive));
             o.progress = [lease](std::size_t, std::size_t, std::string_view) {};
             cancel = true;
             o.cancel_flag = &cancel;
         },
         ArchiveWriteLease::kBusyMessage, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CommitFixture f;
        f.stage_all();
        const test::Bytes archive_before = read_bytes(f.archive);
        const std::vector<std::string> names_before = names_of(f.doc);
        BackupManager backups(f.dir / "backups");
        core::BuildOptions options;
        std::atomic<bool> cancel{false};
        c.arrange(f, options, cancel);
        const test::Bytes archive_expected = stdfs::is_regular_file(f.archive) ? read_bytes(f.archive) : archive_before;

        const fs::Result<CommitResult> r = f.doc.commit_rebuild(&backups, true, options);
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, c.message);
        EXPECT_EQ(r.error->canceled, c.message == core::kRebuildCanceledMessage);  // passed on from the rebuild
        std::string start =
            c.detail_start.starts_with("a.img: ") ? platform::to_utf8(f.dir / c.detail_start) : c.detail_start;
        if (start.starts_with("<dir>/")) start = platform::to_utf8(f.dir / start.substr(6));
        EXPECT_EQ(r.error->detail.substr(0, start.size()), start) << r.error->detail;
        EXPECT_EQ(read_bytes(stdfs::is_regular_file(f.archive) ? f.archive : f.dir / "kept.img"),
                  f.left_by_other.value_or(archive_expected));
        EXPECT_EQ(names_of(f.doc), names_before);
        EXPECT_EQ(f.doc.history.entries.size(), 4u);
        EXPECT_TRUE(leftover_temporaries(f.dir.path).empty());
    }
}

// An archive cut short while the rebuild reads it has changed: the commit
// says so as of any other change, and the tab keeps its edits.
TEST(DocumentCommit, AnArchiveCutShortDuringTheBuildHasChanged) {
    CommitFixture f;
    f.stage_all();
    const std::vector<std::string> names_before = names_of(f.doc);
    core::BuildOptions options;
    options.progress = [&f](std::size_t, std::size_t, std::string_view name) {
        if (name == "renamed.txd") stdfs::resize_file(f.archive, 4096);  // its payload began there
    };
    const fs::Result<CommitResult> r = f.doc.commit_rebuild(nullptr, false, options);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, kArchiveChangedMessage);
    EXPECT_EQ(r.error->detail, platform::to_utf8(f.archive) +
                                   ": shorter than when it was read (it now ends before the payload of renamed.txd)");
    EXPECT_EQ(names_of(f.doc), names_before);
    EXPECT_EQ(f.doc.history.entries.size(), 4u);
    EXPECT_TRUE(leftover_temporaries(f.dir.path).empty());
}

// A staged file that becomes a named pipe once the plan has opened it: the
// rebuild reads the file it opened, never waits on the pipe, and the commit
// ends with a failure that names the file; the archive keeps its bytes.
TEST(DocumentCommit, AStagedFileThatBecomesANamedPipeEndsTheCommit) {
    if (!test::kNamedPipesAvailable) GTEST_SKIP() << test::kNoNamedPipesReason;
    CommitFixture f;
    f.stage_all();
    const stdfs::path staged = f.dir / "added.dff";
    const test::Bytes archive_before = read_bytes(f.archive);
    BackupManager backups(f.dir / "backups");
    // The backup is made and the plan checked by the time the rebuild writes its header.
    bool swapped = false;
    std::optional<fs::FileOutputFault> at_first_write;
    core::BuildOptions options;
    options.progress = [&](std::size_t done, std::size_t, std::string_view phase) {
        if (phase != kCommitPhaseBackup || done != 1) return;
        at_first_write.emplace(fs::FileOutputStep::Write, [&] {
            if (swapped) return;
            swapped = true;
            stdfs::remove(staged);
            test::make_named_pipe(staged);
        });
    };
    fs::Result<CommitResult> r;
    ASSERT_TRUE(test::ends_within(test::kBlockedLimit, staged, [&] { r = f.doc.commit_rebuild(&backups, true, options); }));
    EXPECT_TRUE(swapped);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, "Staged file changed while the rebuild read it.");
    EXPECT_EQ(r.error->detail, platform::to_utf8(staged) + ": was replaced by another file while it was read");
    EXPECT_EQ(read_bytes(f.archive), archive_before);
    EXPECT_TRUE(f.doc.has_pending_changes());
    EXPECT_TRUE(leftover_temporaries(f.dir.path).empty());
}

// A replacement that fails once the archive is no longer the file read (a
// driver that died mid-rename, another program) keeps the verified rebuild,
// the one copy of the edits, under a lasting name no clean-up takes, and
// says what is where; so does an archive gone at the last look before the
// rename.
TEST(DocumentCommit, AReplacementAfterTheArchiveWentAwayKeepsTheVerifiedRebuild) {
    struct Case {
        const char* what;
        std::function<void(const stdfs::path&)> meanwhile;  // what happens to the archive
        bool rename_fails;                                // the rename then fails with EIO
        std::string finding;                              // what the archive is found to be
    };
    const Case cases[] = {
        {"removed, then the rename fails", [](const stdfs::path& a) { stdfs::remove(a); }, true, "missing"},
        {"rewritten, then the rename fails", [](const stdfs::path& a) { write_bytes(a, {1, 2, 3}); }, true,
         "no longer the file that was read"},
        {"removed before the last look", [](const stdfs::path& a) { stdfs::remove(a); }, false, "missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CommitFixture f;
        f.stage_all();
        const std::vector<std::string> names_before = names_of(f.doc);
        BackupManager backups(f.dir / "backups");
        // A name of that form is taken already: the next one is used.
        write_bytes(f.dir / "a.kept-rebuild.img", {7});
        core::BuildOptions options;
        auto fault = std::make_shared<std::optional<fs::FileOutputFault>>();
        options.progress = [&](std::size_t current, std::size_t, std::string_view name) {
            if (current != 0 || name != kCommitPhaseReplace || *fault) return;
            if (c.rename_fails)
                fault->emplace(fs::FileOutputStep::Commit, [&] { c.meanwhile(f.archive); }, EIO, 1);
            else
                c.meanwhile(f.archive);
        };
        const fs::Result<CommitResult> r = f.doc.commit_rebuild(&backups, true, options);
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, kRebuildKeptMessage);
        EXPECT_FALSE(r.error->canceled);
        EXPECT_TRUE(leftover_temporaries(f.dir.path).empty());
        const stdfs::path rebuild = f.dir / "a.kept-rebuild-2.img";
        const std::vector<BackupRecord> made = backups.list_backups(f.archive);
        ASSERT_EQ(made.size(), 1u);
        std::string detail = platform::to_utf8(f.archive) + ": " + c.finding + "; the verified rebuild is kept: " +
                             platform::to_utf8(rebuild) + "; the archive as it was before is backed up: " +
                             platform::to_utf8(made[0].backup_file_path);
        if (c.rename_fails)
            detail += "; the replacement failed: Failed to atomically replace target file. (" +
                      platform::to_utf8(f.archive) + ": System error " + std::to_string(EIO) + ": Input/output error)";
        EXPECT_EQ(r.error->detail, detail);
        EXPECT_EQ(names_of(open_doc(rebuild)),
                  (std::vector<std::string>{"clean.dff", "renamed.txd", "rep.col", "added.dff"}));
        EXPECT_EQ(read_bytes(f.dir / "a.kept-rebuild.img"), test::Bytes{7});
        EXPECT_EQ(names_of(f.doc), names_before);
    }
}

// The paths under `dir` that `text` names (none holds a space or a bracket).
std::vector<stdfs::path> paths_named(const std::string& text, const stdfs::path& dir) {
    std::vector<stdfs::path> found;
    const std::string prefix = platform::to_utf8(dir);
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        const std::size_t end = text.find_first_of(" ;:)", at + prefix.size());
        found.push_back(platform::from_utf8(text.substr(at, end == std::string::npos ? end : end - at)));
    }
    return found;
}

// A rename reported failed may have taken place (a network disk that lost
// the reply), or another program may have taken the rebuild: both names are
// looked at, the failure says what each holds, and every file it names is
// there. Staged by a fault that acts as the rename happens, then fails it.
TEST(DocumentCommit, ARenameReportedFailedIsToldByWhatBothNamesHold) {
    struct Case {
        const char* what;
        std::function<void(const stdfs::path& archive, const stdfs::path& rebuild)> meanwhile;
        int error;
        std::string message;
        std::string finding;  // after the archive's path; empty: the replacement's reason
    };
    const std::string refused = "Rebuilt archive was verified, but replacing target file failed (original preserved).";
    const std::vector<Case> cases = {
        {"the rename takes place", [](const stdfs::path& a, const stdfs::path& r) { stdfs::rename(r, a); }, ENOENT,
         kRebuildReplacedAnywayMessage, ": the verified rebuild"},
        {"another program removes the rebuild", [](const stdfs::path&, const stdfs::path& r) { stdfs::remove(r); }, ENOENT,
         refused, ""},
        {"another program removes the rebuild and the archive",
         [](const stdfs::path& a, const stdfs::path& r) {
             stdfs::remove(r);
             stdfs::remove(a);
         },
         EIO, kRebuildGoneMessage, ": missing; the verified rebuild is gone from where it was written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CommitFixture f;
        f.stage_all();
        const test::Bytes archive_before = read_bytes(f.archive);
        BackupManager backups(f.dir / "backups");
        core::BuildOptions options;
        auto fault = std::make_shared<std::optional<fs::FileOutputFault>>();
        options.progress = [&](std::size_t current, std::size_t, std::string_view name) {
            if (current != 0 || name != kCommitPhaseReplace || *fault) return;
            const auto act = [&] {
                const std::vector<std::string> temporaries = leftover_temporaries(f.dir.path);
                ASSERT_EQ(temporaries.size(), 1u);
                c.meanwhile(f.archive, f.dir / temporaries[0]);
            };
            fault->emplace(fs::FileOutputStep::Commit, act, c.error, 1);
        };
        const fs::Result<CommitResult> r = f.doc.commit_rebuild(&backups, true, options);
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, c.message);
        const std::string reason = platform::to_utf8(f.archive) + ": " + fs::system_error_text(c.error);
        if (c.finding.empty()) {
            EXPECT_EQ(r.error->detail, reason);
        } else {
            const std::vector<BackupRecord> made = backups.list_backups(f.archive);
            ASSERT_EQ(made.size(), 1u);
            EXPECT_EQ(r.error->detail, platform::to_utf8(f.archive) + c.finding +
                                           "; the archive as it was before is backed up: " +
                                           platform::to_utf8(made[0].backup_file_path) + "; the replacement " +
                                           (c.message == kRebuildReplacedAnywayMessage ? "was reported failed"
                                                                                       : "failed") +
                                           ": Failed to atomically replace target file. (" + reason + ")");
        }
        // Every file named as kept or backed up is there (the archive is said to be what it is).
        for (const stdfs::path& named : paths_named(r.error->detail, f.dir.path)) {
            if (named == f.archive) continue;
            EXPECT_TRUE(stdfs::is_regular_file(named)) << named;
        }
        EXPECT_TRUE(leftover_temporaries(f.dir.path).empty());
        if (c.message == kRebuildReplacedAnywayMessage) {
            EXPECT_EQ(names_of(open_doc(f.archive)),
                      (std::vector<std::string>{"clean.dff", "renamed.txd", "rep.col", "added.dff"}));
        } else if (stdfs::exists(f.archive)) {
            EXPECT_EQ(read_bytes(f.archive), archive_before);
        }
    }
}

#ifndef _WIN32  // no other program to start so on Windows
// A run of the program that keeps its rebuild: opens the archive of the
// fixture in the folder args[0], stages its edits and commits with a backup,
// while another program's archive takes the name as the rename fails; writes
// the kept file's name to args[0]/said.txt. 0 when it kept one.
const test::Helper kKeepARebuild("keep-a-rebuild", [](const test::HelperArgs& args) {
    const stdfs::path dir = args.at(0);
    const stdfs::path archive = dir / "a.img";
    ArchiveDocument doc = open_doc(archive);
    if (!doc.stage_rename(2, "renamed.txd").is_ok() || !doc.stage_replace(3, dir / "replacement.bin").is_ok() ||
        !doc.stage_delete({4}).is_ok() ||
        !doc.stage_import({dir / "added.dff"}, DuplicateImportPolicy::Ask).is_ok())
        return 2;
    BackupManager backups(dir / "backups");
    core::BuildOptions options;
    std::optional<fs::FileOutputFault> fault;
    options.progress = [&](std::size_t current, std::size_t, std::string_view name) {
        if (current != 0 || name != kCommitPhaseReplace || fault) return;
        // Another program's archive takes the name as the rename fails.
        fault.emplace(fs::FileOutputStep::Commit, [&] { write_archive(archive, {"other.dff"}); }, EIO, 1);
    };
    const fs::Result<CommitResult> r = doc.commit_rebuild(&backups, false, options);
    const std::string detail = r.is_ok() ? std::string() : r.error->detail;
    const std::size_t at = detail.find("is kept: ");
    if (at == std::string::npos) return 1;
    std::ofstream(dir / "said.txt") << detail.substr(at + 9, detail.find(';', at) - at - 9);
    return 0;
});

// A kept rebuild is the one copy of the edits, and no clean-up takes it: kept
// by a run of the program that has ended since, two hours unwritten (its
// times set back), it is still there after the archive is opened again.
TEST(DocumentCommit, AKeptRebuildOutlivesTheCleanUpOfALaterOpen) {
    CommitFixture f;
    const stdfs::path said = f.dir / "said.txt";
    std::string why;
    const std::optional<int> code = test::run_child_program("keep-a-rebuild", {f.dir.path.string()}, why);
    ASSERT_TRUE(code.has_value()) << why;
    ASSERT_EQ(*code, 0) << "1: no file kept; 2: the edits were not staged";
    std::ifstream in(said);
    std::string kept_text;
    std::getline(in, kept_text);
    const stdfs::path kept = platform::from_utf8(kept_text);
    ASSERT_TRUE(stdfs::is_regular_file(kept)) << kept;
    test::set_written_long_ago(kept);

    EXPECT_EQ(names_of(open_doc(f.archive)), std::vector<std::string>{"other.dff"});
    ASSERT_TRUE(stdfs::is_regular_file(kept)) << kept;
    EXPECT_EQ(names_of(open_doc(kept)), (std::vector<std::string>{"clean.dff", "renamed.txd", "rep.col", "added.dff"}));
}
#endif

#ifndef _WIN32
// Set in the run of a case as the program that leaves a kept copy: the
// folder of its archive, and the way its commit ends.
constexpr const char* kKeptCopyFolderMark = "ZEDIREVE_TEST_KEPT_COPY_FOLDER";
constexpr const char* kKeptCopyWayMark = "ZEDIREVE_TEST_KEPT_COPY_WAY";
constexpr const char* kEveryRenameFails = "every rename fails";
constexpr const char* kEveryRenameFailsUnmarked = "every rename fails, the verified form's too";
constexpr const char* kRenamesAndTheClaimFail = "every rename and the claim fail";
constexpr const char* kKilledBeforeTheClaim = "killed before the claim";
constexpr const char* kKilledAfterTheClaim = "killed after the claim";
constexpr int kKilledExitCode = 3;

// The program's run: a commit of the folder's a.img ("kept.dff" for its
// first entry), during whose replacement another program's archive takes
// the name while the rename fails. Then every rename fails, and the claim
// of a lasting name fails too or is cut short by the program's end; or, on
// a disk with neither hard links nor a rename that refuses to replace (FUSE
// exFAT), the program ends once the move claimed its name with an empty
// file. Unmarked, the rename to the verified form fails before all that.
// What it said goes to said.txt.
void commit_leaving_a_kept_copy(const stdfs::path& folder, const std::string& way) {
    ArchiveDocument doc = open_doc(folder / "a.img");
    ASSERT_TRUE(doc.stage_rename(1, "kept.dff").is_ok());
    std::optional<fs::FileOutputFault> unmarked;  // the outer fault: made first, gone last
    std::vector<std::unique_ptr<fs::FileOutputFault>> faults;
    core::BuildOptions options;
    options.progress = [&](std::size_t current, std::size_t, std::string_view name) {
        if (way == kEveryRenameFailsUnmarked && !unmarked) unmarked.emplace(fs::FileOutputStep::RenameNoReplace, EIO);
        if (current != 0 || name != kCommitPhaseReplace || !faults.empty()) return;
        using fs::FileOutputFault;
        using fs::FileOutputStep;
        const auto end_program = [] { ::_exit(kKilledExitCode); };
        if (way == kKilledAfterTheClaim) {
            faults.push_back(std::make_unique<FileOutputFault>(FileOutputStep::RenameNoReplace, EINVAL));
            faults.push_back(std::make_unique<FileOutputFault>(FileOutputStep::Link, EPERM));
            // The claim is made, and locked as every new file is: the end of the program.
            faults.push_back(std::make_unique<FileOutputFault>(FileOutputStep::Lock, end_program));
        } else {
            faults.push_back(std::make_unique<FileOutputFault>(FileOutputStep::Commit, EIO));
            if (way == kRenamesAndTheClaimFail)
                faults.push_back(std::make_unique<FileOutputFault>(FileOutputStep::Create, EIO));
            if (way == kKilledBeforeTheClaim)
                faults.push_back(std::make_unique<FileOutputFault>(FileOutputStep::Create, end_program));
        }
        faults.push_back(std::make_unique<FileOutputFault>(
            FileOutputStep::Commit, [&] { write_archive(folder / "a.img", {"other.dff"}); }, EIO, 1));
    };
    const fs::Result<CommitResult> r = doc.commit_rebuild(nullptr, false, options);
    ASSERT_FALSE(r.is_ok());
    std::ofstream(folder / "said.txt") << r.error->message << "\n" << r.error->detail;
}

// A copy a message calls kept is never removed, whatever name it ended
// under, whatever stands at the archive's name, with or without its claim
// and beside an empty file of a claim's form that the user made: left
// under its temporary name by a run of the program that has ended since,
// it is still there after the next open two hours later, which gives it a
// lasting name (the one claimed for it, when one was) and says so, and
// after the open after that. The failure says what that open calls the
// copy and does with it: a copy left unmarked is not marked verified in both.
TEST(DocumentCommit, AKeptCopyWhoseMoveFailedOutlivesLaterOpens) {
    if (const char* folder = std::getenv(kKeptCopyFolderMark)) {
        commit_leaving_a_kept_copy(platform::from_utf8(folder), std::getenv(kKeptCopyWayMark));
        return;
    }
    const ::testing::TestInfo* self = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(self->test_suite_name()) + "." + self->name();
    for (const char* way : {kEveryRenameFails, kEveryRenameFailsUnmarked, kRenamesAndTheClaimFail,
                            kKilledBeforeTheClaim, kKilledAfterTheClaim})
        for (const bool archive_gone : {false, true})
            for (const bool users_file : {false, true}) {
                SCOPED_TRACE(std::string(way) + (archive_gone ? ", archive gone" : ", another archive") +
                             (users_file ? ", the user's empty a.kept-rebuild-3.img" : ""));
                test::ScratchDir dir;
                write_archive(dir / "a.img", {"a.dff", "b.dff"});
                std::string why;
                const std::optional<int> ended = test::run_case_again(
                    name, {{kKeptCopyFolderMark, platform::to_utf8(dir.path)}, {kKeptCopyWayMark, way}}, why);
                ASSERT_TRUE(ended) << why;
                const bool killed = way == kKilledBeforeTheClaim || way == kKilledAfterTheClaim;
                ASSERT_EQ(*ended, killed ? kKilledExitCode : 0);
                const bool marked = way != kEveryRenameFailsUnmarked;
                const bool claimed = way != kRenamesAndTheClaimFail && way != kKilledBeforeTheClaim;
                const stdfs::path claim = dir / "a.kept-rebuild.img";
                ASSERT_EQ(stdfs::is_regular_file(claim), claimed);
                const std::vector<std::string> temporaries = leftover_temporaries(dir.path);
                ASSERT_EQ(temporaries.size(), 1u);
                const stdfs::path kept = dir / temporaries[0];
                EXPECT_EQ(temporaries[0].ends_with(fs::kRebuildVerifiedSuffix), marked) << temporaries[0];
                if (claimed) {
                    // It names the copy, but where the program ended before it could write it.
                    const test::Bytes names = read_bytes(claim);
                    EXPECT_EQ(std::string(names.begin(), names.end()),
                              way == kKilledAfterTheClaim ? "" : temporaries[0]);
                }
                if (!killed) {
                    std::ifstream in(dir / "said.txt");
                    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                    EXPECT_EQ(said.rfind(std::string(kRebuildKeptMessage) + "\n", 0), 0u) << said;
                    const std::string eio = fs::system_error_text(EIO);
                    const std::string as_open =
                        marked ? "" : "; nor could its name be marked verified, so an open of the archive tells of "
                                      "it as a complete copy not marked verified";
                    const std::string then =
                        claimed ? "; the name " + platform::to_utf8(claim) +
                                      " is claimed for it, and an open of the archive moves it there once nobody has "
                                      "written it for an hour)"
                                : "; nor could one be claimed: " + eio + "; an open of the archive tells of it where "
                                  "it is, and once nobody has written it for an hour tries again to give it a lasting "
                                  "name)";
                    EXPECT_NE(said.find("the verified rebuild is kept: " + platform::to_utf8(kept) +
                                        " (it could not take a lasting name: " + eio + as_open + then),
                              std::string::npos)
                        << said;
                }
                if (archive_gone) stdfs::remove(dir / "a.img");
                const stdfs::path users = dir / "a.kept-rebuild-3.img";
                if (users_file) write_bytes(users, {});
                std::error_code ec;
                stdfs::last_write_time(kept, stdfs::file_time_type::clock::now() - std::chrono::hours(2), ec);
                ASSERT_FALSE(ec);

                // The open, or where no archive is left to open, its clean-up.
                const auto open_later = [&] {
                    std::string note;
                    if (archive_gone) {
                        remove_stale_rebuild_temporaries(dir / "a.img", &note);
                    } else {
                        const ArchiveDocument doc = open_doc(dir / "a.img");
                        EXPECT_EQ(names_of(doc), std::vector<std::string>{"other.dff"});
                        note = doc.kept_note;
                    }
                    return note;
                };
                // An empty file of a claim's form made since the copy is taken
                // for its claim when no other is.
                const stdfs::path lasting = claimed || !users_file ? claim : users;
                EXPECT_EQ(open_later(), std::string(marked ? kKeptCopyMovedNote : kUnverifiedCopyMovedNote) +
                                            platform::to_utf8(lasting) + " (was " + platform::to_utf8(kept) + ")");
                EXPECT_FALSE(stdfs::exists(kept));
                EXPECT_TRUE(leftover_temporaries(dir.path).empty());
                if (users_file && lasting != users) {
                    EXPECT_EQ(stdfs::file_size(users), 0u);
                }
                test::set_written_long_ago(lasting);
                EXPECT_EQ(open_later(), "");
                EXPECT_EQ(names_of(open_doc(lasting)), (std::vector<std::string>{"kept.dff", "b.dff"}));
            }
}
#endif

// On a disk with coarse times and no change time (FAT, exFAT) another
// program's rewrite of the directory in place, within one time step, keeps
// the stamp. Handed the stamp such a disk gives after the rewrite and the
// directory read before it, the check and the commit see the rewrite in the
// directory's bytes and never mix the new directory with the old offsets.
TEST(DocumentCommit, AnInPlaceRewriteWithinOneTimeStepIsSeen) {
    CommitFixture f;
    f.stage_all();
    const fs::Result<core::RebuildPlan> plan = f.doc.make_rebuild_plan();
    ASSERT_TRUE(plan.is_ok());
    const std::vector<std::uint8_t> directory = f.doc.archive.data.directory_bytes;

    rename_first_entry_in_place(f.archive, "other.dff");
    const test::Bytes rewritten = read_bytes(f.archive);
    const std::optional<fs::FileStamp> stamp = fs::read_file_stamp(f.archive);
    ASSERT_TRUE(check_archive_unchanged(f.archive, stamp).is_ok()) << "the stamp alone misses it";
    const std::vector<std::uint8_t> now(rewritten.begin(), rewritten.begin() + directory.size());
    EXPECT_TRUE(check_archive_unchanged(f.archive, stamp, now).is_ok());
    const fs::Result<void> checked = check_archive_unchanged(f.archive, stamp, directory);
    ASSERT_FALSE(checked.is_ok());
    EXPECT_EQ(checked.error->message, kArchiveChangedMessage);

    const fs::Result<CommitResult> r = commit_plan_to_archive(*plan.value, f.archive, stamp, directory, {}, {});
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, kArchiveChangedMessage);
    EXPECT_EQ(read_bytes(f.archive), rewritten);
    EXPECT_TRUE(leftover_temporaries(f.dir.path).empty());
}

// A file whose directory could not be read opens (with no entries, or only
// those before the cut) but is never committed over: its bytes stay, and
// neither a backup nor a temporary is made.
TEST(DocumentCommit, AFileWithoutAReadableDirectoryIsRefused) {
    struct Case {
        const char* what;
        std::function<void(const stdfs::path&)> write;
        std::string finding;
    };
    const Case cases[] = {
        {"older signature", [](const stdfs::path& p) { write_ver1_archive(p); }, "Invalid IMG signature (expected 'VER2')."},
        {"header cut short", [](const stdfs::path& p) { write_bytes(p, {'V', 'E', 'R', '2', 1}); },
         "File is smaller than the required 8-byte VER2 header."},
        {"directory cut short",
         [](const stdfs::path& p) {
             test::RawImg img;
             img.entry("a.dff", 1, test::pattern_bytes(2048, 1));
             img.declared_count = 200;
             img.file_size = 2048;
             test::write_raw_img(p, img);
         },
         "Directory table extends past end of file; declared entry count exceeds available directory bytes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchDir dir;
        const stdfs::path archive = dir / "a.img";
        c.write(archive);
        const test::Bytes before = read_bytes(archive);
        ArchiveDocument doc = open_doc(archive);
        write_bytes(dir / "new.dff", test::pattern_bytes(100, 3));
        ASSERT_EQ(doc.stage_import({dir / "new.dff"}, DuplicateImportPolicy::Ask).value->added, 1u);

        BackupManager backups(dir / "backups");
        const fs::Result<CommitResult> r = doc.commit_rebuild(&backups, true, {});
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, kUnreadableDirectoryMessage);
        EXPECT_EQ(r.error->detail, c.finding);
        EXPECT_EQ(read_bytes(archive), before);
        EXPECT_TRUE(doc.has_pending_changes());
        EXPECT_FALSE(stdfs::exists(dir / "backups"));
        EXPECT_TRUE(leftover_temporaries(dir.path).empty());
    }
}

// The batch commits documents of its own: through a link they write the file
// the link names, as the controller's commit does.
TEST(DocumentCommit, ThroughALinkTheLinkedFileIsRewritten) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows build cannot make symbolic links";
#else
    test::ScratchDir dir;
    stdfs::create_directory(dir / "store");
    const stdfs::path real = write_archive(dir / "store" / "real.img", {"a.dff", "b.txd"});
    stdfs::create_symlink(real, dir / "link.img");
    ArchiveDocument doc = open_doc(dir / "link.img");
    ASSERT_EQ(*doc.stage_delete({1}).value, 1u);
    BackupManager backups(dir / "backups");
    const fs::Result<CommitResult> r = doc.commit_rebuild(&backups, true, {});
    ASSERT_TRUE(r.is_ok()) << r.error->message << " / " << r.error->detail;
    EXPECT_EQ(r.value->archive_path, dir / "link.img");
    EXPECT_EQ(r.value->backup->original_archive_path, stdfs::canonical(real));
    EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(dir / "link.img")));
    EXPECT_EQ(names_of(open_doc(real)), (std::vector<std::string>{"b.txd"}));
    EXPECT_EQ(doc.archive.data.path, dir / "link.img");
    EXPECT_EQ(names_of(doc), (std::vector<std::string>{"b.txd"}));
    EXPECT_TRUE(leftover_temporaries(dir / "store").empty());
#endif
}

// A name of a short alias's form that the folder lists is the name the
// commit writes, not another link of its file that a listing shows.
TEST(DocumentCommit, AListedNameOfAnAliasesFormIsTheNameWritten) {
#ifdef _WIN32
    GTEST_SKIP() << "a Windows disk gives such a name its own 8.3 alias";
#else
    test::ScratchDir dir;
    const stdfs::path named = write_archive(dir / "ABC~1.IMG", {"a.dff", "b.txd"});
    stdfs::create_hard_link(named, dir / "other.img");
    const test::Bytes before = read_bytes(named);
    ArchiveDocument doc = open_doc(named);
    EXPECT_EQ(doc.real_path(), named);
    ASSERT_EQ(*doc.stage_delete({1}).value, 1u);
    const fs::Result<CommitResult> r = doc.commit_rebuild(nullptr, false, {});
    ASSERT_TRUE(r.is_ok()) << r.error->message << " / " << r.error->detail;
    EXPECT_EQ(names_of(open_doc(named)), (std::vector<std::string>{"b.txd"}));
    EXPECT_EQ(read_bytes(dir / "other.img"), before);
    EXPECT_EQ(doc.archive.data.path, named);
#endif
}

TEST(DocumentCommit, ReloadFailureKeepsTheCommittedFile) {
    CommitFixture f;
    f.stage_all();
    test::Bytes committed;
    core::BuildOptions options;
    options.progress = [&](std::size_t current, std::size_t, std::string_view name) {
        if (current != 1 || name != kCommitPhaseReplace) return;
        committed = read_bytes(f.archive);
        stdfs::rename(f.archive, f.dir / "committed.img");
    };
    const fs::Result<CommitResult> r = f.doc.commit_rebuild(nullptr, false, options);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, "Archive committed to disk, but reloading directory failed.");
    EXPECT_FALSE(r.error->detail.empty());
    EXPECT_EQ(f.doc.pending_change_count(), 4u);  // still the document of the file before
    ASSERT_TRUE(ArchiveDocument::open(f.dir / "committed.img", {}).is_ok());
    EXPECT_EQ(ArchiveDocument::open(f.dir / "committed.img", {}).value->entries.size(), 4u);

    // Its offsets describe the old file: with the new one back in place it
    // neither commits nor exports until it is reopened.
    stdfs::rename(f.dir / "committed.img", f.archive);
    const fs::Result<CommitResult> again = f.doc.commit_rebuild(nullptr, false, {});
    ASSERT_FALSE(again.is_ok());
    EXPECT_EQ(again.error->message, kArchiveChangedMessage);
    EXPECT_FALSE(f.doc.export_all(f.dir.path, {}).is_ok());
    EXPECT_EQ(read_bytes(f.archive), committed);
}

}  // namespace
}  // namespace zedireve::app
