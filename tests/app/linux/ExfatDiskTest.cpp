// Backups, restores and commits on a real exFAT disk through FUSE, where
// link() fails with EPERM, renameat2(RENAME_NOREPLACE) with EINVAL and times
// come in coarse steps. One fresh file system for the suite; the cases skip,
// saying why, where it cannot be mounted.

#include <fcntl.h>
#include <locale.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#include "app/ArchiveController.h"
#include "app/BackupManager.h"
#include "app/BackupTestFiles.h"
#include "app/BatchProcessor.h"
#include "app/DocumentTestFiles.h"
#include "fs/GuardedReplace.h"
#include "app/linux/NamePairs.h"
#include "core/ImgExtractor.h"
#include "fs/FileLock.h"
#include "fs/FileOutput.h"
#include "fs/Identity.h"
#include "fs/LockFile.h"
#include "fs/NameCase.h"
#include "fs/RangeReader.h"
#include "fs/SameFile.h"
#include "support/BackgroundTasks.h"
#include "support/ExfatMount.h"
#include "support/Leftovers.h"
#include "support/Processes.h"
#include "support/RawImgWriter.h"

namespace zedireve::app {
namespace {

using namespace doctest;
using test::folder_names;

// The mount id the kernel gives for `path`, asked of statx itself, not of
// the stamps under test; nothing where it gives none.
std::optional<std::uint64_t> kernel_mount_id(const stdfs::path& path) {
#ifdef STATX_MNT_ID
    struct statx status{};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &status) == 0 && (status.stx_mask & STATX_MNT_ID) != 0)
        return status.stx_mnt_id;
#endif
    (void)path;
    return std::nullopt;
}

class ExfatDisk : public ::testing::Test {
protected:
    static void SetUpTestSuite() { disk_ = std::make_unique<test::ExfatMount>(); }
    static void TearDownTestSuite() { disk_.reset(); }
    void SetUp() override {
        if (!disk_->mounted()) GTEST_SKIP() << "no exFAT disk: " << disk_->skip_reason();
        folder_ = disk_->root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        stdfs::create_directory(folder_);
    }
    static inline std::unique_ptr<test::ExfatMount> disk_;
    stdfs::path folder_;  // this case's folder on the disk
};

TEST_F(ExfatDisk, BackupsTakeCounterNamesAndRestore) {
    const stdfs::path archive = write_archive(folder_ / "gta3.img", {"a.dff", "b.txd"});
    const test::Bytes first_bytes = read_bytes(archive);
    // The disk has neither way to take a name without replacing what is there ...
    errno = 0;
    EXPECT_NE(::link(archive.c_str(), (folder_ / "link.img").c_str()), 0);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_NE(::renameat2(AT_FDCWD, archive.c_str(), AT_FDCWD, (folder_ / "moved.img").c_str(), RENAME_NOREPLACE), 0);
    EXPECT_EQ(errno, EINVAL);
    // ... and a file written beside a name still takes only a free one.
    for (const char* name : {"gta3.img", "free.img"}) {
        fs::FileOutput out;
        ASSERT_TRUE(out.create(folder_ / name, ".tmp", fs::Creation::NewFile));
        ASSERT_TRUE(out.write("x", 1));
        EXPECT_EQ(out.commit(false), std::string(name) == "free.img") << name;
    }
    EXPECT_EQ(read_bytes(archive), first_bytes);
    EXPECT_EQ(folder_names(folder_), (std::set<std::string>{"free.img", "gta3.img"}));
    // Both backups are made at one second, as a busy machine may not.
    detail::BackupStepHooks one_second;
    one_second.clock = [] { return test::kBackupTime; };
    BackupManager manager(folder_ / "backups");
    const fs::Result<BackupRecord> first =
        detail::create_backup_with(manager, archive, BackupKind::Manual, "", one_second);
    ASSERT_TRUE(first.is_ok()) << first.error->message << " " << first.error->detail;
    const fs::Result<BackupRecord> second =
        detail::create_backup_with(manager, archive, BackupKind::Manual, "", one_second);
    ASSERT_TRUE(second.is_ok()) << second.error->message << " " << second.error->detail;
    EXPECT_EQ(first.value->id, "gta3_20261215_090000_manual.img");
    EXPECT_EQ(second.value->id, "gta3_20261215_090000_manual_1.img");
    EXPECT_EQ(read_bytes(first.value->backup_file_path), first_bytes);
    EXPECT_EQ(read_bytes(second.value->backup_file_path), first_bytes);

    // The restore backs up what it replaces, the same way.
    write_archive(archive, {"c.col"});
    const test::Bytes replaced = read_bytes(archive);
    const fs::Result<void> restored = detail::restore_backup_with(manager, *first.value, {}, one_second);
    ASSERT_TRUE(restored.is_ok()) << restored.error->message << " " << restored.error->detail;
    EXPECT_EQ(read_bytes(archive), first_bytes);
    const std::vector<BackupRecord> listed = manager.list_backups(archive);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(read_bytes(listed[0].backup_file_path), replaced);
    EXPECT_EQ(folder_names(manager.backup_dir),
              (std::set<std::string>{"backups_index.json", listed[0].id, listed[1].id, listed[2].id}));
    EXPECT_EQ(folder_names(folder_), (std::set<std::string>{"backups", "free.img", "gta3.img"}));
}

