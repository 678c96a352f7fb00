/*
 * Builds RenderWare chunk byte streams for fixtures: ByteWriter appends little-endian fields,
 * rw_header writes the 12-byte type, size and stamp header, rw_chunk prefixes a payload with a
 * header declaring its true length, and rw_container nests children by concatenating them as one
 * payload. Because rw_header takes any size, a test can also declare sizes that disagree with the
 * bytes that follow.
 */
#include "support/RwChunkWriter.h"

#include <cstring>

namespace zedireve::test {

ByteWriter& ByteWriter::u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
}

ByteWriter& ByteWriter::u16(std::uint16_t v) {
    // Low byte first.
    bytes.push_back(static_cast<std::uint8_t>(v));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    return *this;
}

ByteWriter& ByteWriter::u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
}

ByteWriter& ByteWriter::i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }

ByteWriter& ByteWriter::f32(float v) {
    std::uint32_t bits = 0;
    // Copies the float's bit pattern unchanged, so a value like -0.0 or NaN keeps its exact bits.
    std::memcpy(&bits, &v, sizeof bits);
    return u32(bits);
}

ByteWriter& ByteWriter::text(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
}

ByteWriter& ByteWriter::raw(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
}

ByteWriter& ByteWriter::zeros(std::size_t n) {
    bytes.insert(bytes.end(), n, 0);
    return *this;
}

Bytes rw_header(std::uint32_t type, std::uint32_t size, std::uint32_t stamp) {
    return ByteWriter{}.u32(type).u32(size).u32(stamp).bytes;
}

Bytes rw_chunk(std::uint32_t type, const Bytes& payload, std::uint32_t stamp) {
    // The declared size counts the payload only, not the 12 header bytes.
    Bytes out = rw_header(type, static_cast<std::uint32_t>(payload.size()), stamp);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes rw_container(std::uint32_t type, const std::vector<Bytes>& children, std::uint32_t stamp) {
    Bytes payload;
    for (const Bytes& child : children) payload.insert(payload.end(), child.begin(), child.end());
    // Two children of 16 bytes each give a header declaring 32 and a chunk of 44 bytes.
    return rw_chunk(type, payload, stamp);
}

Bytes rw_container(std::uint32_t type, std::initializer_list<Bytes> children, std::uint32_t stamp) {
    return rw_container(type, std::vector<Bytes>(children), stamp);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace zedireve::test
