/*
 * Tests for the RenderWare stream primitives: decoding and formatting library version stamps, and
 * RwCursor, a position within a byte range that reads little-endian scalars, fixed-width strings,
 * spans and chunks. Every cursor read is checked at its bounds: a failed read returns false or an
 * empty optional and leaves the cursor and the output untouched. The one exception is
 * read_chunk_payload, which consumes a valid header even when its payload does not fit. Chunk
 * bytes are built with the test::ByteWriter and rw_header/rw_chunk helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/rw/RwStream.h"
#include "support/RwChunkWriter.h"

namespace zedireve::core::rw {
namespace {

using test::ByteWriter;
using test::Bytes;

// The braces fill the data pointer, the size and a starting position of 0.
RwCursor cursor_over(const Bytes& b) { return RwCursor{b.data(), b.size(), 0}; }

TEST(RwVersion, DecodesBothStampFormsAndFormats) {
    struct Case { std::uint32_t stamp; std::uint32_t version; const char* text; };
    // The cases cover both stamp forms and the extreme stamps 0xFFFF and 0xFFFFFFFF; a stamp of 0
    // decodes to version 0, which formats as "Unknown".
    const Case cases[] = {
        {0x1803FFFF, 0x36003, "3.6.0.3"},
        {0x1003FFFF, 0x34003, "3.4.0.3"},
        {0x0800FFFF, 0x32000, "3.2.0.0"},
        {0x0310, 0x31000, "3.1.0.0"},
        {0x10000, 0x30001, "3.0.0.1"},
        {0, 0, "Unknown"},
        {0xFFFF, 0xFFFF00, "255.15.15.0"},
        {0xFFFFFFFF, 0x6FF3F, "6.15.15.63"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_rw_version(c.stamp), c.version) << std::hex << c.stamp;
        EXPECT_EQ(format_rw_version(c.version), c.text) << std::hex << c.version;
    }
}

TEST(RwCursor, ScalarReadsAreLittleEndianAndFailWithoutMoving) {
    // 1 + 2 + 4 + 4 + 4 bytes of scalars put the cursor at 15, leaving only the final 0x42 byte.
    const Bytes b = ByteWriter{}.u8(0x7F).u16(0xBEEF).u32(0xDEADBEEF).i32(-5).f32(NAN).u8(0x42).bytes;
    RwCursor c = cursor_over(b);
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::int32_t i32 = 0;
    float f = 0;
    ASSERT_TRUE(c.read_u8(u8));
    ASSERT_TRUE(c.read_u16(u16));
    ASSERT_TRUE(c.read_u32(u32));
    ASSERT_TRUE(c.read_i32(i32));
    ASSERT_TRUE(c.read_f32(f));
    EXPECT_EQ(u8, 0x7F);
    EXPECT_EQ(u16, 0xBEEF);
    EXPECT_EQ(u32, 0xDEADBEEFu);
    EXPECT_EQ(i32, -5);
    EXPECT_TRUE(std::isnan(f));
    EXPECT_EQ(c.pos, 15u);

    // One byte left: wider reads fail and touch nothing.
    u16 = 7;
    // Each wider read needs more than the single byte left, so it fails without moving the cursor.
    EXPECT_FALSE(c.read_u16(u16));
    EXPECT_FALSE(c.read_u32(u32));
    EXPECT_FALSE(c.read_f32(f));
    EXPECT_EQ(u16, 7);
    EXPECT_EQ(c.pos, 15u);
    ASSERT_TRUE(c.read_u8(u8));
    EXPECT_EQ(u8, 0x42);
    EXPECT_FALSE(c.read_u8(u8));
    // After the last byte even a one-byte read fails, and the position equals the size.
    EXPECT_EQ(c.pos, c.size);
}

TEST(RwCursor, SkipSpanAndFixedStrings) {
    // 3 text bytes, a NUL and 28 more bytes make one 32-byte field whose string ends at the NUL.
    Bytes field = ByteWriter{}.text("abc").zeros(1).text(std::string(28, 'x')).bytes;
    Bytes full = Bytes(32, 'y');
    const Bytes b = test::concat({field, full});
    RwCursor c = cursor_over(b);
    std::string s = "old";
    // The whole 32-byte width is consumed even though the string stops after "abc".
    ASSERT_TRUE(c.read_fixed_string(32, s));
    EXPECT_EQ(s, "abc");
    EXPECT_EQ(c.pos, 32u);
    RwCursor fork = c;
    ASSERT_TRUE(c.read_fixed_string(32, s));
    // A field with no NUL yields all 32 bytes as the string.
    EXPECT_EQ(s, std::string(32, 'y'));
    EXPECT_EQ(fork.pos, 32u);  // a copy keeps its own place
    // A zero-width read succeeds at the end of the data and yields an empty string.
    EXPECT_TRUE(c.read_fixed_string(0, s));
    EXPECT_EQ(s, "");
    s = "keep";
    // The fork has 32 bytes left, so 33 fails and leaves the output string as it was.
    EXPECT_FALSE(fork.read_fixed_string(33, s));
    EXPECT_EQ(s, "keep");

    EXPECT_FALSE(fork.skip(33));
    EXPECT_EQ(fork.pos, 32u);
    // A skip of UINT64_MAX must fail rather than wrap the position back into range.
    EXPECT_FALSE(fork.skip(UINT64_MAX));
    EXPECT_TRUE(fork.skip(32));
    EXPECT_TRUE(fork.at_end());

    RwCursor v = cursor_over(b);
    // The buffer holds 64 bytes, so 65 fails.
    EXPECT_FALSE(v.read_span(65).has_value());
    auto span = v.read_span(3);
    ASSERT_TRUE(span.has_value());
    // The span points into the original buffer rather than into a copy.
    EXPECT_EQ(span->data(), b.data());
    EXPECT_EQ(span->size(), 3u);
    EXPECT_EQ(v.pos, 3u);
}

TEST(RwCursor, ChunkPayloadBounds) {
    // Exactly a header with size 0: empty payload, parent at its end.
    {
        // A 12-byte header declaring a payload size of 0.
        const Bytes b = test::rw_header(0x10, 0, 0x1803FFFF);
        RwCursor c = cursor_over(b);
        RwChunkHeader h;
        auto payload = c.read_chunk_payload(h);
        ASSERT_TRUE(payload.has_value());
        EXPECT_EQ(payload->size, 0u);
        EXPECT_EQ(h.type, 0x10u);
        EXPECT_EQ(h.library_stamp, 0x1803FFFFu);
        EXPECT_EQ(h.version, 0x36003u);
        EXPECT_TRUE(c.at_end());
    }
    // Size one beyond what remains: header filled and consumed, no payload.
    {
        // The header declares 5 payload bytes but only 4 follow.
        const Bytes b = test::concat({test::rw_header(0x0F, 5), Bytes(4, 0)});
        RwCursor c = cursor_over(b);
        RwChunkHeader h;
        EXPECT_FALSE(c.read_chunk_payload(h).has_value());
        EXPECT_EQ(h.type, 0x0Fu);
        EXPECT_EQ(h.size, 5u);
        // The position has moved past the 12-byte header even though the payload read failed.
        EXPECT_EQ(c.pos, 12u);
    }
    // Eleven bytes: neither chunk read moves.
    {
        // One byte short of a full header.
        const Bytes b(11, 0);
        RwCursor c = cursor_over(b);
        // Preset fields show that a failed header read leaves the caller's header unchanged.
        RwChunkHeader h{1, 2, 3, 4};
        EXPECT_FALSE(c.read_chunk_header().has_value());
        EXPECT_FALSE(c.read_chunk_payload(h).has_value());
        EXPECT_EQ(c.pos, 0u);
        EXPECT_EQ(h.type, 1u);
    }
    // Siblings: the payload cursor sees only its own bytes; the parent stands at the next one.
    {
        // Two chunks back to back, with payloads of 3 bytes and 1 byte.
        const Bytes b = test::concat({test::rw_chunk(0x01, {1, 2, 3}), test::rw_chunk(0x02, {9})});
        RwCursor c = cursor_over(b);
        RwChunkHeader h;
        auto first = c.read_chunk_payload(h);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->size, 3u);
        EXPECT_EQ(first->data[0], 1);
        auto second = c.read_chunk_payload(h);
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(h.type, 0x02u);
        EXPECT_EQ(second->data[0], 9);
        EXPECT_TRUE(c.at_end());
    }
    // A size near 2^32 never wraps the bounds check.
    {
        // A declared size of 0xFFFFFFFF with 8 bytes left must be rejected; adding it to the
        // position must not wrap into range.
        const Bytes b = test::concat({test::rw_header(0x01, 0xFFFFFFFF), Bytes(8, 0)});
        RwCursor c = cursor_over(b);
        RwChunkHeader h;
        EXPECT_FALSE(c.read_chunk_payload(h).has_value());
    }
}

}  // namespace
}  // namespace zedireve::core::rw
