#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/BackupManager.h"
#include "app/BackupTestFiles.h"
#include "archives/DiskReference.h"
#include "support/ExfatMount.h"
#include "support/Leftovers.h"
#include "support/Processes.h"

// The first listing of a backup folder of 2,000 records in a process (the
// inspector's backups tab, on the frame), which tidies the folder once:
//   BM_FirstListingExfat     the folder and the archive on a FUSE exFAT disk
//                            (tests/support/ExfatMount.h), where every file
//                            identity is asked by listing the folder; aim
//                            0.5 s
//   BM_FirstListingExfatDeep the same with the folder six levels down, as a
//                            data folder on a removable disk may be: what a
//                            record costs must not grow with its path
//   BM_FirstListingTempDisk  the same on the temp folder's disk (reference)
// The argument is the number of leftovers a killed backup left long ago (0
// or 1), which make the tidy look for the files that share them. Each
// iteration lists a fresh folder (written while the timer is paused); the
// exFAT cases need root, /dev/fuse and exfat-fuse, and stop with an error
// saying what is missing.
namespace {

namespace stdfs = std::filesystem;
using namespace zedireve;

constexpr int kRecords = 2000;

// A backup folder of kRecords recorded copies of `archive` (a byte each) and
// `leftovers` copy temporaries of an ended process.
void write_folder(const stdfs::path& folder, const stdfs::path& archive, int leftovers) {
    stdfs::create_directories(folder);
    std::vector<app::BackupRecord> records;
    for (int i = 0; i < kRecords; ++i) {
        app::BackupRecord r;
        r.id = "gta3_20260102_030405_manual_" + std::to_string(i) + ".img";
        r.backup_file_path = folder / r.id;
        r.original_archive_path = archive;
        r.timestamp_utc = "2026-01-02T03:04:05Z";
        r.size_bytes = 1;
        r.sha256_hex = std::string(64, 'a');
        r.kind = app::BackupKind::Manual;
        r.reason = "Manual backup";
        test::write_text_file(r.backup_file_path, "x");
        records.push_back(std::move(r));
    }
    const std::string dead = std::to_string(test::ended_process_id());
    for (int i = 0; i < leftovers; ++i) {
        const stdfs::path leftover = folder / ("gta3_20260102_030406_auto.img." + dead + "." + std::to_string(i) + ".copytmp");
        test::write_text_file(leftover, "half");
        test::set_written_long_ago(leftover);
    }
    if (!app::BackupManager(folder).save_index(records).is_ok()) std::abort();
}

// `below` is the path of the folders holding the archive and the backups.
void first_listings(benchmark::State& state, const stdfs::path& disk, const stdfs::path& below = {}) {
    stdfs::create_directories(disk / below);
    const stdfs::path archive = disk / below / "gta3.img";
    test::write_text_file(archive, "archive");
    const int leftovers = static_cast<int>(state.range(0));
    static int run = 0;  // a folder this process has never listed: the tidy runs once per folder
    for (auto _ : state) {
        state.PauseTiming();
        const stdfs::path folder = disk / below / ("backups" + std::to_string(run++));
        write_folder(folder, archive, leftovers);
        state.ResumeTiming();
        const std::vector<app::BackupRecord> listed = app::BackupManager(folder).list_backups(archive);
        state.PauseTiming();
        if (listed.size() != kRecords) state.SkipWithError("the listing lost records");
        std::error_code ec;
        stdfs::remove_all(folder, ec);
        state.ResumeTiming();
    }
    state.counters["load"] = bench::load_average();
}

void BM_FirstListingExfat(benchmark::State& state) {
    static const auto disk = std::make_unique<test::ExfatMount>();
    if (!disk->mounted()) return state.SkipWithError(("no exFAT disk: " + disk->skip_reason()).c_str());
    first_listings(state, disk->root());
}
BENCHMARK(BM_FirstListingExfat)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_FirstListingExfatDeep(benchmark::State& state) {
    static const auto disk = std::make_unique<test::ExfatMount>();
    if (!disk->mounted()) return state.SkipWithError(("no exFAT disk: " + disk->skip_reason()).c_str());
    first_listings(state, disk->root(), stdfs::path("Users") / "modder" / "AppData" / "Local" / "ZEDIreve" / "data");
}
BENCHMARK(BM_FirstListingExfatDeep)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_FirstListingTempDisk(benchmark::State& state) {
    static const bench::ScratchFolder dir("zedireve_backup_list_bench");
    first_listings(state, dir.path);
}
BENCHMARK(BM_FirstListingTempDisk)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
