/*
 * Turns a parsed DFF model into OpenGL meshes and textures for the renderer. upload_session first
 * frees what the previous model held. It then asks mesh_placements which geometries to draw and
 * with which matrix. For each placement, mesh_vertices and describe_submesh feed upload_geometry,
 * which creates one vertex array and vertex buffer per placement and one index buffer per
 * non-empty mesh split. After the meshes, the session's resolved textures are uploaded. The GL
 * names live in the meshes and textures members until release_model_gpu or clear_model deletes
 * them.
 */
#include <cstddef>

#include "core/ImgFilename.h"
#include "render/DffRenderer.h"
#include "render/GlLoader.h"

namespace zedireve::render {

using core::rw::Mat4f;
using core::rw::Vec3f;

// With no atomics, each drawable geometry gets one placement with the default matrix. With
// atomics, each atomic whose geometry is drawable gets its own placement. So a geometry named by
// two atomics is drawn twice, and one named by none is left out.
std::vector<MeshPlacement> mesh_placements(const core::rw::DffModel& model) {
    // A geometry counts as drawable only when its index is in range, it is not native, it has
    // positions and it has at least one mesh split.
    const auto drawable = [&](std::size_t g) {
        if (g >= model.geometries.size()) return false;
        const core::rw::DffGeometry& geo = model.geometries[g];
        return !geo.is_native && !geo.positions.empty() && !geo.mesh_splits.empty();
    };
    std::vector<MeshPlacement> out;
    if (model.atomics.empty()) {
        for (std::size_t g = 0; g < model.geometries.size(); ++g) {
            if (drawable(g)) out.push_back({g, Mat4f{}});
        }
        return out;
    }
    for (const core::rw::DffAtomic& atomic : model.atomics) {
        // A negative geometry index names no geometry, so the atomic is skipped before the
        // unsigned cast.
        if (atomic.geometry_index < 0 || !drawable(static_cast<std::size_t>(atomic.geometry_index))) continue;
        MeshPlacement placement{static_cast<std::size_t>(atomic.geometry_index), Mat4f{}};
        // The frame index is checked at both ends. For example, -1, or a value equal to
        // frames.size(), keeps the default matrix.
        if (atomic.frame_index >= 0 && static_cast<std::size_t>(atomic.frame_index) < model.frames.size()) {
            placement.model_matrix = model.frames[static_cast<std::size_t>(atomic.frame_index)].world_matrix;
        }
        out.push_back(placement);
    }
    return out;
}

// Gives one vertex per position. Normals, UVs or prelit colours shorter than the position list are
// filled with (0, 0, 1), a zero UV and a default Rgba8. Colour bytes become 0..1 floats; for
// example 128 becomes about 0.502.
std::vector<MeshVertex> mesh_vertices(const core::rw::DffGeometry& geo) {
    std::vector<MeshVertex> out(geo.positions.size());
    for (std::size_t i = 0; i < geo.positions.size(); ++i) {
        MeshVertex& v = out[i];
        const core::rw::Vec3f p = geo.positions[i];
        const core::rw::Vec3f n = i < geo.normals.size() ? geo.normals[i] : core::rw::Vec3f{0, 0, 1};
        const core::rw::Vec2f uv = i < geo.uvs.size() ? geo.uvs[i] : core::rw::Vec2f{};
        const core::rw::Rgba8 c = i < geo.prelit_colors.size() ? geo.prelit_colors[i] : core::rw::Rgba8{};
        v = MeshVertex{{p.x, p.y, p.z},
                       {n.x, n.y, n.z},
                       {uv.x, uv.y},
                       {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f}};
    }
    return out;
}

// If the split's material index is out of range, the submesh keeps GpuSubmesh's default colour and
// has no texture. The texture name is stored in lower case, so any lookup by that name must use
// lower-case keys.
GpuSubmesh describe_submesh(const core::rw::DffGeometry& geo, const core::rw::DffMeshSplit& split) {
    GpuSubmesh sub;
    sub.index_count = static_cast<std::uint32_t>(split.indices.size());
    sub.material_index = split.material_index;
    if (split.material_index < geo.materials.size()) {
        const core::rw::DffMaterial& mat = geo.materials[split.material_index];
        // As in the game, the material colour counts only where the geometry asks for it.
        if (geo.modulate_material_color) {
            sub.color = {mat.color.r / 255.0f, mat.color.g / 255.0f, mat.color.b / 255.0f, mat.color.a / 255.0f};
        }
        if (!mat.texture_name.empty()) {
            sub.texture_name = core::to_ascii_lower(mat.texture_name);
            sub.has_texture = true;
        }
    }
    return sub;
}

// When initialization fails this returns before anything is released, so the previous model stays
// uploaded.
void DffRenderer::upload_session(const app::LoadedDffSession& session) {
    if (!initialized && !initialize()) return;
    // Frees the old names first, so the new model's meshes and textures are not mixed with the old
    // ones and nothing leaks.
    release_model_gpu();
    bounds = session.model.bounds;
    for (const MeshPlacement& placement : mesh_placements(session.model)) {
        // The index is in range here, because mesh_placements only emits geometries that passed
        // its range check.
        upload_geometry(session.model.geometries[placement.geometry_index], placement.model_matrix);
    }
    refresh_textures(session);
}

// Each placement gets its own upload. A geometry placed twice is therefore stored twice on the
// GPU, each copy with its own model matrix.
void DffRenderer::upload_geometry(const core::rw::DffGeometry& geo, const Mat4f& placement) {
    const std::vector<MeshVertex> vertices = mesh_vertices(geo);
    GpuMesh mesh;
    mesh.model_matrix = placement;
    GLuint vao = 0, vbo = 0;
    gl::GenVertexArrays(1, &vao);
    gl::GenBuffers(1, &vbo);
    mesh.vao = vao;
    mesh.vbo = vbo;
    gl::BindVertexArray(vao);
    gl::BindBuffer(GL_ARRAY_BUFFER, vbo);
    gl::BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertices.size() * sizeof(MeshVertex)), vertices.data(),
                   GL_STATIC_DRAW);
    struct Attribute {
        GLint components;
        std::size_t offset;
    };
    // Attribute locations 0 to 3 are position, normal, uv and colour, in that order. A shader
    // drawing these meshes must use the same locations.
    constexpr Attribute kLayout[] = {{3, offsetof(MeshVertex, position)},
                                     {3, offsetof(MeshVertex, normal)},
                                     {2, offsetof(MeshVertex, uv)},
                                     {4, offsetof(MeshVertex, color)}};
    for (GLuint loc = 0; loc < 4; ++loc) {
        gl::EnableVertexAttribArray(loc);
        // All four attributes share the MeshVertex stride. GL takes the byte offset inside the
        // bound buffer in the form of a pointer.
        gl::VertexAttribPointer(loc, kLayout[loc].components, GL_FLOAT, GL_FALSE, sizeof(MeshVertex),
                                reinterpret_cast<const void*>(kLayout[loc].offset));
    }
    for (const core::rw::DffMeshSplit& split : geo.mesh_splits) {
        // Empty splits get no index buffer and no submesh, so no zero-count draw is recorded.
        if (split.indices.empty()) continue;
        GpuSubmesh sub = describe_submesh(geo, split);
        GLuint ibo = 0;
        gl::GenBuffers(1, &ibo);
        sub.index_buffer = ibo;
        // A vertex array records only the element buffer bound last. Every submesh's index buffer
        // must therefore be bound again at draw time.
        gl::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, ibo);
        gl::BufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(split.indices.size() * sizeof(std::uint32_t)),
                       split.indices.data(), GL_STATIC_DRAW);
        mesh.submeshes.push_back(std::move(sub));
    }
    // Unbinding the vertex array keeps later buffer binds from changing this mesh's recorded
    // state.
    gl::BindVertexArray(0);
    meshes.push_back(std::move(mesh));
}

