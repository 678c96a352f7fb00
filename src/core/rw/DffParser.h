#pragma once
// DFF models: the records of a parsed model and the tolerant parser that fills them.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "fs/Result.h"

namespace zedireve::core::rw {

struct Vec3f {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

struct Vec2f {
    float x = 0.0f;  // u
    float y = 0.0f;  // v
};

struct Rgba8 {
    std::uint8_t r = 255;
    std::uint8_t g = 255;
    std::uint8_t b = 255;
    std::uint8_t a = 255;
};

// Row-major; points are row vectors (p' = p x M), so the translation is m[12..14].
struct Mat4f {
    std::array<float, 16> m = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

struct DffBounds {
    Vec3f min;           // smallest x, y, z seen
    Vec3f max;           // largest x, y, z seen
    Vec3f center;        // (min + max) * 0.5
    float radius = 0.0f; // length of (max - center)
    bool valid = false;  // at least one point was seen
};

struct DffWarning {
    std::uint8_t severity = 0;  // 0 note, 1 problem
    std::string message;        // fixed English sentence
};

struct DffFrame {
    std::array<float, 9> rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // rows right, up, at
    Vec3f position;                                               // translation
    std::int32_t parent_index = -1;  // out of range or own index: root
    std::uint32_t flags = 0;         // matrix flags as stored
    std::string name;                // node-name plugin text, else empty
    Mat4f local_matrix;              // (right,0) (up,0) (at,0) (position,1)
    Mat4f world_matrix;              // local x parent's world, or local for a root
};

struct DffMaterial {
    Rgba8 color;                            // file order r, g, b, a
    float ambient = 1.0f;                   // surface coefficients
    float specular = 1.0f;
    float diffuse = 1.0f;
    bool is_textured = false;               // Struct's textured word non-zero
    std::string texture_name;               // Texture's first String
    std::string mask_name;                  // Texture's second String
    std::uint32_t texture_filter_flags = 0; // Texture Struct's filter/addressing word
};

struct DffMeshSplit {
    std::uint32_t material_index = 0;   // may lie beyond the geometry's materials
    std::vector<std::uint32_t> indices; // triangle list, each index below vertex_count
};

struct DffGeometry {
    std::uint32_t format_flags = 0;       // Struct flags word as stored
    std::uint32_t triangle_count = 0;     // declared, at most 4,000,000
    std::uint32_t vertex_count = 0;       // declared, at most 2,000,000
    std::uint32_t morph_target_count = 0; // declared; only target 0 is stored
    std::uint32_t uv_set_count = 0;       // texture-coordinate sets in the Struct
    bool has_positions = false;           // flag 0x02
    bool has_normals = false;             // flag 0x10, or target 0 carries normals
    bool has_uvs = false;                 // uv_set_count != 0
    bool has_prelit = false;              // flag 0x08
    bool is_tristrip = false;             // flag 0x01, informational
    bool modulate_material_color = false; // flag 0x40: the material colour tints the geometry
    bool is_native = false;               // flag 0x1000000: platform-native buffers
    std::vector<Vec3f> positions;         // morph target 0
    std::vector<Vec3f> normals;           // morph target 0, or generated
    std::vector<Vec2f> uvs;               // first set, or (0, 0) per position
    std::vector<Rgba8> prelit_colors;     // one per vertex when has_prelit
    std::vector<DffMaterial> materials;   // MaterialList in order
    std::vector<DffMeshSplit> mesh_splits;// triangle lists per material
    std::array<float, 4> bounding_sphere = {0, 0, 0, 0};  // target 0: x, y, z, radius
    DffBounds bounds;                     // axis-aligned bounds of positions

    // Whole triangles over all splits.
    std::uint64_t renderable_triangle_count() const;
};

struct DffAtomic {
    std::int32_t frame_index = 0;    // as stored, unchecked
    std::int32_t geometry_index = 0; // as stored, unchecked
    std::uint32_t flags = 0;         // as stored
};

struct DffModel {
    std::string source_name;                // file or entry name
    std::uint64_t file_size_bytes = 0;      // length of the parsed span
    std::uint32_t rw_version = 0;           // decoded version of the top-level chunk
    std::vector<DffFrame> frames;           // FrameList in file order
    std::vector<DffGeometry> geometries;    // every Geometry that parsed
    std::vector<DffAtomic> atomics;         // every readable Atomic
    std::vector<std::string> texture_names; // distinct under ASCII case folding
    std::vector<DffWarning> warnings;       // in the order met
    std::uint64_t total_vertices = 0;
    std::uint64_t total_triangles = 0;
    std::uint64_t total_materials = 0;
    DffBounds bounds;                       // every atomic's geometry placed by its frame
};

// Reads DFF files (a Clump, or a bare Geometry). Only input that holds no usable
// model fails; every other defect becomes a warning in the model.
struct DffParser {
    static constexpr std::uint64_t kMaxFileBytes = 0x10000000;  // 256 MiB

    static fs::Result<DffModel> parse_bytes(std::span<const std::uint8_t> bytes, std::string source_name);
    // Reads the whole file (fs::read_whole_file: at most kMaxFileBytes, a
    // regular file only) and parses it; the model is named after the file.
    static fs::Result<DffModel> parse_file(const std::filesystem::path& path);
};

}  // namespace zedireve::core::rw
