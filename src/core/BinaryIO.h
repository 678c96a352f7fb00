#pragma once
// Little-endian integers and 2048-byte sector arithmetic.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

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

}  // namespace zedireve::core
