#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/BinaryIO.h"
#include "core/ImgBuilder.h"

// Rebuilding a 1 GiB archive of 2,000 entries (write, hash, flush to disk,
// re-read and prove) against `cp` of the same file followed by `sync` of the
// copy, which flushes that file alone like the rebuild's fsync (the limit:
// 2 x that), and against `cp` followed by `openssl dgst -sha256` of the
// copy run twice, all with a warm page cache and timed in the same run. Writes about 3 GiB under the temp folder and
// removes it afterwards.
namespace {

namespace fs = std::filesystem;
using namespace zedireve::core;

constexpr std::uint32_t kEntries = 2000;
constexpr std::uint16_t kSectorsPerEntry = 263;  // 2,000 x 263 sectors = 1.003 GiB of payload

struct Workspace {
    fs::path dir;
    Workspace() {
        dir = fs::temp_directory_path() / ("zedireve_rebuild_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Source archive laid out like one the builder writes; the plan keeps every entry.
RebuildPlan write_source(const fs::path& path) {
    RebuildPlan plan;
    plan.source_path = path;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::uint64_t dir_sectors = sectors_needed_u64(8 + 32ull * kEntries);
    std::vector<std::uint8_t> dir(dir_sectors * kSectorSize, 0);
    std::array<char, 4> magic = {'V', 'E', 'R', '2'};
    std::copy(magic.begin(), magic.end(), dir.begin());
    write_u32_le(dir.data() + 4, kEntries);
    for (std::uint32_t i = 0; i < kEntries; ++i) {
        BuildEntrySpec e;
        e.name = "entry" + std::to_string(i) + (i % 2 ? ".dff" : ".txd");
        e.source_offset = (dir_sectors + std::uint64_t{i} * kSectorsPerEntry) * kSectorSize;
        e.original_streaming_size = kSectorsPerEntry;
        e.keep_size_fields = true;
        std::uint8_t* rec = dir.data() + 8 + 32 * i;
        write_u32_le(rec, static_cast<std::uint32_t>(e.source_offset / kSectorSize));
        write_u16_le(rec + 4, kSectorsPerEntry);
        std::copy(e.name.begin(), e.name.end(), rec + 8);
        plan.entries.push_back(std::move(e));
    }
    out.write(reinterpret_cast<const char*>(dir.data()), static_cast<std::streamsize>(dir.size()));
    std::vector<std::uint8_t> payload(std::size_t{kSectorsPerEntry} * kSectorSize);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint32_t i = 0; i < kEntries; ++i) {
        for (auto& b : payload) {  // xorshift: incompressible bytes
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            b = static_cast<std::uint8_t>(x);
        }
        out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
    }
    return plan;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int shell(const std::string& command) { return std::system(command.c_str()); }

std::string quoted(const fs::path& p) {
    std::string q(1, '\'');
    q += p.string();
    q += '\'';
    return q;
}

void BM_Rebuild1GiBAgainstCpAndSha256(benchmark::State& state) {
    Workspace ws;
    const fs::path source = ws.dir / "source.img";
    const fs::path output = ws.dir / "rebuilt.img";
    const fs::path copy = ws.dir / "copy.img";
    const RebuildPlan plan = write_source(source);
    const std::string q_source = quoted(source), q_copy = quoted(copy);
    shell("cat " + q_source + " > /dev/null");  // warm the page cache

    double rebuild_total = 0, reference_total = 0, cp_sync_total = 0;
    for (auto _ : state) {
        std::error_code ec;
        fs::remove(output, ec);
        fs::remove(copy, ec);
        shell("sync");  // neither side pays for the other's write-back
        auto t0 = std::chrono::steady_clock::now();
        const auto r = ImgBuilder::build_to_file(plan, output, {});
        const double rebuild = seconds_since(t0);
        if (!r.is_ok()) {
            state.SkipWithError((r.error->message + " " + r.error->detail).c_str());
            break;
        }

        fs::remove(copy, ec);
        shell("sync");
        t0 = std::chrono::steady_clock::now();
        if (shell("cp " + q_source + " " + q_copy + " && sync " + q_copy) != 0) {
            state.SkipWithError("cp or sync failed");
            break;
        }
        const double cp_sync = seconds_since(t0);
        fs::remove(copy, ec);

        shell("sync");
        t0 = std::chrono::steady_clock::now();
        const int rc = shell("cp " + q_source + " " + q_copy + " && openssl dgst -sha256 " + q_copy +
                             " > /dev/null && openssl dgst -sha256 " + q_copy + " > /dev/null");
        const double reference = seconds_since(t0);
        if (rc != 0) {
            state.SkipWithError("cp or openssl failed");
            break;
        }
        state.SetIterationTime(rebuild);
        rebuild_total += rebuild;
        reference_total += reference;
        cp_sync_total += cp_sync;
        std::printf("rebuild %.3f s | cp + sync %.3f s, ratio %.2f (limit 2.00) | cp + 2 x openssl dgst -sha256 %.3f s, "
                    "ratio %.2f\n",
                    rebuild, cp_sync, rebuild / cp_sync, reference, rebuild / reference);
    }
    if (state.iterations() > 0 && reference_total > 0 && cp_sync_total > 0) {
        state.counters["cp_sync_s"] = cp_sync_total / static_cast<double>(state.iterations());
        state.counters["ratio_cp_sync"] = rebuild_total / cp_sync_total;
        state.counters["reference_s"] = reference_total / static_cast<double>(state.iterations());
        state.counters["ratio"] = rebuild_total / reference_total;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fs::file_size(source)));
}
BENCHMARK(BM_Rebuild1GiBAgainstCpAndSha256)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
