// The model renderer on llvmpipe: frames of a model built in the test, read
// back from the off-screen framebuffer, in every render mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gui/RenderGlFixture.h"
#include "render/DffRenderer.h"

namespace zedireve::render::test {
namespace {

using core::rw::Mat4f;
using core::rw::Vec3f;

using core::rw::DffGeometry;
using core::rw::Rgba8;
using DffRendererGl = RenderGlTest;

// Side in pixels of the square frame that most tests render; its centre is pixel 32.
constexpr int kSide = 64;

// A square in the YZ plane facing +X: seen from a camera at yaw 0, pitch 0, +Y is
// screen right and +Z screen up. uv (0, 0) is its bottom-left corner.
struct QuadSpec {
    // Half the side of the square. The default 0.5 gives a unit square whose bounds radius, half ×
    // √2, is about 0.707.
    float half = 0.5f;
    Vec3f offset;
    bool clockwise = false;   // as seen from +X
    float normal_x = 1.0f;    // normals along +X or -X
    Rgba8 material{200, 150, 100, 255};
    Rgba8 prelit{255, 128, 64, 255};
    // The material index the mesh split uses. It may lie past the single material, as the
    // Materials-mode test sets it.
    std::uint32_t material_index = 0;
    std::string texture;      // material's texture name
    bool modulate = true;     // flag 0x40: the material colour counts
};

// The corners go bottom-left, bottom-right, top-right, top-left, and the uvs follow the same
// order. Each corner gets the same normal and prelit colour. The counter-clockwise split 0 1 2, 0
// 2 3 and the clockwise one 0 2 1, 0 3 2 cover the same two triangles with opposite winding.
DffGeometry quad_geometry(const QuadSpec& q) {
    DffGeometry g;
    const float h = q.half;
    for (const auto& [y, z] : {std::pair{-h, -h}, std::pair{h, -h}, std::pair{h, h}, std::pair{-h, h}}) {
        g.positions.push_back({q.offset.x, q.offset.y + y, q.offset.z + z});
        g.normals.push_back({q.normal_x, 0, 0});
        g.prelit_colors.push_back(q.prelit);
    }
    g.uvs = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    g.materials.resize(1);
    g.materials[0].color = q.material;
    g.materials[0].texture_name = q.texture;
    g.modulate_material_color = q.modulate;
    g.mesh_splits.push_back({q.material_index, q.clockwise ? std::vector<std::uint32_t>{0, 2, 1, 0, 3, 2}
                                                           : std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}});
    return g;
}

// Bounds are flat in X (min.x equals max.x), centred on the offset, with the half-diagonal as
// radius.
app::LoadedDffSession session_of(const QuadSpec& q) {
    app::LoadedDffSession s;
    s.model.geometries.push_back(quad_geometry(q));
    s.model.bounds.valid = true;
    s.model.bounds.center = q.offset;
    s.model.bounds.min = {q.offset.x, q.offset.y - q.half, q.offset.z - q.half};
    s.model.bounds.max = {q.offset.x, q.offset.y + q.half, q.offset.z + q.half};
    s.model.bounds.radius = q.half * std::sqrt(2.0f);
    return s;
}

// Yaw 0 and pitch 0 put the camera on +X, facing the quad's front.
OrbitCamera front_camera(float distance = 5.0f) {
    OrbitCamera c;
    c.yaw_degrees = 0;
    c.pitch_degrees = 0;
    c.distance = distance;
    return c;
}

// Grid and axes are off, so every pixel is either quad or background. Centring is off, so
// positions are drawn as given. The background matches kBackground.
DffViewSettings plain_settings(DffRenderMode mode = DffRenderMode::Solid) {
    DffViewSettings s;
    s.render_mode = static_cast<std::uint8_t>(mode);
    s.show_grid = false;
    s.show_axes = false;
    s.center_model = false;
    s.light_azimuth_degrees = 0;  // head-on: the light term is 1
    s.light_elevation_degrees = 0;
    s.ambient = 0.3f;
    s.background = {0.2f, 0.3f, 0.4f};
    return s;
}

const Pixel kBackground = to_pixel(0.2f, 0.3f, 0.4f);
const Pixel kWire = to_pixel(0.32f, 0.58f, 1.0f);

// Renders into the renderer's framebuffer and reads it back. A GL error fails the test and is
// tagged with the render mode.
Frame draw(DffRenderer& r, const OrbitCamera& camera, const DffViewSettings& settings, int side = kSide) {
    r.render(side, side, camera, settings);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "mode " << int(settings.render_mode);
    return read_frame(r.fbo);
}

// Material x vertex colour x light, as the lit modes compute it.
Pixel lit(Rgba8 material, Rgba8 prelit, float light) {
    // Each channel is multiplied after normalising. For the default quad head-on: r = 200/255 ×
    // 255/255 × 1 ≈ 0.78, g = 150/255 × 128/255 ≈ 0.30, b = 100/255 × 64/255 ≈ 0.10.
    const auto ch = [&](std::uint8_t m, std::uint8_t v) { return m / 255.0f * (v / 255.0f) * light; };
    return to_pixel(ch(material.r, prelit.r), ch(material.g, prelit.g), ch(material.b, prelit.b));
}

// Counts pixels within tolerance of the colour; frame rows are walked in full.
int count_pixels(const Frame& f, const Pixel& colour, int tolerance) {
    int n = 0;
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x) n += near_rgb(f.at(x, y), colour, tolerance) ? 1 : 0;
    return n;
}

