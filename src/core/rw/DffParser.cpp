// Model half of the DFF parser.
//   parse_string_chunk_text        String payload -> text
//   parse_frame_list               FrameList -> frames, names, local matrices
//   compute_frame_world_matrices   depth-first composition down the parent links
//   finalize_bounds_and_stats      totals, texture names, geometry and model bounds
//   read_clump_child               a Clump child; the Clump's Struct by its layout when its size is false
//   clump_payload                  a Clump's extent, by its children when its size is false
//   DffParser::parse_bytes         top-level chunk (after UV animations), Clump walk, GeometryList, Atomic
//   DffParser::parse_file          bounded whole-file read (fs::read_whole_file), then parse_bytes
// The geometry readers live in DffParser_geometry.cpp.

#include "core/rw/DffParser.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "core/ImgFilename.h"
#include "core/rw/DffParser_internal.h"
#include "core/rw/RwStream.h"
#include "fs/WholeFile.h"

namespace zedireve::core::rw {

namespace dff_detail {

void parse_string_chunk_text(RwCursor& cursor, std::string& out) {
    std::span<const std::uint8_t> bytes = *cursor.read_span(cursor.remaining());
    std::size_t length = bytes.size();
    while (length > 0 && bytes[length - 1] == 0) --length;
    out.assign(reinterpret_cast<const char*>(bytes.data()), length);
}

std::optional<RwCursor> read_struct_child(RwCursor& container) {
    RwChunkHeader header;
    std::optional<RwCursor> child = container.read_chunk_payload(header);
    if (!child || header.type != kChunkStruct) return std::nullopt;
    return child;
}

void add_warning(std::vector<DffWarning>& warnings, std::uint8_t severity, const char* message) {
    warnings.push_back(DffWarning{severity, message});
}

}  // namespace dff_detail

namespace {

using dff_detail::add_warning;

constexpr std::uint32_t kMaxFrames = 4096;
constexpr std::uint64_t kFrameEntryBytes = 56;
// Above this many placed points the remaining atomics fold the eight corners of their
// geometry's bounds instead, so many atomics on a large geometry cannot stall the parse.
constexpr std::uint64_t kMaxPlacedPoints = std::uint64_t{1} << 25;

// Row r of the product: local[r][0..3] weighting the parent's rows, in that order.
Mat4f multiply(const Mat4f& local, const Mat4f& parent) {
    Mat4f out;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            float sum = local.m[4 * r] * parent.m[c];
            sum += local.m[4 * r + 1] * parent.m[4 + c];
            sum += local.m[4 * r + 2] * parent.m[8 + c];
            sum += local.m[4 * r + 3] * parent.m[12 + c];
            out.m[4 * r + c] = sum;
        }
    }
    return out;
}

// A parent chain that loops back is noted once per loop; the frame where the loop is met
// lends its current matrix to its child. Depth is at most the frame count (4096).
void compute_frame_world_matrices(std::vector<DffFrame>& frames, std::vector<DffWarning>& warnings) {
    const std::size_t n = frames.size();
    std::vector<std::uint8_t> state(n, 0);  // 0 new, 1 on the current path, 2 done
    auto visit = [&](auto& self, std::size_t a) -> void {
        if (state[a] == 2) return;
        if (state[a] == 1) {
            add_warning(warnings, 0, "Cycle detected in DFF FrameList hierarchy.");
            state[a] = 2;
            return;
        }
        state[a] = 1;
        const std::int32_t p = frames[a].parent_index;
        if (p >= 0 && static_cast<std::size_t>(p) < n && static_cast<std::size_t>(p) != a) {
            self(self, static_cast<std::size_t>(p));
            frames[a].world_matrix = multiply(frames[a].local_matrix, frames[static_cast<std::size_t>(p)].world_matrix);
        }
        state[a] = 2;
    };
    for (std::size_t a = 0; a < n; ++a) visit(visit, a);
}

void read_frame_names(RwCursor& cursor, std::vector<DffFrame>& frames) {
    RwChunkHeader header;
    std::size_t j = 0;
    while (!cursor.at_end() && j < frames.size()) {
        std::optional<RwCursor> chunk = cursor.read_chunk_payload(header);
        if (!chunk) return;
        if (header.type != kChunkExtension) continue;
        while (!chunk->at_end()) {
            std::optional<RwCursor> plugin = chunk->read_chunk_payload(header);
            if (!plugin) break;
            if (header.type == kChunkNodeName) dff_detail::parse_string_chunk_text(*plugin, frames[j].name);
        }
        ++j;
    }
}

