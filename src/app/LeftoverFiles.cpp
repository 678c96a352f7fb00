/*
 * Judges whether a file left by a rebuild or restore holds a complete VER2 archive. It reads the
 * file with the archive reader and treats a missing header or other magic as cut. It tells a
 * directory cut short by the file's end from one whose read failed. It checks that every entry's
 * sectors end inside the file.
 */
#include "app/LeftoverFiles.h"

#include <algorithm>
#include <cstdint>

#include "core/ImgReader.h"

namespace zedireve::app {

fs::CopyLook holds_whole_archive(const std::filesystem::path& file) {
    using fs::CopyContent;
    const fs::Result<core::ImgArchiveData> read = core::ImgReader::read(file);
    if (!read.is_ok()) return {CopyContent::Unknown, read.error->detail};
    const core::ImgArchiveData& data = *read.value;
    if (!data.header_complete || data.magic != core::kVer2Magic) return {CopyContent::Cut, {}};
    constexpr std::uint64_t kSector = 2048;
    if (data.directory_truncated) {
        // Room for every record, yet they were not read: a read failed.
        const std::uint64_t records_end =
            core::kImgHeaderSize + std::uint64_t{data.declared_entry_count} * core::kImgRecordSize;
        if (records_end <= data.file_size_bytes) return {CopyContent::Unknown, "its directory could not be read"};
        return {CopyContent::Cut, {}};
    }
    const bool inside = std::all_of(data.entries.begin(), data.entries.end(), [&](const core::ImgEntry& e) {
        // An entry at sector 10 that is 3 sectors long ends at byte 26624, which must not pass the
        // file size.
        const std::uint64_t end = (std::uint64_t{e.offset_sectors} + core::effective_size_sectors(e)) * kSector;
        return end <= data.file_size_bytes;
    });
    return {inside ? CopyContent::Whole : CopyContent::Cut, {}};
}

}  // namespace zedireve::app
