/*
 * Builds DFF test inputs as byte vectors: each builder fills a Struct payload through ByteWriter
 * and wraps it, with its children, by rw_chunk and rw_container. Fixture structs carry defaults,
 * so a test sets only what it varies; geometry wraps geometry_struct's bytes with the fixture's
 * extra children, and clump, geometry_list and atomic nest these into a whole file. No builder
 * checks its input, so a count that disagrees with the data written, as with vertex_count or
 * geometry_list's declared count, reaches the bytes as given.
 */
#pragma once
// DFF fixture builders over the chunk writer: Clumps, FrameLists, Geometries,
// MaterialLists and Bin Mesh plugins, written as the format lays them out.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/RwChunkWriter.h"

namespace zedireve::test::dff {

constexpr std::uint32_t kStruct = 0x01;
constexpr std::uint32_t kString = 0x02;
constexpr std::uint32_t kExtension = 0x03;
constexpr std::uint32_t kTexture = 0x06;
constexpr std::uint32_t kMaterial = 0x07;
constexpr std::uint32_t kMaterialList = 0x08;
constexpr std::uint32_t kFrameList = 0x0E;
constexpr std::uint32_t kGeometry = 0x0F;
constexpr std::uint32_t kClump = 0x10;
constexpr std::uint32_t kAtomic = 0x14;
constexpr std::uint32_t kGeometryList = 0x1A;
constexpr std::uint32_t kBinMesh = 0x050E;
constexpr std::uint32_t kNodeName = 0x0253F2FE;

using V3 = std::array<float, 3>;

struct FrameFixture {
    std::array<float, 9> rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    V3 position = {0, 0, 0};
    std::int32_t parent = -1;
    std::string name;  // empty: the frame's Extension holds no node name
};

// All frame records share one Struct, each as nine rotation floats, three position floats, the
// parent and a zero word. One Extension per frame follows in the same order, so child i+1 belongs
// to frame i; an unnamed frame still gets an empty Extension to keep that pairing.
inline Bytes frame_list(const std::vector<FrameFixture>& frames) {
    ByteWriter st;
    st.u32(static_cast<std::uint32_t>(frames.size()));
    for (const FrameFixture& f : frames) {
        for (float r : f.rotation) st.f32(r);
        for (float p : f.position) st.f32(p);
        st.i32(f.parent).u32(0);
    }
    std::vector<Bytes> children{rw_chunk(kStruct, st.bytes)};
    for (const FrameFixture& f : frames) {
        children.push_back(f.name.empty() ? rw_chunk(kExtension, {})
                                          : rw_container(kExtension, {rw_chunk(kNodeName, ByteWriter{}.text(f.name).bytes)}));
    }
    return rw_container(kFrameList, children);
}

struct MaterialFixture {
    std::array<std::uint8_t, 4> color = {255, 255, 255, 255};
    std::uint32_t textured = 0;
    bool surface = true;       // write ambient/specular/diffuse
    float ambient = 0.5f;
    std::string texture;       // empty: no Texture chunk
    std::string mask;
};

// The Struct is a zero word, four colour bytes, a zero word and the textured word, 16 bytes; the
// three surface floats make it 28, so surface = false writes the shorter form.
inline Bytes material(const MaterialFixture& m) {
    ByteWriter st;
    st.u32(0).u8(m.color[0]).u8(m.color[1]).u8(m.color[2]).u8(m.color[3]).u32(0).u32(m.textured);
    if (m.surface) st.f32(m.ambient).f32(0.25f).f32(0.75f);
    std::vector<Bytes> children{rw_chunk(kStruct, st.bytes)};
    // The texture name is followed by four zero bytes and the mask name by none. The material's
    // own empty Extension comes after any Texture.
    if (!m.texture.empty()) {
        children.push_back(rw_container(kTexture, {rw_chunk(kStruct, ByteWriter{}.u32(0x1106).bytes),
                                                   rw_chunk(kString, ByteWriter{}.text(m.texture).zeros(4).bytes),
                                                   rw_chunk(kString, ByteWriter{}.text(m.mask).bytes),
                                                   rw_chunk(kExtension, {})}));
    }
    children.push_back(rw_chunk(kExtension, {}));
    return rw_container(kMaterial, children);
}

// One Material chunk per -1 entry of `entries`, in order.
inline Bytes material_list(const std::vector<std::int32_t>& entries, const std::vector<MaterialFixture>& chunks) {
    ByteWriter st;
    st.u32(static_cast<std::uint32_t>(entries.size()));
    for (std::int32_t e : entries) st.i32(e);
    std::vector<Bytes> children{rw_chunk(kStruct, st.bytes)};
    for (const MaterialFixture& m : chunks) children.push_back(material(m));
    return rw_container(kMaterialList, children);
}

inline Bytes material_list(const std::vector<MaterialFixture>& materials) {
    return material_list(std::vector<std::int32_t>(materials.size(), -1), materials);
}

struct BinMeshSplitFixture {
    std::uint32_t material = 0;
    std::vector<std::uint32_t> indices;
};

// The plugin chunk itself (to be placed in a Geometry's Extension).
inline Bytes bin_mesh(bool strips, const std::vector<BinMeshSplitFixture>& splits) {
    ByteWriter w;
    std::uint32_t total = 0;
    for (const auto& s : splits) total += static_cast<std::uint32_t>(s.indices.size());
    w.u32(strips ? 1 : 0).u32(static_cast<std::uint32_t>(splits.size())).u32(total);
    for (const auto& s : splits) {
        w.u32(static_cast<std::uint32_t>(s.indices.size())).u32(s.material);
        for (std::uint32_t i : s.indices) w.u32(i);
    }
    return rw_chunk(kBinMesh, w.bytes);
}

// Each vector is written whether or not flags asks for it, so a test keeps the two in step or
// breaks them on purpose.
struct GeometryFixture {
    std::uint32_t flags = 0x02;  // positions
    std::uint32_t stamp = kRwStamp36;
    bool legacy = false;  // write the 12 surface bytes after the morph target count
    std::int64_t vertex_count = -1;  // declared; -1 = positions.size()
    std::vector<std::array<std::uint8_t, 4>> prelit;
    std::vector<std::vector<std::array<float, 2>>> uv_sets;
    std::vector<std::array<std::uint16_t, 4>> triangles;  // f0 f1 f2 f3 as stored
    std::vector<V3> positions;  // morph target 0
    std::vector<V3> normals;
    std::vector<Bytes> children;  // after the Struct (MaterialList, Extension, ...)
};

// The morph target count is always written as 1, and a single target follows the triangles: sphere
// (0, 0, 0, 1), then 1 or 0 for positions and for normals according to whether those vectors are
// empty, then their data.
inline Bytes geometry_struct(const GeometryFixture& g) {
    // A negative vertex_count declares positions.size(), so positions_only(5) declares 5; any
    // other value is written as is.
    const std::uint32_t vc = g.vertex_count >= 0 ? static_cast<std::uint32_t>(g.vertex_count)
                                                 : static_cast<std::uint32_t>(g.positions.size());
    ByteWriter w;
    w.u32(g.flags).u32(static_cast<std::uint32_t>(g.triangles.size())).u32(vc).u32(1);
    if (g.legacy) w.f32(1).f32(1).f32(1);
    for (const auto& c : g.prelit) w.u8(c[0]).u8(c[1]).u8(c[2]).u8(c[3]);
    for (const auto& set : g.uv_sets)
        for (const auto& uv : set) w.f32(uv[0]).f32(uv[1]);
    for (const auto& t : g.triangles) w.u16(t[0]).u16(t[1]).u16(t[2]).u16(t[3]);
    w.f32(0).f32(0).f32(0).f32(1).u32(g.positions.empty() ? 0 : 1).u32(g.normals.empty() ? 0 : 1);
    for (const V3& p : g.positions) w.f32(p[0]).f32(p[1]).f32(p[2]);
    for (const V3& n : g.normals) w.f32(n[0]).f32(n[1]).f32(n[2]);
    return w.bytes;
}

inline Bytes geometry(const GeometryFixture& g) {
    std::vector<Bytes> children{rw_chunk(kStruct, geometry_struct(g), g.stamp)};
    children.insert(children.end(), g.children.begin(), g.children.end());
    return rw_container(kGeometry, children, g.stamp);
}

// A negative declared writes the number of geometries passed; any other value replaces it, so the
// count can differ from the Geometries that follow.
inline Bytes geometry_list(const std::vector<Bytes>& geometries, std::int64_t declared = -1) {
    std::vector<Bytes> children{rw_chunk(
        kStruct, ByteWriter{}.u32(static_cast<std::uint32_t>(declared >= 0 ? declared : std::int64_t(geometries.size()))).bytes)};
    children.insert(children.end(), geometries.begin(), geometries.end());
    return rw_container(kGeometryList, children);
}

inline Bytes atomic(std::int32_t frame, std::int32_t geometry_index) {
    return rw_container(kAtomic, {rw_chunk(kStruct, ByteWriter{}.i32(frame).i32(geometry_index).u32(5).u32(0).bytes),
                                  rw_chunk(kExtension, {})});
}

// The Clump's Struct holds the atomic, light and camera counts; with an old-form stamp
// below 3.3 (0x0330) the atomic count alone.
inline Bytes clump(const std::vector<Bytes>& children, std::uint32_t stamp = kRwStamp36) {
    // The atomic count word is 1 whatever children are passed.
    ByteWriter counts;
    counts.u32(1);
    if (stamp >= 0x0330) counts.u32(0).u32(0);
    std::vector<Bytes> all{rw_chunk(kStruct, counts.bytes, stamp)};
    all.insert(all.end(), children.begin(), children.end());
    return rw_container(kClump, all, stamp);
}

// A unit quad: 4 positions, two triangles of material 0 in the table.
inline GeometryFixture quad() {
    GeometryFixture g;
    g.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    g.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    g.flags = 0x02 | 0x10;
    g.triangles = {{0, 1, 0, 2}, {0, 2, 0, 3}};
    return g;
}

}  // namespace zedireve::test::dff
