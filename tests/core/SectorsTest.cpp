/*
 * Checks rounding bytes up to 2048-byte sectors. The checked form gives nullopt once the count
 * exceeds 16 bits; the unlimited form keeps counting.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/BinaryIO.h"

namespace zedireve::core {
namespace {

TEST(Sectors, CheckedAndUnlimitedRounding) {
    struct Case { std::uint64_t bytes; std::optional<std::uint16_t> checked; std::uint64_t unlimited; };
    // 134215680 is 65535 × 2048, the most a 16-bit count holds. The largest uint64 rounds to
    // exactly 2^53 without wrapping.
    const Case cases[] = {
        {0, 0, 0},
        {1, 1, 1},
        {2048, 1, 1},
        {2049, 2, 2},
        {134215680, 65535, 65535},
        {134215681, std::nullopt, 65536},
        {std::numeric_limits<std::uint64_t>::max(), std::nullopt, std::uint64_t{1} << 53},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bytes_to_sectors_checked(c.bytes), c.checked) << c.bytes;
        EXPECT_EQ(sectors_needed_u64(c.bytes), c.unlimited) << c.bytes;
    }
}

}  // namespace
}  // namespace zedireve::core
