#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "archives/DiskReference.h"
#include "archives/RealisticArchive.h"
#include "core/ImgExtractor.h"

// Extracting every entry of the realistic archive (16,000 files of 2 KiB to
// 2 MiB, 1 GiB, bench/archives/) with the default workers and with none,
// against `tar -x` of the same files, all three in every iteration into the
// same folder on the same disk. The tar file is made once from the first
// extraction, outside the timing; the archive and the tar file are read into
// the page cache first, and the output is removed and the disk synced before
// each side. Limits: default workers <= 0.7 x tar, and never slower than none.
// About 3 GiB under the temp folder while it runs, removed at the end.
namespace {

namespace stdfs = std::filesystem;
using namespace zedireve;

struct Setup {
    bench::ScratchFolder dir{"zedireve_extract_bench"};
    stdfs::path archive = dir.path / "gta3.img";
    stdfs::path out = dir.path / "out";
    stdfs::path tar = dir.path / "files.tar";
    std::vector<core::ExtractionItem> items;
    bool ready = false;

    Setup() {
        if (!bench::write_warm_realistic_archive(archive)) return;
        const bench::RealisticArchive shape = bench::make_realistic_archive();
        for (const bench::RealisticEntry& e : shape.entries)
            items.push_back({e.name, false, {}, std::uint64_t{e.offset_sectors} * 2048, std::uint64_t{e.sectors} * 2048});
        reset_output();
        core::ExtractionOptions options;
        const auto r = core::ImgExtractor::extract_items(archive, items, out, options);
        if (!r.is_ok() || r.value->extracted != items.size()) return;
        if (!bench::run_shell("tar -cf " + bench::shell_quoted(tar) + " -C " + bench::shell_quoted(out) + " ."))
            return;
        bench::warm_page_cache(tar);
        ready = true;
    }

    void reset_output() const {
        std::error_code ec;
        stdfs::remove_all(out, ec);
        stdfs::create_directory(out, ec);
        bench::sync_disk();
    }
};

struct Side {
    const char* label;
    double total = 0;
};

void BM_ExtractAgainstTar(benchmark::State& state) {
    static Setup s;
    if (!s.ready) return state.SkipWithError("the archive, the first extraction or the tar file failed");
    core::ExtractionOptions with_default;
    with_default.overwrite = true;
    core::ExtractionOptions with_none = with_default;
    with_none.workers = 0;
    const auto extract = [&](const core::ExtractionOptions& options) {
        s.reset_output();
        const auto start = std::chrono::steady_clock::now();
        const auto r = core::ImgExtractor::extract_items(s.archive, s.items, s.out, options);
        const double seconds = bench::seconds_since(start);
        return r.is_ok() && r.value->extracted == s.items.size() ? seconds : -1.0;
    };
    const std::string untar = "tar -xf " + bench::shell_quoted(s.tar) + " -C " + bench::shell_quoted(s.out);

    double ours_total = 0;
    double none_total = 0;
    double tar_total = 0;
    for (auto _ : state) {
        const double ours = extract(with_default);
        const double none = extract(with_none);
        s.reset_output();
        const auto start = std::chrono::steady_clock::now();
        const bool untarred = bench::run_shell(untar);
        const double tar = bench::seconds_since(start);
        if (ours < 0 || none < 0 || !untarred) return state.SkipWithError("an extraction failed");
        ours_total += ours;
        none_total += none;
        tar_total += tar;
        std::printf("default workers %.3f s | none %.3f s | tar -x %.3f s | ratios %.2f to tar (limit 0.70), %.2f to "
                    "none (limit 1.00) | load %.1f\n",
                    ours, none, tar, ours / tar, ours / none, bench::load_average());
        state.SetIterationTime(ours);
    }
    s.reset_output();
    if (state.iterations() > 0 && tar_total > 0) {
        const double n = static_cast<double>(state.iterations());
        state.counters["none_s"] = none_total / n;
        state.counters["tar_s"] = tar_total / n;
        state.counters["ratio_tar"] = ours_total / tar_total;
        state.counters["ratio_none"] = ours_total / none_total;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stdfs::file_size(s.archive)));
}
BENCHMARK(BM_ExtractAgainstTar)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