// Only bindings that are resolved, have a texture and have at least one mip are uploaded. Only the
// first mip is sent, with linear filtering and generated mipmaps. A binding whose upload fails is
// left out of the map.
void DffRenderer::refresh_textures(const app::LoadedDffSession& session) {
    textures.clear();
    for (const auto& [key, binding] : session.texture_bindings) {
        if (!binding.resolved || binding.texture == nullptr || binding.texture->mips.empty()) continue;
        GpuTexture texture;
        if (!texture.upload_mip(binding.texture->mips.front(), TextureFilterMode::Linear, true)) continue;
        textures.try_emplace(key, std::move(texture));  // a duplicate key drops (and deletes) the new one
    }
}

void DffRenderer::release_model_gpu() {
    // Deletes each submesh's index buffer, then the vertex buffer, then the vertex array.
    // delete_name zeroes each name as it goes.
    for (GpuMesh& mesh : meshes) {
        for (GpuSubmesh& sub : mesh.submeshes) gl::delete_name(gl::DeleteBuffers, sub.index_buffer);
        gl::delete_name(gl::DeleteBuffers, mesh.vbo);
        gl::delete_name(gl::DeleteVertexArrays, mesh.vao);
    }
    meshes.clear();
    // Clearing the map runs each GpuTexture destructor, which deletes its texture name.
    textures.clear();
}

// Frees the GPU objects as release_model_gpu does, and also resets the bounds.
void DffRenderer::clear_model() {
    release_model_gpu();
    bounds = core::rw::DffBounds{};  // all zero, not valid
}

}  // namespace zedireve::render