// Nothing has been uploaded, so the only things that can draw are the grid and axes.
TEST_F(DffRendererGl, EmptySceneIsTheBackgroundUntilGridAndAxesAreOn) {
    DffRenderer r;
    const Frame empty = draw(r, OrbitCamera{}, plain_settings());
    ASSERT_EQ(empty.width, kSide);
    EXPECT_EQ(count_pixels(empty, kBackground, 1), kSide * kSide);

    DffViewSettings with_lines = plain_settings();
    with_lines.show_grid = true;
    with_lines.show_axes = true;
    const Frame lines = draw(r, OrbitCamera{}, with_lines);
    EXPECT_GT(count_pixels(lines, to_pixel(0.28f, 0.28f, 0.31f), 2), 0);  // major grid lines
    EXPECT_GT(count_pixels(lines, to_pixel(0.19f, 0.19f, 0.22f), 2), 0);  // minor grid lines
    EXPECT_GT(count_pixels(lines, to_pixel(0.23f, 0.51f, 0.96f), 2), 0);  // the Z axis
    r.shutdown();
}

TEST_F(DffRendererGl, LitColourIsMaterialTimesVertexColourTimesLight) {
    struct Case {
        std::string name;
        float azimuth, elevation, ambient;
        float light;  // expected light term for the face
        bool back_face = false;
        Rgba8 material{200, 150, 100, 255};
        DffRenderMode mode = DffRenderMode::Solid;
    };
    // The expected light terms follow ambient + (1 − ambient) × cos angle. Sixty degrees around
    // gives 0.3 + 0.7 × 0.5 = 0.65. Light from behind leaves only the ambient. With ambient 1.5
    // the term is expected to stop at 1.2.
    const std::vector<Case> cases = {
        {"head-on", 0, 0, 0.3f, 1.0f},
        {"sixty degrees around", 60, 0, 0.3f, 0.3f + 0.7f * 0.5f},
        {"sixty degrees up", 0, 60, 0.2f, 0.2f + 0.8f * 0.5f},
        {"from behind, ambient only", 180, 0, 0.25f, 0.25f},
        {"back face lit like the front", 60, 0, 0.3f, 0.65f, true},
        {"light term capped at 1.2", 180, 0, 1.5f, 1.2f, false, {100, 100, 100, 255}},
        {"textured mode without a texture", 60, 0, 0.3f, 0.65f, false, {200, 150, 100, 255}, DffRenderMode::Textured},
    };
    DffRenderer r;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuadSpec q;
        q.material = c.material;
        q.clockwise = c.back_face;
        q.normal_x = c.back_face ? -1.0f : 1.0f;
        // No binding has this name, so the Textured case falls back to the lit colour.
        q.texture = "not_in_the_map";
        // One renderer serves all cases; each upload replaces the previous quad.
        r.upload_session(session_of(q));
        DffViewSettings s = plain_settings(c.mode);
        s.light_azimuth_degrees = c.azimuth;
        s.light_elevation_degrees = c.elevation;
        s.ambient = c.ambient;
        const Frame f = draw(r, front_camera(), s);
        // At distance 5 the quad spans roughly pixels 24 to 40, so (30, 34) is inside it and (2,
        // 2) is background.
        EXPECT_TRUE(pixel_near(f.at(30, 34), lit(q.material, q.prelit, c.light)));
        EXPECT_TRUE(pixel_near(f.at(2, 2), kBackground));
    }
    r.shutdown();
}