void parse_frame_list(RwCursor cursor, DffModel& model) {
    std::optional<RwCursor> st = dff_detail::read_struct_child(cursor);
    if (!st) {
        add_warning(model.warnings, 0, "FrameList missing Struct.");
        return;
    }
    std::uint32_t count = 0;
    if (!st->read_u32(count) || count > kMaxFrames) {
        add_warning(model.warnings, 0, "Invalid or truncated FrameList count.");
        return;
    }
    // Only whole entries survive a short Struct, so the list is sized by those.
    const std::uint64_t whole = std::min<std::uint64_t>(count, st->remaining() / kFrameEntryBytes);
    std::vector<DffFrame>& frames = model.frames;
    frames.resize(static_cast<std::size_t>(whole));
    for (DffFrame& f : frames) {
        for (float& r : f.rotation) st->read_f32(r);
        st->read_f32(f.position.x);
        st->read_f32(f.position.y);
        st->read_f32(f.position.z);
        st->read_i32(f.parent_index);
        st->read_u32(f.flags);
    }
    if (whole < count) add_warning(model.warnings, 0, "Truncated FrameList entry.");

    read_frame_names(cursor, frames);

    for (DffFrame& f : frames) {
        const auto& r = f.rotation;
        f.local_matrix.m = {r[0], r[1], r[2], 0.0f, r[3], r[4], r[5], 0.0f,
                            r[6], r[7], r[8], 0.0f, f.position.x, f.position.y, f.position.z, 1.0f};
        f.world_matrix = f.local_matrix;
    }
    compute_frame_world_matrices(frames, model.warnings);
}

// Bounds accumulator. Points with a non-finite coordinate (as stored, or after placement
// by a frame) are left out, so one bad vertex or matrix cannot spoil the camera fit.
struct BoundsFold {
    Vec3f min{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
              std::numeric_limits<float>::max()};
    Vec3f max{-std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
              -std::numeric_limits<float>::max()};
    bool seen = false;

    void add(float x, float y, float z) {
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return;
        min.x = std::min(min.x, x);
        min.y = std::min(min.y, y);
        min.z = std::min(min.z, z);
        max.x = std::max(max.x, x);
        max.y = std::max(max.y, y);
        max.z = std::max(max.z, z);
        seen = true;
    }

