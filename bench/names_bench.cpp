#include <benchmark/benchmark.h>

#include <string>

#include "core/ImgFilename.h"

// Case folding runs on every name of every lookup, filter and sort.
static void BM_ToAsciiLower(benchmark::State& state) {
    const std::string name = "VEHICLE_Generic_Part01.TXD";
    for (auto _ : state) {
        benchmark::DoNotOptimize(zedireve::core::to_ascii_lower(name));
    }
}
BENCHMARK(BM_ToAsciiLower);
