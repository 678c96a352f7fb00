/*
 * Builds the synthetic archive in two phases: make_realistic_archive draws every name and size
 * from one splitmix64 stream and lays the payloads back to back after a sector-aligned directory,
 * and write_realistic_archive turns that shape into a file. The directory is 8 header bytes plus a
 * 32-byte record per entry, and the file is then extended to its final size so unwritten payload
 * sectors read as zeros. Payload bytes come only from the seed and the entry index, so the threads
 * writing them share only the descriptor and produce the same bytes whatever their count.
 */
#include "archives/RealisticArchive.h"

// Sections:
//   the seeded generator
//   names by kind
//   the shape: names, sizes, layout
//   payloads and the file

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>
#include <thread>
#include <unordered_set>

namespace zedireve::bench {
namespace {

// Bytes per sector; offsets and sizes in the directory count in these units.
constexpr std::uint64_t kSector = 2048;
// A record keeps 24 bytes for the name after its 8 bytes of offset and size, so a name of at most
// 23 bytes always leaves a zero byte after it.
constexpr std::size_t kMaxNameBytes = 23;
constexpr double kMedianSectors = 16.0;  // 32 KiB
// Spread of the natural log of the size: with the rounding up to whole sectors
// and the clamp, the mean lands near 32 sectors (64 KiB).
constexpr double kLogSpread = 1.16;
// 1024 sectors is 2 MiB, the largest payload that write_payloads must buffer.
constexpr std::uint16_t kMaxSectors = 1024;

// ---------------------------------------------------------------------------
// The seeded generator: splitmix64, whose sequence is the same on every
// platform (the standard distributions are not).

struct Random {
    // Advanced by a fixed step on each next(), so the whole sequence follows from the starting
    // value.
    std::uint64_t state;

    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, the mantissa width of a double, and scales by 2^-53, so every value
    // is exact and below 1.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
    // n must be nonzero, since the remainder divides by it.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    double normal() {  // Box-Muller
        // Flipping to (0, 1] keeps the log below finite.
        const double u1 = 1.0 - uniform();  // (0, 1]
        const double u2 = uniform();
        // Only the cosine output of the pair is used, so each normal costs two draws.
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
    template <std::size_t N>
    const char* pick(const std::array<const char*, N>& list) {
        return list[below(N)];
    }
};

// ---------------------------------------------------------------------------
// Names by kind. Made-up parts in the style of the game's files; a name is
// drawn again when it is too long or already taken.

constexpr std::array<const char*, 30> kAreas = {
    "lae",  "lae2", "law",  "law2", "lan",  "lan2",  "lahill", "sfe",   "sfn",  "sfs",
    "sfw",  "sfse", "vgn",  "vgs",  "vge",  "vgw",   "vgsn",   "cunte", "cuntw", "ctryn",
    "ctrys", "des", "desn", "dese", "bay",  "mtn",   "coast",  "beach", "docks", "airp"};
constexpr std::array<const char*, 50> kStems = {
    "roads", "build",  "land",  "grnd",  "shop",   "house", "wall",   "fence", "bridge", "tunnel",
    "park",  "pier",   "stairs", "tower", "block",  "hotel", "church", "garage", "alley", "street",
    "lamp",  "sign",   "tree",  "rock",  "cliff",  "sand",  "water",  "rail",  "station", "market",
    "bboard", "props", "ramp",  "dock",  "crane",  "store", "motel",  "diner", "office", "flats",
    "hedge", "grass",  "barn",  "farm",  "silo",   "pylon", "canal",  "yard",  "gate",   "roof"};
constexpr std::array<const char*, 12> kAnimSets = {"ped",   "car", "bike",  "gang", "dance", "fight",
                                                   "swim",  "gym", "bar",   "shop", "cop",   "crowd"};
constexpr std::array<const char*, 8> kScripts = {"mission", "intro", "race", "job", "side", "chase", "heist", "tour"};

// A number as the files write them: plain, or two digits with a leading zero.
std::string number(Random& r, std::size_t below) {
    const std::size_t n = r.below(below);
    // Because of short-circuit evaluation, the second draw happens only for n below 10, so how
    // many draws a number takes depends on n; one time in three 7 becomes "07".
    std::string text = n < 10 && r.below(3) == 0 ? "0" : "";
    text += std::to_string(n);
    return text;
}

// "lae2_roads12", sometimes with the "lod" of a distant model in front.
std::string model_stem(Random& r) {
    // One in twelve stems gets the prefix.
    std::string s = r.below(12) == 0 ? "lod" : "";
    s += r.pick(kAreas);
    s += '_';
    s += r.pick(kStems);
    s += number(r, 100);
    return s;
}

// Kinds with their share of the archive, in per mille.
struct Kind {
    const char* extension;
    unsigned per_mille;
};
constexpr std::array<Kind, 7> kKinds = {{
    {".dff", 500}, {".txd", 360}, {".col", 30}, {".ipl", 50}, {".ifp", 20}, {".dat", 20}, {".scm", 20},
}};

std::string draw_name(Random& r) {
    unsigned roll = static_cast<unsigned>(r.below(1000));
    std::size_t kind = 0;
    while (roll >= kKinds[kind].per_mille) roll -= kKinds[kind++].per_mille;
    const std::string_view ext = kKinds[kind].extension;
    std::string name;
    if (ext == ".dff") {
        name = model_stem(r);
    } else if (ext == ".txd") {
        // Half are the dictionary of one model, half shared by a group ("sfe_shop").
        if (r.below(2) == 0) {
            name = model_stem(r);
        } else {
            name = std::string(r.pick(kAreas)) + "_" + r.pick(kStems);
        }
    } else if (ext == ".col") {
        name = std::string(r.pick(kAreas)) + "_coll" + number(r, 1000);
    } else if (ext == ".ipl") {
        name = std::string(r.pick(kAreas)) + "_stream" + number(r, 1000);
    } else if (ext == ".ifp") {
        name = std::string(r.pick(kAnimSets)) + "_anims" + number(r, 1000);
    } else if (ext == ".dat") {
        name = "paths" + number(r, 10000);
    } else {
        name = std::string(r.pick(kScripts)) + number(r, 1000);
    }
    return name + std::string(ext);
}

// ASCII-only lower case, so names differing only in ASCII case count as the same in the taken set.
std::string folded(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::uint16_t draw_sectors(Random& r) {
    // The median of exp(kLogSpread * z) is 1, so half the draws land at or below 16 sectors; z = 1
    // gives ceil(16 * 3.19) = ceil(51.04) = 52.
    const double sectors = std::ceil(kMedianSectors * std::exp(kLogSpread * r.normal()));
    // Clamped as a double before the cast, so a very large draw cannot wrap the 16-bit result.
    return static_cast<std::uint16_t>(std::clamp(sectors, 1.0, static_cast<double>(kMaxSectors)));
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
    // Little-endian whatever the host byte order.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t payload_key(std::uint64_t seed, std::size_t index) {
    // The key depends only on seed and index, so any thread can compute it without the shared
    // generator.
    Random r{seed ^ (0xA0761D6478BD642Full * (index + 1))};
    return r.next();
}

fs::Result<void> system_failure(const std::filesystem::path& path, int error) {
    return fs::Result<void>::failure("Failed to write the realistic archive.",
                                       fs::path_to_utf8(path) + ": System error " + std::to_string(error) + ": " +
                                           std::strerror(error));
}

// Writes all of `bytes` at `offset`; 0, or the errno of the failure.
int write_all(int fd, const std::uint8_t* bytes, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        // pwrite leaves the descriptor's file position alone, so several threads can write
        // distinct ranges of one descriptor at once.
        const ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0) {
            // Interrupted before writing anything: retried.
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that makes no progress would loop forever, so it becomes EIO.
        if (n == 0) return EIO;
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

// Payloads of entries [first, last), which lie back to back, through one
// buffer of a few MiB: small entries go out together.
int write_payloads(int fd, const RealisticArchive& archive, std::size_t first, std::size_t last) {
    // Twice a kMaxSectors payload, so any single payload fits once the buffer is flushed.
    constexpr std::size_t kBuffer = 4u << 20;  // at least the largest payload (2 MiB)
    std::vector<std::uint8_t> buffer(kBuffer);
    std::size_t used = 0;
    std::uint64_t at = 0;  // file offset of buffer[0]
    for (std::size_t i = first; i < last; ++i) {
        const RealisticEntry& e = archive.entries[i];
        const std::size_t size = e.sectors * kSector;
        // Flushes before an entry would overflow the buffer, so the buffer always holds one
        // contiguous run of the file starting at `at`.
        if (used + size > buffer.size()) {
            if (const int error = write_all(fd, buffer.data(), used, at)) return error;
            used = 0;
        }
        // A fresh run starts at its first entry's offset and the rest follow because offsets are
        // back to back: entries at sector 10 (3 sectors) and sector 13 go out at bytes 20480 and
        // 26624 in one write.
        if (used == 0) at = e.offset_sectors * kSector;
        fill_realistic_payload(archive, i, buffer.data() + used, size);
        used += size;
    }
    // Sends the last partial buffer; an empty range writes nothing.
    return used == 0 ? 0 : write_all(fd, buffer.data(), used, at);
}

}  // namespace

// ---------------------------------------------------------------------------
// The shape

std::uint64_t RealisticArchive::payload_bytes() const {
    std::uint64_t total = 0;
    // kSector is 64-bit, so the product is computed in 64 bits.
    for (const RealisticEntry& e : entries) total += e.sectors * kSector;
    return total;
}

std::uint16_t RealisticArchive::median_sectors() const {
    if (entries.empty()) return 0;
    std::vector<std::uint16_t> sizes;
    sizes.reserve(entries.size());
    for (const RealisticEntry& e : entries) sizes.push_back(e.sectors);
    // Takes the upper middle for an even count: sizes {1, 4, 9, 16} give 9.
    std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2), sizes.end());
    return sizes[sizes.size() / 2];
}

RealisticArchive make_realistic_archive(std::size_t count, std::uint64_t seed) {
    RealisticArchive archive;
    archive.seed = seed;
    archive.entries.reserve(count);
    Random r{seed};
    std::unordered_set<std::string> taken;
    // Twice the count keeps the set from rehashing as names are inserted.
    taken.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        std::string name;
        // Every rejected draw still advances the generator, so names and sizes stay a fixed
        // function of the seed and count.
        for (int attempt = 0; attempt < 1000 && name.empty(); ++attempt) {
            std::string candidate = draw_name(r);
            // Only the folded name goes into the set, and a too-long name is rejected before it
            // reaches the set.
            if (candidate.size() <= kMaxNameBytes && taken.insert(folded(candidate)).second) name = std::move(candidate);
        }
        if (name.empty()) name = "entry" + std::to_string(i) + ".dat";  // a pool ran dry: plainly unique
        // The size is drawn after the name, which keeps the draw order fixed.
        archive.entries.push_back(RealisticEntry{std::move(name), 0, draw_sectors(r)});
    }

