#pragma once
// Writes RenderWare chunk streams for test fixtures: little-endian fields, 12-byte chunk
// headers, and containers whose payload is their children one after the other.
// Independent of the code under test.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace zedireve::test {

using Bytes = std::vector<std::uint8_t>;

// Library stamp of a 3.6.0.3 file (packed form).
constexpr std::uint32_t kRwStamp36 = 0x1803FFFF;

// Appends little-endian fields to a growing buffer.
struct ByteWriter {
    Bytes bytes;  // everything written so far

    ByteWriter& u8(std::uint8_t v);
    ByteWriter& u16(std::uint16_t v);
    ByteWriter& u32(std::uint32_t v);
    ByteWriter& i32(std::int32_t v);
    ByteWriter& f32(float v);
    ByteWriter& text(std::string_view s);  // the bytes of s, no terminator
    ByteWriter& raw(const Bytes& b);
    ByteWriter& zeros(std::size_t n);
};

// A 12-byte header with any declared size (for truncated or oversized chunks).
Bytes rw_header(std::uint32_t type, std::uint32_t size, std::uint32_t stamp = kRwStamp36);
// A header followed by the payload, with the payload's true size.
Bytes rw_chunk(std::uint32_t type, const Bytes& payload, std::uint32_t stamp = kRwStamp36);
// A container chunk: its payload is the children concatenated.
Bytes rw_container(std::uint32_t type, std::initializer_list<Bytes> children, std::uint32_t stamp = kRwStamp36);
Bytes rw_container(std::uint32_t type, const std::vector<Bytes>& children, std::uint32_t stamp = kRwStamp36);
Bytes concat(std::initializer_list<Bytes> parts);

}  // namespace zedireve::test
