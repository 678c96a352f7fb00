#pragma once
// An archive shaped like the game's streaming archive, for the benchmarks that
// want real-sized work: 16,000 entries of models (.dff), dictionaries (.txd),
// collisions (.col), placements (.ipl), animations (.ifp), paths (.dat) and
// scripts (.scm) under made-up names such as "lae2_roads12.dff"; sizes drawn
// lognormal in whole sectors, clamped to 1-1024 (median 16 sectors, 32 KiB;
// mean near 32 sectors, 64 KiB; about 1 GiB in all); payloads back to back in
// directory order after the directory. Everything follows from the seed, so
// two runs and two machines measure the same file. Written from the file
// layout alone, sharing nothing with the code under test.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/Result.h"

namespace zedireve::bench {

constexpr std::uint64_t kRealisticSeed = 0x1d2a3e4f5b6c7d8eull;
constexpr std::size_t kRealisticEntries = 16000;

struct RealisticEntry {
    std::string name;                 // unique without regard to case, at most 23 bytes
    std::uint32_t offset_sectors = 0;  // first sector of the payload
    std::uint16_t sectors = 0;         // streaming size; the archive size field is 0
};

struct RealisticArchive {
    std::uint64_t seed = kRealisticSeed;
    std::vector<RealisticEntry> entries;  // directory order
    std::uint64_t file_size = 0;          // bytes: directory, then every payload, nothing after

    std::uint64_t payload_bytes() const;
    // Sectors of the middle entry when sorted by size.
    std::uint16_t median_sectors() const;
};

// The shape of `count` entries drawn from `seed`; no file is touched.
RealisticArchive make_realistic_archive(std::size_t count = kRealisticEntries, std::uint64_t seed = kRealisticSeed);

// The payload of entry `index` (its whole sectors, `out.size()` bytes):
// 64-bit words that differ from entry to entry, cheap to make and to check.
void fill_realistic_payload(const RealisticArchive& archive, std::size_t index, std::uint8_t* out, std::size_t size);

// Writes the archive. Without payloads the file still has its full size but
// its payload sectors are a hole (sparse on disk): the directory-only form,
// for benchmarks of opening and editing. Payloads are written by up to four
// threads, each its own entries; the bytes do not depend on how many run.
fs::Result<void> write_realistic_archive(const std::filesystem::path& path, const RealisticArchive& archive,
                                           bool with_payloads);

}  // namespace zedireve::bench
