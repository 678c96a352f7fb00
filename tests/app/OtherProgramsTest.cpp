#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "DocumentTestFiles.h"
#include "app/BackupTestFiles.h"
#include "fs/FileLock.h"
#include "fs/FileOutput.h"
#include "fs/LockFile.h"
#include "support/Leftovers.h"

// Several programs at one archive or one backup folder, each this test
// program started again in a helper mode:
// two commits never both succeed, concurrent backups all keep their records,
// and whatever a killed commit, backup or restore leaves, the next run's
// first open and first look at the backup store remove. Linux only, like
// every suite of forked children.

namespace zedireve::app {
namespace {

using namespace doctest;
using test::folder_names;

// A helper for Program: says it is ready on descriptor 5, waits for the go
// on descriptor 3, runs `body` and sends what it said on descriptor 4.
test::HelperBody program_body(std::function<std::string(const test::HelperArgs&)> body) {
    return [body](const test::HelperArgs& args) {
        char byte = 0;
        if (::write(5, &byte, 1) != 1) return 2;
        ::close(5);
        if (::read(3, &byte, 1) != 1) return 2;
        const std::string text = body(args);
        [[maybe_unused]] const ssize_t n = ::write(4, text.data(), text.size());
        return 0;
    };
}

// Another program, the helper `name` made by program_body, that waits for
// this one's go, runs and sends back what it said.
class Program {
public:
    Program(const std::string& name, const test::HelperArgs& args) {
        int go[2];
        int said[2];
        int ready[2];
        if (::pipe2(go, O_CLOEXEC) != 0) return;
        if (::pipe2(said, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) {
            ::close(go[0]);
            ::close(go[1]);
            return;
        }
        test::ChildOptions options;
        options.descriptors = {go[0], said[1], ready[1]};
        child_.emplace(name, args, std::move(options));
        ::close(go[0]);
        ::close(said[1]);
        ::close(ready[1]);
        // Started and waiting for the go, as a forked copy would be at once.
        char byte = 0;
        [[maybe_unused]] const ssize_t n = ::read(ready[0], &byte, 1);
        ::close(ready[0]);
        go_ = go[1];
        said_ = said[0];
        EXPECT_TRUE(child_->started()) << child_->why();
    }
    void start() {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(go_, &byte, 1);
        ::close(go_);
    }
    void kill() const {
        if (child_) child_->kill();
    }
    // What it said, once it has ended (empty when it was killed first).
    std::string finish() {
        std::string text;
        char buffer[512];
        for (ssize_t n; (n = ::read(said_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        ::close(said_);
        if (child_) child_->wait();
        return text;
    }

private:
    std::optional<test::ChildProgram> child_;
    int go_ = -1;
    int said_ = -1;
};

// Runs the helper as a program of its own to the end: the next run of the program.
std::string run_program(const std::string& name, const test::HelperArgs& args) {
    Program p(name, args);
    p.start();
    return p.finish();
}

template <typename T>
std::string outcome(const fs::Result<T>& r) {
    return r.is_ok() ? "ok" : r.error->message;
}

// A writer waiting for another program that holds the archive's lock is
// told so, and its Cancel ends the wait saying whom it waited for.
TEST(OtherPrograms, AWaitForAnotherProgramIsToldAndEndsAtCancel) {
    test::ScratchDir dir;
    const stdfs::path archive = write_archive(dir / "a.img", {"a.dff"});
    const LockOfAnotherProgram holder(archive_lock_path(archive));
    ASSERT_TRUE(holder.held());
    std::atomic<bool> cancel{false};
    std::vector<fs::WaitingFor> told;
    const fs::Result<fs::FileLock> lock =
        lock_archive_for_writing(archive, &cancel, [&](fs::WaitingFor whom) {
            told.push_back(whom);
            cancel = true;
        });
    ASSERT_FALSE(lock.is_ok());
    EXPECT_TRUE(lock.error->canceled);
    EXPECT_EQ(lock.error->message, kArchiveLockWaitCanceledMessage);
    EXPECT_EQ(told, std::vector<fs::WaitingFor>{fs::WaitingFor::AnotherProgram});
}

// So are the waits for the backup index of a backup, of a restore (for the
// backup of the archive it replaces) and of a deletion; nothing is recorded,
// replaced or removed.
TEST(OtherPrograms, AWaitForTheBackupIndexIsToldAndEndsAtCancel) {
    test::ScratchDir dir;
    const stdfs::path archive = write_archive(dir / "a.img", {"a.dff"});
    BackupManager manager(dir / "backups");
    const fs::Result<BackupRecord> made = manager.create_backup(archive, BackupKind::Manual, "first");
    ASSERT_TRUE(made.is_ok()) << made.error->message;
    const std::string archive_before = test::read_text_file(archive);
    const LockOfAnotherProgram holder(fs::lock_file_path(manager.index_path()));
    ASSERT_TRUE(holder.held());
    const std::set<std::string> folder_before = folder_names(manager.backup_dir);
    using Step = std::function<fs::Result<void>(std::atomic<bool>*, const fs::WaitNotice&)>;
    const struct {
        const char* what;
        Step step;
        const char* canceled;
    } cases[] = {
        {"a backup",
         [&](std::atomic<bool>* cancel, const fs::WaitNotice& notice) {
             const fs::Result<BackupRecord> r = manager.create_backup(archive, BackupKind::Manual, "", cancel, notice);
             return r.is_ok() ? fs::Result<void>::success() : fs::Result<void>::failure(*r.error);
         },
         BackupManager::kBackupCanceledMessage},
        {"a restore",
         [&](std::atomic<bool>* cancel, const fs::WaitNotice& notice) {
             return manager.restore_backup(*made.value, {}, cancel, nullptr, notice);
         },
         BackupManager::kRestoreCanceledMessage},
        {"a deletion",
         [&](std::atomic<bool>* cancel, const fs::WaitNotice& notice) {
             return manager.delete_backup(made.value->id, cancel, notice);
         },
         BackupManager::kDeleteCanceledMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> cancel{false};
        std::vector<fs::WaitingFor> told;
        const fs::Result<void> r = c.step(&cancel, [&](fs::WaitingFor whom) {
            told.push_back(whom);
            cancel = true;
        });
        ASSERT_FALSE(r.is_ok());
        EXPECT_TRUE(r.error->canceled);
        EXPECT_EQ(r.error->message, c.canceled);
        EXPECT_EQ(told, std::vector<fs::WaitingFor>{fs::WaitingFor::AnotherProgram});
        EXPECT_EQ(test::read_text_file(archive), archive_before);
        EXPECT_EQ(folder_names(manager.backup_dir), folder_before);
    }
}

// Renames entry args[1] + 1 of the archive args[0] and commits on a slow disk.
const test::Helper kSlowCommit("slow-commit", program_body([](const test::HelperArgs& args) {
    const int k = std::stoi(args.at(1));
    ArchiveDocument doc = open_doc(args.at(0));
    if (!doc.stage_rename(k + 1, "edit" + std::to_string(k) + ".dff").is_ok()) return std::string("stage");
    // A slow disk: the flush and the replacement each take their time.
    const fs::FileOutputFault slow_flush(fs::FileOutputStep::Sync, std::chrono::milliseconds(300));
    const fs::FileOutputFault slow_rename(fs::FileOutputStep::Commit, std::chrono::milliseconds(300));
    return outcome(doc.commit_rebuild(nullptr, false, {}));
}));

// Two programs commit their own edit of one archive on a slow disk: one
// commit lands, the other is refused, never both reported done.
TEST(OtherPrograms, TwoCommitsOfOneArchiveNeverBothSucceed) {
    test::ScratchDir dir;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const stdfs::path archive = write_archive(dir / "a.img", {"a.dff", "b.dff", "c.dff"});
        std::vector<std::unique_ptr<Program>> programs;
        for (int k = 0; k < 2; ++k)
            programs.push_back(std::make_unique<Program>("slow-commit", test::HelperArgs{archive.string(), std::to_string(k)}));
        for (auto& p : programs) p->start();
        const std::string said[2] = {programs[0]->finish(), programs[1]->finish()};
        ASSERT_TRUE((said[0] == "ok") != (said[1] == "ok")) << said[0] << " / " << said[1];
        const int winner = said[0] == "ok" ? 0 : 1;
        const std::string& refusal = said[1 - winner];
        EXPECT_TRUE(refusal == kArchiveLockedMessage || refusal == kArchiveChangedMessage) << refusal;
        EXPECT_EQ(names_of(open_doc(archive)),
                  winner == 0 ? (std::vector<std::string>{"edit0.dff", "b.dff", "c.dff"})
                              : (std::vector<std::string>{"a.dff", "edit1.dff", "c.dff"}));
        EXPECT_EQ(folder_names(dir.path), std::set<std::string>{"a.img"});
    }
}

constexpr int kBackups = 40;

// Makes kBackups backups of args[0] into the folder args[1].
const test::Helper kManyBackups("many-backups", program_body([](const test::HelperArgs& args) {
    BackupManager manager(args.at(1));
    for (int i = 0; i < kBackups; ++i) {
        const fs::Result<BackupRecord> r = manager.create_backup(args.at(0), BackupKind::Manual, "");
        if (!r.is_ok()) return r.error->message + " " + r.error->detail;
    }
    return std::string("ok");
}));

// Three programs make forty backups each into one folder at once.
TEST(OtherPrograms, BackupsOfThreeProgramsAllKeepTheirRecords) {
    test::ScratchDir dir;
    const stdfs::path folder = dir / "backups";
    constexpr int kPrograms = 3;
    std::vector<std::unique_ptr<Program>> programs;
    for (int k = 0; k < kPrograms; ++k) {
        const stdfs::path source = dir / ("archive" + std::to_string(k) + ".img");
        test::write_text_file(source, std::string(8192, static_cast<char>('a' + k)));
        programs.push_back(std::make_unique<Program>("many-backups", test::HelperArgs{source.string(), folder.string()}));
    }
    for (auto& p : programs) p->start();
    for (auto& p : programs) EXPECT_EQ(p->finish(), "ok");

    const std::vector<BackupRecord> listed = BackupManager(folder).list_backups({});
    EXPECT_EQ(listed.size(), static_cast<std::size_t>(kPrograms * kBackups));
    std::set<std::string> expected = {"backups_index.json"};
    for (const BackupRecord& r : listed) {
        expected.insert(r.id);
        EXPECT_EQ(r.sha256_hex, BackupManager::compute_file_sha256(r.backup_file_path)) << r.id;
    }
    EXPECT_EQ(expected.size(), listed.size() + 1) << "two records name one copy";
    EXPECT_EQ(folder_names(folder), expected);
}

// One scene: an archive with a recorded backup, and staged files for a commit.
struct Scene {
    stdfs::path dir;
    stdfs::path archive;
    stdfs::path folder;  // the backup folder
    BackupRecord first_backup;
};

// The scene's archive and folder to args, and back.
test::HelperArgs args_of(const Scene& s) {
    return {s.dir.string(), s.archive.string(), s.folder.string(), s.first_backup.backup_file_path.string(),
            s.first_backup.sha256_hex};
}
Scene scene_of(const test::HelperArgs& args) {
    Scene s{args.at(0), args.at(1), args.at(2), {}};
    s.first_backup.backup_file_path = args.at(3);
    s.first_backup.sha256_hex = args.at(4);
    s.first_backup.original_archive_path = s.archive;
    return s;
}

// The scene's first backup: its copy and its digest, one a line.
const test::Helper kFirstBackup("first-backup", program_body([](const test::HelperArgs& args) {
    const Scene s = scene_of(args);
    fs::Result<BackupRecord> r = BackupManager(s.folder).create_backup(s.archive, BackupKind::Manual, "");
    if (!r.is_ok()) return std::string();
    return platform::to_utf8(r.value->backup_file_path) + "\n" + r.value->sha256_hex;
}));

Scene make_scene(const stdfs::path& root, const std::string& name) {
    Scene s{root / name, root / name / "gta3.img", root / name / "backups", {}};
    stdfs::create_directories(s.dir);
    test::RawImg img;
    for (std::uint32_t i = 0; i < 12; ++i)
        img.entry("e" + std::to_string(i) + ".dff", 1 + i * 16, test::pattern_bytes(16 * 2048, static_cast<std::uint8_t>(i)));
    test::write_raw_img(s.archive, img);
    // Made by a program of its own: this one must not look at the folder before the end.
    const std::string made = run_program("first-backup", args_of(s));
    s.first_backup.backup_file_path = made.substr(0, made.find('\n'));
    s.first_backup.sha256_hex = made.substr(made.find('\n') + 1);
    s.first_backup.original_archive_path = s.archive;
    return s;
}

enum class Job { Commit, Backup, Restore };

std::string run_job(Job job, const Scene& s, const stdfs::path& staged) {
    BackupManager backups(s.folder);
    switch (job) {
        case Job::Commit: {
            ArchiveDocument doc = open_doc(s.archive);
            doc.stage_rename(2, "renamed.dff");
            doc.stage_replace(4, staged / "replacement.txd");
            doc.stage_delete({6, 7});
            return outcome(doc.commit_rebuild(&backups, true, {}));
        }
        case Job::Backup:
            return outcome(backups.create_backup(s.archive, BackupKind::Manual, ""));
        case Job::Restore:
            return outcome(backups.restore_backup(s.first_backup, {}));
    }
    return "";
}

// run_job of the job args[5] in the scene args[0..4], with the staged files in args[6].
const test::Helper kJob("job", program_body([](const test::HelperArgs& args) {
    return run_job(static_cast<Job>(std::stoi(args.at(5))), scene_of(args), args.at(6));
}));

// The next run: it opens the archive and looks at its backups.
const test::Helper kNextRun("next-run", program_body([](const test::HelperArgs& args) {
    const Scene s = scene_of(args);
    if (!ArchiveDocument::open(s.archive, {}).is_ok()) return std::string("open");
    BackupManager(s.folder).list_backups(s.archive);
    return std::string("ok");
}));

test::HelperArgs job_args(Job job, const Scene& s, const stdfs::path& staged) {
    test::HelperArgs args = args_of(s);
    args.push_back(std::to_string(static_cast<int>(job)));
    args.push_back(staged.string());
    return args;
}

// Done when, seen from outside: after commits, backups and restores killed
// at random moments and one run that opens the archive and reads the backup
// store, there is nothing but the archive, its backups and the index, and
// the whole copies of the killed ones under lasting names.
TEST(OtherPrograms, KilledWorkLeavesNothingAfterOneReopen) {
    test::ScratchDir root;
    const stdfs::path staged = root / "staged";
    stdfs::create_directory(staged);
    doctest::write_bytes(staged / "replacement.txd", test::pattern_bytes(40000, 50));

    // How long each job takes here, run to its end once.
    std::map<Job, double> seconds;
    for (Job job : {Job::Commit, Job::Backup, Job::Restore}) {
        const Scene s = make_scene(root.path, "timing" + std::to_string(static_cast<int>(job)));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(run_program("job", job_args(job, s, staged)), "ok");
        seconds[job] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    std::mt19937 rng(20260321);
    int killed = 0;
    for (int round = 0; round < 24; ++round) {
        const Job job = static_cast<Job>(round % 3);
        SCOPED_TRACE("round " + std::to_string(round) + ", job " + std::to_string(static_cast<int>(job)));
        const Scene s = make_scene(root.path, "round" + std::to_string(round));
        const test::Bytes before = read_bytes(s.archive);
        Program program("job", job_args(job, s, staged));
        program.start();
        // The first round kills at once, so some job is killed however the
        // machine's speed changed since the timing runs.
        const double moment = std::uniform_real_distribution<double>(0.0, seconds[job] * 1.2)(rng);
        std::this_thread::sleep_for(std::chrono::duration<double>(round == 0 ? 0.0 : moment));
        program.kill();
        if (program.finish().empty()) ++killed;

        // The next run, once what was left is old: it opens the archive and looks at its backups.
        test::age_temporaries(s.dir);
        test::age_temporaries(s.folder);
        EXPECT_EQ(run_program("next-run", args_of(s)), "ok");

        // A rebuild or restore copy killed once whole is kept, under a lasting name.
        std::set<std::string> names = folder_names(s.dir);
        for (auto it = names.begin(); it != names.end();) {
            if (it->rfind("gta3.kept-", 0) != 0) {
                ++it;
                continue;
            }
            EXPECT_EQ(open_doc(s.dir / *it).archive.report.error_count, 0u) << *it;
            it = names.erase(it);
        }
        EXPECT_EQ(names, (std::set<std::string>{"backups", "gta3.img"}));
        const std::vector<BackupRecord> records = BackupManager(s.folder).list_backups({});
        std::set<std::string> expected = {"backups_index.json"};
        for (const BackupRecord& r : records) {
            expected.insert(r.id);
            EXPECT_TRUE(r.file_exists) << r.id;
        }
        EXPECT_EQ(folder_names(s.folder), expected);
        const ArchiveDocument doc = open_doc(s.archive);
        EXPECT_EQ(doc.archive.report.error_count, 0u);
        if (job != Job::Commit) {
            EXPECT_EQ(read_bytes(s.archive), before);  // a restore puts back the same bytes
        }
    }
    EXPECT_GT(killed, 0);
    RecordProperty("killed", killed);
}

}  // namespace
}  // namespace zedireve::app
