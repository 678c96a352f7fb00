// A commit after another program was at the archive: a change of its status
// alone (a link, an attribute, the rights, a read's access time) leaves its
// bytes and the commit goes on; a write, a replacement or a removal refuses
// it, says which, and the tab keeps its edits. On the test's own disk and on
// a real exFAT disk through FUSE, which keeps no file ids and no change time
// of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "app/AssetLoader.h"
#include "app/BackupManager.h"
#include "app/DocumentTestFiles.h"
#include "fs/GuardedReplace.h"
#include "fs/RangeReader.h"
#include "support/ExfatMount.h"
#include "support/FileRights.h"
#include "support/StatusChanges.h"

namespace zedireve::app {
namespace {

using namespace doctest;

// A folder to write archives in, and what its disk keeps.
struct Disk {
    const char* name;
    stdfs::path folder;
    bool keeps_ids = true;  // file ids that last, and a change time of its own
};

// The test's own folder, and a folder on an exFAT disk where one mounts.
class ArchiveStatus : public ::testing::Test {
protected:
    static void SetUpTestSuite() { exfat_ = std::make_unique<test::ExfatMount>(); }
    static void TearDownTestSuite() { exfat_.reset(); }

    std::vector<Disk> disks() const {
        std::vector<Disk> all = {{"the test's disk", local_.path, true}};
        if (exfat_->mounted()) {
            const stdfs::path folder =
                exfat_->root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
            stdfs::create_directories(folder);
            all.push_back({"exFAT", folder, false});
        } else {
            std::cerr << "exFAT cases left out: " << exfat_->skip_reason() << "\n";
        }
        return all;
    }

