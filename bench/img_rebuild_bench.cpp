#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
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
//
// BM_RebuildStagedAgainstTarSync builds an archive of staged files alone
// (15,000 of 0.5-4 KB, and 2,000 of 20-200 KB, sizes and bytes from a fixed
// seed): each file looked at, opened, hashed, copied, looked at again and
// closed, then the archive flushed, re-read and proved. Reference, timed in
// every iteration: `tar -cf` of the same folder followed by `sync` of the tar
// file, which reads every file and writes them into one.
namespace {

namespace stdfs = std::filesystem;
using namespace zedireve;

// Seconds of one build of `plan` at `output` (removed before and after, the
// disk synced first); nothing when the build fails, `why` then saying why.
std::optional<double> time_build(const core::RebuildPlan& plan, const stdfs::path& output,
                                 const core::BuildOptions& options, std::string& why) {
    std::error_code ec;
    stdfs::remove(output, ec);
    bench::sync_disk();
    const auto start = std::chrono::steady_clock::now();
    const fs::Result<core::BuildResult> built = core::ImgBuilder::build_to_file(plan, output, options);
    const double seconds = bench::seconds_since(start);
    stdfs::remove(output, ec);
    if (!built.is_ok()) {
        why = built.error->message + " " + built.error->detail;
        return std::nullopt;
    }
    return seconds;
}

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
        std::string why;
        const std::optional<double> ours = time_build(plan, output, options, why);
        if (!ours) return state.SkipWithError(why.c_str());

        bench::sync_disk();
        const std::optional<double> reference = bench::time_cp_sync(source, copy);
        if (!reference) return state.SkipWithError("cp or sync failed");
        ours_total += *ours;
        reference_total += *reference;
        std::printf("rebuild %.3f s | cp + sync %.3f s | ratio %.2f (limit 1.50) | load %.1f\n", *ours, *reference,
                    *ours / *reference, bench::load_average());
        state.SetIterationTime(*ours);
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

// `count` files of `min_bytes` to `max_bytes` in `folder`, and a plan that stages each as an entry.
core::RebuildPlan write_staged_files(const stdfs::path& folder, std::size_t count, std::size_t min_bytes,
                                     std::size_t max_bytes) {
    std::error_code ec;
    stdfs::create_directories(folder, ec);
    std::mt19937_64 random(20261217);
    core::RebuildPlan plan;
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) {
        bytes.resize(min_bytes + static_cast<std::size_t>(random() % (max_bytes - min_bytes + 1)));
        for (char& c : bytes) c = static_cast<char>(random());
        const stdfs::path file = folder / ("staged" + std::to_string(i) + ".dff");
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        core::BuildEntrySpec e;
        e.name = file.filename().string();
        e.from_external = true;
        e.external_path = file;
        plan.entries.push_back(std::move(e));
    }
    return plan;
}

void BM_RebuildStagedAgainstTarSync(benchmark::State& state) {
    bench::ScratchFolder dir("zedireve_staged_bench");
    const stdfs::path files = dir.path / "staged";
    const stdfs::path output = dir.path / "rebuilt.img";
    const stdfs::path tar = dir.path / "staged.tar";
    const core::RebuildPlan plan =
        write_staged_files(files, static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)),
                           static_cast<std::size_t>(state.range(2)));
    const std::string reference = "tar -cf " + bench::shell_quoted(tar) + " -C " + bench::shell_quoted(files) +
                                  " . && sync " + bench::shell_quoted(tar);
    double ours_total = 0;
    double reference_total = 0;
    for (auto _ : state) {
        std::string why;
        const std::optional<double> ours = time_build(plan, output, {}, why);
        if (!ours) return state.SkipWithError(why.c_str());

        std::error_code ec;
        stdfs::remove(tar, ec);
        bench::sync_disk();
        const auto reference_start = std::chrono::steady_clock::now();
        if (!bench::run_shell(reference)) return state.SkipWithError("tar or sync failed");
        const double theirs = bench::seconds_since(reference_start);
        stdfs::remove(tar, ec);
        ours_total += *ours;
        reference_total += theirs;
        std::printf("staged rebuild %.3f s | tar + sync %.3f s | ratio %.2f | load %.1f\n", *ours, theirs,
                    *ours / theirs, bench::load_average());
        state.SetIterationTime(*ours);
    }
    if (state.iterations() > 0 && reference_total > 0) {
        state.counters["tar_sync_s"] = reference_total / static_cast<double>(state.iterations());
        state.counters["ratio"] = ours_total / reference_total;
    }
}
// files, smallest and largest size in bytes
BENCHMARK(BM_RebuildStagedAgainstTarSync)
    ->ArgNames({"files", "min", "max"})
    ->Args({15000, 500, 4000})
    ->Args({2000, 20000, 200000})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