    // The payloads start at the first sector after the directory: 16,000 entries give 8 + 512,000
    // = 512,008 bytes, 250.004 sectors, so the first payload is at sector 251.
    std::uint64_t sector = (8 + 32 * std::uint64_t{count} + kSector - 1) / kSector;
    for (RealisticEntry& e : archive.entries) {
        e.offset_sectors = static_cast<std::uint32_t>(sector);
        sector += e.sectors;
    }
    // The file ends exactly at the last payload, with no padding.
    archive.file_size = sector * kSector;
    return archive;
}

// ---------------------------------------------------------------------------
// Payloads and the file

void fill_realistic_payload(const RealisticArchive& archive, std::size_t index, std::uint8_t* out, std::size_t size) {
    const std::uint64_t key = payload_key(archive.seed, index);
    std::size_t pos = 0;
    // Each 8-byte word is (key + word index) times a fixed constant, stored in host byte order.
    for (std::uint64_t word = 0; pos + 8 <= size; ++word, pos += 8) {
        const std::uint64_t v = (key + word) * 0x9E3779B97F4A7C15ull;
        std::memcpy(out + pos, &v, 8);
    }
    // Covers a size that is not a multiple of 8; with whole sectors, size - pos is 0 and nothing
    // is copied.
    const std::uint64_t tail = (key + size / 8) * 0x9E3779B97F4A7C15ull;
    std::memcpy(out + pos, &tail, size - pos);
}