    test::ScratchDir local_;
    static inline std::unique_ptr<test::ExfatMount> exfat_;
};

// A fresh folder on the disk for one case, removed with what it holds.
struct CaseFolder {
    stdfs::path path;
    explicit CaseFolder(const Disk& disk) {
        static int counter = 0;
        path = disk.folder / ("case" + std::to_string(counter++));
        stdfs::create_directories(path);
    }
    ~CaseFolder() {
        std::error_code ec;
        stdfs::remove_all(path, ec);
    }
    CaseFolder(const CaseFolder&) = delete;
    CaseFolder& operator=(const CaseFolder&) = delete;
};

enum class When { WhileOpen, DuringTheCommit };

const char* when_text(When when) { return when == When::WhileOpen ? "while open" : "during the commit"; }

// The archive of three entries, opened, with an edit staged: b.dff renamed,
// c.dff deleted. What the commit writes: a.dff and edited.dff.
struct Edited {
    stdfs::path archive;
    ArchiveDocument doc;
    explicit Edited(const stdfs::path& folder)
        : archive(write_archive(folder / "a.img", {"a.dff", "b.dff", "c.dff"})), doc(open_doc(archive)) {
        EXPECT_TRUE(doc.stage_rename(2, "edited.dff").is_ok());
        EXPECT_TRUE(doc.stage_delete({3}).is_ok());
    }
};

const std::vector<std::string> kCommitted = {"a.dff", "edited.dff"};
constexpr const char* kWrittenOrReplaced =
    "written in place or replaced by another file since it was read (the disk keeps no file ids to tell which)";
const std::vector<std::string> kStaged = {"a.dff", "edited.dff", "c.dff"};

// Commits `edited`, calling `change` while it is open or once the rebuild is
// written, before the last look at the archive.
fs::Result<CommitResult> commit_with(Edited& edited, When when, const std::function<void()>& change) {
    if (when == When::WhileOpen) {
        change();
        return edited.doc.commit_rebuild(nullptr, false, {});
    }
    bool changed = false;
    core::BuildOptions options;
    options.progress = [&](std::size_t current, std::size_t, std::string_view name) {
        if (current != 0 || name != kCommitPhaseReplace || changed) return;
        changed = true;
        change();
    };
    fs::Result<CommitResult> r = edited.doc.commit_rebuild(nullptr, false, options);
    EXPECT_TRUE(changed) << "the commit never reached its replacement";
    return r;
}

using test::set_times_back;
using test::write_byte_keeping_times;

void set_times_back(const stdfs::path& file, const ArchiveDocument& doc) {
    ASSERT_TRUE(doc.disk_stamp());
    set_times_back(file, doc.disk_stamp()->modified_ns);
}

void write_byte_keeping_times(const Edited& edited, std::uint64_t offset) {
    ASSERT_TRUE(edited.doc.disk_stamp());
    write_byte_keeping_times(edited.archive, offset, edited.doc.disk_stamp()->modified_ns);
}

// Each change of status alone, made while the document is open or during
// its commit: the commit stores the edits.
TEST_F(ArchiveStatus, AChangeOfStatusAloneCommits) {
    for (const Disk& disk : disks()) {
        for (const test::StatusChange& c : test::status_changes()) {
            for (const When when : {When::WhileOpen, When::DuringTheCommit}) {
                SCOPED_TRACE(std::string(disk.name) + ", " + c.what + ", " + when_text(when));
                const CaseFolder folder(disk);
                Edited edited(folder.path);
                int refused = 0;
                const fs::Result<CommitResult> r =
                    commit_with(edited, when, [&] { refused = c.make(edited.archive); });
                if (refused != 0) {
                    std::cerr << disk.name << " refuses a " << c.what << ": " << std::strerror(refused) << "\n";
                    continue;
                }
                ASSERT_TRUE(r.is_ok()) << r.error->message << " " << r.error->detail;
                EXPECT_EQ(names_of(open_doc(edited.archive)), kCommitted);
                EXPECT_EQ(names_of(edited.doc), kCommitted);
                EXPECT_FALSE(edited.doc.has_pending_changes());
            }
        }
    }
}

// The archive written in place (its times set back, so that only the bytes
// tell), replaced by another file or removed: the commit is refused and
// says which, the archive is as the other program left it, and the
// document keeps its edits. An archive removed during the commit leaves
// the verified rebuild beside it, the one copy of the edits.
TEST_F(ArchiveStatus, AWriteAReplacementOrARemovalIsRefusedAndTheEditsStay) {
    struct Case {
        const char* what;
        When when;
        std::function<void(Edited&)> make;
        bool needs_change_time;  // told by the change time and the bytes alone
        const char* message;
        const char* found;  // how the archive changed, where the disk keeps ids; empty: not compared
    };
    constexpr std::uint64_t kFirstEntryByte = test::kRawSector + 100;
    const auto written_directory = [](Edited& e) {
        rename_first_entry_in_place(e.archive, "z.dff");
        set_times_back(e.archive, e.doc);
    };
    const auto replaced = [](Edited& e) {
        const stdfs::path other = e.archive.parent_path() / "other.img";
        stdfs::copy_file(e.archive, other, stdfs::copy_options::overwrite_existing);
        rename_first_entry_in_place(other, "z.dff");
        set_times_back(other, e.doc);
        stdfs::rename(other, e.archive);
    };
    const auto removed = [](Edited& e) { stdfs::remove(e.archive); };
    const Case cases[] = {
        {"its directory written", When::WhileOpen, written_directory, false, kArchiveChangedMessage,
         "written in place since it was read"},
        {"its directory written", When::DuringTheCommit, written_directory, false, kArchiveChangedMessage,
         "written in place since it was read"},
        {"an entry it keeps written", When::DuringTheCommit,
         [&](Edited& e) { write_byte_keeping_times(e, kFirstEntryByte); }, true, kArchiveChangedMessage,
         "written in place since it was read"},
        {"replaced", When::WhileOpen, replaced, false, kArchiveChangedMessage,
         "replaced by another file since it was read"},
        {"replaced", When::DuringTheCommit, replaced, false, kArchiveChangedMessage,
         "replaced by another file since it was read"},
        {"removed", When::WhileOpen, removed, false, kArchiveChangedMessage, "removed or moved away since it was read"},
        {"removed", When::DuringTheCommit, removed, false, kRebuildKeptMessage, ""},
    };
    for (const Disk& disk : disks()) {
        for (const Case& c : cases) {
            if (c.needs_change_time && !disk.keeps_ids) continue;
            SCOPED_TRACE(std::string(disk.name) + ", " + c.what + ", " + when_text(c.when));
            const CaseFolder folder(disk);
            Edited edited(folder.path);
            std::optional<test::Bytes> left;  // the archive as the other program left it
            const fs::Result<CommitResult> r = commit_with(edited, c.when, [&] {
                c.make(edited);
                if (stdfs::exists(edited.archive)) left = read_bytes(edited.archive);
            });
            ASSERT_FALSE(r.is_ok());
            EXPECT_EQ(r.error->message, c.message) << r.error->detail;
            if (*c.found != '\0') {
                const std::string said = disk.keeps_ids || std::string_view(c.found).starts_with("removed")
                                             ? std::string(c.found)
                                             : kWrittenOrReplaced;
                EXPECT_EQ(r.error->detail, platform::to_utf8(edited.archive) + ": " + said);
            }
            if (left) {
                EXPECT_EQ(read_bytes(edited.archive), *left);
            }
            EXPECT_EQ(names_of(edited.doc), kStaged);
            EXPECT_TRUE(edited.doc.has_pending_changes());
        }
    }
}

// A write in place before the commit that keeps the directory, its times
// set back, reaches only what the rebuild reads after its first look: the
// commit keeps it, as it would keep a write made before the document was
// opened.
TEST_F(ArchiveStatus, AWriteTheRebuildReadsAfterItsFirstLookIsInTheRebuild) {
    test::ScratchDir dir;
    Edited edited(dir.path);
    const fs::Result<CommitResult> r =
        commit_with(edited, When::WhileOpen, [&] { write_byte_keeping_times(edited, test::kRawSector + 100); });
    ASSERT_TRUE(r.is_ok()) << r.error->message << " " << r.error->detail;
    EXPECT_EQ(names_of(open_doc(edited.archive)), kCommitted);
    EXPECT_EQ(read_bytes(edited.archive).at(test::kRawSector + 100), 0xEE);
}

// What reads the archive for its tab (an export, a validation, a preview)
// looks at it as a commit does: after a change of its status alone it
// reads; after a write of its directory, its times set back, it refuses.
TEST_F(ArchiveStatus, ReadsForTheTabGoOnAfterAChangeOfStatusAlone) {
    struct Case {
        std::string what;
        std::function<int(const stdfs::path&, const ArchiveDocument&)> make;
        bool reads;
    };
    std::vector<Case> cases;
    for (const test::StatusChange& c : test::status_changes())
        cases.push_back({c.what, [&c](const stdfs::path& archive, const ArchiveDocument&) { return c.make(archive); },
                         true});
    cases.push_back({"its directory written",
                     [](const stdfs::path& archive, const ArchiveDocument& doc) {
                         rename_first_entry_in_place(archive, "z.dff");
                         set_times_back(archive, doc);
                         return 0;
                     },
                     false});
    for (const Disk& disk : disks()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(disk.name) + ", " + c.what);
            const CaseFolder folder(disk);
            const stdfs::path archive = write_archive(folder.path / "a.img", {"a.dff", "b.dff"});
            const test::Bytes entry = AssetLoader::read_archive_entry_by_name(archive, "b.dff").value.value();
            const ArchiveDocument doc = open_doc(archive);
            stdfs::create_directories(folder.path / "out");
            if (const int refused = c.make(archive, doc); refused != 0) {
                std::cerr << disk.name << " refuses a " << c.what << ": " << std::strerror(refused) << "\n";
                continue;
            }
            const fs::Result<core::ExtractionResult> exported =
                doc.export_entries(ids_of(doc), folder.path / "out", core::ExtractionOptions{});
            const fs::Result<test::Bytes> preview = AssetLoader::read_document_entry_bytes(doc, ids_of(doc).back());
            fs::RangeReader file;
            const auto validated =
                open_archive_as_read(file, doc.real_path(), doc.disk_stamp(), doc.archive.data.directory_bytes);
            if (c.reads) {
                ASSERT_TRUE(exported.is_ok()) << exported.error->message << " " << exported.error->detail;
                EXPECT_EQ(exported.value->extracted, 2u);
                EXPECT_EQ(read_bytes(folder.path / "out" / "b.dff"), entry);
                ASSERT_TRUE(preview.is_ok()) << preview.error->message << " " << preview.error->detail;
                EXPECT_EQ(*preview.value, entry);
                EXPECT_TRUE(validated.is_ok()) << validated.error->message << " " << validated.error->detail;
            } else {
                // A preview compares stamps alone where they are the same: on
                // exFAT, which keeps no change time, a write with its times set back passes.
                std::vector<const std::optional<fs::ErrorInfo>*> errors = {&exported.error, &validated.error};
                if (disk.keeps_ids) errors.push_back(&preview.error);
                for (const std::optional<fs::ErrorInfo>* error : errors) {
                    ASSERT_TRUE(*error);
                    EXPECT_EQ((*error)->message, kArchiveChangedMessage);
                }
                EXPECT_FALSE(stdfs::exists(folder.path / "out" / "b.dff"));
            }
        }
    }
}

