#include <gtest/gtest.h>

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
#include "core/FileOutput.h"
#include "support/Leftovers.h"

// Several programs at one archive or one backup folder, each a forked child:
// two commits never both succeed, concurrent backups all keep their records,
// and whatever a killed commit, backup or restore leaves, the next run's
// first open and first look at the backup store remove. Linux only, like
// every suite of forked children.

namespace zedireve::app {
namespace {

using namespace doctest;
using test::folder_names;

// A forked child that waits for the parent's go, runs `body` and sends back
// what it said.
class Program {
public:
    explicit Program(const std::function<std::string()>& body) {
        int go[2];
        int said[2];
        if (::pipe(go) != 0 || ::pipe(said) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(go[1]);
            ::close(said[0]);
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1) ::_exit(2);
            const std::string text = body();
            [[maybe_unused]] const ssize_t n = ::write(said[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(go[0]);
        ::close(said[1]);
        go_ = go[1];
        said_ = said[0];
    }
    void start() {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(go_, &byte, 1);
        ::close(go_);
    }
    void kill() { ::kill(pid_, SIGKILL); }
    // What it said, once it has ended (empty when it was killed first).
    std::string finish() {
        std::string text;
        char buffer[512];
        for (ssize_t n; (n = ::read(said_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        ::close(said_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        return text;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    int said_ = -1;
};

// Runs `body` as a program of its own to the end: the next run of the program.
std::string run_program(const std::function<std::string()>& body) {
    Program p(body);
    p.start();
    return p.finish();
}

template <typename T>
std::string outcome(const core::Result<T>& r) {
    return r.is_ok() ? "ok" : r.error->message;
}

// A writer waiting for another program that holds the archive's lock is
// told so, and its Cancel ends the wait saying whom it waited for.
TEST(OtherPrograms, AWaitForAnotherProgramIsToldAndEndsAtCancel) {
    test::ScratchDir dir;
    const fs::path archive = write_archive(dir / "a.img", {"a.dff"});
    const LockOfAnotherProgram holder(archive_lock_path(archive));
    ASSERT_TRUE(holder.held());
    std::atomic<bool> cancel{false};
    std::vector<platform::WaitingFor> told;
    const core::Result<platform::FileLock> lock =
        lock_archive_for_writing(archive, &cancel, [&](platform::WaitingFor whom) {
            told.push_back(whom);
            cancel = true;
        });
    ASSERT_FALSE(lock.is_ok());
    EXPECT_TRUE(lock.error->canceled);
    EXPECT_EQ(lock.error->message, kArchiveLockWaitCanceledMessage);
    EXPECT_EQ(told, std::vector<platform::WaitingFor>{platform::WaitingFor::AnotherProgram});
}

// So are the waits for the backup index of a backup, of a restore (for the
// backup of the archive it replaces) and of a deletion; nothing is recorded,
// replaced or removed.
TEST(OtherPrograms, AWaitForTheBackupIndexIsToldAndEndsAtCancel) {
    test::ScratchDir dir;
    const fs::path archive = write_archive(dir / "a.img", {"a.dff"});
    BackupManager manager(dir / "backups");
    const core::Result<BackupRecord> made = manager.create_backup(archive, BackupKind::Manual, "first");
    ASSERT_TRUE(made.is_ok()) << made.error->message;
    const std::string archive_before = test::read_text_file(archive);
    const LockOfAnotherProgram holder(platform::lock_file_path(manager.index_path()));
    ASSERT_TRUE(holder.held());
    const std::set<std::string> folder_before = folder_names(manager.backup_dir);
    using Step = std::function<core::Result<void>(std::atomic<bool>*, const platform::WaitNotice&)>;
    const struct {
        const char* what;
        Step step;
        const char* canceled;
    } cases[] = {
        {"a backup",
         [&](std::atomic<bool>* cancel, const platform::WaitNotice& notice) {
             const core::Result<BackupRecord> r = manager.create_backup(archive, BackupKind::Manual, "", cancel, notice);
             return r.is_ok() ? core::Result<void>::success() : core::Result<void>::failure(*r.error);
         },
         BackupManager::kBackupCanceledMessage},
        {"a restore",
         [&](std::atomic<bool>* cancel, const platform::WaitNotice& notice) {
             return manager.restore_backup(*made.value, {}, cancel, nullptr, notice);
         },
         BackupManager::kRestoreCanceledMessage},
        {"a deletion",
         [&](std::atomic<bool>* cancel, const platform::WaitNotice& notice) {
             return manager.delete_backup(made.value->id, cancel, notice);
         },
         BackupManager::kDeleteCanceledMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> cancel{false};
        std::vector<platform::WaitingFor> told;
        const core::Result<void> r = c.step(&cancel, [&](platform::WaitingFor whom) {
            told.push_back(whom);
            cancel = true;
        });
        ASSERT_FALSE(r.is_ok());
        EXPECT_TRUE(r.error->canceled);
        EXPECT_EQ(r.error->message, c.canceled);
        EXPECT_EQ(told, std::vector<platform::WaitingFor>{platform::WaitingFor::AnotherProgram});
        EXPECT_EQ(test::read_text_file(archive), archive_before);
        EXPECT_EQ(folder_names(manager.backup_dir), folder_before);
    }
}

// Two programs commit their own edit of one archive on a slow disk: one
// commit lands, the other is refused, never both reported done.
TEST(OtherPrograms, TwoCommitsOfOneArchiveNeverBothSucceed) {
    test::ScratchDir dir;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const fs::path archive = write_archive(dir / "a.img", {"a.dff", "b.dff", "c.dff"});
        std::vector<std::unique_ptr<Program>> programs;
        for (int k = 0; k < 2; ++k) {
            programs.push_back(std::make_unique<Program>([&, k] {
                ArchiveDocument doc = open_doc(archive);
                if (!doc.stage_rename(k + 1, "edit" + std::to_string(k) + ".dff").is_ok()) return std::string("stage");
                // A slow disk: the flush and the replacement each take their time.
                const core::FileOutputFault slow_flush(core::FileOutputStep::Sync, std::chrono::milliseconds(300));
                const core::FileOutputFault slow_rename(core::FileOutputStep::Commit, std::chrono::milliseconds(300));
                return outcome(doc.commit_rebuild(nullptr, false, {}));
            }));
        }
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

// Three programs make forty backups each into one folder at once.
TEST(OtherPrograms, BackupsOfThreeProgramsAllKeepTheirRecords) {
    test::ScratchDir dir;
    const fs::path folder = dir / "backups";
    constexpr int kPrograms = 3;
    constexpr int kBackups = 40;
    std::vector<std::unique_ptr<Program>> programs;
    for (int k = 0; k < kPrograms; ++k) {
        const fs::path source = dir / ("archive" + std::to_string(k) + ".img");
        test::write_text_file(source, std::string(8192, static_cast<char>('a' + k)));
        programs.push_back(std::make_unique<Program>([source, &folder] {
            BackupManager manager(folder);
            for (int i = 0; i < kBackups; ++i) {
                const core::Result<BackupRecord> r = manager.create_backup(source, BackupKind::Manual, "");
                if (!r.is_ok()) return r.error->message + " " + r.error->detail;
            }
            return std::string("ok");
        }));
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
    fs::path dir;
    fs::path archive;
    fs::path folder;  // the backup folder
    BackupRecord first_backup;
};

Scene make_scene(const fs::path& root, const std::string& name) {
    Scene s{root / name, root / name / "gta3.img", root / name / "backups", {}};
    fs::create_directories(s.dir);
    test::RawImg img;
    for (std::uint32_t i = 0; i < 12; ++i)
        img.entry("e" + std::to_string(i) + ".dff", 1 + i * 16, test::pattern_bytes(16 * 2048, static_cast<std::uint8_t>(i)));
    test::write_raw_img(s.archive, img);
    // Made by a program of its own: this one must not look at the folder before the end.
    Scene* scene = &s;
    const std::string made = run_program([scene] {
        core::Result<BackupRecord> r = BackupManager(scene->folder).create_backup(scene->archive, BackupKind::Manual, "");
        if (!r.is_ok()) return std::string();
        return platform::to_utf8(r.value->backup_file_path) + "\n" + r.value->sha256_hex;
    });
    s.first_backup.backup_file_path = made.substr(0, made.find('\n'));
    s.first_backup.sha256_hex = made.substr(made.find('\n') + 1);
    s.first_backup.original_archive_path = s.archive;
    return s;
}

enum class Job { Commit, Backup, Restore };

std::string run_job(Job job, const Scene& s, const fs::path& staged) {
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

// Done when, seen from outside: after commits, backups and restores killed
// at random moments and one run that opens the archive and reads the backup
// store, there is nothing but the archive, its backups and the index.
TEST(OtherPrograms, KilledWorkLeavesNothingAfterOneReopen) {
    test::ScratchDir root;
    const fs::path staged = root / "staged";
    fs::create_directory(staged);
    doctest::write_bytes(staged / "replacement.txd", test::pattern_bytes(40000, 50));

    // How long each job takes here, run to its end once.
    std::map<Job, double> seconds;
    for (Job job : {Job::Commit, Job::Backup, Job::Restore}) {
        const Scene s = make_scene(root.path, "timing" + std::to_string(static_cast<int>(job)));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(run_program([&] { return run_job(job, s, staged); }), "ok");
        seconds[job] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    std::mt19937 rng(20260321);
    int killed = 0;
    for (int round = 0; round < 24; ++round) {
        const Job job = static_cast<Job>(round % 3);
        SCOPED_TRACE("round " + std::to_string(round) + ", job " + std::to_string(static_cast<int>(job)));
        const Scene s = make_scene(root.path, "round" + std::to_string(round));
        const test::Bytes before = read_bytes(s.archive);
        Program program([&] { return run_job(job, s, staged); });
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
        EXPECT_EQ(run_program([&] {
                      if (!ArchiveDocument::open(s.archive, {}).is_ok()) return std::string("open");
                      BackupManager(s.folder).list_backups(s.archive);
                      return std::string("ok");
                  }),
                  "ok");

        EXPECT_EQ(folder_names(s.dir), (std::set<std::string>{"backups", "gta3.img"}));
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