TEST_F(DffRendererGl, MaterialsModePaintsThePaletteEntryAndSolidPaintsWhite) {
    QuadSpec q;
    q.material_index = 9;  // beyond the single material
    q.prelit = {255, 255, 255, 255};
    DffRenderer r;
    r.upload_session(session_of(q));
    ASSERT_EQ(r.meshes.size(), 1u);
    ASSERT_EQ(r.meshes[0].submeshes.size(), 1u);

    // For this out-of-range index the test expects palette entry 1. Solid mode is expected to give
    // plain white, because the prelit colour is white and the light term is 1.
    const Rgbaf entry1 = material_palette_color(1);
    EXPECT_TRUE(pixel_near(draw(r, front_camera(), plain_settings(DffRenderMode::Materials)).at(30, 34),
                           to_pixel(entry1[0], entry1[1], entry1[2])));
    EXPECT_TRUE(pixel_near(draw(r, front_camera(), plain_settings(DffRenderMode::Solid)).at(30, 34),
                           to_pixel(1, 1, 1)));
    r.shutdown();
}

TEST_F(DffRendererGl, WireframeDrawsOnlyEdgesAndCullsBackFacingOnes) {
    DffRenderer r;
    r.upload_session(session_of(QuadSpec{}));
    DffViewSettings s = plain_settings(DffRenderMode::Wireframe);
    // With the light behind the face, any fill would differ from the wire colour.
    s.light_azimuth_degrees = 180;  // unlit: the wire colour does not depend on the light
    const Frame f = draw(r, front_camera(), s);
    const int wire = count_pixels(f, kWire, 2);
    EXPECT_GT(wire, 40);  // four sides and the diagonal, about 16 pixels each
    // Every pixel is either wire or background, so no face is filled.
    EXPECT_EQ(wire + count_pixels(f, kBackground, 1), kSide * kSide);
    // Frame rows count upward, so (36, 28) is right of and below the centre, inside triangle 0 1
    // 2, away from its edges.
    EXPECT_TRUE(pixel_near(f.at(36, 28), kBackground));  // inside the lower-right triangle

    QuadSpec back;
    back.clockwise = true;
    r.upload_session(session_of(back));
    s.cull_back_faces = true;
    // Once culling is on, the clockwise quad leaves only background.
    EXPECT_EQ(count_pixels(draw(r, front_camera(), s), kBackground, 1), kSide * kSide);
    r.shutdown();
}

