// From bytes to pixels: a DFF and a TXD written by the fixture writers, parsed,
// bound by the asset loader's resolver, uploaded and drawn in Textured mode.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/AssetLoader.h"
#include "core/rw/DffFixtures.h"
#include "core/rw/DffParser.h"
#include "core/rw/TxdParser.h"
#include "gui/RenderGlFixture.h"
#include "render/DffRenderer.h"
#include "support/TxdWriter.h"

namespace zedireve::render::test {
namespace {

namespace dff = zedireve::test::dff;
using zedireve::test::Bytes;
using DffEndToEndGl = RenderGlTest;

// Two unit squares side by side in the YZ plane, facing +X: the left one (y < 0)
// of material 0, textured "BrickWall"; the right one of material 5, which the
// single-material list does not have.
Bytes two_square_dff() {
    dff::GeometryFixture g;
    g.flags = 0x02 | 0x10 | 0x04;  // positions, normals, one texture-coordinate set
    g.positions = {{0, -1, -0.5f}, {0, 0, -0.5f}, {0, 0, 0.5f}, {0, -1, 0.5f},
                   {0, 0, -0.5f},  {0, 1, -0.5f}, {0, 1, 0.5f}, {0, 0, 0.5f}};
    g.normals.assign(8, {1, 0, 0});
    g.uv_sets = {{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}, {1, 0}, {1, 1}, {0, 1}}};
    // Record f0 f1 f2 f3 is the triangle (f1, f0, f3) of material f2.
    g.triangles = {{1, 0, 0, 2}, {2, 0, 0, 3}, {5, 4, 5, 6}, {6, 4, 5, 7}};
    dff::MaterialFixture brick;
    brick.textured = 1;
    brick.texture = "BrickWall";
    g.children = {dff::material_list({brick}), zedireve::test::rw_chunk(dff::kExtension, {})};

    dff::FrameFixture lifted;
    lifted.position = {0, 0, 100};  // the second atomic's copy sits far above the view
    return dff::clump({dff::frame_list({{}, lifted}), dff::geometry_list({dff::geometry(g)}), dff::atomic(0, 0),
                       dff::atomic(1, 0)});
}

// A 2 x 2 "BRICKWALL" of one colour, stored B, G, R, A per pixel (format 8888).
Bytes brick_txd() {
    zedireve::test::TxdTextureSpec spec;
    spec.name = "BRICKWALL";
    spec.width = 2;
    spec.height = 2;
    Bytes pixels;
    for (int i = 0; i < 4; ++i) pixels.insert(pixels.end(), {90, 180, 40, 255});
    spec.levels = {pixels};
    return zedireve::test::txd_of({spec});
}

TEST_F(DffEndToEndGl, ParsedModelDrawsWithItsDictionaryTexture) {
    const Bytes model_bytes = two_square_dff();
    const Bytes txd_bytes = brick_txd();
    auto model = core::rw::DffParser::parse_bytes(model_bytes, "squares.dff");
    ASSERT_TRUE(model.is_ok()) << model.error->message;
    auto txd = core::rw::TxdParser::parse_bytes(txd_bytes, "squares.txd");
    ASSERT_TRUE(txd.is_ok()) << txd.error->message;

    app::LoadedDffSession session;
    session.model = std::move(*model.value);
    session.txds.push_back(std::make_shared<const core::rw::TxdDictionary>(std::move(*txd.value)));
    app::AssetLoader::resolve_dff_textures(session);
    ASSERT_EQ(session.texture_bindings.count("brickwall"), 1u);

    DffRenderer r;
    r.upload_session(session);
    ASSERT_EQ(r.meshes.size(), 2u);  // two atomics on one geometry
    EXPECT_NE(r.meshes[0].vao, r.meshes[1].vao);
    EXPECT_NE(r.meshes[0].vbo, r.meshes[1].vbo);
    EXPECT_EQ(r.meshes[0].model_matrix.m[14], 0.0f);
    EXPECT_EQ(r.meshes[1].model_matrix.m[14], 100.0f);
    for (const GpuMesh& mesh : r.meshes) {
        ASSERT_EQ(mesh.submeshes.size(), 2u);
        EXPECT_EQ(mesh.submeshes[0].texture_name, "brickwall");
        EXPECT_TRUE(mesh.submeshes[0].has_texture);
        EXPECT_EQ(mesh.submeshes[1].material_index, 5u);
        EXPECT_FALSE(mesh.submeshes[1].has_texture);
    }
    EXPECT_NE(r.meshes[0].submeshes[0].index_buffer, r.meshes[1].submeshes[0].index_buffer);
    ASSERT_EQ(r.textures.count("brickwall"), 1u);

    OrbitCamera camera;
    camera.yaw_degrees = 0;
    camera.pitch_degrees = 0;
    DffViewSettings settings;
    settings.show_grid = false;
    settings.show_axes = false;
    settings.center_model = false;
    settings.light_azimuth_degrees = 0;  // head-on: light term 1
    settings.light_elevation_degrees = 0;
    r.render(64, 64, camera, settings);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    const Frame f = read_frame(r.fbo);
    EXPECT_TRUE(pixel_near(f.at(24, 32), {40, 180, 90, 255}));  // the texture's colour
    EXPECT_TRUE(pixel_near(f.at(40, 32), {255, 255, 255, 255}));  // out-of-range material: white, untextured
    r.shutdown();
}

}  // namespace
}  // namespace zedireve::render::test