TEST_F(ExfatDisk, CommitWithItsAutomaticBackup) {
    const stdfs::path archive = write_archive(folder_ / "gta3.img", {"a.dff", "b.txd", "c.col"});
    const test::Bytes before = read_bytes(archive);
    ArchiveDocument doc = open_doc(archive);
    ASSERT_TRUE(doc.stage_rename(2, "renamed.txd").is_ok());
    ASSERT_EQ(*doc.stage_delete({3}).value, 1u);
    BackupManager backups(folder_ / "backups");
    const fs::Result<CommitResult> r = doc.commit_rebuild(&backups, true, {});
    ASSERT_TRUE(r.is_ok()) << r.error->message << " " << r.error->detail;
    ASSERT_TRUE(r.value->backup.has_value());
    EXPECT_EQ(read_bytes(r.value->backup->backup_file_path), before);
    EXPECT_EQ(names_of(open_doc(archive)), (std::vector<std::string>{"a.dff", "renamed.txd"}));
    EXPECT_EQ(folder_names(folder_), (std::set<std::string>{"backups", "gta3.img"}));
    EXPECT_EQ(folder_names(backups.backup_dir), (std::set<std::string>{"backups_index.json", r.value->backup->id}));
}

// Backs up args[1] into the folder args[0] and ends (0) just before the
// index is saved; 1 when it got past that.
const test::Helper kBackUpUntilTheIndex("back-up-until-the-index", [](const test::HelperArgs& args) {
    const BackupManager manager(args.at(0));
    detail::BackupStepHooks hooks;
    hooks.before_index_save = [] { ::_exit(0); };
    detail::create_backup_with(manager, args.at(1), BackupKind::Manual, "", hooks);
    return 1;
});

// A backup killed after its copy took its name and before its record
// leaves the copy and its mark: the next look at the folder removes both.
TEST_F(ExfatDisk, ABackupKilledBeforeItsRecordLeavesNothing) {
    const stdfs::path archive = write_archive(folder_ / "gta3.img", {"a.dff", "b.txd"});
    const BackupManager manager(folder_ / "backups");
    std::string why;
    const std::optional<int> code =
        test::run_child_program("back-up-until-the-index", {manager.backup_dir.string(), archive.string()}, why);
    ASSERT_TRUE(code.has_value()) << why;
    ASSERT_EQ(*code, 0);
    EXPECT_EQ(folder_names(manager.backup_dir).size(), 2u) << "the copy and its mark";
    // The index's lock file, off the disk in the system's lock folder, as every lock through FUSE.
    const stdfs::path index_lock = fs::lock_file_path(manager.index_path());
    EXPECT_EQ(index_lock.parent_path(), fs::system_lock_folder());
    EXPECT_TRUE(stdfs::exists(index_lock));
    test::age_temporaries(manager.backup_dir);
    EXPECT_TRUE(manager.list_backups({}).empty());
    EXPECT_EQ(folder_names(manager.backup_dir), std::set<std::string>{});
    EXPECT_FALSE(stdfs::exists(index_lock));
}