    void finish(DffBounds& out) const {
        if (!seen) return;
        out.min = min;
        out.max = max;
        out.center = Vec3f{(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f, (min.z + max.z) * 0.5f};
        const float dx = max.x - out.center.x;
        const float dy = max.y - out.center.y;
        const float dz = max.z - out.center.z;
        out.radius = std::sqrt(dx * dx + dy * dy + dz * dz);
        out.valid = true;
    }
};

void fold_placed(BoundsFold& fold, const Mat4f& matrix, float x, float y, float z) {
    const auto& m = matrix.m;
    fold.add(x * m[0] + y * m[4] + z * m[8] + m[12], x * m[1] + y * m[5] + z * m[9] + m[13],
             x * m[2] + y * m[6] + z * m[10] + m[14]);
}

void finalize_bounds_and_stats(DffModel& model) {
    std::unordered_set<std::string> folded_names;
    for (DffGeometry& g : model.geometries) {
        model.total_vertices += g.positions.size();
        model.total_triangles += g.renderable_triangle_count();
        model.total_materials += g.materials.size();
        BoundsFold fold;
        for (const Vec3f& p : g.positions) fold.add(p.x, p.y, p.z);
        fold.finish(g.bounds);
        for (const DffMaterial& material : g.materials) {
            if (material.texture_name.empty()) continue;
            if (folded_names.insert(to_ascii_lower(material.texture_name)).second) {
                model.texture_names.push_back(material.texture_name);
            }
        }
    }

    BoundsFold fold;
    if (model.atomics.empty()) {
        for (const DffGeometry& g : model.geometries) {
            for (const Vec3f& p : g.positions) fold.add(p.x, p.y, p.z);
        }
    } else {
        const Mat4f identity;
        std::uint64_t placed = 0;
        for (const DffAtomic& atomic : model.atomics) {
            if (atomic.geometry_index < 0 || static_cast<std::size_t>(atomic.geometry_index) >= model.geometries.size()) {
                continue;
            }
            const DffGeometry& g = model.geometries[static_cast<std::size_t>(atomic.geometry_index)];
            const bool frame_ok =
                atomic.frame_index >= 0 && static_cast<std::size_t>(atomic.frame_index) < model.frames.size();
            const Mat4f& m = frame_ok ? model.frames[static_cast<std::size_t>(atomic.frame_index)].world_matrix : identity;
            if (m.m == identity.m) {
                // Placed exactly where they are: the geometry's own bounds hold the fold.
                if (g.bounds.valid) {
                    fold.add(g.bounds.min.x, g.bounds.min.y, g.bounds.min.z);
                    fold.add(g.bounds.max.x, g.bounds.max.y, g.bounds.max.z);
                }
            } else if (g.positions.size() <= kMaxPlacedPoints - placed) {
                placed += g.positions.size();
                for (const Vec3f& p : g.positions) fold_placed(fold, m, p.x, p.y, p.z);
            } else if (g.bounds.valid) {
                for (int corner = 0; corner < 8; ++corner) {
                    fold_placed(fold, m, (corner & 1) ? g.bounds.max.x : g.bounds.min.x,
                                (corner & 2) ? g.bounds.max.y : g.bounds.min.y,
                                (corner & 4) ? g.bounds.max.z : g.bounds.min.z);
                }
            }
        }
    }
    fold.finish(model.bounds);
}

void parse_geometry_list(RwCursor cursor, DffModel& model) {
    std::optional<RwCursor> st = dff_detail::read_struct_child(cursor);
    if (!st) {
        add_warning(model.warnings, 1, "GeometryList missing Struct.");
        return;
    }
    std::uint32_t declared = 0;
    st->read_u32(declared);
    RwChunkHeader header;
    while (!cursor.at_end()) {
        std::optional<RwCursor> child = cursor.read_chunk_payload(header);
        if (!child) {
            add_warning(model.warnings, 1, "Truncated Geometry inside GeometryList.");
            break;
        }
        if (header.type != kChunkGeometry) continue;
        DffGeometry geometry{};
        if (dff_detail::parse_geometry_chunk(*child, header, geometry, model.warnings)) {
            model.geometries.push_back(std::move(geometry));
        }
    }
    if (declared != 0 && declared != model.geometries.size()) {
        add_warning(model.warnings, 0, "GeometryList count mismatch against parsed geometries.");
    }
}

void parse_atomic(RwCursor cursor, DffModel& model) {
    std::optional<RwCursor> st = dff_detail::read_struct_child(cursor);
    if (!st) return;
    DffAtomic atomic;
    if (st->read_i32(atomic.frame_index) && st->read_i32(atomic.geometry_index) && st->read_u32(atomic.flags)) {
        model.atomics.push_back(atomic);
    }
}

// Clump Structs from 3.3 on hold the atomic, light and camera counts; older ones the
// atomic count alone.
constexpr std::uint32_t kClumpCountsFrom = 0x33000;

// Reads the next child of a Clump. The game reads the Clump's Struct (its first child)
// by its layout and ignores its size; when that size runs past the Clump, the Struct's
// known bytes are taken instead and `struct_size_wrong` is set.
std::optional<RwCursor> read_clump_child(RwCursor& clump, RwChunkHeader& header, bool& struct_size_wrong) {
    const std::uint64_t at = clump.pos;
    std::optional<RwCursor> child = clump.read_chunk_payload(header);
    if (child || at != 0 || clump.pos != kChunkHeaderSize || header.type != kChunkStruct) return child;
    const std::uint64_t known = header.version < kClumpCountsFrom ? 4 : 12;
    const std::optional<std::span<const std::uint8_t>> counts = clump.read_span(known);
    if (!counts) return std::nullopt;
    struct_size_wrong = true;
    return RwCursor{counts->data(), counts->size(), 0};
}

void parse_clump(RwCursor cursor, DffModel& model) {
    RwChunkHeader header;
    while (!cursor.at_end()) {
        bool struct_size_wrong = false;
        std::optional<RwCursor> child = read_clump_child(cursor, header, struct_size_wrong);
        if (struct_size_wrong) add_warning(model.warnings, 0, "Clump Struct size is wrong; read by its layout.");
        if (!child) {
            add_warning(model.warnings, 1, "Truncated child chunk inside Clump.");
            return;
        }
        switch (header.type) {
            case kChunkFrameList: parse_frame_list(*child, model); break;
            case kChunkGeometryList: parse_geometry_list(*child, model); break;
            case kChunkAtomic: parse_atomic(*child, model); break;
            default: break;
        }
    }
}

// The kinds of chunk a Clump holds; RenderWare writes its Extension last.
bool is_clump_child(std::uint32_t type) {
    switch (type) {
        case kChunkStruct:
        case kChunkExtension:
        case kChunkFrameList:
        case kChunkGeometryList:
        case kChunkAtomic:
        case kChunkLight:
        case kChunkCamera: return true;
        default: return false;
    }
}

// Where a Clump's children end when read by their own headers (the Struct by its
// layout when its size runs past `rest`), as the game reads them: after the Clump's
// Extension. Empty when they stop before one, at a chunk of another kind or one that
// runs past the end of `rest`.
std::optional<std::uint64_t> clump_end_by_children(RwCursor rest) {
    RwChunkHeader header;
    bool struct_size_wrong = false;
    while (read_clump_child(rest, header, struct_size_wrong) && is_clump_child(header.type)) {
        if (header.type == kChunkExtension) return rest.pos;
    }
    return std::nullopt;
}

// The payload of a Clump starting at `start`: up to its Extension when the children,
// read by their own headers, reach one and the declared size says otherwise (too
// large, too small or zero). Otherwise the declared size stands; empty when it runs
// past the end of the file, which is then cut.
std::optional<RwCursor> clump_payload(std::span<const std::uint8_t> bytes, std::uint64_t start, std::uint32_t declared,
                                      bool& size_wrong) {
    const RwCursor rest{bytes.data() + start, bytes.size() - start, 0};
    const std::optional<std::uint64_t> end = clump_end_by_children(rest);
    const bool declared_fits = declared <= rest.size;
    size_wrong = end && *end != declared;
    if (size_wrong) return RwCursor{rest.data, *end, 0};
    if (!declared_fits) return std::nullopt;
    return RwCursor{rest.data, declared, 0};
}

}  // namespace

