#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/Platform.h"

namespace zedireve::platform {
namespace {

constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;

// The VmFlags line of the mapping that holds `address`, from /proc/self/smaps.
std::string vm_flags_at(std::uintptr_t address) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> start >> dash >> end && dash == '-') {
            inside = address >= start && address < end;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) return line;
    }
    return {};
}

bool has_flag(const std::string& flags, const std::string& flag) {
    std::istringstream words(flags);
    std::string word;
    while (words >> word)
        if (word == flag) return true;
    return false;
}

// The advice covers the whole large pages inside the buffer and nothing
// around them, and the contents stay.
TEST(Memory, LargePageAdviceCoversTheWholeLargePagesOfTheBuffer) {
    if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage"))
        GTEST_SKIP() << "no transparent large pages in this kernel";
    const std::size_t mapped = 4 * kLargePage;
    void* map = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    const auto base = reinterpret_cast<std::uintptr_t>(map);
    const std::uintptr_t aligned = (base + 4096 + kLargePage - 1) & ~(kLargePage - 1);  // a page into the mapping
    // From 100 bytes before the first aligned large page to 100 bytes past the next one.
    auto* buffer = reinterpret_cast<std::uint8_t*>(aligned - 100);
    const std::size_t bytes = 2 * kLargePage + 200;
    std::memset(buffer, 0x5A, 4096);

    prefer_large_pages(nullptr, bytes);
    prefer_large_pages(buffer, 0);
    prefer_large_pages(buffer, 4096);  // no whole large page inside
    EXPECT_FALSE(has_flag(vm_flags_at(aligned), "hg"));

    prefer_large_pages(buffer, bytes);
    EXPECT_TRUE(has_flag(vm_flags_at(aligned), "hg"));
    EXPECT_TRUE(has_flag(vm_flags_at(aligned + 2 * kLargePage - 1), "hg"));
    EXPECT_FALSE(has_flag(vm_flags_at(aligned - 1), "hg"));
    EXPECT_FALSE(has_flag(vm_flags_at(aligned + 2 * kLargePage), "hg"));
    for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(buffer[i], 0x5A) << i;
    ::munmap(map, mapped);
}

}  // namespace
}  // namespace zedireve::platform
