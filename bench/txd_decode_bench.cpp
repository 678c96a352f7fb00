// Decoding one 2048 x 2048 level to RGBA8: DXT1 and DXT5 against libsquish's
// DecompressImage (used only here, as the reference), PAL8 and 8888 against
// memory speed (bytes processed = RGBA output). Ours includes allocating and
// filling its output; libsquish writes into a buffer made beforehand.
//
// Debian builds libsquish with OpenMP, so DecompressImage spreads over every
// core. Ours decodes a level on one thread, so the comparison runs libsquish on
// one thread too; BM_*_SquishAllThreads shows it with its default thread count.

#include <benchmark/benchmark.h>
#include <omp.h>
#include <squish.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/rw/TxdDecoder.h"

namespace {

using zedireve::core::rw::Dxt5Path;
using zedireve::core::rw::TxdPixelFormat;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kSide = 2048;
constexpr std::size_t kRgbaBytes = std::size_t{kSide} * kSide * 4;

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

void decode_ours(benchmark::State& state, TxdPixelFormat format, std::uint8_t depth, const Bytes& data,
                 const Bytes& palette, Dxt5Path dxt5_path = Dxt5Path::Best) {
    for (auto _ : state) {
        auto r = zedireve::core::rw::decode_txd_mip_to_rgba8(format, kSide, kSide, depth, true, data, palette,
                                                             dxt5_path);
        if (!r.is_ok()) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(r.value->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRgbaBytes));
}

void decode_squish(benchmark::State& state, int flags, const Bytes& data, int threads) {
    omp_set_num_threads(threads);
    Bytes rgba(kRgbaBytes);
    for (auto _ : state) {
        squish::DecompressImage(rgba.data(), kSide, kSide, data.data(), flags);
        benchmark::DoNotOptimize(rgba.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRgbaBytes));
}

// Random blocks: half of the DXT1 blocks take three-colour mode.
const Bytes& dxt1_data() {
    static const Bytes data = random_bytes(std::size_t{kSide / 4} * (kSide / 4) * 8, 1);
    return data;
}
const Bytes& dxt5_data() {
    static const Bytes data = random_bytes(std::size_t{kSide / 4} * (kSide / 4) * 16, 2);
    return data;
}

void BM_Dxt1_Ours(benchmark::State& state) { decode_ours(state, TxdPixelFormat::Dxt1, 16, dxt1_data(), {}); }
void BM_Dxt1_Squish(benchmark::State& state) { decode_squish(state, squish::kDxt1, dxt1_data(), 1); }
void BM_Dxt1_SquishAllThreads(benchmark::State& state) {
    decode_squish(state, squish::kDxt1, dxt1_data(), omp_get_num_procs());
}
void BM_Dxt5_Ours(benchmark::State& state) { decode_ours(state, TxdPixelFormat::Dxt5, 16, dxt5_data(), {}); }
// The portable DXT5 path, used where the CPU lacks SSSE3.
void BM_Dxt5_OursPortable(benchmark::State& state) {
    decode_ours(state, TxdPixelFormat::Dxt5, 16, dxt5_data(), {}, Dxt5Path::Portable);
}
void BM_Dxt5_Squish(benchmark::State& state) { decode_squish(state, squish::kDxt5, dxt5_data(), 1); }
void BM_Dxt5_SquishAllThreads(benchmark::State& state) {
    decode_squish(state, squish::kDxt5, dxt5_data(), omp_get_num_procs());
}

void BM_Pal8_Ours(benchmark::State& state) {
    static const Bytes data = random_bytes(std::size_t{kSide} * kSide, 3);
    static const Bytes palette = random_bytes(1024, 4);
    decode_ours(state, TxdPixelFormat::Pal8, 8, data, palette);
}
void BM_Bgra8888_Ours(benchmark::State& state) {
    static const Bytes data = random_bytes(kRgbaBytes, 5);
    decode_ours(state, TxdPixelFormat::Bgra8888, 32, data, {});
}

BENCHMARK(BM_Dxt1_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dxt1_Squish)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dxt1_SquishAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dxt5_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dxt5_OursPortable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dxt5_Squish)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dxt5_SquishAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pal8_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bgra8888_Ours)->Unit(benchmark::kMillisecond);

}  // namespace