TEST_F(DffRendererGl, TexturedModeShowsEachTexelAndDiscardsClearOnes) {
    core::rw::TxdTexture texture;
    texture.name = "checker";
    texture.is_supported = true;
    // Row 0 (v = 0, bottom): red, green; row 1: blue, then a texel of alpha 5 (below 0.04).
    texture.mips.push_back({2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 5}});

    QuadSpec q;
    q.material = {255, 255, 255, 255};
    q.prelit = {255, 255, 255, 255};
    q.texture = "Checker";  // matched under its lower-case form
    app::LoadedDffSession session = session_of(q);
    // The binding points at the local texture, which lives until the test ends.
    session.texture_bindings["checker"] = app::TextureBindingInfo{"checker", true, "test.txd", &texture};

    DffRenderer r;
    r.upload_session(session);
    ASSERT_EQ(r.textures.count("checker"), 1u);

    // From this distance the centres of pixels 19 and 44 fall on u, v = 0.25 and 0.75.
    const float distance = 0.25f * 32.0f / (12.5f * std::tan(22.5f * kDegToRad));
    const Frame f = draw(r, front_camera(distance), plain_settings(DffRenderMode::Textured));
    // Row 19 lies below the centre, so it samples v = 0.25, the red-green row.
    EXPECT_TRUE(pixel_near(f.at(19, 19), to_pixel(1, 0, 0), 3));
    EXPECT_TRUE(pixel_near(f.at(44, 19), to_pixel(0, 1, 0), 3));
    EXPECT_TRUE(pixel_near(f.at(19, 44), to_pixel(0, 0, 1), 3));
    EXPECT_TRUE(pixel_near(f.at(44, 44), kBackground, 1));

    // The same submesh in Solid mode ignores the texture.
    EXPECT_TRUE(pixel_near(draw(r, front_camera(distance), plain_settings()).at(44, 44), to_pixel(1, 1, 1)));
    r.shutdown();
}

// A textured quad: texel x material colour x vertex colour x light with flag 0x40
// set, texel x vertex colour x light with it clear; Solid mode likewise without the texel.
TEST_F(DffRendererGl, MaterialColourOnlyWhereTheGeometryModulates) {
    core::rw::TxdTexture texture;
    // One 1 × 1 level is enough for an upload; the width times height times 4 bytes match.
    texture.mips.push_back({1, 1, {200, 220, 120, 255}});
    const Rgba8 texel{200, 220, 120, 255};
    const Rgba8 white{255, 255, 255, 255};
    DffRenderer r;
    for (const bool modulate : {true, false}) {
        SCOPED_TRACE(modulate ? "flag set" : "flag clear");
        QuadSpec q;
        q.material = {128, 255, 64, 255};
        q.prelit = {255, 200, 100, 255};
        q.texture = "skin";
        q.modulate = modulate;
        app::LoadedDffSession session = session_of(q);
        session.texture_bindings["skin"] = app::TextureBindingInfo{"skin", true, "skin.txd", &texture};
        r.upload_session(session);
        ASSERT_EQ(r.textures.count("skin"), 1u);

        const Rgba8 material = modulate ? q.material : white;
        const auto ch = [](std::uint8_t t, std::uint8_t m, std::uint8_t v) {
            return t / 255.0f * (m / 255.0f) * (v / 255.0f);
        };
        const Pixel textured = to_pixel(ch(texel.r, material.r, q.prelit.r), ch(texel.g, material.g, q.prelit.g),
                                        ch(texel.b, material.b, q.prelit.b));
        EXPECT_TRUE(pixel_near(draw(r, front_camera(), plain_settings(DffRenderMode::Textured)).at(30, 34), textured));
        EXPECT_TRUE(pixel_near(draw(r, front_camera(), plain_settings(DffRenderMode::Solid)).at(30, 34),
                               lit(material, q.prelit, 1.0f)));
    }
    r.shutdown();
}

