#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "fs/Sha256.h"
#include "fs/Sha256Accel.h"

// Hashing 64 MiB fed in 256 KiB pieces, as the rebuild does. Compare the
// accelerated path with `openssl speed -evp sha256 -bytes 65536` and the
// portable path with `sha256sum` on a 64 MiB file in page cache.
namespace {

using namespace zedireve;

const std::vector<std::uint8_t>& payload() {
    static const std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> v(64u << 20);
        std::uint32_t x = 0x12345678;
        for (auto& b : v) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(x >> 24);
        }
        return v;
    }();
    return data;
}

void hash_payload(benchmark::State& state, fs::detail::Sha256Compress compress) {
    const std::span<const std::uint8_t> data = payload();
    constexpr std::size_t kPiece = 256u << 10;
    for (auto _ : state) {
        fs::Sha256 hasher = fs::detail::make_sha256(compress);
        for (std::size_t pos = 0; pos < data.size(); pos += kPiece) hasher.update(data.subspan(pos, kPiece));
        std::array<std::uint8_t, 32> digest{};
        hasher.finalize(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}

void BM_Sha256Accel64MiB(benchmark::State& state) {
    if (!fs::detail::sha256_accel_available()) {
        state.SkipWithError("no SHA extensions");
        return;
    }
    hash_payload(state, &fs::detail::sha256_compress_accel);
}
BENCHMARK(BM_Sha256Accel64MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Sha256Portable64MiB(benchmark::State& state) {
    hash_payload(state, &fs::detail::sha256_compress_portable);
}
BENCHMARK(BM_Sha256Portable64MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
