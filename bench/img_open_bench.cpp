#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "core/ImgArchive.h"
#include "support/RawImgWriter.h"

// Opening a 16,000-entry archive (directory read plus structural validation) against
// its 20 ms budget, open + validate at 16k, 64k and 256k entries (the 16k time is the
// reference: 256k must stay within 1.5 x 16 times it, 64k under 20 ms), and the payload pass against a plain sequential read of the same
// 128 MiB file through a 64 KiB buffer, once from the page cache ("warm") and once
// after evicting the file's pages before each run ("cold", the disk's speed).

namespace {

using namespace zedireve;

constexpr std::uint32_t kEntries = 16000;
constexpr std::uint16_t kSectorsPerEntry = 4;

// n records of kSectorsPerEntry sectors back to back after the directory,
// named prefix + number + extension; the file ends after the last one.
test::RawImg directory_of(std::uint32_t n, const std::string& prefix) {
    const char* extensions[] = {".dff", ".txd", ".col", ".ifp", ".ipl", ".dat"};
    test::RawImg img;
    const std::uint32_t first = static_cast<std::uint32_t>((8 + 32ull * n + 2047) / 2048);
    for (std::uint32_t i = 0; i < n; ++i) {
        img.record(prefix + std::to_string(i) + extensions[i % 6], first + i * kSectorsPerEntry, kSectorsPerEntry);
    }
    img.file_size = (first + std::uint64_t{n} * kSectorsPerEntry) * 2048;
    return img;
}

struct Fixture {
    test::ScratchDir dir;
    std::filesystem::path path = dir / "bench.img";
    std::uint64_t payload_bytes = 0;

    Fixture() {
        test::RawImg img = directory_of(kEntries, "model_");
        const std::uint32_t first = img.records.front().offset_sectors;
        img.payload(first, test::pattern_bytes(static_cast<std::size_t>(*img.file_size - first * 2048ull), 5));
        test::write_raw_img(path, img);
        payload_bytes = std::uint64_t{kEntries} * kSectorsPerEntry * 2048;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Drops the file's cached pages so that the next read comes from the disk.
void evict_from_cache(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

void BM_ReadDirectory(benchmark::State& state) {
    fixture();
    for (auto _ : state) benchmark::DoNotOptimize(core::ImgReader::read(fixture().path));
}
BENCHMARK(BM_ReadDirectory)->Unit(benchmark::kMillisecond);

void BM_ValidateStructure(benchmark::State& state) {
    const core::ImgArchiveData data = *core::ImgReader::read(fixture().path).value;
    for (auto _ : state) benchmark::DoNotOptimize(core::ImgValidator::validate(data, {}));
}
BENCHMARK(BM_ValidateStructure)->Unit(benchmark::kMillisecond);

void BM_OpenStructural(benchmark::State& state) {
    for (auto _ : state) {
        auto opened = core::ImgArchive::open(fixture().path, {});
        if (!opened.is_ok() || opened.value->report.error_count != 0) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened);
    }
}
BENCHMARK(BM_OpenStructural)->Unit(benchmark::kMillisecond);

void BM_OpenWithPayloadPass(benchmark::State& state) {
    const bool cold = state.range(0) != 0;
    core::ValidationOptions options;
    options.verify_payloads = true;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            evict_from_cache(fixture().path);
            state.ResumeTiming();
        }
        auto opened = core::ImgArchive::open(fixture().path, options);
        if (!opened.is_ok() || opened.value->report.error_count != 0) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().payload_bytes));
}
BENCHMARK(BM_OpenWithPayloadPass)->ArgName("cold")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Directory-only archives of n entries (payloads left as a hole in a sparse
// file): read + structural validation, whose cost must grow linearly with n.
struct ScaledArchive {
    test::ScratchDir dir;
    std::filesystem::path path = dir / "scaled.img";
    // Names of 16 to 20 characters, past the short-string buffer.
    explicit ScaledArchive(std::uint32_t n) { test::write_raw_img(path, directory_of(n, "lod_model_")); }
};

void BM_OpenScaling(benchmark::State& state) {
    const auto n = static_cast<std::uint32_t>(state.range(0));
    const ScaledArchive archive(n);
    for (auto _ : state) {
        auto opened = core::ImgArchive::open(archive.path, {});
        if (!opened.is_ok() || opened.value->report.error_count != 0) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened);
    }
    state.counters["ns_per_entry"] = benchmark::Counter(
        static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// On a shared machine the best of several repetitions shows the cost best.
BENCHMARK(BM_OpenScaling)
    ->ArgName("entries")
    ->Arg(16384)
    ->Arg(65536)
    ->Arg(262144)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

// A name lookup through the index built at open against the plain scan that
// folds every name (the same archive with its index dropped). The name is the
// last entry's, in upper case.
void BM_FindByName(benchmark::State& state) {
    core::ImgArchive archive = *core::ImgArchive::open(fixture().path, {}).value;
    if (state.range(0) == 0) archive.name_index.clear();
    std::string wanted = archive.data.entries.back().name;
    for (char& c : wanted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (auto _ : state) benchmark::DoNotOptimize(archive.find_index_case_insensitive(wanted));
}
BENCHMARK(BM_FindByName)->ArgName("indexed")->Arg(0)->Arg(1);

// Baseline: the whole file read front to back with fread and a 64 KiB buffer.
void BM_SequentialRead64K(benchmark::State& state) {
    const bool cold = state.range(0) != 0;
    fixture();
    std::vector<char> buffer(65536);
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            evict_from_cache(fixture().path);
            state.ResumeTiming();
        }
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(fixture().path.c_str(), "rb"), &std::fclose);
        if (!f) state.SkipWithError("open failed");
        while (std::fread(buffer.data(), 1, buffer.size(), f.get()) == buffer.size()) {
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().payload_bytes));
}
BENCHMARK(BM_SequentialRead64K)->ArgName("cold")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
