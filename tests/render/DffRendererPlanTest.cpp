// What the renderer builds before anything reaches the GPU: grid and axes,
// the material palette, the light, mesh placements, vertices and submeshes.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "render/DffRenderer.h"

namespace zedireve::render {

using core::rw::Mat4f;
using core::rw::Vec3f;
namespace {

using core::rw::DffGeometry;
using core::rw::DffModel;

// Compares the first three floats of any array; it is used for positions and normals as well as
// colours.
void expect_color3(const float* actual, std::array<float, 3> expected) {
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(actual[i], expected[i]);
}

// The grid takes 21 values of i from -10 to 10. Each gives a line along X at y = i and a line
// along Y at x = i, with two vertices per line: 21 × 4 = 84. Lines at multiples of five use the
// brighter colour.
TEST(DffRendererPlan, GridHas84VerticesWithBrightLinesEveryFive) {
    const std::vector<LineVertex> grid = grid_vertices();
    ASSERT_EQ(grid.size(), 84u);
    for (int k = 0; k < 21; ++k) {
        const int i = k - 10;
        SCOPED_TRACE("line pair at " + std::to_string(i));
        const float f = static_cast<float>(i);
        const std::array<std::array<float, 3>, 4> ends = {{{-10, f, 0}, {10, f, 0}, {f, -10, 0}, {f, 10, 0}}};
        const bool bright = i == -10 || i == -5 || i == 0 || i == 5 || i == 10;
        for (int j = 0; j < 4; ++j) {
            // Vertex k*4+j: j 0 and 1 are the ends of the X-direction line, j 2 and 3 those of the
            // Y-direction line. For k = 0, i = -10, so the first vertex is (-10, -10, 0).
            const LineVertex& v = grid[static_cast<std::size_t>(k * 4 + j)];
            expect_color3(v.position, ends[static_cast<std::size_t>(j)]);
            expect_color3(v.color, bright ? std::array<float, 3>{0.28f, 0.28f, 0.31f}
                                          : std::array<float, 3>{0.19f, 0.19f, 0.22f});
        }
    }
}

TEST(DffRendererPlan, AxesAreThreeColouredLinesOfLengthTwo) {
    const std::vector<LineVertex> axes = axes_vertices();
    // There is one segment per axis from the origin, in the order X, Y, Z, with the same colour at
    // both ends.
    ASSERT_EQ(axes.size(), 6u);
    const std::array<std::array<float, 3>, 3> tips = {{{2, 0, 0}, {0, 2, 0}, {0, 0, 2}}};
    const std::array<std::array<float, 3>, 3> colours = {{{0.94f, 0.27f, 0.27f}, {0.13f, 0.77f, 0.37f}, {0.23f, 0.51f, 0.96f}}};
    for (std::size_t a = 0; a < 3; ++a) {
        expect_color3(axes[a * 2].position, {0, 0, 0});
        expect_color3(axes[a * 2 + 1].position, tips[a]);
        expect_color3(axes[a * 2].color, colours[a]);
        expect_color3(axes[a * 2 + 1].color, colours[a]);
    }
}

// Eight colours repeat by index modulo 8, so 9 gives the same colour as 1. 0xFFFFFFFF modulo 8 is
// 7, so the largest index still maps to the eighth colour.
TEST(DffRendererPlan, PaletteWrapsEveryEightIndices) {
    const struct {
        std::uint32_t index;
        Rgbaf colour;
    } cases[] = {
        {0, {0.23f, 0.51f, 0.96f, 1}},  {1, {0.13f, 0.77f, 0.37f, 1}},  {7, {0.52f, 0.80f, 0.09f, 1}},
        {8, {0.23f, 0.51f, 0.96f, 1}},  {9, {0.13f, 0.77f, 0.37f, 1}},  {15, {0.52f, 0.80f, 0.09f, 1}},
        {0xFFFFFFFFu, {0.52f, 0.80f, 0.09f, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(material_palette_color(c.index), c.colour);
    }
}

// Azimuth turns around Z from +X towards +Y, and elevation lifts towards +Z, giving (cos el cos
// az, cos el sin az, sin el). At az 45, cos 45 and sin 45 both equal sqrt(0.5).
TEST(DffRendererPlan, LightPointsTowardsTheLight) {
    const struct {
        float az, el;
        Vec3f dir;
    } cases[] = {
        {0, 0, {1, 0, 0}},
        {90, 0, {0, 1, 0}},
        {0, 90, {0, 0, 1}},
        {45, 55, {std::cos(55 * kDegToRad) * std::sqrt(0.5f), std::cos(55 * kDegToRad) * std::sqrt(0.5f),
                  std::sin(55 * kDegToRad)}},
    };
    for (const auto& c : cases) {
        const Vec3f d = light_direction(c.az, c.el);
        EXPECT_NEAR(d.x, c.dir.x, 1e-5f);
        EXPECT_NEAR(d.y, c.dir.y, 1e-5f);
        EXPECT_NEAR(d.z, c.dir.z, 1e-5f);
    }
}

// The smallest geometry counted as drawable: three positions and one mesh split using material 0.
DffGeometry drawable_geometry() {
    DffGeometry g;
    g.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    g.mesh_splits = {{0, {0, 1, 2}}};
    return g;
}

TEST(DffRendererPlan, PlacementsFollowAtomicsAndSkipUndrawableGeometry) {
    DffModel model;
    model.frames.resize(2);
    model.frames[1].world_matrix.m[12] = 7;  // frame 1 sits at x = 7
    DffGeometry native = drawable_geometry();
    native.is_native = true;
    DffGeometry no_positions = drawable_geometry();
    no_positions.positions.clear();
    DffGeometry no_splits = drawable_geometry();
    no_splits.mesh_splits.clear();
    // Geometries 1 to 3 are native, lack positions or lack splits, so only geometries 0 and 4 can
    // be placed.
    model.geometries = {drawable_geometry(), native, no_positions, no_splits, drawable_geometry()};

    // The first two fields act as frame and geometry index. Kept: (1,0) at x 7, (-1,0) with the
    // identity, (2,4) whose frame is out of range, and the final (1,0). Dropped: geometry -1,
    // geometry 9 (out of range), and the undrawable geometries 1, 2 and 3.
    model.atomics = {{1, 0, 0}, {-1, 0, 0}, {2, 4, 0}, {1, -1, 0}, {1, 9, 0},
                     {1, 1, 0}, {1, 2, 0}, {1, 3, 0}, {1, 0, 0}};
    const std::vector<MeshPlacement> placed = mesh_placements(model);
    ASSERT_EQ(placed.size(), 4u);
    const std::size_t geometry[] = {0, 0, 4, 0};
    const float x[] = {7, 0, 0, 7};  // frame -1 and frame 2 (too large) give the identity
    for (std::size_t i = 0; i < placed.size(); ++i) {
        EXPECT_EQ(placed[i].geometry_index, geometry[i]) << i;
        EXPECT_EQ(placed[i].model_matrix.m[12], x[i]) << i;
    }

    model.atomics.clear();  // without atomics every drawable geometry, unplaced
    const std::vector<MeshPlacement> loose = mesh_placements(model);
    ASSERT_EQ(loose.size(), 2u);
    EXPECT_EQ(loose[0].geometry_index, 0u);
    EXPECT_EQ(loose[1].geometry_index, 4u);
    // An unplaced geometry carries the default Mat4f.
    EXPECT_EQ(loose[1].model_matrix.m, Mat4f{}.m);
}

// The three positions set the vertex count, and shorter attribute arrays are padded. A missing
// normal becomes (0, 0, 1), a missing UV (0, 0) and a missing colour opaque white. Prelit bytes
// are divided by 255, so 51 gives 0.2 and 102 gives 0.4.
TEST(DffRendererPlan, VerticesPadMissingAttributes) {
    DffGeometry g;
    g.positions = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    g.normals = {{1, 0, 0}};
    g.uvs = {{0.5f, 0.25f}, {0.75f, 1}};
    g.prelit_colors = {{255, 0, 51, 102}};
    const std::vector<MeshVertex> v = mesh_vertices(g);
    ASSERT_EQ(v.size(), 3u);
    expect_color3(v[2].position, {7, 8, 9});
    expect_color3(v[0].normal, {1, 0, 0});
    expect_color3(v[1].normal, {0, 0, 1});
    EXPECT_FLOAT_EQ(v[1].uv[0], 0.75f);
    EXPECT_FLOAT_EQ(v[2].uv[0], 0);
    EXPECT_FLOAT_EQ(v[2].uv[1], 0);
    const float first[4] = {1, 0, 0.2f, 0.4f};
    for (int c = 0; c < 4; ++c) {
        EXPECT_FLOAT_EQ(v[0].color[c], first[c]);
        EXPECT_FLOAT_EQ(v[2].color[c], 1);
    }
}

TEST(DffRendererPlan, SubmeshTakesColourAndLowerCaseTexture) {
    DffGeometry g;
    g.materials.resize(2);
    g.materials[0].color = {255, 51, 0, 128};
    g.materials[0].texture_name = "Brick_WALL";
    g.materials[0].is_textured = false;  // not consulted
    g.materials[1].color = {10, 20, 30, 40};
    g.modulate_material_color = true;

    // Colour bytes are divided by 255 (51 gives 0.2, 128 about 0.502). The texture name is
    // lower-cased, and a non-empty name, not is_textured, sets has_texture. index_buffer stays 0
    // because no GPU buffer exists yet.
    const GpuSubmesh textured = describe_submesh(g, {0, {0, 1, 2, 0, 2, 3}});
    EXPECT_EQ(textured.index_count, 6u);
    EXPECT_EQ(textured.color, (Rgbaf{1, 0.2f, 0, 128 / 255.0f}));
    EXPECT_EQ(textured.texture_name, "brick_wall");
    EXPECT_TRUE(textured.has_texture);
    EXPECT_EQ(textured.index_buffer, 0u);

    const GpuSubmesh plain = describe_submesh(g, {1, {0, 1, 2}});
    EXPECT_FALSE(plain.has_texture);
    EXPECT_TRUE(plain.texture_name.empty());

    // A material index past the list is kept, but the submesh falls back to opaque white with no
    // texture.
    const GpuSubmesh beyond = describe_submesh(g, {9, {0, 1, 2}});
    EXPECT_EQ(beyond.material_index, 9u);
    EXPECT_EQ(beyond.color, (Rgbaf{1, 1, 1, 1}));
    EXPECT_FALSE(beyond.has_texture);
}

// Without flag 0x40 the game ignores the material colour; the texture stays.
TEST(DffRendererPlan, MaterialColourOnlyWhereTheGeometryModulates) {
    DffGeometry g;
    g.materials.resize(1);
    g.materials[0].color = {255, 51, 0, 128};
    g.materials[0].texture_name = "Body";
    // Both flag states run on the same geometry; only the colour may change between them.
    for (const bool modulate : {true, false}) {
        SCOPED_TRACE(modulate);
        g.modulate_material_color = modulate;
        const GpuSubmesh sub = describe_submesh(g, {0, {0, 1, 2}});
        EXPECT_EQ(sub.color, modulate ? (Rgbaf{1, 0.2f, 0, 128 / 255.0f}) : (Rgbaf{1, 1, 1, 1}));
        EXPECT_EQ(sub.texture_name, "body");
        EXPECT_TRUE(sub.has_texture);
    }
}

}  // namespace
}  // namespace zedireve::render
