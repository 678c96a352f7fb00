#include "app/LeftoverFiles.h"

#include <algorithm>
#include <cstdint>

#include "core/ImgReader.h"

namespace zedireve::app {

bool holds_whole_archive(const std::filesystem::path& file) {
    const fs::Result<core::ImgArchiveData> read = core::ImgReader::read(file);
    if (!read.is_ok()) return false;
    const core::ImgArchiveData& data = *read.value;
    if (!data.header_complete || data.magic != core::kVer2Magic || data.directory_truncated) return false;
    constexpr std::uint64_t kSector = 2048;
    return std::all_of(data.entries.begin(), data.entries.end(), [&](const core::ImgEntry& e) {
        const std::uint64_t end = (std::uint64_t{e.offset_sectors} + core::effective_size_sectors(e)) * kSector;
        return end <= data.file_size_bytes;
    });
}

}  // namespace zedireve::app
