// Geometry half of the DFF parser.
//   parse_material_list   MaterialList -> DffMaterial records
//   parse_binmesh_plg     Bin Mesh PLG -> per-material triangle lists
//   parse_geometry_chunk  Geometry Struct, children, table-built splits, normals, UVs

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "core/BinaryIO.h"
#include "core/rw/DffParser_internal.h"

namespace zedireve::core::rw::dff_detail {
namespace {

// Vertex arrays are copied straight from the file's little-endian floats and bytes.
static_assert(std::endian::native == std::endian::little, "vertex records are copied as stored");
// The records must have no padding, so that count times sizeof(T) bytes copied by memcpy match the
// file layout exactly: 12 bytes per position or normal, 8 per UV pair and 4 per colour.
static_assert(sizeof(Vec3f) == 12 && sizeof(Vec2f) == 8 && sizeof(Rgba8) == 4);

// Caps the MaterialList entry count before any per-entry vector is allocated.
constexpr std::uint32_t kMaxMaterials = 4096;
// Caps BinMesh splits; a larger declared count drops the whole plugin with a warning.
constexpr std::uint32_t kMaxBinMeshSplits = 4096;
// Checked before any vertex array is read, so positions stay below 2,000,000 times 12, or
// 24,000,000 bytes.
constexpr std::uint32_t kMaxVertices = 2000000;
constexpr std::uint32_t kMaxTriangles = 4000000;
// Copies made by index entries repeat their source's names; the names they add may
// total at most this many times the list's own bytes, so a long name repeated 4095
// times cannot exhaust memory.
constexpr std::uint64_t kCopiedNameBytesPerListByte = 16;

constexpr std::uint32_t kFlagTristrip = 0x01;
constexpr std::uint32_t kFlagPositions = 0x02;
// The one-set and two-set bits are consulted only when bits 16 to 23 of the flags word hold zero.
constexpr std::uint32_t kFlagOneUvSet = 0x04;
constexpr std::uint32_t kFlagPrelit = 0x08;
constexpr std::uint32_t kFlagNormals = 0x10;
constexpr std::uint32_t kFlagModulateMaterialColor = 0x40;
constexpr std::uint32_t kFlagTwoUvSets = 0x80;
constexpr std::uint32_t kFlagNative = 0x1000000;

// Geometry chunks whose header version is below this carry 12 bytes of surface properties after
// the four header words; those bytes are skipped.
constexpr std::uint32_t kLegacyLayoutBelow = 0x34000;

// Reads count records of T copied as stored; the caller has checked the bytes.
template <typename T>
void copy_records(RwCursor& cursor, std::uint32_t count, std::vector<T>& out) {
    // The size is computed in 64 bits so count times sizeof(T) cannot wrap.
    const std::uint64_t bytes = std::uint64_t{count} * sizeof(T);
    // Precondition: the caller has checked remaining() against bytes, because the optional is
    // dereferenced without a test.
    std::span<const std::uint8_t> src = *cursor.read_span(bytes);
    out.resize(count);
    // A zero count skips memcpy, so data() is never passed for an empty vector.
    if (bytes != 0) std::memcpy(out.data(), src.data(), static_cast<std::size_t>(bytes));
}

// Reads the filter word from the Texture's Struct, then takes the next two chunks as name and
// mask, each only if its type is String; otherwise that name stays empty.
void read_texture(RwCursor texture, DffMaterial& material, std::vector<DffWarning>& warnings) {
    std::optional<RwCursor> st = read_struct_child(texture);
    if (!st) {
        add_warning(warnings, 0, "Texture chunk missing Struct header.");
        return;
    }
    std::uint32_t filter = 0;
    // If the filter word is short, the Texture is given up without a warning and both names stay
    // empty.
    if (!st->read_u32(filter)) return;
    material.texture_filter_flags = filter;
    RwChunkHeader header;
    if (std::optional<RwCursor> name = texture.read_chunk_payload(header); name && header.type == kChunkString) {
        parse_string_chunk_text(*name, material.texture_name);
    }
    if (std::optional<RwCursor> mask = texture.read_chunk_payload(header); mask && header.type == kChunkString) {
        parse_string_chunk_text(*mask, material.mask_name);
    }
}

// Fills one material from its Struct, then reads any Texture children; a failure warns and leaves
// the remaining fields at their defaults.
void read_material(RwCursor payload, DffMaterial& material, std::vector<DffWarning>& warnings) {
    std::optional<RwCursor> st = read_struct_child(payload);
    if (!st) {
        add_warning(warnings, 0, "Material chunk missing Struct.");
        return;
    }
    std::uint32_t flags = 0;
    std::uint32_t reserved = 0;
    std::uint32_t textured = 0;
    // The Struct opens with a flags word, four colour bytes, a reserved word and the textured
    // word, 16 bytes in all. Colour bytes read before a short read stay set.
    if (!st->read_u32(flags) || !st->read_u8(material.color.r) || !st->read_u8(material.color.g) ||
        !st->read_u8(material.color.b) || !st->read_u8(material.color.a) || !st->read_u32(reserved) ||
        !st->read_u32(textured)) {
        add_warning(warnings, 0, "Truncated Material Struct.");
        return;
    }
    material.is_textured = textured != 0;
    RwChunkHeader header;
    // The three surface floats are read only when at least 12 bytes remain; otherwise ambient,
    // specular and diffuse keep 1.0.
    if (st->remaining() > 11) {
        st->read_f32(material.ambient);
        st->read_f32(material.specular);
        st->read_f32(material.diffuse);
    }
    // Only Texture children are used. A later Texture overwrites the filter word and any name it
    // carries, so the last one wins.
    while (!payload.at_end()) {
        std::optional<RwCursor> child = payload.read_chunk_payload(header);
        if (!child) {
            add_warning(warnings, 0, "Truncated child chunk inside Material.");
            return;
        }
        if (header.type == kChunkTexture) read_texture(*child, material, warnings);
    }
}

// The Struct holds a count and then one int32 per material. An entry of -1 means a Material chunk
// follows in the list. An entry e with 0 <= e < i copies material e. Any other value leaves the
// defaults.
void parse_material_list(RwCursor cursor, std::vector<DffMaterial>& materials, std::vector<DffWarning>& warnings) {
    std::optional<RwCursor> st = read_struct_child(cursor);
    if (!st) return;
    std::uint32_t count = 0;
    if (!st->read_u32(count)) return;
    // Each entry needs 4 bytes, so a count of 3 needs 12 bytes after the count word. This makes
    // the unchecked read_i32 calls below in range.
    if (count > kMaxMaterials || std::uint64_t{count} * 4 > st->remaining()) {
        add_warning(warnings, 1, "Invalid or truncated MaterialList count.");
        return;
    }
    std::vector<std::int32_t> entries(count);
    for (std::int32_t& e : entries) st->read_i32(e);
    // The list keeps count entries even when Material chunks run out, so material indices still
    // line up with the entries.
    materials.resize(count);

    RwChunkHeader header;
    // For example, a 1,000-byte list allows copies to add 16,000 bytes of names in total.
    std::uint64_t name_budget = cursor.size * kCopiedNameBytesPerListByte;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int32_t e = entries[i];
        if (e == -1) {
            std::optional<RwCursor> chunk = cursor.read_chunk_payload(header);
            if (!chunk || header.type != kChunkMaterial) {
                add_warning(warnings, 0, "Missing Material chunk in MaterialList.");
                // Returning here leaves this entry and all later ones at their defaults.
                return;
            }
            read_material(*chunk, materials[i], warnings);
        } else if (e >= 0 && static_cast<std::uint32_t>(e) < i) {
            const DffMaterial& source = materials[static_cast<std::uint32_t>(e)];
            const std::uint64_t name_bytes = source.texture_name.size() + source.mask_name.size();
            // A copy over budget is skipped silently; the material keeps its defaults and no
            // warning is added.
            if (name_bytes > name_budget) continue;  // keeps its defaults
            name_budget -= name_bytes;
            materials[i] = source;
        }
    }
}

// Strip triples flip winding at odd start positions; triples with a repeated index are
// joins between strips and are passed over without breaking the parity.
void strip_to_list(const std::uint8_t* src, std::uint32_t k_count, std::uint32_t vertex_count,
                   std::vector<std::uint32_t>& out) {
    // Precondition: k_count >= 3, which the caller ensures. The buffer is sized for k_count - 2
    // triangles and shrunk to those kept.
    out.resize((std::uint64_t{k_count} - 2) * 3);
    std::uint32_t* w = out.data();
    std::uint32_t a = read_u32_le(src);
    std::uint32_t b = read_u32_le(src + 4);
    for (std::uint32_t k = 0; k + 2 < k_count; ++k) {
        const std::uint32_t c = read_u32_le(src + 4 * (std::uint64_t{k} + 2));
        // Degenerate joins and triples with an index at or beyond vertex_count are dropped, but k
        // still advances, so parity holds. For example, the strip 0 1 2 3 gives (0,1,2) and then
        // (1,3,2).
        if (a != b && b != c && a != c && std::max({a, b, c}) < vertex_count) {
            w[0] = a;
            w[1] = (k & 1) ? c : b;
            w[2] = (k & 1) ? b : c;
            w += 3;
        }
        a = b;
        b = c;
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
}

void list_to_list(const std::uint8_t* src, std::uint32_t k_count, std::uint32_t vertex_count,
                  std::vector<std::uint32_t>& out) {
    // Trailing indices that do not make a whole triangle are dropped; for example, 7 indices give
    // 6.
    const std::uint64_t whole = std::uint64_t{k_count} / 3 * 3;
    out.resize(whole);
    if (whole == 0) return;
    // The raw bytes are copied as uint32 values, which relies on the little-endian static_assert
    // above.
    std::memcpy(out.data(), src, static_cast<std::size_t>(whole * 4));
    std::uint32_t* w = out.data();
    const std::uint32_t* end = out.data() + whole;
    // Compacts the list in place: w trails r, and any triangle with an index at or beyond
    // vertex_count is not copied forward.
    for (const std::uint32_t* r = out.data(); r != end; r += 3) {
        if (std::max({r[0], r[1], r[2]}) >= vertex_count) continue;
        if (w != r) std::memmove(w, r, 12);
        w += 3;
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
}

// The header words are flags, split count and a total index count that is read but not checked.
// Bit 0 of flags selects strips over lists. Splits parsed before a truncation are kept.
void parse_binmesh_plg(RwCursor cursor, DffGeometry& geometry, std::vector<DffWarning>& warnings) {
    std::uint32_t flags = 0;
    std::uint32_t split_count = 0;
    std::uint32_t total_indices = 0;
    if (!cursor.read_u32(flags) || !cursor.read_u32(split_count) || !cursor.read_u32(total_indices)) {
        add_warning(warnings, 0, "Truncated BinMesh PLG header.");
        return;
    }
    if (split_count > kMaxBinMeshSplits) {
        add_warning(warnings, 0, "Unreasonable BinMesh split count.");
        return;
    }
    const bool strips = (flags & 1) != 0;
    // Clearing means a later BinMesh plugin replaces the splits of an earlier one.
    geometry.mesh_splits.clear();
    // Each split header takes 8 bytes, so the reservation cannot exceed what the remaining data
    // could hold, whatever count is declared.
    geometry.mesh_splits.reserve(std::min<std::uint64_t>(split_count, cursor.remaining() / 8));
    for (std::uint32_t s = 0; s < split_count; ++s) {
        std::uint32_t k_count = 0;
        std::uint32_t material_index = 0;
        if (!cursor.read_u32(k_count) || !cursor.read_u32(material_index)) {
            add_warning(warnings, 0, "Truncated BinMesh split header.");
            return;
        }
        // The index bytes are consumed before the k_count < 3 test, so short splits are still
        // stepped over and the next split header stays aligned.
        std::optional<std::span<const std::uint8_t>> indices = cursor.read_span(std::uint64_t{k_count} * 4);
        if (!indices) {
            add_warning(warnings, 0, "Truncated BinMesh index stream.");
            return;
        }
        if (k_count < 3) continue;
        DffMeshSplit split;
        split.material_index = material_index;
        if (strips) {
            strip_to_list(indices->data(), k_count, geometry.vertex_count, split.indices);
        } else {
            list_to_list(indices->data(), k_count, geometry.vertex_count, split.indices);
        }
        // Splits whose indices were all filtered out are not stored.
        if (!split.indices.empty()) geometry.mesh_splits.push_back(std::move(split));
    }
}

// Triangle record f0 f1 f2 f3 is the triangle (f1, f0, f3) of material f2.
void splits_from_triangle_table(std::span<const std::uint8_t> table, DffGeometry& geometry) {
    // Maps each material to its split position, so interleaved materials still gather in one
    // split. For example, triangles of materials 0, 1, 0 give two splits, and split 0 holds the
    // first and third triangles.
    std::unordered_map<std::uint16_t, std::size_t> split_of_material;
    std::int32_t last_material = -1;
    std::size_t last_split = 0;
    const std::uint32_t vc = geometry.vertex_count;
    // The table holds 8 bytes per triangle; a trailing partial record is ignored.
    for (std::size_t off = 0; off + 8 <= table.size(); off += 8) {
        const std::uint8_t* r = table.data() + off;
        const std::uint16_t f0 = read_u16_le(r);
        const std::uint16_t f1 = read_u16_le(r + 2);
        const std::uint16_t f2 = read_u16_le(r + 4);
        const std::uint16_t f3 = read_u16_le(r + 6);
        // Only vertex indices are checked; f2 may exceed the material count, as DffMeshSplit
        // allows.
        if (f0 >= vc || f1 >= vc || f3 >= vc) continue;
        // Consecutive triangles of one material reuse last_split without a map lookup.
        if (f2 != last_material) {
            auto [it, added] = split_of_material.try_emplace(f2, geometry.mesh_splits.size());
            if (added) {
                geometry.mesh_splits.push_back(DffMeshSplit{f2, {}});
            }
            last_material = f2;
            last_split = it->second;
        }
        std::vector<std::uint32_t>& indices = geometry.mesh_splits[last_split].indices;
        indices.push_back(f1);
        indices.push_back(f0);
        indices.push_back(f3);
    }
}

// Face normals summed per vertex, then normalised; an unused vertex points along +z.
void generate_smooth_normals(DffGeometry& geometry) {
    const std::vector<Vec3f>& p = geometry.positions;
    std::vector<Vec3f>& n = geometry.normals;
    // Sized from positions; the index test below guards against splits built against a larger
    // vertex_count.
    n.assign(p.size(), Vec3f{});
    const std::size_t count = p.size();
    for (const DffMeshSplit& split : geometry.mesh_splits) {
        const std::vector<std::uint32_t>& idx = split.indices;
        for (std::size_t k = 0; k + 2 < idx.size(); k += 3) {
            const std::uint32_t a = idx[k];
            const std::uint32_t b = idx[k + 1];
            const std::uint32_t c = idx[k + 2];
            if (a >= count || b >= count || c >= count) continue;
            const Vec3f e1{p[b].x - p[a].x, p[b].y - p[a].y, p[b].z - p[a].z};
            const Vec3f e2{p[c].x - p[a].x, p[c].y - p[a].y, p[c].z - p[a].z};
            // The cross product is left unnormalised, so larger triangles weigh more in each
            // vertex's sum.
            const Vec3f f{e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x};
            for (std::uint32_t v : {a, b, c}) {
                n[v].x += f.x;
                n[v].y += f.y;
                n[v].z += f.z;
            }
        }
    }
    for (Vec3f& v : n) {
        const float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        // Vertices whose summed normal is near zero, whether unused or from cancelling faces, get
        // +z instead of a division by a tiny length.
        if (length > 1e-6f) {
            v = Vec3f{v.x / length, v.y / length, v.z / length};
        } else {
            v = Vec3f{0.0f, 0.0f, 1.0f};
        }
    }
}

// Adds a severity-1 warning and returns false, so callers can end with return fatal(...).
bool fatal(std::vector<DffWarning>& warnings, const char* message) {
    add_warning(warnings, 1, message);
    return false;
}

// Walks the chunks after the Struct. Only MaterialList and Extension are read, and inside an
// Extension only BinMesh PLG, and only for non-native geometry. A truncated plugin ends the
// Extension but not the outer walk.
void read_geometry_children(RwCursor& payload, DffGeometry& geometry, std::vector<DffWarning>& warnings) {
    RwChunkHeader header;
    while (!payload.at_end()) {
        std::optional<RwCursor> child = payload.read_chunk_payload(header);
        if (!child) {
            add_warning(warnings, 0, "Truncated sub-chunk inside Geometry.");
            return;
        }
        if (header.type == kChunkMaterialList) {
            parse_material_list(*child, geometry.materials, warnings);
        } else if (header.type == kChunkExtension) {
            while (!child->at_end()) {
                std::optional<RwCursor> plugin = child->read_chunk_payload(header);
                if (!plugin) {
                    add_warning(warnings, 0, "Truncated plugin chunk inside Geometry Extension.");
                    break;
                }
                if (header.type == kChunkBinMeshPlg && !geometry.is_native) {
                    parse_binmesh_plg(*plugin, geometry, warnings);
                }
            }
        }
    }
}

}  // namespace

// Returns false only after a severity-1 warning. Native geometry returns true with a warning and
// no vertex data.
bool parse_geometry_chunk(RwCursor payload, const RwChunkHeader& header, DffGeometry& g,
                          std::vector<DffWarning>& warnings) {
    std::optional<RwCursor> found = read_struct_child(payload);
    if (!found) return fatal(warnings, "Geometry chunk missing Struct.");
    RwCursor st = *found;

    if (!st.read_u32(g.format_flags) || !st.read_u32(g.triangle_count) || !st.read_u32(g.vertex_count) ||
        !st.read_u32(g.morph_target_count)) {
        return fatal(warnings, "Truncated Geometry Struct header.");
    }
    if (header.version < kLegacyLayoutBelow && !st.skip(12)) {
        return fatal(warnings, "Truncated legacy Geometry surface properties.");
    }

    const std::uint32_t flags = g.format_flags;
    g.is_tristrip = (flags & kFlagTristrip) != 0;
    g.has_positions = (flags & kFlagPositions) != 0;
    g.has_normals = (flags & kFlagNormals) != 0;
    g.has_prelit = (flags & kFlagPrelit) != 0;
    g.modulate_material_color = (flags & kFlagModulateMaterialColor) != 0;
    g.is_native = (flags & kFlagNative) != 0;
    // Bits 16 to 23 give an explicit set count that overrides the flag bits; for example, flags
    // 0x00020004 give 2 sets, not 1.
    if (const std::uint32_t explicit_sets = (flags >> 16) & 0xFF; explicit_sets != 0) {
        g.uv_set_count = explicit_sets;
    } else if (flags & kFlagTwoUvSets) {
        g.uv_set_count = 2;
    } else if (flags & kFlagOneUvSet) {
        g.uv_set_count = 1;
    }
    g.has_uvs = g.uv_set_count != 0;

    // Checked before any array is sized. The 64-bit v below then keeps 8 * v * uv_set_count within
    // range: at most 2,000,000 * 8 * 255, about 4.08e9.
    if (g.vertex_count > kMaxVertices || g.triangle_count > kMaxTriangles) {
        return fatal(warnings, "Geometry vertex or triangle count exceeds safety bounds.");
    }

    const std::uint64_t v = g.vertex_count;
    std::span<const std::uint8_t> triangle_table;
    if (g.is_native) {
        add_warning(warnings, 1,
                    "Geometry uses rpGEOMETRYNATIVE (platform-specific compiled buffer), which is not supported "
                    "for vertex extraction.");
    } else {
        if (g.has_prelit) {
            // Prelit colours take 4 bytes per vertex and are stored in r, g, b, a order.
            if (4 * v > st.remaining()) return fatal(warnings, "Truncated Geometry prelit vertex colors.");
            copy_records(st, g.vertex_count, g.prelit_colors);
        }
        if (g.uv_set_count > 0) {
            // The bytes of every set are checked, but only the first set is copied; the rest are
            // skipped.
            if (8 * v * g.uv_set_count > st.remaining()) return fatal(warnings, "Truncated Geometry UV coordinates.");
            copy_records(st, g.vertex_count, g.uvs);
            st.skip(8 * v * (g.uv_set_count - 1));
        }
        if (g.triangle_count > 0) {
            // The table is kept as a span and is used only if no BinMesh plugin supplies splits.
            std::optional<std::span<const std::uint8_t>> table = st.read_span(8 * std::uint64_t{g.triangle_count});
            if (!table) return fatal(warnings, "Truncated Geometry triangle table.");
            triangle_table = *table;
        }
    }

    // Each target needs at least 24 bytes, so a huge declared count ends at the Struct's end.
    for (std::uint32_t j = 0; j < g.morph_target_count; ++j) {
        std::array<float, 4> sphere{};
        std::uint32_t has_target_positions = 0;
        std::uint32_t has_target_normals = 0;
        if (!st.read_f32(sphere[0]) || !st.read_f32(sphere[1]) || !st.read_f32(sphere[2]) ||
            !st.read_f32(sphere[3]) || !st.read_u32(has_target_positions) || !st.read_u32(has_target_normals)) {
            return fatal(warnings, "Truncated Geometry morph target header.");
        }
        // Only target 0 supplies the bounding sphere and the stored vertex data. Later targets are
        // still size-checked and skipped, so the Struct stays aligned.
        if (j == 0) g.bounding_sphere = sphere;
        if (has_target_positions != 0) {
            if (12 * v > st.remaining()) return fatal(warnings, "Truncated Geometry vertex positions.");
            if (j == 0) {
                copy_records(st, g.vertex_count, g.positions);
            } else {
                st.skip(12 * v);
            }
        }
        if (has_target_normals != 0) {
            if (12 * v > st.remaining()) return fatal(warnings, "Truncated Geometry vertex normals.");
            if (j == 0) {
                copy_records(st, g.vertex_count, g.normals);
                // Set even when flag 0x10 is clear, because target 0 supplied normals.
                g.has_normals = true;
            } else {
                st.skip(12 * v);
            }
        }
    }

    // Children are read after the Struct, so BinMesh splits exist before the triangle-table
    // fallback is considered.
    read_geometry_children(payload, g, warnings);

    // Native geometry gets no splits, normals or UV padding.
    if (g.is_native) return true;
    if (g.mesh_splits.empty() && !triangle_table.empty()) splits_from_triangle_table(triangle_table, g);
    // This must follow the split step, because normals are built from the splits. It runs when
    // normals are missing or their count differs from the positions.
    if (!g.positions.empty() && g.normals.size() != g.positions.size()) {
        generate_smooth_normals(g);
        add_warning(warnings, 0, "Geometry lacked vertex normals; smooth normals generated for shading.");
    }
    // Missing or mismatched UVs become one (0, 0) per position; for example, 100 positions and no
    // UV set give 100 zero pairs.
    if (!g.positions.empty() && g.uvs.size() != g.positions.size()) g.uvs.assign(g.positions.size(), Vec2f{});
    return true;
}

}  // namespace zedireve::core::rw::dff_detail
