#pragma once
// The table of NameFoldData.cpp, which make_name_fold.py writes.

#include <cstddef>
#include <cstdint>

namespace zedireve::fs::name_fold {

inline constexpr std::size_t kCount = 4058;
extern const char32_t kFrom[kCount];              // in increasing order
extern const std::uint16_t kStart[kCount + 1];    // kFrom[i]'s key is kText[kStart[i], kStart[i + 1])
extern const unsigned char kText[8416];

}  // namespace zedireve::fs::name_fold