// A program in another pid namespace lists the backups while one is made:
// the copy stays held through FUSE too, and the backup succeeds.
TEST_F(ExfatDisk, ACopyListedFromAnotherPidNamespaceIsKept) {
    const stdfs::path archive = write_archive(folder_ / "gta3.img", {"a.dff", "b.txd"});
    const BackupManager manager(folder_ / "backups");
    const test::BackupListedElsewhere run = test::back_up_while_listed_from_another_pid_namespace(manager, archive);
    if (!run.skip_reason.empty()) GTEST_SKIP() << run.skip_reason;
    EXPECT_EQ(run.lister, 0);
    ASSERT_TRUE(run.backup.is_ok()) << run.backup.error->message << " " << run.backup.error->detail;
    EXPECT_EQ(read_bytes(run.backup.value->backup_file_path), read_bytes(archive));
    EXPECT_EQ(folder_names(manager.backup_dir), (std::set<std::string>{"backups_index.json", run.backup.value->id}));
}

// The first look at the folder knows a record's copy under any letter case
// of its name or of the folder (one file to the disk, two inode numbers to
// FUSE): what a dead backup left beside it (its mark, its temporary whose
// empty claim the copy would look like) goes, the recorded copies stay.
TEST_F(ExfatDisk, TheFirstLookKnowsRecordedCopiesUnderAnyLetterCase) {
    const stdfs::path folder = folder_ / "backups";
    stdfs::create_directory(folder);
    const std::string dead = "." + std::to_string(test::ended_process_id()) + ".";
    test::write_text_file(folder / "a_manual.img", "moved, recorded");
    test::write_text_file(folder / ("a_manual.img" + dead + "1.linkmark"), "");
    test::write_text_file(folder / "b_manual.img", "");  // an empty archive's copy
    test::write_text_file(folder / ("b_manual.img" + dead + "2.copytmp"), "");
    const BackupManager manager(folder_ / "BACKUPS");
    std::vector<BackupRecord> records(2);
    records[0].id = "A_MANUAL.IMG";
    records[1].id = "b_manual.img";
    records[0].backup_file_path = folder / "A_MANUAL.IMG";
    records[1].backup_file_path = folder / "b_manual.img";
    ASSERT_TRUE(manager.save_index(records).is_ok());
    test::age_temporaries(folder);
    EXPECT_EQ(manager.list_backups({}).size(), 2u);
    EXPECT_EQ(folder_names(folder), (std::set<std::string>{"a_manual.img", "b_manual.img", "backups_index.json"}));
}

// Through FUSE two letter cases of a name are two inode numbers, and a
// rename over one while the other is open brings the disk down: identities,
// locks and the extraction's refusal go by the name the folder lists.
TEST_F(ExfatDisk, TwoLetterCasesOfANameAreOneFile) {
    const stdfs::path archive = write_archive(folder_ / "gta3.img", {"a.dff", "GTA3.IMG"});
    const stdfs::path upper = folder_ / "GTA3.IMG";
    const test::Bytes before = read_bytes(archive);
    EXPECT_EQ(fs::same_file(archive, upper), fs::Sameness::Same);
    EXPECT_EQ(fs::same_entry(archive, upper), fs::Sameness::Same);
    EXPECT_EQ(archive_lock_path(upper), archive_lock_path(archive));
    const fs::FileLock held = fs::FileLock::acquire(archive_lock_path(archive), std::chrono::milliseconds(0));
    ASSERT_TRUE(held.held());
    EXPECT_TRUE(fs::FileLock::acquire(archive_lock_path(upper), std::chrono::milliseconds(0)).busy());

    ArchiveDocument doc = open_doc(upper);
    core::ExtractionOptions options;
    options.overwrite = true;
    const fs::Result<core::ExtractionResult> r = doc.export_entries({1, 2}, folder_, options);
    ASSERT_TRUE(r.is_ok()) << r.error->message << " " << r.error->detail;
    EXPECT_EQ(r.value->extracted, 1u);
    ASSERT_EQ(r.value->failures.size(), 1u);
    EXPECT_EQ(r.value->failures[0].message, "Extraction target is the archive being read.");
    EXPECT_EQ(read_bytes(archive), before);
    EXPECT_EQ(folder_names(folder_), (std::set<std::string>{"a.dff", "gta3.img"}));
    EXPECT_EQ(archive_lock_path(archive).parent_path(), fs::system_lock_folder());
    EXPECT_TRUE(stdfs::exists(archive_lock_path(archive)));
}

