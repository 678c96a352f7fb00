/*
 * Times core::ImgCompare::compare on two archives that a lazily built static fixture writes once,
 * and sets two ways of hashing both files whole beside it. The fixture writes A with entries in
 * slot order, then B with the same names in reverse slot order and one byte flipped in every
 * eighth payload. The comparison must therefore pair entries by name rather than by offset. Every
 * benchmark reports both file sizes per iteration as bytes processed, so the three throughputs are
 * comparable.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/BinaryIO.h"
#include "core/ImgCompare.h"
#include "fs/Sha256.h"
#include "img_bench_archive.h"

// Comparing two 1 GiB archives (512 entries of 2 MiB, B laid out in reverse
// order with every eighth payload changed), with the default workers and with
// the given count, against hashing both files whole one after the other with
// `openssl dgst -sha256` and with fs::Sha256 read in 256 KiB pieces. Both
// files stay in the page cache.
namespace {
namespace stdfs = std::filesystem;
using namespace zedireve;
using namespace zedireve::bench;

struct Fixture {
    test::ScratchDir dir;
    stdfs::path a = dir / "a.img";
    stdfs::path b = dir / "b.img";

    Fixture() {
        std::vector<test::Bytes> payloads;
        test::RawImg img_a;
        for (std::uint64_t i = 0; i < kEntries; ++i) {
            payloads.push_back(entry_payload(i));
            img_a.entry(entry_name(i), slot_sector(i), payloads.back());
        }
        test::write_raw_img(a, img_a);
        // Drops A's in-memory image before B is built, since only the payloads are reused.
        img_a = {};
        test::RawImg img_b;
        for (std::uint64_t i = 0; i < kEntries; ++i) {
            // Flipping byte 12345 of entries 0, 8, 16, ... makes exactly those differ, which is
            // the kEntries / 8 modified count BM_Compare2x1GiB checks.
            if (i % 8 == 0) payloads[i][12345] ^= 0xFF;
            // Slot kEntries - 1 - i reverses the layout; payloads can be moved because A is
            // already written.
            img_b.entry(entry_name(i), slot_sector(kEntries - 1 - i), std::move(payloads[i]));
        }
        test::write_raw_img(b, img_b);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::int64_t both_sizes(const Fixture& f) {
    return static_cast<std::int64_t>(stdfs::file_size(f.a) + stdfs::file_size(f.b));
}

void BM_Compare2x1GiB(benchmark::State& state) {
    Fixture& f = fixture();
    core::CompareOptions options;
    // A negative argument keeps the default worker count from CompareOptions, while 0 passes zero
    // workers.
    if (state.range(0) >= 0) options.workers = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        const auto r = core::ImgCompare::compare(f.a, f.b, options);
        // A failed or miscounted comparison marks the run as an error instead of timing wrong
        // work.
        if (!r.is_ok() || r.value->modified != kEntries / 8) state.SkipWithError("comparison failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * both_sizes(f));
}
// workers -1: default_worker_count().
BENCHMARK(BM_Compare2x1GiB)
    ->ArgName("workers")
    ->Arg(-1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_OpensslBothFiles2x1GiB(benchmark::State& state) {
    Fixture& f = fixture();
    // Paths are single-quoted for the shell, and && stops at the first failure, so a nonzero
    // status flags either command.
    const std::string command = "openssl dgst -sha256 '" + f.a.string() + "' > /dev/null && openssl dgst -sha256 '" +
                                f.b.string() + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("openssl failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * both_sizes(f));
}
BENCHMARK(BM_OpensslBothFiles2x1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

std::string hash_file(const stdfs::path& path, char* buffer, std::size_t size) {
    std::ifstream in(path, std::ios::binary);
    fs::Sha256 hasher;
    // The body still runs when a short final read sets failbit, because gcount holds the bytes
    // read; the loop ends on a read that returns nothing.
    while (in.read(buffer, static_cast<std::streamsize>(size)) || in.gcount() > 0) {
        hasher.update({reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(in.gcount())});
    }
    return hasher.finalize_hex();
}

void BM_HashBothFiles2x1GiB(benchmark::State& state) {
    Fixture& f = fixture();
    // 256u << 10 = 262,144 bytes per read.
    constexpr std::size_t kPiece = 256u << 10;
    auto buffer = std::make_unique<char[]>(kPiece);
    for (auto _ : state) {
        benchmark::DoNotOptimize(hash_file(f.a, buffer.get(), kPiece));
        benchmark::DoNotOptimize(hash_file(f.b, buffer.get(), kPiece));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * both_sizes(f));
}
BENCHMARK(BM_HashBothFiles2x1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