// A change of status alone (a touch too) made while an Export all writes
// its entries: the export ends whole, and says so.
TEST_F(ArchiveStatus, AnExportAllGoesOnAfterAChangeOfStatusDuringIt) {
    for (const Disk& disk : disks()) {
        for (const test::StatusChange& c : test::status_changes()) {
            SCOPED_TRACE(std::string(disk.name) + ", " + c.what);
            const CaseFolder folder(disk);
            const stdfs::path archive = write_archive(folder.path / "a.img", {"a.dff", "b.dff", "c.dff"});
            const ArchiveDocument doc = open_doc(archive);
            stdfs::create_directories(folder.path / "out");
            int refused = 0;
            detail::ArchiveExportHooks hooks;
            hooks.extraction.before_write = [&](std::size_t item) {
                if (item == 1) refused = c.make(archive);
            };
            const fs::Result<core::ExtractionResult> exported =
                doc.export_all(folder.path / "out", core::ExtractionOptions{}, hooks);
            if (refused != 0) {
                std::cerr << disk.name << " refuses a " << c.what << ": " << std::strerror(refused) << "\n";
                continue;
            }
            ASSERT_TRUE(exported.is_ok()) << exported.error->message << " " << exported.error->detail;
            EXPECT_EQ(exported.value->extracted, 3u);
            EXPECT_TRUE(exported.value->failures.empty());
        }
    }
}

