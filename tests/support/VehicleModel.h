#pragma once
// A vehicle-size model and its dictionary, written with the chunk writer: 25
// frames, 10 geometries (flat sheets facing +Z, each a 40 x 25 grid of quads
// split by a Bin Mesh into two materials), 20,000 triangles and 20 textured
// materials "paint00".."paint19". The dictionary holds those 20 textures, 64 x 64,
// each one colour: "paint00" pure green, every other one without green.
// Header only: it needs the DFF fixture builders of the core tests.

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/rw/DffFixtures.h"
#include "support/TxdWriter.h"

namespace zedireve::test::vehicle {

constexpr int kGeometries = 10;
constexpr int kFrames = 25;
constexpr int kMaterials = 2 * kGeometries;
constexpr int kQuadsX = 40;
constexpr int kQuadsY = 25;
constexpr int kTriangles = kGeometries * kQuadsX * kQuadsY * 2;  // 20,000
constexpr int kTextureSide = 64;

inline std::string texture_name(int material) {
    char name[16];
    std::snprintf(name, sizeof name, "paint%02d", material);
    return name;
}

// R, G, B of a texture: "paint00" green, the others red-blue mixes.
inline std::array<std::uint8_t, 3> texture_rgb(int material) {
    if (material == 0) return {0, 255, 0};
    return {static_cast<std::uint8_t>(60 + material * 9), 0, static_cast<std::uint8_t>(240 - material * 9)};
}

// One 1.6 x 1.0 sheet at z = 0; the left half of its quads is material 2g, the right half 2g + 1.
inline Bytes sheet_geometry(int g) {
    dff::GeometryFixture geo;
    geo.flags = 0x02 | 0x04 | 0x10;  // positions, one texture-coordinate set, normals
    std::vector<std::array<float, 2>> uvs;
    for (int y = 0; y <= kQuadsY; ++y) {
        for (int x = 0; x <= kQuadsX; ++x) {
            geo.positions.push_back({1.6f * x / kQuadsX, 1.0f * y / kQuadsY, 0.0f});
            geo.normals.push_back({0, 0, 1});
            uvs.push_back({static_cast<float>(x) / kQuadsX, static_cast<float>(y) / kQuadsY});
        }
    }
    geo.uv_sets = {uvs};
    std::vector<dff::BinMeshSplitFixture> splits(2);
    splits[0].material = 0;
    splits[1].material = 1;
    const auto at = [](int x, int y) { return static_cast<std::uint16_t>(y * (kQuadsX + 1) + x); };
    for (int y = 0; y < kQuadsY; ++y) {
        for (int x = 0; x < kQuadsX; ++x) {
            const std::uint16_t a = at(x, y), b = at(x + 1, y), c = at(x + 1, y + 1), d = at(x, y + 1);
            const std::uint16_t m = x < kQuadsX / 2 ? 0 : 1;
            // A record f0 f1 f2 f3 is the triangle (f1, f0, f3) of material f2.
            geo.triangles.push_back({b, a, m, c});
            geo.triangles.push_back({c, a, m, d});
            for (std::uint16_t i : {a, b, c, a, c, d}) splits[m].indices.push_back(i);
        }
    }
    std::vector<dff::MaterialFixture> materials(2);
    for (int k = 0; k < 2; ++k) {
        materials[k].textured = 1;
        materials[k].texture = texture_name(2 * g + k);
    }
    geo.children = {dff::material_list(materials), rw_container(dff::kExtension, {dff::bin_mesh(false, splits)})};
    return dff::geometry(geo);
}

// Sheets in 5 columns and 2 overlapping rows around the origin (the second row
// slightly higher), each on its own frame, so the bounds' centre lies on a sheet;
// the remaining frames are parts without geometry.
inline Bytes model_dff() {
    std::vector<dff::FrameFixture> frames(kFrames);
    for (int g = 0; g < kGeometries; ++g) {
        dff::FrameFixture& f = frames[1 + g];
        f.parent = 0;
        f.position = {-4.4f + 1.8f * (g % 5), -0.9f + 0.8f * (g / 5), 0.02f * (g / 5)};
    }
    for (int i = 1 + kGeometries; i < kFrames; ++i) frames[i].parent = 0;
    std::vector<Bytes> geometries;
    for (int g = 0; g < kGeometries; ++g) geometries.push_back(sheet_geometry(g));
    std::vector<Bytes> children{dff::frame_list(frames), dff::geometry_list(geometries)};
    for (int g = 0; g < kGeometries; ++g) children.push_back(dff::atomic(1 + g, g));
    return dff::clump(children);
}

inline Bytes model_txd() {
    std::vector<TxdTextureSpec> textures;
    for (int m = 0; m < kMaterials; ++m) {
        TxdTextureSpec spec;
        spec.name = texture_name(m);
        spec.width = kTextureSide;
        spec.height = kTextureSide;
        const std::array<std::uint8_t, 3> rgb = texture_rgb(m);
        Bytes pixels;
        pixels.reserve(kTextureSide * kTextureSide * 4);
        for (int i = 0; i < kTextureSide * kTextureSide; ++i) pixels.insert(pixels.end(), {rgb[2], rgb[1], rgb[0], 255});
        spec.levels = {pixels};
        textures.push_back(spec);
    }
    return txd_of(textures);
}

}  // namespace zedireve::test::vehicle
