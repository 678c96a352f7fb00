/*
 * Builds TXD test bytes from a TxdTextureSpec: texture_native_struct lays out one texture's
 * header, palette and levels, texture_native_chunk wraps that in a TextureNative chunk, and
 * txd_file or txd_of join such chunks under a dictionary Struct. pal4_texture fills a spec for
 * either PAL4 layout.
 */
#include "support/TxdWriter.h"

namespace zedireve::test {

// Writes a fixed 32-byte field, cutting longer names at 32 bytes and zero-padding shorter ones, so
// a 32-character name has no terminating zero.
static void name_field(ByteWriter& w, const std::string& name) {
    for (std::size_t i = 0; i < 32; ++i) w.u8(i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0);
}

Bytes texture_native_struct(const TxdTextureSpec& s) {
    ByteWriter w;
    w.u32(s.platform_id).u32(s.filter_flags);
    name_field(w, s.name);
    name_field(w, s.mask_name);
    // With the fields above, the header adds up to 4+4+32+32+4+4+2+2 = 84 bytes, and the four
    // single bytes on the next line make 88.
    w.u32(s.raster_format).u32(s.d3d_format).u16(s.width).u16(s.height);
    // The palette carries no size prefix, so a reader must derive its length from the format and
    // depth.
    w.u8(s.depth).u8(s.mip_count).u8(s.raster_type).u8(s.flags).raw(s.palette);
    // mip_count is never checked against levels.size(), which lets a test write a mismatch on
    // purpose.
    for (const Bytes& level : s.levels) w.u32(static_cast<std::uint32_t>(level.size())).raw(level);
    return w.bytes;
}

TxdTextureSpec pal4_texture(Pal4Layout layout, std::uint16_t width, std::uint16_t height,
                            const std::vector<std::array<std::uint8_t, 4>>& palette,
                            const std::vector<Bytes>& level_indices) {
    const bool bytes = layout == Pal4Layout::Bytes;
    TxdTextureSpec s;
    s.name = "pal4";
    s.raster_format = 0x4500;
    s.d3d_format = 41;  // D3DFMT_P8
    s.width = width;
    s.height = height;
    s.depth = bytes ? 8 : 4;
    s.mip_count = static_cast<std::uint8_t>(level_indices.size());
    // Bytes reserves 32 RGBA entries (128 bytes) and Packed reserves 16 (64 bytes). Only the first
    // 16 given colours are copied, and the rest stay zero.
    s.palette.assign(bytes ? 128 : 64, 0);
    for (std::size_t e = 0; e < palette.size() && e < 16; ++e) {
        for (std::size_t c = 0; c < 4; ++c) s.palette[4 * e + c] = palette[e][c];
    }
    for (const Bytes& indices : level_indices) {
        if (bytes) {
            // In the Bytes layout, indices are copied unmasked, so a value above 15 is kept as
            // given.
            s.levels.push_back(indices);
            continue;
        }
        // Two indices go into each byte, rounding up, so 5 indices take 3 bytes and the last high
        // nibble is zero.
        Bytes packed((indices.size() + 1) / 2, 0);
        for (std::size_t n = 0; n < indices.size(); ++n) {
            // Even n goes to the low nibble and odd n to the high one. For example, n = 3 lands in
            // the high nibble of byte 1.
            packed[n / 2] |= static_cast<std::uint8_t>((indices[n] & 15) << (n % 2 == 0 ? 0 : 4));
        }
        s.levels.push_back(packed);
    }
    return s;
}

Bytes texture_native_chunk(const TxdTextureSpec& spec) {
    return rw_container(0x15, {rw_chunk(0x01, texture_native_struct(spec)), rw_chunk(0x03, {})});
}

Bytes txd_file(std::uint16_t declared_count, const std::vector<Bytes>& children, std::uint16_t device_id) {
    // The count is written as given and not taken from children, so tests can declare more or
    // fewer textures than they pass.
    std::vector<Bytes> all{rw_chunk(0x01, ByteWriter{}.u16(declared_count).u16(device_id).bytes)};
    all.insert(all.end(), children.begin(), children.end());
    return rw_container(0x16, all);
}

Bytes txd_of(const std::vector<TxdTextureSpec>& textures) {
    std::vector<Bytes> children;
    for (const TxdTextureSpec& t : textures) children.push_back(texture_native_chunk(t));
    // The size is cut to 16 bits, so more than 65,535 textures would wrap the declared count.
    return txd_file(static_cast<std::uint16_t>(textures.size()), children);
}

}  // namespace zedireve::test
