/*
 * Draws one frame and frames the camera. render initialises on first use, sizes and binds the
 * off-screen target and clears it. It draws the grid and axes with the line program, then each
 * uploaded mesh and its submeshes with the mesh program, choosing colour and texture for every
 * submesh from the render mode. It then restores the GL state it changed and unbinds the target.
 * fit_camera relies on the bounds kept from the last upload; material_palette_color and
 * light_direction are the pure helpers.
 */
#include <algorithm>
#include <cmath>

#include "render/DffRenderer.h"
#include "render/GlLoader.h"

namespace zedireve::render {

using core::rw::Mat4f;
using core::rw::Vec3f;

Rgbaf material_palette_color(std::uint32_t material_index) {
    static constexpr Rgbaf kCols[8] = {
        {0.23f, 0.51f, 0.96f, 1.0f}, {0.13f, 0.77f, 0.37f, 1.0f}, {0.96f, 0.62f, 0.04f, 1.0f},
        {0.94f, 0.27f, 0.27f, 1.0f}, {0.02f, 0.71f, 0.83f, 1.0f}, {0.66f, 0.33f, 0.97f, 1.0f},
        {0.93f, 0.29f, 0.60f, 1.0f}, {0.52f, 0.80f, 0.09f, 1.0f},
    };
    // Only the low three bits are used, so index 9 wraps to 1 (green).
    return kCols[material_index & 7u];
}

Vec3f light_direction(float azimuth_degrees, float elevation_degrees) {
    const float a = azimuth_degrees * kDegToRad;
    const float e = elevation_degrees * kDegToRad;
    // Azimuth turns around +Z starting from +X, and elevation rises above the XY plane. 45 and 55
    // degrees give roughly (0.406, 0.406, 0.819).
    return {std::cos(a) * std::cos(e), std::sin(a) * std::cos(e), std::sin(e)};
}

void DffRenderer::render(int width, int height, const OrbitCamera& camera, const DffViewSettings& settings) {
    // If initialize fails, no frame is drawn and the framebuffer is left untouched.
    if (!initialized && !initialize()) return;
    if (!fbo.ensure_size(width, height)) return;
    fbo.bind();

    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    if (settings.cull_back_faces) {
        glEnable(GL_CULL_FACE);
        glCullFace(GL_BACK);
    } else {
        glDisable(GL_CULL_FACE);
    }
    glClearColor(settings.background[0], settings.background[1], settings.background[2], 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    const Mat4f vp = multiply(view_matrix(camera), projection_matrix(camera, fbo.width, fbo.height));

    gl::UseProgram(line_program);
    // Grid and axes take vp alone: they are not shifted by the centring, so the ground stays fixed
    // while the model moves.
    gl::UniformMatrix4fv(line_loc_mvp, 1, GL_FALSE, vp.m.data());
    if (settings.show_grid && grid_vao != 0) {
        gl::BindVertexArray(grid_vao);
        glDrawArrays(GL_LINES, 0, grid_vertex_count);
    }
    if (settings.show_axes && axes_vao != 0) {
        gl::BindVertexArray(axes_vao);
        glDrawArrays(GL_LINES, 0, axes_vertex_count);
    }
    gl::BindVertexArray(0);

    if (!meshes.empty()) {
        // The bounds centre is negated, so a centre of (1, 2, 3) becomes the translation (-1, -2,
        // -3).
        const Vec3f shift = (settings.center_model && bounds.valid) ? bounds.center * -1.0f : Vec3f{};
        const Mat4f centring = translation_matrix(shift);
        const Vec3f light = light_direction(settings.light_azimuth_degrees, settings.light_elevation_degrees);
        const auto mode = static_cast<DffRenderMode>(settings.render_mode);
        const bool wireframe = mode == DffRenderMode::Wireframe;

        gl::UseProgram(mesh_program);
        gl::Uniform3f(loc_light_dir, light.x, light.y, light.z);
        gl::Uniform1f(loc_ambient, settings.ambient);
        // Sampler unit 0 matches the GL_TEXTURE0 made active on the next line.
        gl::Uniform1i(loc_tex, 0);
        gl::ActiveTexture(GL_TEXTURE0);
        glPolygonMode(GL_FRONT_AND_BACK, wireframe ? GL_LINE : GL_FILL);
        // Wireframe uses flat shade mode 2. Solid and Textured both use mode 0 and differ only in
        // uUseTexture.
        gl::Uniform1i(loc_shade_mode, wireframe ? 2 : 0);

        for (const GpuMesh& mesh : meshes) {
            const Mat4f model = multiply(mesh.model_matrix, centring);
            const Mat4f mvp = multiply(model, vp);
            gl::UniformMatrix4fv(loc_mvp, 1, GL_FALSE, mvp.m.data());
            gl::UniformMatrix4fv(loc_model, 1, GL_FALSE, model.m.data());
            gl::BindVertexArray(mesh.vao);
            for (const GpuSubmesh& sub : mesh.submeshes) {
                if (mode == DffRenderMode::Materials) {
                    const Rgbaf c = material_palette_color(sub.material_index);
                    gl::Uniform4f(loc_mat_color, c[0], c[1], c[2], c[3]);
                    gl::Uniform1i(loc_use_texture, 0);
                } else {
                    gl::Uniform4f(loc_mat_color, sub.color[0], sub.color[1], sub.color[2], sub.color[3]);
                    const GpuTexture* texture = nullptr;
                    if (mode == DffRenderMode::Textured && sub.has_texture) {
                        const auto it = textures.find(sub.texture_name);
                        // A missing texture, or one with id 0, leaves the submesh untextured.
                        if (it != textures.end() && it->second.id != 0) texture = &it->second;
                    }
                    // Without a texture the previous binding stays in place, but uUseTexture is 0,
                    // so the shader does not sample it.
                    if (texture) glBindTexture(GL_TEXTURE_2D, texture->id);
                    gl::Uniform1i(loc_use_texture, texture ? 1 : 0);
                }
                gl::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, sub.index_buffer);
                glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(sub.index_count), GL_UNSIGNED_INT, nullptr);
            }
        }
        glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
        glBindTexture(GL_TEXTURE_2D, 0);
        gl::BindVertexArray(0);
    }

    gl::UseProgram(0);
    // Culling and the depth test are turned off so drawing into the default framebuffer after this
    // does not inherit them.
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    fbo.unbind();
}

void DffRenderer::fit_camera(OrbitCamera& camera, const DffViewSettings& settings) const {
    camera.yaw_degrees = -35.0f;
    camera.pitch_degrees = 22.0f;
    if (!bounds.valid) {
        camera.fov_degrees = 45.0f;
        camera.target = {};
        camera.distance = 5.0f;
        return;
    }
    // A centred model has been moved to the origin, so the camera targets the origin instead of
    // the bounds centre.
    camera.target = settings.center_model ? Vec3f{} : bounds.center;
    const float radius = std::max(bounds.radius, 0.25f);
    // The sphere fits inside half the field of view, with 15% margin. For radius 1 and fov 45: 1 /
    // sin(22.5°) * 1.15 ≈ 3.0. The result is then clamped to 0.5..1000.
    const float distance = radius / std::sin(camera.fov_degrees * 0.5f * kDegToRad) * 1.15f;
    camera.distance = std::min(std::max(distance, 0.5f), 1000.0f);
}

}  // namespace zedireve::render
