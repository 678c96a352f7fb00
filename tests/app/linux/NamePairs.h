#pragma once
// Pairs of names that a disk joins or keeps apart, checked on that disk. The
// disk is asked first (does the second name open the first file?); then
// every question of ours must give the disk's answer: one file or two, a
// lock of their own for two names the disk joins, and a restore of the
// first's backup from the second's tab into the one file only where they are
// one. Linux only.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "app/ArchiveController.h"
#include "app/BackupManager.h"
#include "app/DocumentTestFiles.h"
#include "fs/FileLock.h"
#include "fs/NameCase.h"
#include "fs/SameFile.h"
#include "support/BackgroundTasks.h"

namespace zedireve::test {

struct NamePair {
    const char* what;
    const char* first;
    const char* second;
    bool joined;  // one file on the disk under test
};

// What of the pairs, in `folder` (made here), disagrees with the disk: one
// line each, empty when all agree. No test macros: a forked child runs it too.
inline std::vector<std::string> name_pair_mismatches(const std::filesystem::path& folder,
                                                     std::span<const NamePair> pairs) {
    namespace stdfs = std::filesystem;
    using namespace app;
    std::vector<std::string> wrong;
    const auto expect = [&wrong](bool ok, const NamePair& pair, const std::string& what) {
        if (!ok) wrong.push_back(std::string(pair.what) + ": " + what);
    };
    stdfs::create_directories(folder / "backups");
    ArchiveController ctl(folder / "settings.json");
    ctl.backup_manager.set_backup_directory(folder / "backups");
    for (const NamePair& pair : pairs) {
        const stdfs::path in = folder / pair.what;
        stdfs::create_directory(in);
        const stdfs::path first = doctest::write_archive(in / pair.first, {"first.dff"});
        const stdfs::path second = in / pair.second;
        const bool disk_joins = stdfs::exists(second);
        expect(disk_joins == pair.joined, pair, "the disk's table answers otherwise");
        if (!disk_joins) doctest::write_archive(second, {"second.dff", "other.txd"});
        const Bytes first_bytes = doctest::read_bytes(first);
        const Bytes second_bytes = doctest::read_bytes(second);

        // Names the disk keeps apart are two files, but through FUSE, where
        // keys that fold alike share a lock and are a doubt, listed or not.
        const bool fold_alike = fs::wide_fold(pair.first) == fs::wide_fold(pair.second);
        const bool keyed = !fs::DiskQuestions().facts(first).ids_decide;
        const fs::Sameness answer = disk_joins               ? fs::Sameness::Same
                                          : keyed && fold_alike ? fs::Sameness::Unknown
                                                                : fs::Sameness::Different;
        expect(fs::same_file(first, second) == answer, pair, "same_file");
        expect(fs::same_entry(first, second) == answer, pair, "same_entry");
        // One lock wherever the disk joins the names; names that only fold
        // alike share one too, and wait for each other.
        const bool one_lock = archive_lock_path(first) == archive_lock_path(second);
        expect(one_lock == (fs::wide_fold(pair.first) == fs::wide_fold(pair.second)), pair, "lock file");
        expect(one_lock || !disk_joins, pair, "a lock of its own for a name the disk joins");
        {
            const fs::FileLock one =
                fs::FileLock::acquire(archive_lock_path(first), std::chrono::milliseconds(0));
            const fs::FileLock other =
                fs::FileLock::acquire(archive_lock_path(second), std::chrono::milliseconds(0));
            expect(one.held() && other.held() == !one_lock && other.busy() == one_lock, pair, "locks");
        }

        const fs::Result<BackupRecord> made = ctl.backup_manager.create_backup(first, BackupKind::Manual, "");
        expect(made.is_ok(), pair, "backup");
        if (!made.is_ok()) continue;
        doctest::write_archive(first, {"changed.col"});
        const Bytes changed = doctest::read_bytes(first);
        ctl.start_open_archive(second);
        wait_idle(ctl, kWaitLimit);
        ctl.poll_completions();
        expect(ctl.backup_manager.list_backups(second).size() == (disk_joins ? 1u : 0u), pair, "backups listed");
        ctl.start_restore_backup(*made.value, 0);
        wait_idle(ctl, kWaitLimit);
        std::vector<AsyncCompletion> done = ctl.poll_completions();
        expect(done.size() == 1 && done[0].success == disk_joins, pair, "restore from the second's tab");
        if (!disk_joins && done.size() == 1)
            expect(done[0].message == (answer == fs::Sameness::Unknown
                                           ? BackupManager::kRecordedPathUnconfirmedMessage
                                           : BackupManager::kRecordedPathMismatchMessage),
                   pair, "the refusal's reason");
        expect(doctest::read_bytes(first) == (disk_joins ? first_bytes : changed), pair,
               "the first file after the restore");
        if (!disk_joins) expect(doctest::read_bytes(second) == second_bytes, pair, "the second file after the restore");
        ctl.close_tab(0);
    }
    return wrong;
}

}  // namespace zedireve::test