std::uint64_t DffGeometry::renderable_triangle_count() const {
    std::uint64_t count = 0;
    for (const DffMeshSplit& split : mesh_splits) count += split.indices.size() / 3;
    return count;
}

fs::Result<DffModel> DffParser::parse_bytes(std::span<const std::uint8_t> bytes, std::string source_name) {
    if (bytes.size() < kChunkHeaderSize) {
        return fs::Result<DffModel>::failure("File is too small to contain a RenderWare chunk header.", "");
    }
    RwCursor cursor{bytes.data(), bytes.size(), 0};
    RwChunkHeader top;
    constexpr const char* kTruncatedTop = "Truncated or malformed top-level RenderWare chunk in DFF.";
    std::uint64_t top_at = 0;
    std::optional<RwCursor> payload = cursor.read_chunk_payload(top);
    // Models with animated textures put their UV animation dictionaries first;
    // each is skipped whole and the model chunk after them is parsed.
    bool has_uv_animations = false;
    while (payload && top.type == kChunkUvAnimDictionary && !cursor.at_end()) {
        has_uv_animations = true;
        top_at = cursor.pos;
        payload = cursor.read_chunk_payload(top);
    }
    // The game ignores a Clump's own size; some files carry a false one.
    bool clump_size_wrong = false;
    if (top.type == kChunkClump && cursor.pos >= top_at + kChunkHeaderSize) {
        payload = clump_payload(bytes, top_at + kChunkHeaderSize, top.size, clump_size_wrong);
    }
    if (!payload) return fs::Result<DffModel>::failure(kTruncatedTop, "");

    if (top.type != kChunkClump && top.type != kChunkGeometry) {
        char type_text[16];
        std::snprintf(type_text, sizeof type_text, "%02X", top.type);
        return fs::Result<DffModel>::failure("Unsupported top-level DFF chunk (expected Clump 0x10 or Geometry 0x0F).",
                                         std::string("Chunk type: 0x") + type_text);
    }

    DffModel model;
    model.source_name = std::move(source_name);
    model.file_size_bytes = bytes.size();
    model.rw_version = top.version;
    if (has_uv_animations) add_warning(model.warnings, 0, "UV animation dictionary present; UV animations are not shown.");
    if (clump_size_wrong) add_warning(model.warnings, 0, "Clump size is wrong; read by its children's own sizes.");
    if (top.type == kChunkClump) {
        parse_clump(*payload, model);
    } else {
        DffGeometry geometry{};
        if (dff_detail::parse_geometry_chunk(*payload, top, geometry, model.warnings)) {
            model.geometries.push_back(std::move(geometry));
        }
    }
    finalize_bounds_and_stats(model);
    if (model.geometries.empty()) {
        return fs::Result<DffModel>::failure("DFF archive contains no parseable Geometry chunks.", "");
    }
    return fs::Result<DffModel>::success(std::move(model));
}

fs::Result<DffModel> DffParser::parse_file(const std::filesystem::path& path) {
    static constexpr fs::WholeFileMessages kMessages{"Failed to stat DFF file.", "DFF file exceeds 256 MiB safety limit.",
                                                 "Failed to open DFF file.", "Not enough memory to read DFF file.",
                                                 "Failed to read complete DFF file."};
    const fs::Result<std::vector<std::uint8_t>> bytes = fs::read_whole_file(path, kMaxFileBytes, kMessages);
    if (!bytes.is_ok()) return fs::Result<DffModel>::failure(*bytes.error);
    return parse_bytes(*bytes.value, fs::path_to_utf8(path.filename()));
}

}  // namespace zedireve::core::rw
