#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/ArchiveController.h"
#include "app/ArchiveDocument.h"
#include "app/BackupManager.h"
#include "app/ReleaseInBackground.h"
#include "archives/DiskReference.h"
#include "archives/RealisticArchive.h"

// The commit of the realistic archive (16,000 entries, 1 GiB, bench/archives/)
// with its automatic backup, and the backup alone, each timed in every
// iteration beside its reference on the same disk:
//   BM_BackupAgainstCpSync          BackupManager::create_backup (copy, both
//                                   digests, the index) vs `cp` + `sync` of the
//                                   copy (aim: about 1 x)
//   BM_CommitAgainstTwoCpSync       ArchiveDocument::commit_rebuild with one
//                                   rename staged and the backup first (backup,
//                                   rebuild, verification, replacement, reload)
//                                   vs two `cp` + `sync` (limit 1.3 x)
//   BM_ControllerCommitAgainstTwoCpSync  as a user commits: the archive open in
//                                   the controller, 100 entries replaced by
//                                   files of 20-200 KB, the commit task with its
//                                   backup until its result is installed, vs
//                                   two `cp` + `sync` (limit 1.3 x)
// The archive is read into the page cache first; `sync` runs before each side,
// so neither pays for the other's write-back. About 3 GiB under the temp
// folder while it runs, removed at the end.
namespace {

namespace stdfs = std::filesystem;
using namespace zedireve;

struct Setup {
    bench::ScratchFolder dir{"zedireve_commit_bench"};
    stdfs::path archive = dir.path / "gta3.img";
    stdfs::path backups = dir.path / "backups";
    stdfs::path copy = dir.path / "copy.img";
    bool written = bench::write_warm_realistic_archive(archive);
};

Setup& setup() {
    static Setup s;
    return s;
}

void remove_backups(const Setup& s) {
    std::error_code ec;
    stdfs::remove_all(s.backups, ec);
}

// Per iteration: ours, then the reference; the ratio of the sums at the end.
struct Tally {
    double ours = 0;
    double reference = 0;
    void report(benchmark::State& state, const char* label, double one_ours, double one_reference, double limit) {
        ours += one_ours;
        reference += one_reference;
        std::printf("%s %.3f s | reference %.3f s | ratio %.2f (aim %.2f) | load %.1f\n", label, one_ours,
                    one_reference, one_ours / one_reference, limit, bench::load_average());
        state.SetIterationTime(one_ours);
    }
    void counters(benchmark::State& state) const {
        if (state.iterations() == 0 || reference <= 0) return;
        state.counters["reference_s"] = reference / static_cast<double>(state.iterations());
        state.counters["ratio"] = ours / reference;
    }
};

void BM_BackupAgainstCpSync(benchmark::State& state) {
    Setup& s = setup();
    if (!s.written) return state.SkipWithError("the realistic archive could not be written");
    Tally tally;
    for (auto _ : state) {
        remove_backups(s);
        bench::sync_disk();
        const auto start = std::chrono::steady_clock::now();
        const fs::Result<app::BackupRecord> made =
            app::BackupManager(s.backups).create_backup(s.archive, app::BackupKind::Manual, "");
        const double ours = bench::seconds_since(start);
        if (!made.is_ok()) return state.SkipWithError((made.error->message + " " + made.error->detail).c_str());
        remove_backups(s);

        bench::sync_disk();
        const std::optional<double> reference = bench::time_cp_sync(s.archive, s.copy);
        if (!reference) return state.SkipWithError("cp or sync failed");
        tally.report(state, "backup", ours, *reference, 1.0);
    }
    tally.counters(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stdfs::file_size(s.archive)));
}
BENCHMARK(BM_BackupAgainstCpSync)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_CommitAgainstTwoCpSync(benchmark::State& state) {
    Setup& s = setup();
    if (!s.written) return state.SkipWithError("the realistic archive could not be written");
    Tally tally;
    int round = 0;
    for (auto _ : state) {
        fs::Result<app::ArchiveDocument> doc = app::ArchiveDocument::open(s.archive, core::ValidationOptions{});
        if (!doc.is_ok()) return state.SkipWithError("the archive did not open");
        // Entry 0 under a new name each round, so every commit changes the directory.
        if (!doc.value->stage_rename(doc.value->entries.front().id, "commit" + std::to_string(++round) + ".dff")
                 .is_ok())
            return state.SkipWithError("the rename was refused");
        remove_backups(s);
        app::BackupManager backups(s.backups);
        bench::sync_disk();
        const auto start = std::chrono::steady_clock::now();
        const fs::Result<app::CommitResult> committed = doc.value->commit_rebuild(&backups, true, {});
        const double ours = bench::seconds_since(start);
        app::wait_for_background_releases();  // the old archive's free, before the reference runs
        if (!committed.is_ok())
            return state.SkipWithError((committed.error->message + " " + committed.error->detail).c_str());
        remove_backups(s);

        bench::sync_disk();
        const std::optional<double> first = bench::time_cp_sync(s.archive, s.copy);
        const std::optional<double> second = first ? bench::time_cp_sync(s.archive, s.copy) : std::nullopt;
        if (!second) return state.SkipWithError("cp or sync failed");
        tally.report(state, "commit with backup", ours, *first + *second, 1.3);
    }
    tally.counters(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stdfs::file_size(s.archive)));
}
BENCHMARK(BM_CommitAgainstTwoCpSync)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