// The disk folds every letter through its up-case table, é to É as a to A:
// so do identities, keys, locks and the refusal to extract onto the archive.
TEST_F(ExfatDisk, TwoLetterCasesBeyondAToZAreOneFile) {
    const stdfs::path archive = write_archive(folder_ / "\xC3\xA9t\xC3\xA9.img", {"a.dff"});  // été.img
    const stdfs::path upper = folder_ / "\xC3\x89T\xC3\x89.img";                             // ÉTÉ.img
    const test::Bytes before = read_bytes(archive);
    ASSERT_TRUE(stdfs::exists(upper)) << "this disk tells \xC3\xA9 from \xC3\x89";
    EXPECT_EQ(fs::same_file(archive, upper), fs::Sameness::Same);
    EXPECT_EQ(fs::same_entry(archive, upper), fs::Sameness::Same);
    EXPECT_EQ(archive_lock_path(upper), archive_lock_path(archive));
    {
        const fs::FileLock held =
            fs::FileLock::acquire(archive_lock_path(archive), std::chrono::milliseconds(0));
        ASSERT_TRUE(held.held());
        EXPECT_TRUE(fs::FileLock::acquire(archive_lock_path(upper), std::chrono::milliseconds(0)).busy());
    }

    core::ImgEntry entry;
    entry.name = "a.dff";
    entry.offset_sectors = 1;
    entry.streaming_size = 1;
    const fs::Result<void> r = core::ImgExtractor::extract_entry_to_file(archive, entry, upper, true);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, "Extraction target is the archive being read.");
    EXPECT_EQ(read_bytes(archive), before);
    EXPECT_EQ(folder_names(folder_), std::set<std::string>{"\xC3\xA9t\xC3\xA9.img"});
}

// Pairs of names that exFAT's up-case table keeps apart, and pairs it joins.
constexpr test::NamePair kExfatPairs[] = {
    {"dotless i, I", "kap\xC4\xB1.img", "KAPI.img", false},
    {"long s, S", "\xC5\xBF" "ky.img", "SKY.img", false},
    {"micro sign, capital mu", "\xC2\xB5.img", "\xCE\x9C.img", false},
    {"sharp s, capital sharp s", "stra\xC3\x9F" "e.img", "STRA\xE1\xBA\x9E" "E.img", false},
    {"turned a, capital turned a", "\xC9\x90.img", "\xE2\xB1\xAF.img", false},
    {"e acute", "\xC3\xA9t\xC3\xA9.img", "\xC3\x89T\xC3\x89.img", true},
    {"final sigma, capital sigma", "\xCF\x82.img", "\xCE\xA3.img", true},
    {"y diaeresis", "\xC3\xBF.img", "\xC5\xB8.img", true},
};

std::vector<std::string> name_pair_mismatches(const stdfs::path& folder) {
    return test::name_pair_mismatches(folder, kExfatPairs);
}

TEST_F(ExfatDisk, NamesAreOneFileExactlyWhereTheDisksTableJoinsThem) {
    EXPECT_EQ(name_pair_mismatches(folder_), std::vector<std::string>{});
}

// The same in a program that has no locale at hand, not even C.UTF-8: the
// disk's fold is the program's own.
TEST_F(ExfatDisk, NamesAreJoinedAsTheDiskDoesWithNoLocale) {
    std::string why;
    const std::optional<int> code = test::run_case_without_locales("ExfatDisk.NamesWithNoLocaleInside", why);
    if (!code) GTEST_SKIP() << why;
    EXPECT_EQ(*code, 0) << "see the run's output above";
}

TEST_F(ExfatDisk, NamesWithNoLocaleInside) {
    if (std::getenv(test::kNoLocaleMark) == nullptr)
        GTEST_SKIP() << "run by NamesAreJoinedAsTheDiskDoesWithNoLocale, with the locales hidden";
    const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    ASSERT_EQ(utf8, locale_t{}) << "C.UTF-8 still loads";
    EXPECT_EQ(name_pair_mismatches(folder_), std::vector<std::string>{});
}