TEST_F(DffRendererGl, CullingRemovesClockwiseFacesOnly) {
    DffRenderer r;
    const Pixel face = lit(QuadSpec{}.material, QuadSpec{}.prelit, 1.0f);
    for (const bool clockwise : {false, true}) {
        SCOPED_TRACE(clockwise ? "clockwise" : "counter-clockwise");
        QuadSpec q;
        q.clockwise = clockwise;
        // Light at azimuth 0 meets the -X normal of the clockwise quad, yet the test expects the
        // full front-face colour.
        q.normal_x = clockwise ? -1.0f : 1.0f;  // a back face whose normal points away is lit like a front face
        r.upload_session(session_of(q));
        DffViewSettings s = plain_settings();
        s.light_azimuth_degrees = 0;
        s.light_elevation_degrees = 0;
        EXPECT_TRUE(pixel_near(draw(r, front_camera(), s).at(30, 34), face));
        s.cull_back_faces = true;
        EXPECT_TRUE(pixel_near(draw(r, front_camera(), s).at(30, 34), clockwise ? kBackground : face));
    }
    r.shutdown();
}

TEST_F(DffRendererGl, CentringDrawsTheModelAroundTheOrigin) {
    QuadSpec q;
    // Uncentred, the quad at x = 10 lies behind a camera at x = 5 that looks toward the origin, so
    // only the background shows.
    q.offset = {10, 0, 0};  // behind the eye of a camera at (5, 0, 0)
    DffRenderer r;
    r.upload_session(session_of(q));
    const Pixel face = lit(q.material, q.prelit, 1.0f);

    DffViewSettings s = plain_settings();
    s.center_model = true;
    EXPECT_TRUE(pixel_near(draw(r, front_camera(), s).at(32, 32), face));
    s.center_model = false;
    EXPECT_TRUE(pixel_near(draw(r, front_camera(), s).at(32, 32), kBackground));

    // Uncentred, the fit aims at the bounds centre and the model is in the middle again.
    OrbitCamera fitted;
    // fit_camera aims at the bounds centre, x = 10, instead of at the origin.
    r.fit_camera(fitted, s);
    EXPECT_FLOAT_EQ(fitted.target.x, 10.0f);
    const Frame f = draw(r, fitted, s);
    EXPECT_FALSE(near_rgb(f.at(32, 32), kBackground, 1));
    r.shutdown();
}

// After each mode the renderer must leave depth test and culling off, alpha blending on, and no
// program, vertex array, framebuffer or 2D texture bound. That is the state any later drawing in
// the same context starts from.
TEST_F(DffRendererGl, EveryModeLeavesTheStateListedAndNoError) {
    core::rw::TxdTexture texture;
    texture.mips.push_back({1, 1, {10, 200, 30, 255}});
    QuadSpec q;
    q.texture = "t";
    app::LoadedDffSession session = session_of(q);
    session.texture_bindings["t"] = app::TextureBindingInfo{"t", true, "x.txd", &texture};
    DffRenderer r;
    r.upload_session(session);

    const auto is_on = [](GLenum cap) { return glIsEnabled(cap) == GL_TRUE; };
    for (int mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(mode);
        DffViewSettings s;  // bench defaults: grid, axes, centring
        s.render_mode = static_cast<std::uint8_t>(mode);
        s.cull_back_faces = true;
        r.render(96, 48, OrbitCamera{}, s);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        EXPECT_FALSE(is_on(GL_DEPTH_TEST));
        EXPECT_FALSE(is_on(GL_CULL_FACE));
        EXPECT_TRUE(is_on(GL_BLEND));
        GLint v = -1;
        glGetIntegerv(GL_BLEND_SRC_RGB, &v);
        EXPECT_EQ(v, GL_SRC_ALPHA);
        glGetIntegerv(GL_BLEND_DST_RGB, &v);
        EXPECT_EQ(v, GL_ONE_MINUS_SRC_ALPHA);
        glGetIntegerv(GL_CURRENT_PROGRAM, &v);
        EXPECT_EQ(v, 0);
        glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &v);
        EXPECT_EQ(v, 0);
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &v);
        EXPECT_EQ(v, 0);
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &v);
        EXPECT_EQ(v, 0);
        GLint polygon[2] = {-1, -1};
        glGetIntegerv(GL_POLYGON_MODE, polygon);
        EXPECT_EQ(polygon[0], GL_FILL);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    // Sizes under 16 are raised, so the framebuffer becomes 16 × 16.
    r.render(10, 10, OrbitCamera{}, DffViewSettings{});  // clamped up to 16 x 16
    EXPECT_EQ(r.fbo.width, 16);
    EXPECT_EQ(r.fbo.height, 16);
    r.shutdown();
}

