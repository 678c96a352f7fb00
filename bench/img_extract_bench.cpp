#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/ImgExtractor.h"
#include "img_bench_archive.h"

// Extracting every entry of a 1 GiB archive (512 entries of 2 MiB) against `cp`
// of the same archive file, both into the same folder on the same disk. The
// output is removed and the disk synced between iterations, outside the timing.
namespace {
namespace fs = std::filesystem;
using namespace zedireve;
using namespace zedireve::bench;

struct Fixture {
    test::ScratchDir dir;
    fs::path archive = dir / "big.img";
    fs::path out = dir / "out";
    std::vector<core::ExtractionItem> items;

    Fixture() {
        test::RawImg img;
        for (std::uint64_t i = 0; i < kEntries; ++i) {
            const std::uint32_t sector = slot_sector(i);
            img.entry(entry_name(i), sector, entry_payload(i));
            items.push_back({entry_name(i), false, {}, sector * test::kRawSector, kEntrySectors * test::kRawSector});
        }
        test::write_raw_img(archive, img);
        fs::create_directory(out);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void reset_output(const Fixture& f) {
    fs::remove_all(f.out);
    fs::create_directory(f.out);
    if (std::system("sync") != 0) std::abort();
}

void BM_ExtractAll1GiB(benchmark::State& state) {
    Fixture& f = fixture();
    core::ExtractionOptions options;
    options.overwrite = true;
    if (state.range(0) >= 0) options.workers = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        reset_output(f);
        state.ResumeTiming();
        const auto r = core::ImgExtractor::extract_items(f.archive, f.items, f.out, options);
        if (!r.is_ok() || r.value->extracted != kEntries) state.SkipWithError("extraction failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(f.archive)));
}
// workers -1: default_worker_count().
BENCHMARK(BM_ExtractAll1GiB)->ArgName("workers")->Arg(-1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

void BM_CpSameBytes1GiB(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string command = "cp '" + f.archive.string() + "' '" + (f.out / "copy.img").string() + "'";
    for (auto _ : state) {
        state.PauseTiming();
        reset_output(f);
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(f.archive)));
}
BENCHMARK(BM_CpSameBytes1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

}  // namespace