// Two letter cases of a name are one directory entry. A commit through
// `gta3.img` of a file listed as `GTA3.IMG` keeps the listing, and so does a
// restore; a backup recorded under one spelling restores into a tab opened
// by the other. Through FUSE the two spellings are two nodes, and the one
// not listed may show the file as it was: tabs read the listed one.
TEST_F(ExfatDisk, LetterCasesOfANameAreOneEntryToCommitsAndRestores) {
    const stdfs::path listed = write_archive(folder_ / "GTA3.IMG", {"a.dff", "b.txd", "c.col"});
    const stdfs::path lower = folder_ / "gta3.img";
    const test::ScratchDir elsewhere;
    ArchiveController ctl(elsewhere / "settings.json");
    ctl.backup_manager.set_backup_directory(folder_ / "backups");
    const auto finish = [&ctl] {
        EXPECT_TRUE(test::wait_idle(ctl, std::chrono::seconds(60)));
        std::vector<AsyncCompletion> done = ctl.poll_completions();
        EXPECT_EQ(done.size(), 1u);
        return done.empty() ? AsyncCompletion{} : std::move(done.front());
    };
    const fs::Result<BackupRecord> made = ctl.backup_manager.create_backup(lower, BackupKind::Manual, "");
    ASSERT_TRUE(made.is_ok()) << made.error->message << " " << made.error->detail;

    ctl.start_open_archive(lower);
    ASSERT_TRUE(finish().success);
    ASSERT_TRUE(ctl.documents[0]->stage_delete({1}).is_ok());
    ctl.start_commit_active(true);
    const AsyncCompletion committed = finish();
    ASSERT_TRUE(committed.success) << committed.message << " " << committed.detail;
    EXPECT_EQ(folder_names(folder_), (std::set<std::string>{"GTA3.IMG", "backups"}));
    EXPECT_EQ(names_of(*ctl.documents[0]), (std::vector<std::string>{"b.txd", "c.col"}));
    EXPECT_EQ(names_of(open_doc(listed)), (std::vector<std::string>{"b.txd", "c.col"}));

    // Recorded as `gta3.img`, restored into the tab that shows `GTA3.IMG`.
    ctl.start_open_archive(listed);
    ASSERT_TRUE(finish().success);
    ASSERT_EQ(ctl.documents.size(), 1u);
    ctl.start_restore_backup(*made.value, 0);
    const AsyncCompletion restored = finish();
    ASSERT_TRUE(restored.success) << restored.message << " " << restored.detail;
    EXPECT_EQ(read_bytes(listed), read_bytes(made.value->backup_file_path));
    EXPECT_EQ(names_of(*ctl.documents[0]), (std::vector<std::string>{"a.dff", "b.txd", "c.col"}));
    EXPECT_EQ(folder_names(folder_), (std::set<std::string>{"GTA3.IMG", "backups"}));
}

// Gives the file the modification time `modified_ns`, as the disk keeps it
// when a rewrite falls in the time step of the last look at the file.
void set_modified_time(const stdfs::path& file, std::int64_t modified_ns) {
    const timespec time{static_cast<time_t>(modified_ns / 1'000'000'000), static_cast<long>(modified_ns % 1'000'000'000)};
    const timespec times[2] = {time, time};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << std::strerror(errno);
}

// A stamp kept past the kernel forgetting the file (a new inode number
// here) still finds the file unchanged.
TEST_F(ExfatDisk, AStampOutlivesTheFilesInodeNumber) {
    const stdfs::path archive = write_archive(folder_ / "gta3.img", {"a.dff", "b.txd"});
    ArchiveDocument doc = open_doc(archive);
    EXPECT_FALSE(fs::file_ids_last(archive));
    EXPECT_TRUE(fs::file_ids_last(stdfs::temp_directory_path()));
    const std::optional<fs::FileStamp> before = fs::read_file_stamp(archive);
    ASSERT_TRUE(before);
    bool renumbered = false;
    for (int attempt = 0; attempt < 3 && !renumbered; ++attempt) {
        if (!test::drop_dentries_and_inodes()) GTEST_SKIP() << "the kernel's caches cannot be dropped here";
        const std::optional<fs::FileStamp> now = fs::read_file_stamp(archive);
        ASSERT_TRUE(now);
        renumbered = now->file_id != before->file_id;
    }
    if (!renumbered) GTEST_SKIP() << "the kernel kept the file's inode through three cache drops; no new number to test";
    EXPECT_TRUE(doc.check_unchanged_on_disk().is_ok());
}

