#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <vector>

#include "app/BatchProcessor.h"
#include "support/RawImgWriter.h"

// A batch validation of 200 archives of 500 entries each, with four item workers
// against one worker in the same run (the target: four workers at least three
// times faster on four or more cores). "Directory" opens and validates each
// archive; "payloads" also reads every payload (one sector per entry, 200 MiB in
// all, from the page cache after the first run). The counter "cpu_ms" is the CPU
// time of all threads per batch: equal for both worker counts when the pool adds
// no work of its own, so on a busy machine it tells a lack of free cores from overhead.

namespace {

using namespace zedireve;

constexpr std::size_t kArchives = 200;
constexpr std::uint32_t kEntries = 500;

struct Fixture {
    test::ScratchDir dir;
    std::vector<std::filesystem::path> archives;

    Fixture() {
        const std::uint32_t first = static_cast<std::uint32_t>((8 + 32ull * kEntries + 2047) / 2048);
        for (std::size_t a = 0; a < kArchives; ++a) {
            test::RawImg img;
            for (std::uint32_t i = 0; i < kEntries; ++i) {
                std::string name = std::to_string(a);
                name.append("_").append(std::to_string(i)).append(".dff");
                img.record(name, first + i, 1);
            }
            img.payload(first, test::pattern_bytes(std::size_t{kEntries} * 2048, static_cast<std::uint8_t>(a)));
            archives.push_back(dir / ("archive" + std::to_string(a) + ".img"));
            test::write_raw_img(archives.back(), img);
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Arguments: worker count, payload pass (0 or 1).
void BM_BatchValidate(benchmark::State& state) {
    app::BatchJobSpec job;
    job.operation = app::BatchOperationKind::Validate;
    job.archives = fixture().archives;
    job.worker_count = static_cast<std::uint64_t>(state.range(0));
    job.verify_reads = state.range(1) != 0;
    const double cpu_start = process_cpu_ms();
    for (auto _ : state) {
        const app::BatchSummary summary = app::BatchProcessor::run_sync(job, nullptr);
        if (summary.succeeded != kArchives) state.SkipWithError("an archive did not validate");
        benchmark::DoNotOptimize(summary);
    }
    state.counters["cpu_ms"] = (process_cpu_ms() - cpu_start) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kArchives));
}
BENCHMARK(BM_BatchValidate)
    ->ArgNames({"workers", "payloads"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
