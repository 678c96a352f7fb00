#pragma once
// RenderWare chunk stream: the 12-byte chunk header, library stamp decoding,
// and a bounds-checked little-endian cursor over a byte span.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zedireve::core::rw {

// Chunk type ids read by the DFF and TXD parsers.
constexpr std::uint32_t kChunkStruct = 0x01;
constexpr std::uint32_t kChunkString = 0x02;
constexpr std::uint32_t kChunkExtension = 0x03;
constexpr std::uint32_t kChunkCamera = 0x05;
constexpr std::uint32_t kChunkTexture = 0x06;
constexpr std::uint32_t kChunkMaterial = 0x07;
constexpr std::uint32_t kChunkMaterialList = 0x08;
constexpr std::uint32_t kChunkFrameList = 0x0E;
constexpr std::uint32_t kChunkGeometry = 0x0F;
constexpr std::uint32_t kChunkClump = 0x10;
constexpr std::uint32_t kChunkLight = 0x12;
constexpr std::uint32_t kChunkAtomic = 0x14;
constexpr std::uint32_t kChunkTextureNative = 0x15;
constexpr std::uint32_t kChunkTexDictionary = 0x16;
constexpr std::uint32_t kChunkGeometryList = 0x1A;
constexpr std::uint32_t kChunkUvAnimDictionary = 0x2B;
constexpr std::uint32_t kChunkBinMeshPlg = 0x050E;
constexpr std::uint32_t kChunkNodeName = 0x0253F2FE;

constexpr std::uint64_t kChunkHeaderSize = 12;

struct RwChunkHeader {
    std::uint32_t type = 0;           // chunk type id
    std::uint32_t size = 0;           // payload bytes after the header
    std::uint32_t library_stamp = 0;  // version stamp as stored
    std::uint32_t version = 0;        // decode_rw_version(library_stamp); not stored in the file
};

// Old stamps (<= 0xFFFF) are the version without its last number; packed library ids
// drop their build number. 0 means no version.
std::uint32_t decode_rw_version(std::uint32_t library_stamp);
// "3.6.0.3", or "Unknown" for 0.
std::string format_rw_version(std::uint32_t version);

// Reader over bytes it does not own. A failed read leaves pos and its output untouched.
// Copying a cursor forks the read position.
struct RwCursor {
    const std::uint8_t* data = nullptr;  // first byte of the span
    std::uint64_t size = 0;              // span length
    std::uint64_t pos = 0;               // read position, never above size

    std::uint64_t remaining() const { return size - pos; }
    bool at_end() const { return pos >= size; }

    bool skip(std::uint64_t n);
    bool read_u8(std::uint8_t& out);
    bool read_u16(std::uint16_t& out);
    bool read_u32(std::uint32_t& out);
    bool read_i32(std::int32_t& out);
    bool read_f32(float& out);
    // Advances by n; out gets the bytes before the first NUL (all n without one).
    bool read_fixed_string(std::uint64_t n, std::string& out);
    // A view of the next n bytes; no copy.
    std::optional<std::span<const std::uint8_t>> read_span(std::uint64_t n);
    std::optional<RwChunkHeader> read_chunk_header();
    // Reads a child chunk whole and returns a cursor over exactly its payload, leaving this
    // cursor at the next sibling. When the payload does not fit, the header stays filled and
    // consumed and the result is empty; with fewer than 12 bytes nothing moves.
    std::optional<RwCursor> read_chunk_payload(RwChunkHeader& header);
};

}  // namespace zedireve::core::rw
