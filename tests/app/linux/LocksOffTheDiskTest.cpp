// The locks of archives and backup indexes on FUSE disks live off the disk,
// in the system's lock folder: a top folder that takes no new file refuses
// no commit, a kernel bind mount of a folder meets the disk's lock, a
// program through another FUSE layer neither shares nor breaks it, and
// programs taking one lock at once never fail. Each case mounts what it
// needs and skips, saying why, where it cannot.

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ArchiveDocument.h"
#include "app/ArchiveWriteLease.h"
#include "app/BackupManager.h"
#include "app/DocumentTestFiles.h"
#include "fs/FileLock.h"
#include "fs/LockFile.h"
#include "fs/SameFile.h"
#include "support/BackgroundTasks.h"
#include "support/BindfsMount.h"
#include "support/ExfatMount.h"
#include "support/KernelBindMount.h"
#include "support/NtfsMount.h"
#include "support/Processes.h"

namespace zedireve::app {
namespace {

using namespace doctest;

// What another program finds when it tries the lock at `lock_file` once,
// letting go of it when it got it.
enum class Found { Held, Free, Failed };

// Tries the lock at args[0] once: 0 busy, 1 taken (and let go), 2 failed.
const test::Helper kTryLock("try-lock", [](const test::HelperArgs& args) {
    fs::FileLock lock = fs::FileLock::acquire(args.at(0), std::chrono::milliseconds(0));
    const int code = lock.busy() ? 0 : lock.held() ? 1 : 2;
    lock.release();
    return code;
});

Found found_by_another_program(const stdfs::path& lock_file) {
    std::string why;
    const std::optional<int> code = test::run_child_program("try-lock", {lock_file.string()}, why);
    if (!code) return Found::Failed;
    return *code == 0 ? Found::Held : *code == 1 ? Found::Free : Found::Failed;
}

// Takes the lock at args[0] and lets go of it args[1] times, waiting up to
// 30 s each: the number of takes that failed, at most 255.
const test::Helper kTakeLockOften("take-lock-often", [](const test::HelperArgs& args) {
    const stdfs::path lock = args.at(0);
    const int takes = std::stoi(args.at(1));
    int failed = 0;
    for (int i = 0; i < takes; ++i)
        if (!fs::FileLock::acquire(lock, std::chrono::seconds(30)).held()) ++failed;
    return std::min(failed, 255);
});

class LocksOffTheDisk : public ::testing::Test {
protected:
    static void SetUpTestSuite() { disk_ = std::make_unique<test::ExfatMount>(); }
    static void TearDownTestSuite() { disk_.reset(); }
    void SetUp() override {
        if (!disk_->mounted()) GTEST_SKIP() << "no exFAT disk: " << disk_->skip_reason();
        if (fs::system_lock_folder().empty()) GTEST_SKIP() << "no shared lock folder on this machine";
        folder_ = disk_->root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        stdfs::create_directories(folder_ / "S");
    }
    static inline std::unique_ptr<test::ExfatMount> disk_;
    stdfs::path folder_;
};

// The disk and a bind mount of its folder S: one lock, whatever the
// spelling, and the later of two commits read before either wrote is
// refused instead of writing over the other's edits.
TEST_F(LocksOffTheDisk, AKernelBindMountOfAFolderMeetsTheDisksLock) {
    const stdfs::path archive = write_archive(folder_ / "S" / "a.img", {"a.dff", "b.txd", "c.col"});
    const test::KernelBindMount bind(folder_ / "S");
    if (!bind.mounted()) GTEST_SKIP() << bind.skip_reason();
    const stdfs::path through_bind = bind.root() / "A.IMG";
    ASSERT_TRUE(stdfs::exists(through_bind));
    EXPECT_EQ(archive_lock_path(through_bind), archive_lock_path(archive));
    EXPECT_EQ(archive_lock_path(archive).parent_path(), fs::system_lock_folder());

    ArchiveDocument on_disk = open_doc(archive);
    ArchiveDocument through = open_doc(through_bind);
    ASSERT_TRUE(on_disk.stage_delete({1}).is_ok());
    ASSERT_TRUE(through.stage_delete({2}).is_ok());
    {
        const fs::FileLock held = fs::FileLock::acquire(archive_lock_path(archive), std::chrono::milliseconds(0));
        ASSERT_TRUE(held.held());
        EXPECT_EQ(found_by_another_program(archive_lock_path(through_bind)), Found::Held);
    }
    expect_commits_to_meet(through, on_disk, archive_lock_path(archive));
    EXPECT_EQ(names_of(open_doc(archive)), (std::vector<std::string>{"a.dff", "c.col"}));
}

// A file shown through two mounts is one file, under its own name and
// under another spelling (exfat-fuse gives each spelling a node of its
// own): an entry named like the archive, extracted with overwrite through
// the bind mount, is refused.
TEST_F(LocksOffTheDisk, AnExtractionThroughAKernelBindMountLeavesTheArchiveAlone) {
    for (const char* entry : {"self.img", "SELF.IMG"}) {
        SCOPED_TRACE(entry);
        const stdfs::path archive = write_archive(folder_ / "S" / "self.img", {entry, "other.dff"});
        const test::KernelBindMount bind(folder_ / "S");
        if (!bind.mounted()) GTEST_SKIP() << bind.skip_reason();
        EXPECT_EQ(fs::same_file(archive, bind.root() / entry), fs::Sameness::Same);
        expect_extraction_onto_the_archive_refused(archive, bind.root(), kIsTheArchive);
        EXPECT_TRUE(stdfs::exists(folder_ / "S" / "other.dff"));
    }
}

// A bind mount of the folder S made through its other spelling s: the
// mount table spells its root as the kernel looked it up, the disk lists S.
// One file and one lock, whichever spelling the entry has, and an
// extraction with overwrite through the mount onto the archive is refused.
TEST_F(LocksOffTheDisk, ABindMountMadeThroughAnotherSpellingShowsTheListedFolder) {
    for (const char* entry : {"self.img", "SELF.IMG"}) {
        SCOPED_TRACE(entry);
        const stdfs::path archive = write_archive(folder_ / "S" / "self.img", {entry, "other.dff"});
        const test::KernelBindMount bind(folder_ / "s");
        if (!bind.mounted()) GTEST_SKIP() << bind.skip_reason();
        EXPECT_EQ(fs::same_file(archive, bind.root() / entry), fs::Sameness::Same);
        EXPECT_EQ(archive_lock_path(bind.root() / entry), archive_lock_path(archive));
        expect_extraction_onto_the_archive_refused(archive, bind.root(), kIsTheArchive);
        EXPECT_TRUE(stdfs::exists(folder_ / "S" / "other.dff"));
    }
}

// Program 1 holds an archive's lock on a disk; program 2 takes and lets go
// of its own lock through bindfs over that disk's top folder (another
// device, another lock); program 3, on the disk by another spelling, still
// finds the lock held. On exFAT, and on this machine's disk where bindfs's
// top folder is the archive's own folder.
TEST_F(LocksOffTheDisk, AProgramThroughBindfsBreaksNoLockOfTheDisk) {
    const test::ScratchDir plain;
    const struct {
        const char* what;
        stdfs::path top;            // the folder bindfs shows again
        stdfs::path archive;        // below it
        stdfs::path other_archive;  // another spelling of the archive on the disk
    } disks[] = {
        {"exFAT", disk_->root(), folder_ / "S" / "a.img", folder_ / "s" / "A.IMG"},
        {"this machine's disk", plain.path, plain.path / "a.img", plain.path / "." / "a.img"},
    };
    for (const auto& d : disks) {
        SCOPED_TRACE(d.what);
        write_archive(d.archive, {"a.dff"});
        const test::BindfsMount layer("", d.top);
        if (!layer.mounted()) GTEST_SKIP() << layer.skip_reason();
        const stdfs::path lock = archive_lock_path(d.archive);
        const fs::FileLock first = fs::FileLock::acquire(lock, std::chrono::milliseconds(0));
        ASSERT_TRUE(first.held());
        const stdfs::path layered_lock = archive_lock_path(layer.root() / d.archive.lexically_relative(d.top));
        EXPECT_EQ(found_by_another_program(layered_lock), Found::Free);
        EXPECT_TRUE(stdfs::exists(lock));
        EXPECT_EQ(archive_lock_path(d.other_archive), lock);
        EXPECT_EQ(found_by_another_program(archive_lock_path(d.other_archive)), Found::Held);
    }
}

// Mounts a case makes with mount --bind, let go of in the reverse order.
class BindMounts {
public:
    BindMounts() = default;
    BindMounts(const BindMounts&) = delete;
    BindMounts& operator=(const BindMounts&) = delete;
    ~BindMounts() {
        for (auto it = points_.rbegin(); it != points_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }
    bool add(const stdfs::path& folder, const stdfs::path& point) {
        if (::mount(folder.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
        points_.push_back(point);
        return true;
    }

private:
    std::vector<stdfs::path> points_;
};

// Two paths of one archive, each document read before either wrote, each
// with a delete staged: another program holding the lock through one keeps
// a commit through the other out; of two commits at once, one lands.
// `again` makes `other` lead to the archive again once a commit replaced it.
void expect_paths_to_share_one_lock(const stdfs::path& one, const stdfs::path& other,
                                    const std::function<void()>& again = [] {}) {
    EXPECT_EQ(archive_lock_path(other), archive_lock_path(one));
    EXPECT_EQ(fs::same_file(one, other), fs::Sameness::Same);
    {
        ArchiveDocument through_one = open_doc(one);
        ArchiveDocument through_other = open_doc(other);
        ASSERT_TRUE(through_one.stage_delete({1}).is_ok());
        ASSERT_TRUE(through_other.stage_delete({2}).is_ok());
        expect_commits_to_meet(through_other, through_one, archive_lock_path(one));
    }
    again();
    ArchiveDocument first = open_doc(one);
    ArchiveDocument second = open_doc(other);
    ASSERT_TRUE(first.stage_delete({first.entries.front().id}).is_ok());
    ASSERT_TRUE(second.stage_delete({second.entries.back().id}).is_ok());
    const std::vector<std::string> before = names_of(first);
    const std::optional<int> landed = one_of_two_commits_lands(first, second);
    ASSERT_TRUE(landed.has_value());
    std::vector<std::string> kept = before;
    kept.erase(*landed == 0 ? kept.begin() : kept.end() - 1);
    EXPECT_EQ(names_of(open_doc(one)), kept);
}

// The disk's folder d holds a/f.img; d is shown again at media, then d/sub
// is mounted over d/a, then d over itself: d/a/f.img now goes through the
// top mount to the file media/a/f.img shows, while the mount table still
// lists the hidden mount of sub at d/a. One file, one lock.
TEST_F(LocksOffTheDisk, AFolderHiddenByALaterMountTakesTheLockOfItsFile) {
    const stdfs::path d = folder_ / "d";
    stdfs::create_directories(d / "sub");
    stdfs::create_directories(d / "a");
    write_archive(d / "a" / "f.img", {"a.dff", "b.txd", "c.col", "d.ifp"});
    const test::KernelBindMount media(d);
    if (!media.mounted()) GTEST_SKIP() << media.skip_reason();
    BindMounts mounts;
    if (!mounts.add(d / "sub", d / "a") || !mounts.add(d, d)) GTEST_SKIP() << "mount --bind refused";
    ASSERT_TRUE(stdfs::exists(d / "a" / "f.img")) << "the top mount shows the folder's own files";
    expect_paths_to_share_one_lock(d / "a" / "f.img", media.root() / "a" / "f.img");
}

// A file mounted over another name (mount --bind a.img b.img), on exFAT and
// on this machine's disk: one file, one lock, whichever name holds it.
TEST_F(LocksOffTheDisk, AFileMountedOverAnotherNameTakesItsLock) {
    const test::ScratchDir plain;
    for (const stdfs::path& folder : {folder_ / "S", plain.path}) {
        SCOPED_TRACE(folder);
        const stdfs::path a = write_archive(folder / "a.img", {"a.dff"});
        const stdfs::path b = write_archive(folder / "b.img", {"b.dff"});
        BindMounts mounts;
        if (!mounts.add(a, b)) GTEST_SKIP() << "mount --bind refused";
        ASSERT_EQ(names_of(open_doc(b)), std::vector<std::string>{"a.dff"});
        EXPECT_EQ(fs::same_file(a, b), fs::Sameness::Same);
        EXPECT_EQ(archive_lock_path(b), archive_lock_path(a));
        const LockOfAnotherProgram held(archive_lock_path(b));
        ASSERT_TRUE(held.held());
        EXPECT_EQ(found_by_another_program(archive_lock_path(a)), Found::Held);
    }
}

// Z is mounted over H/a; h/A is another spelling of that folder, which the
// mount does not cover, so h/A/b/c.img reaches the disk's own H/a/b/c.img.
// The spelling the folders list goes through the mount to Z/b/c.img: it is
// not used, and a commit through the named path writes the named file.
TEST_F(LocksOffTheDisk, ARespellingThatLeadsIntoAnotherMountIsNotUsed) {
    stdfs::create_directories(folder_ / "H" / "a" / "b");
    stdfs::create_directories(folder_ / "Z" / "b");
    write_archive(folder_ / "H" / "a" / "b" / "c.img", {"a.dff", "b.txd", "c.col"});
    const stdfs::path over = write_archive(folder_ / "Z" / "b" / "c.img", {"z.dff", "y.txd"});
    const test::Bytes over_bytes = read_bytes(over);
    BindMounts mounts;
    if (!mounts.add(folder_ / "Z", folder_ / "H" / "a")) GTEST_SKIP() << "mount --bind refused";
    const stdfs::path named = folder_ / "h" / "A" / "b" / "c.img";
    ASSERT_EQ(names_of(open_doc(named)), (std::vector<std::string>{"a.dff", "b.txd", "c.col"}))
        << "the named path goes past the mount";
    const fs::PathFacts facts = fs::DiskQuestions().facts(named);
    EXPECT_NE(facts.final_path, folder_ / "H" / "a" / "b" / "c.img");
    EXPECT_NE(fs::same_file(named, folder_ / "H" / "a" / "b" / "c.img"), fs::Sameness::Same);

    ArchiveDocument doc = open_doc(named);
    ASSERT_TRUE(doc.stage_delete({doc.entries.front().id}).is_ok());
    const fs::Result<CommitResult> committed = doc.commit_rebuild(nullptr, false, {});
    if (committed.is_ok()) {
        EXPECT_EQ(names_of(open_doc(named)), (std::vector<std::string>{"b.txd", "c.col"}));
    } else {
        EXPECT_EQ(names_of(open_doc(named)), (std::vector<std::string>{"a.dff", "b.txd", "c.col"}));
    }
    EXPECT_EQ(read_bytes(over), over_bytes);
}

// exfat-fuse gives each spelling a node of its own: a commit through one
// spelling, read before another spelling's commit replaced the file, still
// sees that it changed, and two at once never both land.
TEST_F(LocksOffTheDisk, TwoSpellingsOfOneArchiveTakeOneLock) {
    stdfs::create_directories(folder_ / "X" / "Y");
    write_archive(folder_ / "X" / "Y" / "c.img", {"a.dff", "b.txd", "c.col", "d.ifp"});
    ASSERT_TRUE(stdfs::exists(folder_ / "x" / "y" / "C.IMG"));
    expect_paths_to_share_one_lock(folder_ / "X" / "Y" / "c.img", folder_ / "x" / "y" / "C.IMG");
}

// bindfs over the archive's folder shows it under another device, where the
// disk cannot tell whether a.img is the folder's a.img: two locks, and a
// doubt. A task of this program that leases the archive through one keeps
// another task's lease through the other waiting until it lets go (or its
// Cancel), as a lease of one lock file would.
TEST(DoubtfulPairs, ALeaseThroughOneWaitsForAnotherTasksThroughTheOther) {
    const test::ScratchDir plain;
    const stdfs::path archive = write_archive(plain.path / "a.img", {"a.dff"});
    const test::BindfsMount layer("", plain.path);
    if (!layer.mounted()) GTEST_SKIP() << layer.skip_reason();
    const stdfs::path through = layer.root() / "a.img";
    ASSERT_EQ(fs::same_file(archive, through), fs::Sameness::Unknown);
    ASSERT_NE(archive_lock_path(archive), archive_lock_path(through));
    for (const bool cancel_it : {false, true}) {
        SCOPED_TRACE(cancel_it ? "canceled" : "let go");
        std::optional<ArchiveWriteLease> held = ArchiveWriteLease::try_acquire(archive);
        ASSERT_TRUE(held.has_value());
        std::atomic<bool> cancel{false};
        std::atomic<bool> ended{false};
        std::atomic<bool> let_go{false};
        bool taken = false;
        bool after_let_go = false;
        std::thread other([&] {
            const fs::Result<ArchiveWriteLease> lease = ArchiveWriteLease::acquire(through, &cancel);
            taken = lease.is_ok();
            after_let_go = let_go;
            ended = true;
        });
        EXPECT_TRUE(test::wait_until([&] { return ended || fs::FileLock::takers_waiting_here() != 0; }));
        EXPECT_FALSE(ended) << "the lease through the other mount was taken at once";
        if (cancel_it) {
            cancel = true;
        } else {
            let_go = true;
            held.reset();
        }
        EXPECT_TRUE(test::wait_until([&] { return ended.load(); }));
        cancel = true;
        held.reset();
        other.join();
        EXPECT_EQ(taken, !cancel_it);
        EXPECT_EQ(after_let_go, !cancel_it);
    }
}

// Two spellings of one backup folder on exFAT, each a node of its own:
// backups made through them in turn each read the index the other wrote,
// never a shorter one the other spelling's node still shows.
TEST_F(LocksOffTheDisk, BackupsThroughTwoSpellingsOfOneFolderKeepEveryRecord) {
    stdfs::create_directories(folder_ / "S2" / "bk");
    const stdfs::path archive = write_archive(folder_ / "a.img", {"a.dff", "b.txd"});
    BackupManager one(folder_ / "S2" / "bk");
    BackupManager other(folder_ / "s2" / "BK");
    constexpr std::size_t kBackups = 6;
    for (std::size_t i = 0; i < kBackups; ++i) {
        SCOPED_TRACE(i);
        BackupManager& through = i % 2 == 0 ? one : other;
        const fs::Result<BackupRecord> made = through.create_backup(archive, BackupKind::Manual, "");
        ASSERT_TRUE(made.is_ok()) << made.error->message << " " << made.error->detail;
    }
    EXPECT_EQ(one.list_backups(archive).size(), kBackups);
    EXPECT_EQ(other.list_backups(archive).size(), kBackups);
}

// lowntfs-3g opens a file by its short 8.3 alias too, which no listing
// shows: the alias is the long name's file, with its lock, and a commit
// through it replaces the file under the long name.
TEST(NtfsShortNames, AnAliasTakesTheLongNamesLockAndACommitKeepsTheLongName) {
    const test::NtfsMount disk(false, "windows_names");
    if (!disk.mounted()) GTEST_SKIP() << "no NTFS disk: " << disk.skip_reason();
    const stdfs::path folder = disk.root() / "Long Folder Name";
    stdfs::create_directory(folder);
    const stdfs::path archive = write_archive(folder / "SecondArchive.img", {"a.dff", "b.txd", "c.col", "d.ifp"});
    const auto alias = [](const stdfs::path& file, const std::string& name) {
        return ::setxattr(file.c_str(), "system.ntfs_dos_name", name.data(), name.size(), 0) == 0;
    };
    if (!alias(archive, "SECOND~1.IMG") || !alias(folder, "LONGFO~1"))
        GTEST_SKIP() << "the driver sets no short name: " << std::strerror(errno);
    const stdfs::path through_alias = disk.root() / "LONGFO~1" / "SECOND~1.IMG";
    if (!stdfs::exists(through_alias)) GTEST_SKIP() << "the driver opens no short name";
    // A commit makes a new file, which has no short name of its own.
    const auto alias_again = [&] { ASSERT_TRUE(alias(archive, "SECOND~1.IMG")); };
    expect_paths_to_share_one_lock(archive, through_alias, alias_again);
    alias_again();

    ArchiveDocument doc = open_doc(through_alias);
    ASSERT_TRUE(doc.stage_delete({doc.entries.front().id}).is_ok());
    const fs::Result<CommitResult> committed = doc.commit_rebuild(nullptr, false, {});
    ASSERT_TRUE(committed.is_ok()) << committed.error->message << " " << committed.error->detail;
    std::vector<std::string> listed;
    for (const stdfs::directory_entry& e : stdfs::directory_iterator(folder)) listed.push_back(e.path().filename().string());
    EXPECT_EQ(listed, std::vector<std::string>{"secondarchive.img"}) << "ignore_case lists names in lower case";
    EXPECT_EQ(names_of(open_doc(archive)).size(), 1u);
}

// A bind mount of the folder made through its short alias: the mount table
// spells its root LONGFO~1, which no listing shows. Its files are the long
// name's, with the long name's lock.
TEST(NtfsShortNames, ABindMountThroughAnAliasTakesTheLongNamesLock) {
    const test::NtfsMount disk(false, "windows_names");
    if (!disk.mounted()) GTEST_SKIP() << "no NTFS disk: " << disk.skip_reason();
    const stdfs::path folder = disk.root() / "Long Folder Name";
    stdfs::create_directory(folder);
    const stdfs::path archive = write_archive(folder / "SecondArchive.img", {"a.dff", "b.txd", "c.col", "d.ifp"});
    const std::string alias = "LONGFO~1";
    if (::setxattr(folder.c_str(), "system.ntfs_dos_name", alias.data(), alias.size(), 0) != 0)
        GTEST_SKIP() << "the driver sets no short name: " << std::strerror(errno);
    if (!stdfs::exists(disk.root() / alias)) GTEST_SKIP() << "the driver opens no short name";
    const test::KernelBindMount bind(disk.root() / alias);
    if (!bind.mounted()) GTEST_SKIP() << bind.skip_reason();
    const stdfs::path through_bind = bind.root() / "SecondArchive.img";
    {
        const LockOfAnotherProgram held(archive_lock_path(through_bind));
        ASSERT_TRUE(held.held());
        EXPECT_EQ(found_by_another_program(archive_lock_path(archive)), Found::Held);
    }
    expect_paths_to_share_one_lock(archive, through_bind);
}

// Four programs take and let go of one archive's lock on NTFS, whose driver
// now and then fails a create while another program removes the name.
TEST(NtfsLockTakers, FourProgramsTakingOneLockNeverFail) {
    const test::NtfsMount disk(false);
    if (!disk.mounted()) GTEST_SKIP() << "no NTFS disk: " << disk.skip_reason();
    const stdfs::path lock = archive_lock_path(write_archive(disk.root() / "a.img", {"a.dff"}));
    constexpr int kPrograms = 4;
    constexpr int kTakes = 2000;
    std::vector<std::unique_ptr<test::ChildProgram>> children;
    for (int p = 0; p < kPrograms; ++p)
        children.push_back(std::make_unique<test::ChildProgram>(
            "take-lock-often", test::HelperArgs{lock.string(), std::to_string(kTakes)}));
    for (const auto& child : children) {
        const std::optional<int> code = child->wait();
        ASSERT_TRUE(code.has_value()) << child->why();
        EXPECT_EQ(*code, 0) << "takes that failed in one program (above 128: ended by a signal)";
    }
    EXPECT_FALSE(stdfs::exists(lock));
}

// The share as the run as another user finds it.
constexpr const char* kShareVariable = "ZEDIREVE_TEST_CLOSED_TOP_SHARE";

// bindfs, open to other users, over a folder of root's that others may not
// write (a desktop's network shares, a mount of /), with a folder inside
// open to all: another user commits there with a backup, recorded.
TEST(ClosedTopFolder, AnotherUserCommitsWithItsBackupRecorded) {
    const test::BindfsMount disk("allow_other");
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    if (fs::system_lock_folder().empty()) GTEST_SKIP() << "no shared lock folder on this machine";
    ASSERT_EQ(::chmod(disk.underneath().c_str(), 0755), 0);
    const stdfs::path share = disk.underneath() / "share";
    stdfs::create_directory(share);
    ASSERT_EQ(::chmod(share.c_str(), 0777), 0);
    write_archive(share / "a.img", {"a.dff", "b.txd"});
    ASSERT_EQ(::chmod((share / "a.img").c_str(), 0666), 0);
    std::string why;
    const std::optional<int> code = test::run_case_as_other_user(
        "ClosedTopFolderAsAnotherUser.CommitsWithItsBackupRecorded", {{kShareVariable, (disk.root() / "share").string()}},
        why);
    if (!code) GTEST_SKIP() << why;
    EXPECT_EQ(*code, 0) << "see the run's output above";
    EXPECT_EQ(names_of(open_doc(share / "a.img")), std::vector<std::string>{"b.txd"});
}

TEST(ClosedTopFolderAsAnotherUser, CommitsWithItsBackupRecorded) {
    const char* share_text = std::getenv(kShareVariable);
    if (std::getenv(test::kOtherUserMark) == nullptr || share_text == nullptr)
        GTEST_SKIP() << "run by ClosedTopFolder as another user";
    const stdfs::path share = share_text;
    const stdfs::path probe = share.parent_path() / "probe";
    std::error_code ec;
    if (stdfs::create_directory(probe, ec) || ec != std::errc::permission_denied)
        GTEST_SKIP() << "the top folder takes a new file here";
    const stdfs::path archive = share / "a.img";
    BackupManager backups(share / "backups");
    ArchiveDocument doc = open_doc(archive);
    ASSERT_TRUE(doc.stage_delete({1}).is_ok());
    const fs::Result<CommitResult> committed = doc.commit_rebuild(&backups, true, {});
    ASSERT_TRUE(committed.is_ok()) << committed.error->message << " " << committed.error->detail;
    ASSERT_TRUE(committed.value->backup.has_value());
    const fs::Result<BackupRecord> manual = backups.create_backup(archive, BackupKind::Manual, "");
    ASSERT_TRUE(manual.is_ok()) << manual.error->message << " " << manual.error->detail;
    EXPECT_EQ(backups.list_backups(archive).size(), 2u);
}

}  // namespace
}  // namespace zedireve::app