// Two entries whose names differ only in case give one file here: the later
// one waits for the earlier, however far apart the run hands them out, and
// then replaces it, or with overwrite off is skipped.
TEST_F(ExfatDisk, NamesOfOneFileAreExtractedInItemOrder) {
    std::vector<std::string> names = {"A.DFF"};
    for (int i = 0; i < 64; ++i) names.push_back("f" + std::to_string(i) + ".dff");  // past the first batch
    names.push_back("a.dff");
    const stdfs::path archive = write_archive(folder_ / "gta3.img", names);
    const ArchiveDocument doc = open_doc(archive);
    std::vector<std::uint64_t> ids;
    for (const DocumentEntry& e : doc.entries) ids.push_back(e.id);
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite);
        const stdfs::path out = folder_ / (overwrite ? "replaced" : "skipped");
        stdfs::create_directory(out);
        core::ExtractionOptions options;
        options.overwrite = overwrite;
        options.workers = 4;
        const fs::Result<core::ExtractionResult> r = doc.export_entries(ids, out, options);
        ASSERT_TRUE(r.is_ok()) << r.error->message << " " << r.error->detail;
        EXPECT_EQ(r.value->extracted, overwrite ? 66u : 65u);
        EXPECT_EQ(r.value->skipped, overwrite ? 0u : 1u);
        EXPECT_TRUE(r.value->failures.empty());
        EXPECT_EQ(folder_names(out).size(), 65u);
        EXPECT_EQ(read_bytes(out / "a.dff"), test::pattern_bytes(test::kRawSector, overwrite ? 65 : 0));
    }
}

// Without a change time and with whole-second modification times, a rewrite
// in place within the time step of the open keeps the stamp: the directory's
// bytes show it, so the export and the commit refuse.
TEST_F(ExfatDisk, AnInPlaceRewriteWithinOneTimeStepIsSeenByTheDirectory) {
    const stdfs::path archive = write_archive(folder_ / "gta3.img", {"a.dff", "b.txd", "c.col"});
    ArchiveDocument doc = open_doc(archive);
    ASSERT_TRUE(doc.disk_stamp());
    rename_first_entry_in_place(archive, "z.dff");
    set_modified_time(archive, doc.disk_stamp()->modified_ns);
    const test::Bytes rewritten = read_bytes(archive);
    EXPECT_TRUE(check_archive_unchanged(doc.real_path(), doc.disk_stamp()).is_ok()) << "the stamp alone misses it";

    const stdfs::path out = folder_ / "out";
    stdfs::create_directory(out);
    const fs::Result<core::ExtractionResult> exported = doc.export_all(out, {});
    ASSERT_FALSE(exported.is_ok());
    EXPECT_EQ(exported.error->message, kArchiveChangedMessage);
    ASSERT_TRUE(doc.stage_rename(2, "renamed.txd").is_ok());
    const fs::Result<CommitResult> r = doc.commit_rebuild(nullptr, false, {});
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, kArchiveChangedMessage);
    EXPECT_EQ(read_bytes(archive), rewritten);
    EXPECT_EQ(folder_names(folder_), (std::set<std::string>{"gta3.img", "out"}));
    EXPECT_EQ(folder_names(out), std::set<std::string>{});
}