// A restore looks at its target the same way before it replaces it: a
// change of status alone during the restore leaves the target's bytes those
// of its backup, and the restore goes on; a write in place, its times set
// back, keeps the target and the write.
TEST_F(ArchiveStatus, ARestoreGoesOnAfterAChangeOfStatusAloneOfItsTarget) {
    struct Case {
        std::string what;
        std::function<void(const stdfs::path& target, std::int64_t modified_ns)> make;
        bool restores;
    };
    std::vector<Case> cases;
    for (const test::StatusChange& c : test::status_changes())
        cases.push_back({c.what, [&c](const stdfs::path& target, std::int64_t) { ASSERT_EQ(c.make(target), 0); },
                         true});
    cases.push_back({"written in place, times set back",
                     [](const stdfs::path& target, std::int64_t modified_ns) {
                         write_byte_keeping_times(target, test::kRawSector + 100, modified_ns);
                     },
                     false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CaseFolder folder(disks().front());
        const stdfs::path archive = write_archive(folder.path / "a.img", {"a.dff", "b.dff"});
        BackupManager manager(folder.path / "backups");
        const fs::Result<BackupRecord> made = manager.create_backup(archive, BackupKind::Manual, "");
        ASSERT_TRUE(made.is_ok()) << made.error->message << " " << made.error->detail;
        write_archive(archive, {"c.dff"});
        const std::optional<fs::FileStamp> read = fs::read_target_stamp(archive);
        ASSERT_TRUE(read);
        detail::BackupStepHooks hooks;
        hooks.before_replace = [&] { c.make(archive, read->modified_ns); };
        const fs::Result<void> r = detail::restore_backup_with(manager, *made.value, {}, hooks);
        if (c.restores) {
            ASSERT_TRUE(r.is_ok()) << r.error->message << " " << r.error->detail;
            EXPECT_EQ(read_bytes(archive), read_bytes(made.value->backup_file_path));
        } else {
            ASSERT_FALSE(r.is_ok());
            EXPECT_EQ(r.error->message, BackupManager::kRestoreTargetChangedMessage);
            EXPECT_EQ(read_bytes(archive).at(test::kRawSector + 100), 0xEE);
        }
    }
}


// A file's rights as a user meets them: its mode, group and access ACL.
struct RightsNow {
    mode_t mode = 0;
    gid_t group = 0;
    std::string acl;
    bool operator==(const RightsNow&) const = default;
};

RightsNow rights_of(const stdfs::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << std::strerror(errno);
    return {static_cast<mode_t>(info.st_mode & 07777), info.st_gid, test::acl_text(file)};
}

// The archive's rights narrowed while a commit, a restore or a backup is at
// it, once the file it writes has taken them (chmod 600, an ACL entry
// removed, the group changed to one that gives less): the archive ends as
// narrow as it was at the last look, and a backup no wider than it. The
// change moves only the change time, and the bytes let the write go on.
TEST_F(ArchiveStatus, RightsNarrowedDuringAWriteAreTheOnesKept) {
    struct Narrowing {
        const char* what;
        std::function<void(const stdfs::path&)> make;
    };
    const Narrowing narrowings[] = {
        {"chmod 600", [](const stdfs::path& file) { ASSERT_EQ(::chmod(file.c_str(), 0600), 0); }},
        {"an ACL entry removed",
         [](const stdfs::path& file) {
             ASSERT_TRUE(test::set_acl_text(file, ACL_TYPE_ACCESS, "u::rw-,g::r--,o::r--"));
         }},
        {"the group changed", [](const stdfs::path& file) { ASSERT_EQ(::chown(file.c_str(), -1, 0), 0); }},
    };
    enum class Writer { Commit, Restore, Backup };
    for (const Narrowing& n : narrowings) {
        for (const Writer writer : {Writer::Commit, Writer::Restore, Writer::Backup}) {
            SCOPED_TRACE(std::string(n.what) + ", " +
                         (writer == Writer::Commit ? "commit" : writer == Writer::Restore ? "restore" : "backup"));
            const CaseFolder folder(disks().front());
            Edited edited(folder.path);
            const stdfs::path& archive = edited.archive;
            ASSERT_EQ(::chown(archive.c_str(), -1, 100), 0);
            ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);
            if (!test::set_acl_text(archive, ACL_TYPE_ACCESS, "u::rw-,u:nobody:r--,g::r--,m::r--,o::r--"))
                GTEST_SKIP() << "the test's disk keeps no ACLs";
            BackupManager manager(folder.path / "backups");
            std::optional<RightsNow> narrowed;
            const auto narrow = [&] {
                n.make(archive);
                narrowed = rights_of(archive);
            };
            if (writer == Writer::Commit) {
                const fs::Result<CommitResult> r = commit_with(edited, When::DuringTheCommit, narrow);
                ASSERT_TRUE(r.is_ok()) << r.error->message << " " << r.error->detail;
                EXPECT_EQ(names_of(open_doc(archive)), kCommitted);
            } else if (writer == Writer::Restore) {
                const fs::Result<BackupRecord> made = manager.create_backup(archive, BackupKind::Manual, "");
                ASSERT_TRUE(made.is_ok()) << made.error->message << " " << made.error->detail;
                write_archive(archive, {"c.dff"});
                detail::BackupStepHooks hooks;
                hooks.before_replace = narrow;
                const fs::Result<void> r = detail::restore_backup_with(manager, *made.value, {}, hooks);
                ASSERT_TRUE(r.is_ok()) << r.error->message << " " << r.error->detail;
                EXPECT_EQ(read_bytes(archive), read_bytes(made.value->backup_file_path));
            } else {
                detail::BackupStepHooks hooks;
                hooks.after_copy_closed = narrow;
                const fs::Result<BackupRecord> made =
                    detail::create_backup_with(manager, archive, BackupKind::Manual, "", hooks);
                ASSERT_TRUE(made.is_ok()) << made.error->message << " " << made.error->detail;
                ASSERT_TRUE(narrowed);
                const RightsNow backup = rights_of(made.value->backup_file_path);
                EXPECT_EQ(backup.group, narrowed->group);
                EXPECT_EQ(backup.mode & 077 & ~(narrowed->mode & 077), 0u) << std::oct << backup.mode;
                EXPECT_EQ(backup.acl.find("user:nobody"), narrowed->acl.find("user:nobody")) << backup.acl;
                continue;
            }
            ASSERT_TRUE(narrowed) << "the narrowing never came";
            EXPECT_EQ(rights_of(archive), *narrowed) << std::oct << rights_of(archive).mode << " " << rights_of(archive).acl;
        }
    }
}

}  // namespace
}  // namespace zedireve::app
