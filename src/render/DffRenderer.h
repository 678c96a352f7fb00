#pragma once
// Draws one DFF model with a ground grid and the world axes into an off-screen
// framebuffer, in four render modes under one directional light.
//
//   DffRenderer.cpp         set-up: shaders, grid and axes, initialize/shutdown
//   DffRenderer_upload.cpp  model and texture upload
//   DffRenderer_draw.cpp    one frame, camera fit

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/AssetLoader.h"
#include "core/rw/DffParser.h"
#include "render/GpuTexture.h"
#include "render/OrbitCamera.h"
#include "render/ViewportFbo.h"

namespace zedireve::render {

using Rgbaf = std::array<float, 4>;

enum class DffRenderMode : std::uint8_t {
    Textured = 0,   // material (flag 0x40) x vertex colour x texture, lit
    Solid = 1,      // material (flag 0x40) x vertex colour, lit
    Wireframe = 2,  // edges only, fixed colour, unlit
    Materials = 3,  // palette colour of the material index x vertex colour, lit
};

struct DffViewSettings {
    std::uint8_t render_mode = static_cast<std::uint8_t>(DffRenderMode::Textured);  // a DffRenderMode
    bool show_grid = true;                          // ground grid
    bool show_axes = true;                          // world axes
    bool cull_back_faces = false;                   // cull clockwise faces
    bool center_model = true;                       // shift the bounds centre to the origin
    float light_azimuth_degrees = 45.0f;            // around +Z
    float light_elevation_degrees = 55.0f;          // above the XY plane
    float ambient = 0.32f;                          // ambient share of the lighting
    std::array<float, 3> background = {0.09f, 0.105f, 0.135f};  // clear colour
};

struct GpuSubmesh {
    std::uint32_t index_buffer = 0;    // element buffer of 32-bit indices
    std::uint32_t index_count = 0;     // three per triangle
    std::uint32_t material_index = 0;  // as stored; may lie beyond the material list
    Rgbaf color = {1, 1, 1, 1};        // material colour; white when the index is out of range or
                                       // the geometry does not modulate it (flag 0x40 clear)
    std::string texture_name;          // lower-case; empty when none
    bool has_texture = false;          // texture_name is not empty
};

struct GpuMesh {
    std::uint32_t vao = 0;               // vertex array with the 48-byte layout
    std::uint32_t vbo = 0;               // one vertex per position
    core::rw::Mat4f model_matrix;        // placement in the world
    std::vector<GpuSubmesh> submeshes;   // one per split with indices, in split order
};

// One vertex of a mesh buffer: 48 bytes at locations 0..3.
struct MeshVertex {
    float position[3];
    float normal[3];
    float uv[2];
    float color[4];
};
static_assert(sizeof(MeshVertex) == 48);

// One vertex of the grid or the axes: 24 bytes at locations 0..1.
struct LineVertex {
    float position[3];
    float color[3];
};
static_assert(sizeof(LineVertex) == 24);

// A geometry to upload and where to place it.
struct MeshPlacement {
    std::size_t geometry_index = 0;  // below the model's geometry count
    core::rw::Mat4f model_matrix;    // the atomic's frame world matrix, or identity
};

// The GLSL of both programs; tests pass broken ones to see failures.
struct ShaderSources {
    const char* mesh_vertex = nullptr;
    const char* mesh_fragment = nullptr;
    const char* line_vertex = nullptr;
    const char* line_fragment = nullptr;
};
const ShaderSources& builtin_shader_sources();

// Pure parts of the renderer, kept apart so they can be checked without a GPU.
std::vector<LineVertex> grid_vertices();  // 84: lines at -10..10, brighter every 5
std::vector<LineVertex> axes_vertices();  // 6: X red, Y green, Z blue, length 2
Rgbaf material_palette_color(std::uint32_t material_index);
core::rw::Vec3f light_direction(float azimuth_degrees, float elevation_degrees);
// Geometries that get a mesh, in upload order; undrawable ones are left out.
std::vector<MeshPlacement> mesh_placements(const core::rw::DffModel& model);
std::vector<MeshVertex> mesh_vertices(const core::rw::DffGeometry& geometry);
// Colour and texture of one split (no index buffer yet).
GpuSubmesh describe_submesh(const core::rw::DffGeometry& geometry, const core::rw::DffMeshSplit& split);

class DffRenderer {
public:
    bool initialized = false;    // initialize succeeded and shutdown has not run since
    std::string last_error;      // reason of the last failed initialize; never cleared
    std::uint32_t mesh_program = 0;
    std::uint32_t line_program = 0;
    std::int32_t loc_mvp = -1;          // "uMvp" of mesh_program
    std::int32_t loc_model = -1;        // "uModel"
    std::int32_t loc_light_dir = -1;    // "uLightDir"
    std::int32_t loc_ambient = -1;      // "uAmbient"
    std::int32_t loc_mat_color = -1;    // "uMatColor"
    std::int32_t loc_use_texture = -1;  // "uUseTexture"
    std::int32_t loc_shade_mode = -1;   // "uShadeMode"
    std::int32_t loc_tex = -1;          // "uTex"
    std::int32_t line_loc_mvp = -1;     // "uMvp" of line_program
    std::uint32_t grid_vao = 0;
    std::uint32_t grid_vbo = 0;
    std::int32_t grid_vertex_count = 0;  // 84 once built
    std::uint32_t axes_vao = 0;
    std::uint32_t axes_vbo = 0;
    std::int32_t axes_vertex_count = 0;  // 6 once built
    ViewportFbo fbo;                     // off-screen target of render
    std::vector<GpuMesh> meshes;         // uploaded meshes
    std::unordered_map<std::string, GpuTexture> textures;  // by lower-case texture name
    core::rw::DffBounds bounds;          // of the uploaded model; kept until clear_model

    DffRenderer() = default;
    ~DffRenderer();
    DffRenderer(const DffRenderer&) = delete;  // owns GL names
    DffRenderer& operator=(const DffRenderer&) = delete;

    // Idempotent; needs a current context. On failure last_error says why.
    bool initialize();
    bool initialize(const ShaderSources& sources);
    // Frees every GL object; the renderer can be initialised again.
    void shutdown();

    // Replaces the uploaded model; textures follow the session's bindings.
    void upload_session(const app::LoadedDffSession& session);
    // Rebuilds only the texture map.
    void refresh_textures(const app::LoadedDffSession& session);
    void release_model_gpu();
    void clear_model();

    // One frame into fbo; returns with the default framebuffer bound.
    void render(int width, int height, const OrbitCamera& camera, const DffViewSettings& settings);
    // Frames the uploaded model (or resets the camera when there is none).
    void fit_camera(OrbitCamera& camera, const DffViewSettings& settings) const;

private:
    void build_grid_and_axes();
    void upload_geometry(const core::rw::DffGeometry& geometry, const core::rw::Mat4f& placement);
};

}  // namespace zedireve::render