// A mount placed over the archive's folder during a commit, holding an
// archive of the same size, times and directory (on this disk the stamp
// keeps no node id, nor a change time of its own): the last look before the
// replacement sees that the name is reached through another mount, and the
// commit is refused, both files as they were. (Its temporary, made before
// the mount, stays under it.)
TEST_F(ExfatDisk, AMountPlacedOverTheArchivesFolderDuringACommitIsRefused) {
    const stdfs::path folder = folder_ / "S";
    const stdfs::path other = folder_ / "T";
    stdfs::create_directory(folder);
    stdfs::create_directory(other);
    const stdfs::path archive = write_archive(folder / "a.img", {"a.dff", "b.txd"});
    test::Bytes look_alike = read_bytes(archive);
    look_alike.back() ^= 0xFF;  // a payload byte: the same directory
    write_bytes(other / "a.img", look_alike);
    ArchiveDocument doc = open_doc(archive);
    ASSERT_TRUE(doc.disk_stamp());
    set_modified_time(other / "a.img", doc.disk_stamp()->modified_ns);
    const std::optional<std::uint64_t> mount_id = kernel_mount_id(archive);
    if (!mount_id) GTEST_SKIP() << "the system gives no mount id (statx STATX_MNT_ID)";
    EXPECT_EQ(doc.disk_stamp()->mount_id, *mount_id);
    const test::Bytes archive_before = read_bytes(archive);
    ASSERT_TRUE(doc.stage_rename(1, "renamed.dff").is_ok());

    struct Overmount {
        stdfs::path at;
        ~Overmount() {
            if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
        }
    } overmount;
    std::optional<fs::FileStamp> seen;  // the archive's name as the last look reads it
    core::BuildOptions options;
    options.progress = [&](std::size_t current, std::size_t, std::string_view name) {
        if (current != 0 || name != kCommitPhaseReplace || !overmount.at.empty()) return;
        ASSERT_EQ(::mount(other.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        overmount.at = folder;
        seen = fs::read_target_stamp(archive);
    };
    const fs::Result<CommitResult> r = doc.commit_rebuild(nullptr, false, options);
    ASSERT_FALSE(overmount.at.empty());
    // Only the mount tells the two apart.
    ASSERT_TRUE(seen);
    fs::FileStamp without_mount = *seen;
    without_mount.mount_id = doc.disk_stamp()->mount_id;
    EXPECT_EQ(without_mount, *doc.disk_stamp());
    EXPECT_NE(seen->mount_id, doc.disk_stamp()->mount_id);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, kArchiveChangedMessage);
    EXPECT_EQ(read_bytes(archive), look_alike);
    ASSERT_EQ(::umount2(folder.c_str(), 0), 0) << std::strerror(errno);
    overmount.at.clear();
    EXPECT_EQ(read_bytes(archive), archive_before);
    EXPECT_EQ(read_bytes(other / "a.img"), look_alike);
    EXPECT_EQ(folder_names(other), std::set<std::string>{"a.img"});
}

// The controller's tasks check the same way; Discard reads the file again,
// and then it exports and commits.
TEST_F(ExfatDisk, TheControllerSeesAnInPlaceRewriteWithinOneTimeStep) {
    const stdfs::path archive = write_archive(folder_ / "gta3.img", {"a.dff", "b.txd", "c.col"});
    ArchiveController ctl(folder_ / "settings.json");
    ctl.backup_manager.set_backup_directory(folder_ / "backups");
    const auto finish_one = [&] {
        EXPECT_TRUE(test::wait_idle(ctl, std::chrono::seconds(60)));
        std::vector<AsyncCompletion> done = ctl.poll_completions();
        EXPECT_EQ(done.size(), 1u);
        return done.empty() ? AsyncCompletion{} : std::move(done.front());
    };
    ctl.start_open_archive(archive);
    ASSERT_TRUE(finish_one().success);
    const ArchiveDocument& doc = *ctl.documents.at(0);
    ASSERT_TRUE(doc.disk_stamp());
    ASSERT_TRUE(ctl.documents[0]->stage_delete({doc.entries.at(1).id}).is_ok());
    rename_first_entry_in_place(archive, "z.dff");
    set_modified_time(archive, doc.disk_stamp()->modified_ns);
    const test::Bytes rewritten = read_bytes(archive);

    const stdfs::path out = folder_ / "out";
    stdfs::create_directory(out);
    ctl.start_commit_active(true);
    AsyncCompletion committed = finish_one();
    EXPECT_FALSE(committed.success);
    EXPECT_EQ(committed.message, kArchiveChangedMessage);
    ctl.start_export_active({}, true, out);
    AsyncCompletion exported = finish_one();
    EXPECT_FALSE(exported.success);
    EXPECT_EQ(exported.message, kArchiveChangedMessage);
    EXPECT_TRUE(ctl.documents[0]->has_pending_changes());
    EXPECT_EQ(read_bytes(archive), rewritten);
    EXPECT_EQ(folder_names(out), std::set<std::string>{});

    const fs::Result<bool> discarded = ctl.discard_active_changes();
    ASSERT_TRUE(discarded.is_ok() && *discarded.value);
    EXPECT_EQ(ctl.documents[0]->entries.front().name, "z.dff");
    ctl.start_export_active({}, true, out);
    exported = finish_one();
    EXPECT_TRUE(exported.success) << exported.message << " " << exported.detail;
    EXPECT_EQ(folder_names(out), (std::set<std::string>{"b.txd", "c.col", "z.dff"}));
    ASSERT_TRUE(ctl.documents[0]->stage_delete({ctl.documents[0]->entries.at(1).id}).is_ok());
    ctl.start_commit_active(true);
    committed = finish_one();
    EXPECT_TRUE(committed.success) << committed.message << " " << committed.detail;
    EXPECT_EQ(names_of(*ctl.documents[0]), (std::vector<std::string>{"z.dff", "c.col"}));
}

// Two archives whose names differ only in an accent's case export into two
// sub-folders, which this disk would join were they named alike: both
// archives' files stay on the disk, overwriting on.
TEST_F(ExfatDisk, ExportAllKeepsArchivesApartThatDifferInAnAccentsCase) {
    const std::string lower = "Caf\xC3\xA9";  // Café
    const std::string upper = "CAF\xC3\x89";  // CAFÉ
    stdfs::create_directory(folder_ / "x");
    stdfs::create_directory(folder_ / "y");
    const stdfs::path first = folder_ / "x" / (lower + ".img");
    const stdfs::path second = folder_ / "y" / (upper + ".img");
    test::write_raw_img(first, test::RawImg().entry("infernus.dff", 1, test::pattern_bytes(test::kRawSector, 1)));
    test::write_raw_img(second, test::RawImg().entry("infernus.dff", 1, test::pattern_bytes(test::kRawSector, 2)));
    ASSERT_TRUE(stdfs::exists(folder_ / "x" / (upper + ".img"))) << "this disk tells \xC3\xA9 from \xC3\x89";

    BatchJobSpec job;
    job.operation = BatchOperationKind::ExportAll;
    job.archives = {first, second};
    job.export_dir = folder_ / "out";
    job.worker_count = 2;
    const BatchSummary s = BatchProcessor::run_sync(job, nullptr);
    ASSERT_EQ(s.items.size(), 2u);
    EXPECT_EQ(s.items[0].summary, "Exported 1 entry(s) to " + lower);
    EXPECT_EQ(s.items[1].summary, "Exported 1 entry(s) to " + upper + "_2");
    EXPECT_EQ(folder_names(job.export_dir), (std::set<std::string>{lower, upper + "_2"}));
    EXPECT_EQ(read_bytes(job.export_dir / lower / "infernus.dff"), test::pattern_bytes(test::kRawSector, 1));
    EXPECT_EQ(read_bytes(job.export_dir / (upper + "_2") / "infernus.dff"), test::pattern_bytes(test::kRawSector, 2));
}

// An export into a folder that the disk joins with one an earlier export
// left (Mod for MOD.img) goes into it, and its summary names the folder the
// disk lists.
TEST_F(ExfatDisk, ExportIntoAFolderTheDiskJoinsNamesTheListedOne) {
    stdfs::create_directories(folder_ / "E" / "Mod");
    const stdfs::path archive = folder_ / "MOD.img";
    test::write_raw_img(archive, test::RawImg().entry("infernus.dff", 1, test::pattern_bytes(test::kRawSector, 1)));
    BatchJobSpec job;
    job.operation = BatchOperationKind::ExportAll;
    job.archives = {archive};
    job.export_dir = folder_ / "E";
    const BatchSummary s = BatchProcessor::run_sync(job, nullptr);
    ASSERT_EQ(s.items.size(), 1u);
    EXPECT_EQ(s.items[0].summary, "Exported 1 entry(s) to Mod");
    EXPECT_EQ(folder_names(job.export_dir), (std::set<std::string>{"Mod"}));
    EXPECT_EQ(read_bytes(job.export_dir / "Mod" / "infernus.dff"), test::pattern_bytes(test::kRawSector, 1));
}

}  // namespace
}  // namespace zedireve::app
