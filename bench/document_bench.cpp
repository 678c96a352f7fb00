// Archive document at explorer scale: 16,000 entries.
//   BM_FilterSearchSortByName   search text + sort by name (limit 5 ms)
//     reference: BM_RefSortLoweredNames, std::stable_sort of the 16,000 names
//     already lower-cased (the least work any name sort does)
//   BM_Import1000               1,000 new files into the document (limit 100 ms)
//   BM_Import1000AutoRename     1,000 files that all clash, generated names
//     reference: BM_RefStat1000, the status and size queries of the same files
// On the realistic archive (bench/archives/RealisticArchive.h, directory only):
//   BM_StepRename, BM_StepReplace   time and heap bytes of one single-entry step
//                                   (limits 5 ms, 256 KB)
//   BM_UndoRedoRename               undo and redo of such a step
//   BM_Rename1000UndoAll            1,000 renames, the history's heap bytes,
//                                   then undoing them all back to the first list
//     reference: BM_RefCopyEntryList, one copy of the 16,000-entry list (the
//     cost a step would have if it kept whole lists)
//   BM_DocumentOpen/16000, /256000  document open timed with the core's open of
//                                   the same archive in the same iteration
//                                   (limit: ratio <= 3)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "app/ArchiveDocument.h"
#include "app/EntryFilter.h"
#include "archives/RealisticArchive.h"
#include "support/RawImgWriter.h"

// Live heap bytes through operator new and delete, so that the few hundred
// bytes of a step show: the allocator's own counters leave out the blocks its
// caches hold.
namespace {
std::atomic<std::int64_t> g_heap_bytes{0};
}  // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    g_heap_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    g_heap_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace zedireve;
namespace stdfs = std::filesystem;

constexpr std::size_t kEntries = 16000;
constexpr std::size_t kImports = 1000;

struct Setup {
    test::ScratchDir dir;
    app::ArchiveDocument doc;
    std::vector<stdfs::path> new_files;    // names not in the archive
    std::vector<stdfs::path> clash_files;  // names the archive has, other case

    static app::ArchiveDocument make_doc(const stdfs::path& path) {
        test::RawImg img;
        const std::uint32_t first = static_cast<std::uint32_t>((8 + 32 * kEntries + 2047) / 2048);
        static const char* const kExt[] = {".dff", ".txd", ".col", ".ipl", ".ifp"};
        for (std::size_t i = 0; i < kEntries; ++i)
            img.record("model_" + std::to_string((i * 7919) % kEntries) + kExt[i % 5],
                       first + static_cast<std::uint32_t>(i), 1);
        img.file_size = (first + kEntries) * 2048ull;
        test::write_raw_img(path, img);
        return std::move(*app::ArchiveDocument::open(path, core::ValidationOptions{}).value);
    }

