#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "app/ArchiveDocument.h"
#include "archives/DiskReference.h"
#include "archives/RealisticArchive.h"
#include "core/ImgBuilder.h"

// Rebuilding the realistic archive (16,000 entries of 2 KiB to 2 MiB, 1 GiB,
// bench/archives/) with every entry kept: write, hash, flush to the disk,
// re-read and prove. Reference, timed in every iteration: `cp` of the archive
// followed by `sync` of the copy, which flushes that file alone like the
// rebuild's fsync (limit: rebuild <= 1.5 x that). The archive is read into the
// page cache first and `sync` runs before each side. About 2 GiB under the
// temp folder while it runs, removed at the end.
namespace {

namespace stdfs = std::filesystem;
using namespace zedireve;

void BM_RebuildAgainstCpSync(benchmark::State& state) {
    bench::ScratchFolder dir("zedireve_rebuild_bench");
    const stdfs::path source = dir.path / "gta3.img";
    const stdfs::path output = dir.path / "rebuilt.img";
    const stdfs::path copy = dir.path / "copy.img";
    if (!bench::write_warm_realistic_archive(source)) return state.SkipWithError("the archive could not be written");
    const fs::Result<app::ArchiveDocument> doc = app::ArchiveDocument::open(source, core::ValidationOptions{});
    if (!doc.is_ok()) return state.SkipWithError("the archive did not open");
    const core::RebuildPlan plan = *doc.value->make_rebuild_plan().value;

    core::BuildOptions options;
    if (state.range(0) >= 0) options.workers = static_cast<std::size_t>(state.range(0));
    double ours_total = 0;
    double reference_total = 0;
    for (auto _ : state) {
        std::error_code ec;
        stdfs::remove(output, ec);
        bench::sync_disk();
        const auto start = std::chrono::steady_clock::now();
        const fs::Result<core::BuildResult> built = core::ImgBuilder::build_to_file(plan, output, options);
        const double ours = bench::seconds_since(start);
        if (!built.is_ok()) return state.SkipWithError((built.error->message + " " + built.error->detail).c_str());
        stdfs::remove(output, ec);

        bench::sync_disk();
        const std::optional<double> reference = bench::time_cp_sync(source, copy);
        if (!reference) return state.SkipWithError("cp or sync failed");
        ours_total += ours;
        reference_total += *reference;
        std::printf("rebuild %.3f s | cp + sync %.3f s | ratio %.2f (limit 1.50) | load %.1f\n", ours, *reference,
                    ours / *reference, bench::load_average());
        state.SetIterationTime(ours);
    }
    if (state.iterations() > 0 && reference_total > 0) {
        state.counters["cp_sync_s"] = reference_total / static_cast<double>(state.iterations());
        state.counters["ratio"] = ours_total / reference_total;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stdfs::file_size(source)));
}
// workers -1: default_worker_count(); 0: everything on the calling thread.
BENCHMARK(BM_RebuildAgainstCpSync)
    ->ArgName("workers")
    ->Arg(-1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

}  // namespace
