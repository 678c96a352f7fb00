// Archive document at explorer scale: 16,000 entries.
//   BM_FilterSearchSortByName   search text + sort by name (limit 5 ms)
//     reference: BM_RefSortLoweredNames, std::stable_sort of the 16,000 names
//     already lower-cased (the least work any name sort does)
//   BM_UndoStepBytes            heap bytes one recorded step keeps (limit: a few MB)
//     reference: BM_RefCopyEntryList, one copy of the 16,000-entry list (a step makes two)
//   BM_Import1000               1,000 new files into the document (limit 100 ms)
//   BM_Import1000AutoRename     1,000 files that all clash, generated names
//     reference: BM_RefStat1000, the status and size queries of the same files

#include <benchmark/benchmark.h>

#include <algorithm>
#include <malloc.h>

#include <chrono>
#include <fstream>

#include "app/ArchiveDocument.h"
#include "app/EntryFilter.h"
#include "support/RawImgWriter.h"

namespace {

using namespace zedireve;
namespace fs = std::filesystem;

constexpr std::size_t kEntries = 16000;
constexpr std::size_t kImports = 1000;

struct Setup {
    test::ScratchDir dir;
    app::ArchiveDocument doc;
    std::vector<fs::path> new_files;    // names not in the archive
    std::vector<fs::path> clash_files;  // names the archive has, other case

    static app::ArchiveDocument make_doc(const fs::path& path) {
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
        fs::create_directories(dir / "new");
        fs::create_directories(dir / "clash");
        for (std::size_t i = 0; i < kImports; ++i) {
            new_files.push_back(dir / "new" / ("added_" + std::to_string(i) + ".dff"));
            clash_files.push_back(dir / "clash" / ("MODEL_" + std::to_string((i * 7919) % kEntries) + ".DFF"));
        }
        for (const auto* list : {&new_files, &clash_files})
            for (const fs::path& p : *list) std::ofstream(p) << "payload";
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

void BM_UndoStepBytes(benchmark::State& state) {
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        app::ArchiveDocument doc = setup().doc;
        doc.stage_rename(1, "probe.dff");  // builds the name index outside the measure
        const std::size_t held_before = mallinfo2().uordblks;
        const auto start = std::chrono::steady_clock::now();
        doc.stage_rename(2, "probe2.dff");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        bytes = mallinfo2().uordblks - held_before;
    }
    state.counters["step_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["entry_bytes"] = static_cast<double>(sizeof(app::DocumentEntry));
}

void BM_RefCopyEntryList(benchmark::State& state) {
    const std::vector<app::DocumentEntry>& entries = setup().doc.entries;
    for (auto _ : state) {
        std::vector<app::DocumentEntry> copy = entries;
        benchmark::DoNotOptimize(copy.data());
    }
    state.counters["list_MB"] = static_cast<double>(entries.size() * sizeof(app::DocumentEntry)) / 1e6;
}

void run_import(benchmark::State& state, const std::vector<fs::path>& files, app::DuplicateImportPolicy policy) {
    std::uint64_t staged = 0;
    for (auto _ : state) {
        app::ArchiveDocument doc = setup().doc;
        const auto start = std::chrono::steady_clock::now();
        const core::Result<app::ImportReport> r = doc.stage_import(files, policy);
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
        for (const fs::path& p : setup().new_files) {
            std::error_code ec;
            if (fs::is_regular_file(fs::status(p, ec))) total += fs::file_size(p, ec);
        }
        benchmark::DoNotOptimize(total);
    }
}

BENCHMARK(BM_FilterSearchSortByName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterAllSortByName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefSortLoweredNames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UndoStepBytes)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_RefCopyEntryList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Import1000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Import1000AutoRename)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_RefStat1000)->Unit(benchmark::kMillisecond);

}  // namespace
