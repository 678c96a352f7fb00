#pragma once
// IMG VER2 directory reader.
//
// File layout (little-endian, 2048-byte sectors):
//   0  "VER2"            4 bytes
//   4  entry count       u32
//   8  records           32 bytes each: offset u32, streaming size u16,
//                        archive size u16, name char[24]
//   data start = (8 + 32 * count) rounded up to a whole sector
// Effective size of a payload: archive size when non-zero, else streaming size.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/ImgFilename.h"
#include "fs/Result.h"

namespace zedireve::fs {
class RangeReader;
}  // namespace zedireve::fs

namespace zedireve::core {

constexpr std::uint32_t kVer2Magic = 0x32524556;  // "VER2" read little-endian
constexpr std::uint64_t kImgHeaderSize = 8;
constexpr std::uint64_t kImgRecordSize = 32;

struct ImgEntry {
    std::uint32_t index = 0;  // position in the directory
    std::uint32_t offset_sectors = 0;
    std::uint16_t streaming_size = 0;
    std::uint16_t archive_size = 0;
    std::array<char, kRawNameSize> raw_name{};  // exactly as stored
    std::string name;
    std::string extension;  // lower case with its dot, or empty
    FileCategory category = FileCategory::Other;
    bool name_terminated = true;
    bool name_has_trailing_bytes = false;
};

struct ImgArchiveData {
    std::filesystem::path path;
    std::uint64_t file_size_bytes = 0;
    std::uint32_t magic = 0;
    std::uint32_t declared_entry_count = 0;  // 0 when the header is incomplete
    bool header_complete = false;
    bool directory_truncated = false;  // fewer records read than declared
    std::vector<ImgEntry> entries;     // empty unless the signature is "VER2"
    // The file's first bytes exactly as parsed: the header and the record of
    // every entry (8 + 32 per entry); fewer than 8 for a shorter file. A writer
    // compares them with the file before trusting the offsets.
    std::vector<std::uint8_t> directory_bytes;
};

// Archive size when non-zero, else streaming size, in sectors.
inline std::uint16_t effective_size_sectors(const ImgEntry& e) {
    return e.archive_size != 0 ? e.archive_size : e.streaming_size;
}

// Failure of a read or an open whose directory does not fit in memory.
inline constexpr const char* kNotEnoughMemory = "Not enough memory to read the archive directory.";

struct ImgReader {
    // Reads the header and directory in one forward pass; payloads are not touched.
    // Fails only when the file cannot be found, sized, opened or its header
    // read, or when its directory does not fit in memory.
    static fs::Result<ImgArchiveData> read(const std::filesystem::path& path);
    // The same through `in`, which it opens and leaves open on the file the
    // directory came from, so that payloads read through it belong to that
    // directory whatever takes the path's place meanwhile.
    static fs::Result<ImgArchiveData> read(const std::filesystem::path& path, fs::RangeReader& in);
};

}  // namespace zedireve::core
