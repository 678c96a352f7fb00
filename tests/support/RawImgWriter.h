#pragma once
// Writes IMG VER2 fixtures byte by byte from the file layout alone; shares nothing
// with the code under test. Any field may be wrong on purpose: the signature, the
// declared count, offsets and sizes, unterminated names, a file cut short or
// extended with a hole (sparse on disk).
//
//   0  magic (4 bytes)   4  declared count (u32)   8  records, 32 bytes each:
//   offset u32 | streaming size u16 | archive size u16 | name field 24 bytes
//   payload bytes go to sector * 2048

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace zedireve::test {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kRawSector = 2048;

using RawName = std::array<char, 24>;

// The bytes of text (at most 24), then zeros. A 24-byte text leaves no NUL.
RawName raw_name_field(std::string_view text);

struct RawImgRecord {
    std::uint32_t offset_sectors = 0;
    std::uint16_t streaming_size = 0;
    std::uint16_t archive_size = 0;
    RawName name{};  // written exactly as given
};

struct RawPayload {
    std::uint64_t sector = 0;  // first byte at sector * 2048
    Bytes bytes;
};

struct RawImg {
    std::array<char, 4> magic = {'V', 'E', 'R', '2'};
    std::optional<std::uint32_t> declared_count;  // default: records.size()
    std::vector<RawImgRecord> records;
    std::vector<RawPayload> payloads;  // later ones overwrite earlier ones where they meet
    // Exact file size: cuts the content or extends it with zeros. Default: every
    // written byte, rounded up to a whole sector.
    std::optional<std::uint64_t> file_size;

    RawImg& record(std::string_view name, std::uint32_t offset_sectors, std::uint16_t streaming_size,
                   std::uint16_t archive_size = 0);
    RawImg& record(const RawName& name, std::uint32_t offset_sectors, std::uint16_t streaming_size,
                   std::uint16_t archive_size = 0);
    RawImg& payload(std::uint64_t sector, Bytes bytes);
    // A record whose streaming size covers bytes (archive size 0) and the bytes at its offset.
    RawImg& entry(std::string_view name, std::uint32_t offset_sectors, Bytes bytes);
};

// Size of the file that raw_img_bytes and write_raw_img produce.
std::uint64_t raw_img_size(const RawImg& img);
// The whole file in memory.
Bytes raw_img_bytes(const RawImg& img);
// Writes the file; a zero tail beyond the content is left as a hole. Throws std::runtime_error on failure.
void write_raw_img(const std::filesystem::path& path, const RawImg& img);

// A whole file's bytes; empty when it cannot be read.
Bytes read_file_bytes(const std::filesystem::path& path);
// Creates or replaces the file with exactly these bytes.
void write_file_bytes(const std::filesystem::path& path, const Bytes& bytes);

// Recognisable payload: byte i is (seed + i * 7) mod 256.
Bytes pattern_bytes(std::size_t count, std::uint8_t seed);

// A fresh directory under the system temp folder, removed with everything in it.
struct ScratchDir {
    std::filesystem::path path;
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::filesystem::path operator/(std::string_view name) const { return path / name; }
};

}  // namespace zedireve::test