TEST_F(DffRendererGl, ShutdownFreesEverythingAndRenderBuildsItAgain) {
    DffRenderer r;
    ASSERT_TRUE(r.initialize());
    const std::uint32_t mesh_program = r.mesh_program;
    // A second initialize builds nothing new; the program name stays the same.
    ASSERT_TRUE(r.initialize());  // idempotent
    EXPECT_EQ(r.mesh_program, mesh_program);
    EXPECT_EQ(r.grid_vertex_count, 84);
    EXPECT_EQ(r.axes_vertex_count, 6);
    // GL returns -1 for a uniform it did not find, so every location must be at least 0.
    for (const std::int32_t loc : {r.loc_mvp, r.loc_model, r.loc_light_dir, r.loc_ambient, r.loc_mat_color,
                                   r.loc_use_texture, r.loc_shade_mode, r.loc_tex, r.line_loc_mvp}) {
        EXPECT_GE(loc, 0);
    }
    r.upload_session(session_of(QuadSpec{}));
    ASSERT_EQ(r.meshes.size(), 1u);
    // The names are kept before shutdown zeroes the fields, so glIsBuffer and glIsProgram can
    // confirm the objects were deleted.
    const std::uint32_t grid_vbo = r.grid_vbo, mesh_vbo = r.meshes[0].vbo;
    auto is_buffer = proc<PFNGLISBUFFERPROC>("glIsBuffer");
    auto is_program = proc<PFNGLISPROGRAMPROC>("glIsProgram");
    r.render(32, 32, OrbitCamera{}, DffViewSettings{});

    r.shutdown();
    EXPECT_FALSE(r.initialized);
    for (const std::uint32_t name : {r.mesh_program, r.line_program, r.grid_vao, r.grid_vbo, r.axes_vao, r.axes_vbo,
                                     r.fbo.framebuffer}) {
        EXPECT_EQ(name, 0u);
    }
    EXPECT_TRUE(r.meshes.empty());
    EXPECT_FALSE(is_buffer(grid_vbo));
    EXPECT_FALSE(is_buffer(mesh_vbo));
    EXPECT_FALSE(is_program(mesh_program));
    // Bounds outlive shutdown, so framing still works once render rebuilds the GL objects.
    EXPECT_TRUE(r.bounds.valid);  // kept across shutdown

    DffViewSettings s = plain_settings();
    s.show_grid = true;
    // No explicit initialize is called: render brings the renderer back up on its own.
    const Frame f = draw(r, OrbitCamera{}, s);
    EXPECT_TRUE(r.initialized);
    EXPECT_NE(r.mesh_program, 0u);
    EXPECT_NE(r.grid_vao, 0u);
    EXPECT_NE(r.axes_vao, 0u);
    EXPECT_LT(count_pixels(f, kBackground, 1), kSide * kSide);  // the grid is back
    r.shutdown();
}

