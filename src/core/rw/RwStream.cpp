/*
 * Version stamps are decoded and formatted here, and RwCursor's reads are defined. Each read
 * compares its length with remaining() before it touches data, so pos never passes size. A failed
 * read changes nothing. A chunk payload comes back as a new cursor over the same bytes, so nested
 * chunks are walked without copying.
 */
#include "core/rw/RwStream.h"

#include <cstdio>
#include <cstring>

#include "core/BinaryIO.h"

namespace zedireve::core::rw {

std::uint32_t decode_rw_version(std::uint32_t library_stamp) {
    if (library_stamp <= 0xFFFFu) return library_stamp << 8;
    return (((library_stamp >> 14) & 0x3FF00u) + 0x30000u) | ((library_stamp >> 16) & 0x3Fu);
}

std::string format_rw_version(std::uint32_t version) {
    if (version == 0) return "Unknown";
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (version >> 16) & 0xFFu, (version >> 12) & 0xFu,
                  (version >> 8) & 0xFu, version & 0xFFu);
    return text;
}

bool RwCursor::skip(std::uint64_t n) {
    // Comparing with remaining() instead of computing pos + n means a huge n cannot overflow.
    if (n > remaining()) return false;
    pos += n;
    return true;
}

bool RwCursor::read_u8(std::uint8_t& out) {
    if (remaining() < 1) return false;
    out = data[pos];
    pos += 1;
    return true;
}

bool RwCursor::read_u16(std::uint16_t& out) {
    if (remaining() < 2) return false;
    out = read_u16_le(data + pos);
    pos += 2;
    return true;
}

bool RwCursor::read_u32(std::uint32_t& out) {
    if (remaining() < 4) return false;
    out = read_u32_le(data + pos);
    pos += 4;
    return true;
}

bool RwCursor::read_i32(std::int32_t& out) {
    std::uint32_t bits = 0;
    if (!read_u32(bits)) return false;
    out = static_cast<std::int32_t>(bits);
    return true;
}

bool RwCursor::read_f32(float& out) {
    std::uint32_t bits = 0;
    if (!read_u32(bits)) return false;
    // The bits are copied into the float, which reads them as a float without breaking aliasing
    // rules.
    std::memcpy(&out, &bits, sizeof out);
    return true;
}

bool RwCursor::read_fixed_string(std::uint64_t n, std::string& out) {
    if (n > remaining()) return false;
    const char* field = reinterpret_cast<const char*>(data + pos);
    // A zero-length field gives an empty string without scanning memory.
    const void* nul = n == 0 ? nullptr : std::memchr(field, 0, n);
    const std::uint64_t length = nul ? static_cast<std::uint64_t>(static_cast<const char*>(nul) - field) : n;
    out.assign(field, length);
    pos += n;
    return true;
}

std::optional<std::span<const std::uint8_t>> RwCursor::read_span(std::uint64_t n) {
    if (n > remaining()) return std::nullopt;
    // The view points into the cursor's own bytes and lives only as long as they do.
    std::span<const std::uint8_t> view(data + pos, static_cast<std::size_t>(n));
    pos += n;
    return view;
}

std::optional<RwChunkHeader> RwCursor::read_chunk_header() {
    if (remaining() < kChunkHeaderSize) return std::nullopt;
    RwChunkHeader header;
    header.type = read_u32_le(data + pos);
    header.size = read_u32_le(data + pos + 4);
    header.library_stamp = read_u32_le(data + pos + 8);
    header.version = decode_rw_version(header.library_stamp);
    pos += kChunkHeaderSize;
    return header;
}

std::optional<RwCursor> RwCursor::read_chunk_payload(RwChunkHeader& header) {
    std::optional<RwChunkHeader> read = read_chunk_header();
    if (!read) return std::nullopt;
    header = *read;
    if (header.size > remaining()) return std::nullopt;
    // The sub-cursor starts at 0 and spans only the payload, so reads inside it cannot run into
    // the next sibling.
    RwCursor payload{data + pos, header.size, 0};
    pos += header.size;
    return payload;
}

}  // namespace zedireve::core::rw