    Setup() : doc(make_doc(dir / "big.img")) {
        stdfs::create_directories(dir / "new");
        stdfs::create_directories(dir / "clash");
        for (std::size_t i = 0; i < kImports; ++i) {
            new_files.push_back(dir / "new" / ("added_" + std::to_string(i) + ".dff"));
            clash_files.push_back(dir / "clash" / ("MODEL_" + std::to_string((i * 7919) % kEntries) + ".DFF"));
        }
        for (const auto* list : {&new_files, &clash_files})
            for (const stdfs::path& p : *list) std::ofstream(p) << "payload";
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_FilterSearchSortByName(benchmark::State& state) {
    const app::ArchiveDocument& doc = setup().doc;
    const app::EntrySeverityMap severities = app::build_entry_severity_map(doc.archive.report);
    app::EntryFilterCriteria c;
    c.search = "DEL_1";
    c.sort_column = app::EntrySortColumn::Name;
    std::size_t rows = 0;
    for (auto _ : state) {
        const std::vector<std::uint64_t> r = app::filter_and_sort_entries(doc.entries, severities, c);
        rows = r.size();
        benchmark::DoNotOptimize(r.data());
    }
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_FilterAllSortByName(benchmark::State& state) {
    const app::ArchiveDocument& doc = setup().doc;
    app::EntryFilterCriteria c;
    c.sort_column = app::EntrySortColumn::Name;
    c.ascending = false;
    for (auto _ : state) benchmark::DoNotOptimize(app::filter_and_sort_entries(doc.entries, {}, c).data());
}

void BM_RefSortLoweredNames(benchmark::State& state) {
    std::vector<std::string> lowered;
    for (const app::DocumentEntry& e : setup().doc.entries) lowered.push_back(core::to_ascii_lower(e.name));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> copy = lowered;
        state.ResumeTiming();
        std::stable_sort(copy.begin(), copy.end());
        benchmark::DoNotOptimize(copy.data());
    }
}

// ---------------------------------------------------------------------------
// Staging steps on the realistic archive

// The 16,000-entry realistic archive without payloads, opened once, and files
// to stage into it.
struct RealisticSetup {
    test::ScratchDir dir;
    app::ArchiveDocument doc;
    stdfs::path replacement;

    static app::ArchiveDocument open(const stdfs::path& path, std::size_t entries) {
        const fs::Result<void> written =
            bench::write_realistic_archive(path, bench::make_realistic_archive(entries), false);
        if (!written.is_ok()) throw std::runtime_error(written.error->message + " " + written.error->detail);
        return std::move(*app::ArchiveDocument::open(path, core::ValidationOptions{}).value);
    }

    RealisticSetup() : doc(open(dir / "realistic.img", bench::kRealisticEntries)), replacement(dir / "new.dff") {
        std::ofstream(replacement) << std::string(40000, 'x');
    }
};

RealisticSetup& realistic() {
    static RealisticSetup s;
    return s;
}

std::int64_t heap_in_use() { return g_heap_bytes.load(std::memory_order_relaxed); }

// One step on a fresh copy of the document whose name index is already built;
// the step's time, and the heap it leaves held (the history's growth).
void run_step(benchmark::State& state, const std::function<void(app::ArchiveDocument&, std::uint64_t)>& step) {
    std::int64_t bytes = 0;
    std::uint64_t id = 100;
    for (auto _ : state) {
        app::ArchiveDocument doc = realistic().doc;
        doc.stage_rename(1, "probe_warm.dff");  // builds the name index outside the measure
        id = id % 15000 + 7;
        const std::int64_t held_before = heap_in_use();
        const auto start = std::chrono::steady_clock::now();
        step(doc, id);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        bytes = heap_in_use() - held_before;
        if (doc.history.entries.size() != 2) state.SkipWithError("the step was not recorded");
    }
    state.counters["step_KB"] = static_cast<double>(bytes) / 1e3;
    state.counters["entry_bytes"] = static_cast<double>(sizeof(app::DocumentEntry));
}

void BM_StepRename(benchmark::State& state) {
    run_step(state, [](app::ArchiveDocument& doc, std::uint64_t id) { doc.stage_rename(id, "renamed_entry.dff"); });
}

void BM_StepReplace(benchmark::State& state) {
    run_step(state, [](app::ArchiveDocument& doc, std::uint64_t id) { doc.stage_replace(id, realistic().replacement); });
}

void BM_UndoRedoRename(benchmark::State& state) {
    app::ArchiveDocument doc = realistic().doc;
    doc.stage_rename(8000, "renamed_entry.dff");
    for (auto _ : state) {
        if (!doc.undo() || !doc.redo()) state.SkipWithError("undo or redo refused");
    }
    state.SetItemsProcessed(state.iterations() * 2);  // items/s: undos and redos
}

void BM_Rename1000UndoAll(benchmark::State& state) {
    constexpr std::uint64_t kSteps = 1000;
    std::int64_t history_bytes = 0;
    double steps_s = 0;
    double undo_s = 0;
    for (auto _ : state) {
        app::ArchiveDocument doc = realistic().doc;
        doc.stage_rename(1, doc.entries[0].name);  // builds the name index, records nothing
        const std::vector<app::DocumentEntry> original = doc.entries;
        const std::int64_t held_before = heap_in_use();
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t k = 0; k < kSteps; ++k)
            doc.stage_rename(1 + (k * 7919) % bench::kRealisticEntries, std::to_string(k) + "r.dff");
        const auto renamed = std::chrono::steady_clock::now();
        history_bytes = heap_in_use() - held_before;
        while (doc.undo()) {
        }
        const auto undone = std::chrono::steady_clock::now();
        steps_s = std::chrono::duration<double>(renamed - start).count();
        undo_s = std::chrono::duration<double>(undone - renamed).count();
        state.SetIterationTime(steps_s + undo_s);
        if (doc.history.entries.size() != kSteps || doc.entries != original) state.SkipWithError("not the first list");
    }
    state.counters["history_KB"] = static_cast<double>(history_bytes) / 1e3;
    state.counters["steps_ms"] = steps_s * 1e3;
    state.counters["undo_all_ms"] = undo_s * 1e3;
}

void BM_RefCopyEntryList(benchmark::State& state) {
    const std::vector<app::DocumentEntry>& entries = realistic().doc.entries;
    for (auto _ : state) {
        std::vector<app::DocumentEntry> copy = entries;
        benchmark::DoNotOptimize(copy.data());
    }
    state.counters["list_MB"] = static_cast<double>(entries.size() * sizeof(app::DocumentEntry)) / 1e6;
}

void run_import(benchmark::State& state, const std::vector<stdfs::path>& files, app::DuplicateImportPolicy policy) {
    std::uint64_t staged = 0;
    for (auto _ : state) {
        app::ArchiveDocument doc = setup().doc;
        const auto start = std::chrono::steady_clock::now();
        const fs::Result<app::ImportReport> r = doc.stage_import(files, policy);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        staged = r.value->added + r.value->renamed;
    }
    state.counters["staged"] = static_cast<double>(staged);
}

void BM_Import1000(benchmark::State& state) {
    run_import(state, setup().new_files, app::DuplicateImportPolicy::Ask);
}

void BM_Import1000AutoRename(benchmark::State& state) {
    run_import(state, setup().clash_files, app::DuplicateImportPolicy::AutoRename);
}

void BM_RefStat1000(benchmark::State& state) {
    for (auto _ : state) {
        std::uint64_t total = 0;
        for (const stdfs::path& p : setup().new_files) {
            std::error_code ec;
            if (stdfs::is_regular_file(stdfs::status(p, ec))) total += stdfs::file_size(p, ec);
        }
        benchmark::DoNotOptimize(total);
    }
}

// ---------------------------------------------------------------------------
// Opening

// Both opens of the same directory-only realistic archive in each iteration:
// the document's time is the measure, the core's the reference beside it.
void BM_DocumentOpen(benchmark::State& state) {
    const auto entries = static_cast<std::size_t>(state.range(0));
    test::ScratchDir dir;
    const stdfs::path path = dir / "open.img";
    const fs::Result<void> written =
        bench::write_realistic_archive(path, bench::make_realistic_archive(entries), false);
    if (!written.is_ok()) {
        state.SkipWithError(written.error->message.c_str());
        return;
    }
    double core_s = 0;
    double doc_s = 0;
    for (auto _ : state) {
        // Each open is released before the next starts, so both find the
        // allocator as the other left it.
        double this_core = 0;
        double this_doc = 0;
        {
            const auto start = std::chrono::steady_clock::now();
            const fs::Result<core::ImgArchive> archive = core::ImgArchive::open(path, core::ValidationOptions{});
            this_core = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!archive.is_ok()) state.SkipWithError("core open failed");
        }
        {
            const auto start = std::chrono::steady_clock::now();
            const fs::Result<app::ArchiveDocument> doc = app::ArchiveDocument::open(path, core::ValidationOptions{});
            this_doc = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!doc.is_ok() || doc.value->entries.size() != entries) state.SkipWithError("document open failed");
        }
        core_s += this_core;
        doc_s += this_doc;
        state.SetIterationTime(this_doc);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["core_ms"] = core_s / n * 1e3;
    state.counters["ratio"] = doc_s / core_s;
    state.counters["ns_per_entry"] = doc_s / n / static_cast<double>(entries) * 1e9;
}

BENCHMARK(BM_FilterSearchSortByName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterAllSortByName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefSortLoweredNames)->Unit(benchmark::kMillisecond);
// Each iteration copies the document first (untimed): a fixed count keeps the run short.
BENCHMARK(BM_StepRename)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(300);
BENCHMARK(BM_StepReplace)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(300);
BENCHMARK(BM_UndoRedoRename)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rename1000UndoAll)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_RefCopyEntryList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Import1000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Import1000AutoRename)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_RefStat1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocumentOpen)
    ->ArgName("entries")
    ->Arg(16000)
    ->Arg(256000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2.0);

}  // namespace