TEST_F(DffRendererGl, ShaderFailureKeepsTheLogAndLeavesNoProgram) {
    auto is_program = proc<PFNGLISPROGRAMPROC>("glIsProgram");
    auto is_shader = proc<PFNGLISSHADERPROC>("glIsShader");
    const auto no_objects_left = [&] {
        // The scan covers names 1 to 63, where the objects of a failed initialize would have been
        // created.
        for (GLuint name = 1; name < 64; ++name) {
            if (is_program(name) || is_shader(name)) return false;
        }
        return true;
    };
    const char* broken = "#version 330 core\nvoid main() { this is not glsl; }\n";
    const ShaderSources& good = builtin_shader_sources();
    const struct {
        std::string name;
        ShaderSources sources;
    } cases[] = {
        {"mesh vertex", {broken, good.mesh_fragment, good.line_vertex, good.line_fragment}},
        {"mesh fragment", {good.mesh_vertex, broken, good.line_vertex, good.line_fragment}},
        {"line fragment", {good.mesh_vertex, good.mesh_fragment, good.line_vertex, broken}},
        {"line program link: a function declared but never defined",
         {good.mesh_vertex, good.mesh_fragment, good.line_vertex,
          "#version 330 core\nout vec4 FragColor;\nvec4 missing();\nvoid main() { FragColor = missing(); }\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DffRenderer r;
        EXPECT_FALSE(r.initialize(c.sources));
        EXPECT_FALSE(r.initialized);
        // last_error holds the driver's log, which is expected to contain the word "error".
        EXPECT_NE(r.last_error.find("error"), std::string::npos) << r.last_error;
        EXPECT_EQ(r.mesh_program, 0u);
        EXPECT_EQ(r.line_program, 0u);
        EXPECT_EQ(r.grid_vao, 0u);
        EXPECT_TRUE(no_objects_left());
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

        const std::string log = r.last_error;
        // A later successful initialize does not clear last_error.
        EXPECT_TRUE(r.initialize());  // a later success leaves the old text
        EXPECT_EQ(r.last_error, log);
        r.shutdown();
    }
}

TEST_F(DffRendererGl, TexturesFollowUsableBindingsOnly) {
    core::rw::TxdTexture good, short_level, no_levels;
    // 2 × 1 × 4 = 8 bytes: a complete level. The next level, 2 × 2, would need 16 bytes but has
    // 15.
    good.mips.push_back({2, 1, std::vector<std::uint8_t>(8, 0x7F)});
    short_level.mips.push_back({2, 2, std::vector<std::uint8_t>(15, 0x7F)});
    app::LoadedDffSession session = session_of(QuadSpec{});
    // Of the five bindings, only "good" is resolved, non-null, has levels and is complete in size.
    // The texture is stored under the map key "good", not under the binding's name "Good".
    session.texture_bindings["good"] = {"Good", true, "a.txd", &good};
    session.texture_bindings["short"] = {"short", true, "a.txd", &short_level};
    session.texture_bindings["empty"] = {"empty", true, "a.txd", &no_levels};
    session.texture_bindings["null"] = {"null", true, "a.txd", nullptr};
    session.texture_bindings["unresolved"] = {"unresolved", false, "", &good};

    DffRenderer r;
    r.upload_session(session);
    ASSERT_EQ(r.textures.size(), 1u);
    const GpuTexture& t = r.textures.at("good");
    EXPECT_EQ(t.width, 2);
    EXPECT_EQ(t.height, 1);
    const std::uint32_t vao = r.meshes.at(0).vao;

    session.texture_bindings.erase("good");
    // refresh_textures rebuilds only the textures from the new map. "short" now points at a
    // complete texture, so it uploads, and the mesh's vertex array stays the same.
    session.texture_bindings["short"].texture = &good;
    r.refresh_textures(session);  // textures only; meshes stay
    ASSERT_EQ(r.textures.size(), 1u);
    EXPECT_EQ(r.textures.count("short"), 1u);
    EXPECT_EQ(r.meshes.at(0).vao, vao);

    // release_model_gpu frees meshes and textures but keeps the bounds; clear_model below also
    // resets the bounds to invalid and zero.
    r.release_model_gpu();
    EXPECT_TRUE(r.meshes.empty());
    EXPECT_TRUE(r.textures.empty());
    EXPECT_TRUE(r.bounds.valid);
    r.upload_session(session);
    r.clear_model();
    EXPECT_FALSE(r.bounds.valid);
    EXPECT_EQ(r.bounds.radius, 0.0f);
    EXPECT_EQ(r.bounds.center.x, 0.0f);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    r.shutdown();
}

}  // namespace
}  // namespace zedireve::render::test