fs::Result<void> write_realistic_archive(const std::filesystem::path& path, const RealisticArchive& archive,
                                           bool with_payloads) {
    // O_TRUNC drops an earlier file, so none of its bytes survive in the payload area.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return system_failure(path, errno);

    // Zero-initialised, so bytes 6 and 7 of each record and the tail after a short name stay zero.
    std::vector<std::uint8_t> directory(8 + 32 * archive.entries.size(), 0);
    std::memcpy(directory.data(), "VER2", 4);
    put_u32(directory.data() + 4, static_cast<std::uint32_t>(archive.entries.size()));
    for (std::size_t i = 0; i < archive.entries.size(); ++i) {
        const RealisticEntry& e = archive.entries[i];
        std::uint8_t* rec = directory.data() + 8 + 32 * i;
        put_u32(rec, e.offset_sectors);
        // Sector count as two little-endian bytes.
        rec[4] = static_cast<std::uint8_t>(e.sectors);
        rec[5] = static_cast<std::uint8_t>(e.sectors >> 8);
        // The min keeps the copy within the record's 24 name bytes.
        std::memcpy(rec + 8, e.name.data(), std::min(e.name.size(), kMaxNameBytes));
    }
    int error = write_all(fd, directory.data(), directory.size(), 0);
    // Extends the file to file_size; without payloads the rest remains a hole that reads as zeros.
    if (error == 0 && ::ftruncate(fd, static_cast<off_t>(archive.file_size)) != 0) error = errno;

    if (error == 0 && with_payloads && !archive.entries.empty()) {
        // Contiguous runs of entries of about equal bytes, one per thread.
        const std::size_t threads =
            std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
        // With 4 threads and about 1 GiB of payloads, the share is about 256 MiB, and a run closes
        // at the first entry that reaches it.
        const std::uint64_t share = archive.payload_bytes() / threads + 1;
        std::vector<std::size_t> bounds = {0};
        std::uint64_t run = 0;
        for (std::size_t i = 0; i < archive.entries.size(); ++i) {
            run += archive.entries[i].sectors * kSector;
            // Capping the cuts at threads - 1 makes the last run take whatever remains, even when
            // it is larger than the others.
            if (run >= share && bounds.size() < threads) {
                bounds.push_back(i + 1);
                run = 0;
            }
        }
        // If a cut already fell after the last entry, this adds an empty last run, and its worker
        // writes nothing.
        bounds.push_back(archive.entries.size());
        std::vector<int> errors(bounds.size() - 1, 0);
        std::vector<std::thread> workers;
        for (std::size_t t = 0; t + 1 < bounds.size(); ++t)
            workers.emplace_back([&, t] { errors[t] = write_payloads(fd, archive, bounds[t], bounds[t + 1]); });
        for (std::thread& w : workers) w.join();
        // Keeps the first error in run order.
        for (const int e : errors)
            if (error == 0) error = e;
    }
    // Closes even after an error so the descriptor does not leak; a failure of close counts only
    // when nothing failed before it.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return system_failure(path, error);
    return fs::Result<void>::success();
}

}  // namespace zedireve::bench
