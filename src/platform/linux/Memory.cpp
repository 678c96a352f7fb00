// Memory advice through madvise.

#include <sys/mman.h>

#include <cstdint>

#include "platform/Platform.h"

namespace zedireve::platform {

void prefer_large_pages(void* data, std::size_t bytes) {
    constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    if (data == nullptr || bytes > UINTPTR_MAX - start) return;
    const std::uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
    const std::uintptr_t end = (start + bytes) & ~(kLargePage - 1);
    if (end <= first) return;
    // Refused where the kernel has no transparent large pages; nothing changes then.
    ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace zedireve::platform
