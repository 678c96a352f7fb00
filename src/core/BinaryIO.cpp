/*
 * Rounds byte counts up to whole 2048-byte sectors, with a check against a u16 size field.
 */
#include "core/BinaryIO.h"

namespace zedireve::core {

std::uint64_t sectors_needed_u64(std::uint64_t bytes) {
    // Adding one for a remainder cannot overflow near the top of u64: 2049 bytes give 1 + 1 = 2
    // sectors.
    return bytes / kSectorSize + (bytes % kSectorSize != 0 ? 1 : 0);
}

std::optional<std::uint16_t> bytes_to_sectors_checked(std::uint64_t bytes) {
    const std::uint64_t sectors = sectors_needed_u64(bytes);
    if (sectors > kMaxSectorsPerEntry) return std::nullopt;
    return static_cast<std::uint16_t>(sectors);
}

}  // namespace zedireve::core
