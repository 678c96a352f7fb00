#pragma once
// The 1 GiB archives of the extraction and comparison benchmarks: 512 entries
// of 2 MiB each, laid out back to back after the directory.

#include <cstdint>
#include <string>

#include "support/RawImgWriter.h"

namespace zedireve::bench {

constexpr std::uint64_t kEntries = 512;
constexpr std::uint64_t kEntrySectors = 1024;  // 2 MiB
constexpr std::uint64_t kFirstSector = 9;       // after the 512-record directory

inline std::string entry_name(std::uint64_t i) { return "entry" + std::to_string(i) + ".dff"; }
inline std::uint32_t slot_sector(std::uint64_t slot) {
    return static_cast<std::uint32_t>(kFirstSector + slot * kEntrySectors);
}
inline test::Bytes entry_payload(std::uint64_t i) {
    return test::pattern_bytes(kEntrySectors * test::kRawSector, static_cast<std::uint8_t>(i));
}

}  // namespace zedireve::bench
