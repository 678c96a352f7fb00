#pragma once
// Little-endian integers, 2048-byte sector arithmetic and the SHA-256 hasher.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace zedireve::core {

constexpr std::uint64_t kSectorSize = 2048;
constexpr std::uint64_t kMaxSectorsPerEntry = 65535;                           // one u16 size field
constexpr std::uint64_t kMaxEntryBytes = kMaxSectorsPerEntry * kSectorSize;    // 134,215,680

inline std::uint16_t read_u16_le(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t read_u32_le(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void write_u16_le(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void write_u32_le(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Sectors needed for a byte count, rounded up; empty above 65,535 sectors.
std::optional<std::uint16_t> bytes_to_sectors_checked(std::uint64_t bytes);
// The same rounding without a limit.
std::uint64_t sectors_needed_u64(std::uint64_t bytes);

extern const std::array<std::uint32_t, 64> kSha256K;  // round constants

class Sha256;

namespace detail {
// Compresses `count` whole 64-byte blocks into the eight state words.
using Sha256Compress = void (*)(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);
// A hasher running on the given block function (tests and benchmarks pick the path).
Sha256 make_sha256(Sha256Compress compress);
}  // namespace detail

// Incremental SHA-256. Whole blocks are compressed in place from the caller's buffer.
class Sha256 {
public:
    Sha256();
    void update(std::span<const std::uint8_t> data);
    void finalize(std::array<std::uint8_t, 32>& digest);
    std::string finalize_hex();
    static std::string hash_bytes_hex(std::span<const std::uint8_t> data);

private:
    friend Sha256 detail::make_sha256(detail::Sha256Compress compress);
    void transform(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state;  // running hash words H0..H7
    std::array<std::uint8_t, 64> block;  // message block being filled
    std::uint64_t bit_count = 0;         // message length so far in bits
    std::uint64_t block_fill = 0;        // bytes used in block, 0..63 between calls
    bool finalized = false;              // padding applied; only the digest is reported
    detail::Sha256Compress compress;     // block function chosen for this CPU
};

}  // namespace zedireve::core
