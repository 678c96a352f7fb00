#include "support/TxdWriter.h"

namespace zedireve::test {

void append_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void append_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

static void append_name(Bytes& out, const std::string& name) {
    for (std::size_t i = 0; i < 32; ++i) out.push_back(i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0);
}

Bytes rw_chunk(std::uint32_t type, std::span<const std::uint8_t> payload, std::uint32_t stamp) {
    Bytes out;
    append_u32(out, type);
    append_u32(out, static_cast<std::uint32_t>(payload.size()));
    append_u32(out, stamp);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes texture_native_struct(const TxdTextureSpec& s) {
    Bytes out;
    append_u32(out, s.platform_id);
    append_u32(out, s.filter_flags);
    append_name(out, s.name);
    append_name(out, s.mask_name);
    append_u32(out, s.raster_format);
    append_u32(out, s.d3d_format);
    append_u16(out, s.width);
    append_u16(out, s.height);
    out.push_back(s.depth);
    out.push_back(s.mip_count);
    out.push_back(s.raster_type);
    out.push_back(s.flags);
    out.insert(out.end(), s.palette.begin(), s.palette.end());
    for (const Bytes& level : s.levels) {
        append_u32(out, static_cast<std::uint32_t>(level.size()));
        out.insert(out.end(), level.begin(), level.end());
    }
    return out;
}

Bytes texture_native_chunk(const TxdTextureSpec& spec) {
    Bytes payload = rw_chunk(0x01, texture_native_struct(spec));
    const Bytes extension = rw_chunk(0x03, {});
    payload.insert(payload.end(), extension.begin(), extension.end());
    return rw_chunk(0x15, payload);
}

Bytes txd_file(std::uint16_t declared_count, const std::vector<Bytes>& children, std::uint16_t device_id) {
    Bytes header;
    append_u16(header, declared_count);
    append_u16(header, device_id);
    Bytes payload = rw_chunk(0x01, header);
    for (const Bytes& child : children) payload.insert(payload.end(), child.begin(), child.end());
    return rw_chunk(0x16, payload);
}

Bytes txd_of(const std::vector<TxdTextureSpec>& textures) {
    std::vector<Bytes> children;
    for (const TxdTextureSpec& t : textures) children.push_back(texture_native_chunk(t));
    return txd_file(static_cast<std::uint16_t>(textures.size()), children);
}

}  // namespace zedireve::test
