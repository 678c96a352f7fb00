#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/ArchiveController.h"
#include "app/DocumentTestFiles.h"
#include "archives/DiskReference.h"
#include "fs/SameFile.h"
#include "support/BackgroundTasks.h"
#include "support/ExfatMount.h"
#include "ui/MainView.h"

// What the user-interface thread spends when an archive opens, by how many
// other files share the archive's folder: whether two names are one file is
// asked of the disk, and must cost nothing that grows with the folder where
// the disk keeps ids (ext4, tmpfs):
//   BM_Open        the open's completion installed: the tab found among 8
//                  open archives of the folder, the recent files, the
//                  settings saved
//   BM_RecentFiles add_recent_file over 15 recent files
//   BM_TabMatch    the tab of the path with pending changes (the open
//                  prompt's question), asked of the disk once
//   BM_BackupsTab  the Backups tab's read: 16 records of the 8 archives
// Each on the temp folder's disk (ext4 here) with 0 other files, the
// reference, and 100,000; and on a FUSE exFAT disk (tests/support/
// ExfatMount.h, needs root, /dev/fuse and exfat-fuse) with 0 and 10,000.
namespace {

namespace stdfs = std::filesystem;
using namespace zedireve;

constexpr int kTabs = 8;

// A folder holding `others` empty files and kTabs small archives, with an
// open controller of its own: the archives in tabs, each backed up twice.
struct Scene {
    stdfs::path folder;
    std::unique_ptr<app::ArchiveController> ctl;
    std::vector<stdfs::path> archives;

    // The settings and the backups live in a folder of their own, as in the
    // user's data folder.
    Scene(const stdfs::path& where, int others) : folder(where) {
        const stdfs::path data = folder.string() + "-data";
        stdfs::create_directories(folder);
        stdfs::create_directories(data);
        for (int i = 0; i < others; ++i) std::ofstream(folder / ("entry" + std::to_string(i) + ".dff"));
        ctl = std::make_unique<app::ArchiveController>(data / "settings.json");
        ctl->backup_manager.set_backup_directory(data / "backups");
        for (int i = 0; i < kTabs; ++i) {
            archives.push_back(app::doctest::write_archive(folder / ("tab" + std::to_string(i) + ".img"), {"a.dff"}));
            open(archives.back());
            for (int copy = 0; copy < 2; ++copy)
                if (!ctl->backup_manager.create_backup(archives.back(), app::BackupKind::Manual, "").is_ok()) std::abort();
        }
        for (int i = 0; i < 15; ++i) ctl->settings.add_recent_file(folder / ("recent" + std::to_string(i) + ".img"));
    }

    // Installs an open of `archive`, as poll_completions does on the frame.
    void open(const stdfs::path& archive) {
        app::AsyncCompletion c;
        c.kind = app::AsyncTaskKind::Open;
        c.success = true;
        c.document.emplace(app::doctest::open_doc(archive));
        test::deliver(*ctl, std::move(c));
        ctl->poll_completions();
    }
};

enum class Step { Open, RecentFiles, TabMatch, BackupsTab };

void time_step(benchmark::State& state, const stdfs::path& disk, Step step) {
    const int others = static_cast<int>(state.range(0));
    // One scene per disk and size, made once: 100,000 files take a while.
    static std::map<std::pair<std::string, int>, std::unique_ptr<Scene>> scenes;
    std::unique_ptr<Scene>& scene = scenes[{disk.string(), others}];
    if (!scene) scene = std::make_unique<Scene>(disk / ("folder" + std::to_string(others)), others);
    Scene& s = *scene;
    const stdfs::path archive = s.archives[kTabs / 2];
    const stdfs::path recorded = fs::final_path(archive);
    if (step == Step::TabMatch && !s.ctl->documents[kTabs / 2]->stage_delete({1}).is_ok()) std::abort();
    for (auto _ : state) {
        switch (step) {
            case Step::Open: {
                state.PauseTiming();
                app::AsyncCompletion c;
                c.kind = app::AsyncTaskKind::Open;
                c.success = true;
                c.document.emplace(app::doctest::open_doc(archive));
                test::deliver(*s.ctl, std::move(c));
                state.ResumeTiming();
                s.ctl->poll_completions();
                break;
            }
            case Step::RecentFiles:
                s.ctl->settings.add_recent_file(recorded);
                break;
            case Step::TabMatch:
                benchmark::DoNotOptimize(ui::find_pending_tab_for_path(s.ctl->documents, archive));
                break;
            case Step::BackupsTab:
                s.ctl->backup_list.invalidate();
                benchmark::DoNotOptimize(s.ctl->backup_list.records(s.ctl->backup_manager, archive).size());
                break;
        }
    }
    if (s.ctl->documents.size() != kTabs) state.SkipWithError("an open made a tab of its own");
    state.counters["load"] = bench::load_average();
}

const stdfs::path& temp_disk() {
    static const bench::ScratchFolder dir("zedireve_same_file_bench");
    return dir.path;
}

const test::ExfatMount* exfat_disk(benchmark::State& state) {
    static const auto disk = std::make_unique<test::ExfatMount>();
    if (!disk->mounted()) {
        state.SkipWithError(("no exFAT disk: " + disk->skip_reason()).c_str());
        return nullptr;
    }
    return disk.get();
}

#define ZEDIREVE_SAME_FILE_BENCH(name, step)                                                                 \
    void BM_##name##TempDisk(benchmark::State& state) { time_step(state, temp_disk(), step); }              \
    BENCHMARK(BM_##name##TempDisk)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);                       \
    void BM_##name##Exfat(benchmark::State& state) {                                                         \
        if (const test::ExfatMount* disk = exfat_disk(state)) time_step(state, disk->root(), step);          \
    }                                                                                                         \
    BENCHMARK(BM_##name##Exfat)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

ZEDIREVE_SAME_FILE_BENCH(Open, Step::Open)
ZEDIREVE_SAME_FILE_BENCH(RecentFiles, Step::RecentFiles)
ZEDIREVE_SAME_FILE_BENCH(TabMatch, Step::TabMatch)
ZEDIREVE_SAME_FILE_BENCH(BackupsTab, Step::BackupsTab)

}  // namespace