// Files of 20-200 KB (a fixed seed), staged over the first 100 entries.
std::vector<stdfs::path> write_replacements(const stdfs::path& folder) {
    std::error_code ec;
    stdfs::create_directories(folder, ec);
    std::mt19937 random(42);
    std::vector<stdfs::path> files;
    for (int i = 0; i < 100; ++i) {
        const std::size_t size = 20'000 + random() % 180'001;
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        files.push_back(folder / ("replacement" + std::to_string(i) + ".dff"));
        std::ofstream(files.back(), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    }
    return files;
}

void BM_ControllerCommitAgainstTwoCpSync(benchmark::State& state) {
    Setup& s = setup();
    if (!s.written) return state.SkipWithError("the realistic archive could not be written");
    const std::vector<stdfs::path> replacements = write_replacements(s.dir.path / "replacements");
    Tally tally;
    for (auto _ : state) {
        app::ArchiveController controller(s.dir.path / "settings.json");
        controller.backup_manager.set_backup_directory(s.backups);
        if (!controller.open_archive_sync(s.archive).is_ok()) return state.SkipWithError("the archive did not open");
        const app::ArchiveDocument& doc = *controller.documents[0];
        for (std::size_t i = 0; i < replacements.size(); ++i) {
            if (!controller.stage_replace_active(doc.entries[i].id, replacements[i]).is_ok())
                return state.SkipWithError("a replacement was refused");
        }
        remove_backups(s);
        bench::sync_disk();
        const auto start = std::chrono::steady_clock::now();
        controller.start_commit_active(true);
        std::vector<app::AsyncCompletion> done;
        while (done.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            done = controller.poll_completions();
        }
        const double ours = bench::seconds_since(start);
        app::wait_for_background_releases();
        if (!done.front().success)
            return state.SkipWithError((done.front().message + " " + done.front().detail).c_str());
        remove_backups(s);

        bench::sync_disk();
        const std::optional<double> first = bench::time_cp_sync(s.archive, s.copy);
        const std::optional<double> second = first ? bench::time_cp_sync(s.archive, s.copy) : std::nullopt;
        if (!second) return state.SkipWithError("cp or sync failed");
        tally.report(state, "controller commit", ours, *first + *second, 1.3);
    }
    tally.counters(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stdfs::file_size(s.archive)));
}
BENCHMARK(BM_ControllerCommitAgainstTwoCpSync)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
