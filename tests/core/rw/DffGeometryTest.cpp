/*
 * Runs DffParser::parse_bytes over Geometry, Bin Mesh, MaterialList and Clump bytes built by the
 * fixtures and checks triangle and split layout, flag handling, morph targets, fatal truncations,
 * material lists and the model's totals and bounds. Most tests go through parse_geometry: a bare
 * Geometry either parses, giving geometry 0 and its warnings as "severity message" strings, or
 * fails, and is then parsed again inside a Clump beside a good quad so its warnings can still be
 * read. Warnings are compared as whole strings, so any change of wording or severity in the parser
 * breaks these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/rw/DffFixtures.h"
#include "core/rw/DffParser.h"

// Fixtures use designated initializers; the members left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zedireve::core::rw {
namespace {

using namespace test::dff;
using test::ByteWriter;
using test::Bytes;
using test::rw_chunk;
using test::rw_container;
using test::rw_header;

using Indices = std::vector<std::uint32_t>;

// Severity comes first as a decimal number, then a space and the message, e.g. "1 Truncated
// Geometry Struct header."; some tests check only the first character to test severity.
std::vector<std::string> messages(const std::vector<DffWarning>& warnings) {
    std::vector<std::string> out;
    for (const DffWarning& w : warnings) out.push_back(std::to_string(w.severity) + " " + w.message);
    return out;
}

// Parses a bare Geometry file; `ok` says whether a geometry came out.
struct Parsed {
    bool ok = false;
    // A copy of geometry 0; it stays default-constructed when the bare parse fails.
    DffGeometry g;
    std::vector<std::string> warnings;
    DffModel model;
};

Parsed parse_geometry(const Bytes& file) {
    Parsed p;
    fs::Result<DffModel> r = DffParser::parse_bytes(file, "g.dff");
    if (r.is_ok()) {
        p.ok = true;
        p.model = std::move(*r.value);
        // at(0) throws on an empty geometry list, so every successful bare parse here must yield
        // one geometry.
        p.g = p.model.geometries.at(0);
        p.warnings = messages(p.model.warnings);
        return p;
    }
    // A failed geometry drops the model; parse it beside a good one to see its warnings.
    fs::Result<DffModel> beside = DffParser::parse_bytes(
        clump({geometry_list({file, geometry(quad())}, 0)}), "g.dff");
    // If the side parse fails as well, warnings stay empty and any test that expects a warning
    // fails.
    if (beside.is_ok()) p.warnings = messages(beside.value->warnings);
    return p;
}

// Vertex i sits at (i, i mod 3, 0), so positions[2].x is 2.0 and each vertex has its own x; flags
// stay at the default 0x02.
GeometryFixture positions_only(std::size_t n) {
    GeometryFixture g;
    for (std::size_t i = 0; i < n; ++i) g.positions.push_back({float(i), float(i % 3), 0});
    return g;
}

Bytes ext(std::vector<Bytes> plugins) { return rw_container(kExtension, plugins); }

// --- Struct layout -----------------------------------------------------------

TEST(DffGeometry, TriangleRecordVertexOrderAndMaterial) {
    GeometryFixture g = positions_only(5);
    // A record f0 f1 f2 f3 yields the triple (f1, f0, f3) under material f2: {1, 2, 3, 4} gives
    // indices 2, 1, 4 under material 3. The second record names vertex 5 of 5 and is left out, so
    // the third becomes split 1.
    g.triangles = {{1, 2, 3, 4}, {0, 1, 3, 5}, {0, 1, 7, 2}};  // the second names vertex 5 == vertex_count
    Parsed p = parse_geometry(geometry(g));
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.g.mesh_splits.size(), 2u);
    EXPECT_EQ(p.g.mesh_splits[0].material_index, 3u);
    EXPECT_EQ(p.g.mesh_splits[0].indices, (Indices{2, 1, 4}));
    EXPECT_EQ(p.g.mesh_splits[1].material_index, 7u);
    EXPECT_EQ(p.g.mesh_splits[1].indices, (Indices{1, 0, 2}));
}

// The two lower stamps are written with the 12 legacy surface bytes and the two higher without.
// Prelit colour 2 and position 2 are read after those bytes, so a skip of the wrong length at any
// stamp would shift both checks.
TEST(DffGeometry, LegacySurfaceBytesBelowVersion34000) {
    struct Case { std::uint32_t stamp; bool legacy; };
    for (const Case c : {Case{0x0310, true}, Case{0x0FFFFFFF, true}, Case{0x1000FFFF, false}, Case{0x1803FFFF, false}}) {
        GeometryFixture g = positions_only(3);
        g.flags = 0x02 | 0x08;
        g.stamp = c.stamp;
        g.legacy = c.legacy;
        g.prelit = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
        Parsed p = parse_geometry(geometry(g));
        ASSERT_TRUE(p.ok) << std::hex << c.stamp;
        ASSERT_EQ(p.g.prelit_colors.size(), 3u);
        EXPECT_EQ(p.g.prelit_colors[2].r, 9);
        EXPECT_EQ(p.g.prelit_colors[2].a, 12);
        EXPECT_FLOAT_EQ(p.g.positions[2].x, 2.0f);
    }
}

// Only the 0x40 bit decides modulate_material_color across these sets, and format_flags keeps the
// whole word; prelit, two UV sets or normals are written whenever 0x08, 0x80 or 0x10 is set, so
// each Struct parses in full.
TEST(DffGeometry, ModulateMaterialColourFlag) {
    struct Case { std::uint32_t flags; bool modulate; };
    for (const Case c : {Case{0x02, false}, Case{0x42, true}, Case{0x02 | 0x08 | 0x10 | 0x20 | 0x80, false},
                         Case{0x02 | 0x40 | 0x1000000, true}}) {
        GeometryFixture g = positions_only(3);
        g.flags = c.flags;
        if (c.flags & 0x08) g.prelit.assign(3, {1, 2, 3, 4});
        if (c.flags & 0x80) g.uv_sets.assign(2, std::vector<std::array<float, 2>>(3));
        if (c.flags & 0x10) g.normals.assign(3, {0, 0, 1});
        Parsed p = parse_geometry(geometry(g));
        ASSERT_TRUE(p.ok) << std::hex << c.flags;
        EXPECT_EQ(p.g.modulate_material_color, c.modulate) << std::hex << c.flags;
        EXPECT_EQ(p.g.format_flags, c.flags);
    }
}

TEST(DffGeometry, ThreeUvSetsKeepTheFirst) {
    GeometryFixture g = positions_only(2);
    // The UV set count 3 sits at bit 16 beside 0x04. Only set 0 reaches uvs, and the positions and
    // triangle read afterwards show that all three sets were stepped over.
    g.flags = 0x02 | (3u << 16) | 0x04;
    g.uv_sets = {{{0.1f, 0.2f}, {0.3f, 0.4f}}, {{9, 9}, {9, 9}}, {{8, 8}, {8, 8}}};
    g.triangles = {{0, 1, 0, 1}};
    Parsed p = parse_geometry(geometry(g));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.g.uv_set_count, 3u);
    EXPECT_TRUE(p.g.has_uvs);
    ASSERT_EQ(p.g.uvs.size(), 2u);
    EXPECT_FLOAT_EQ(p.g.uvs[1].x, 0.3f);
    EXPECT_FLOAT_EQ(p.g.uvs[1].y, 0.4f);
    ASSERT_EQ(p.g.positions.size(), 2u);  // the table and target after the sets were found
    EXPECT_FLOAT_EQ(p.g.positions[1].x, 1.0f);
    ASSERT_EQ(p.g.mesh_splits.size(), 1u);
    EXPECT_EQ(p.g.mesh_splits[0].indices, (Indices{1, 0, 1}));
}

TEST(DffGeometry, NativeGeometryIsAcceptedWithoutVertexExtras) {
    GeometryFixture g = positions_only(3);
    // With 0x1000000 set, no prelit, UV or triangle bytes are written despite 0x08 and 0x04, and
    // the parse still succeeds; the Bin Mesh yields no splits, no normals are generated and one
    // severity-1 warning comes out.
    g.flags = 0x02 | 0x08 | 0x04 | 0x1000000;
    g.children = {ext({bin_mesh(false, {{0, {0, 1, 2}}})})};
    Parsed p = parse_geometry(geometry(g));  // no prelit, UV or table bytes written
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.g.is_native);
    EXPECT_EQ(p.g.positions.size(), 3u);
    EXPECT_TRUE(p.g.mesh_splits.empty());
    EXPECT_TRUE(p.g.prelit_colors.empty());
    EXPECT_TRUE(p.g.uvs.empty());
    EXPECT_TRUE(p.g.normals.empty());
    ASSERT_EQ(p.warnings.size(), 1u);
    EXPECT_EQ(p.warnings[0][0], '1');
}

TEST(DffGeometry, MorphTargets) {
    // Builds the Struct by hand with no triangles, two vertices and the declared target count.
    // Target k's sphere has x = 100k and radius 7, followed by its two flag words and two vertices
    // of data for each flag set, so a value read from a later target shows up as x of 100 or more.
    auto build = [](std::uint32_t declared, const std::vector<std::pair<bool, bool>>& targets) {
        ByteWriter w;
        w.u32(0x02).u32(0).u32(2).u32(declared);
        float base = 0;
        for (auto [pos, nrm] : targets) {
            w.f32(base).f32(0).f32(0).f32(7).u32(pos).u32(nrm);
            if (pos) w.f32(base).f32(1).f32(2).f32(base).f32(3).f32(4);
            if (nrm) w.f32(0).f32(1).f32(0).f32(0).f32(1).f32(0);
            base += 100;
        }
        return rw_container(kGeometry, {rw_chunk(kStruct, w.bytes)});
    };
    // M = 3: only target 0 stored; later targets skipped by their own words.
    Parsed p = parse_geometry(build(3, {{true, false}, {true, true}, {false, true}}));
    ASSERT_TRUE(p.ok);
    EXPECT_FLOAT_EQ(p.g.positions[0].x, 0.0f);
    EXPECT_FLOAT_EQ(p.g.bounding_sphere[3], 7.0f);
    EXPECT_FALSE(p.g.has_normals);
    EXPECT_EQ(p.g.normals.size(), 2u);  // generated
    // M = 0: no positions, nothing generated.
    p = parse_geometry(build(0, {}));
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.g.positions.empty());
    EXPECT_TRUE(p.g.normals.empty());
    EXPECT_TRUE(p.g.uvs.empty());
    // Target 0 with normals but no positions: normals stored, none generated.
    p = parse_geometry(build(1, {{false, true}}));
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.g.positions.empty());
    EXPECT_TRUE(p.g.has_normals);
    EXPECT_TRUE(p.warnings.empty());
    // More targets declared than present: the geometry is dropped.
    p = parse_geometry(build(2, {{true, true}}));
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.warnings.at(0), "1 Truncated Geometry morph target header.");
}

TEST(DffGeometry, FatalStructProblems) {
    GeometryFixture base = positions_only(4);
    base.flags = 0x02 | 0x08 | 0x04;
    base.prelit.assign(4, {1, 1, 1, 1});
    base.uv_sets = {std::vector<std::array<float, 2>>(4)};
    base.triangles = {{0, 1, 0, 2}};
    const Bytes st = geometry_struct(base);
    // keep bytes of the full Struct, rewrapped as a Geometry with no other children.
    auto cut = [&](std::size_t keep) {
        return rw_container(kGeometry, {rw_chunk(kStruct, Bytes(st.begin(), st.begin() + keep))});
    };
    struct Case { Bytes file; const char* message; };
    // Each cut stops one byte short of a section's end: header 16, prelit 4 x 4 = 16, one UV set 4
    // x 8 = 32, one triangle 8, morph header 24, positions 4 x 12 = 48. E.g. 16 + 16 + 31 stops
    // one byte short of the UV bytes. The two bounds cases exceed by one the counts, 2000000 and
    // 4000000, that pass below.
    const Case cases[] = {
        {rw_container(kGeometry, {rw_chunk(kString, {})}), "Geometry chunk missing Struct."},
        {cut(15), "Truncated Geometry Struct header."},
        {rw_container(kGeometry, {rw_chunk(kStruct, Bytes(st.begin(), st.begin() + 16), 0x0310)}, 0x0310),
         "Truncated legacy Geometry surface properties."},
        {cut(16 + 15), "Truncated Geometry prelit vertex colors."},
        {cut(16 + 16 + 31), "Truncated Geometry UV coordinates."},
        {cut(16 + 16 + 32 + 7), "Truncated Geometry triangle table."},
        {cut(16 + 16 + 32 + 8 + 23), "Truncated Geometry morph target header."},
        {cut(16 + 16 + 32 + 8 + 24 + 47), "Truncated Geometry vertex positions."},
        {geometry(GeometryFixture{.vertex_count = 2000001}), "Geometry vertex or triangle count exceeds safety bounds."},
        {rw_container(kGeometry, {rw_chunk(kStruct, ByteWriter{}.u32(0).u32(4000001).u32(0).u32(0).bytes)}),
         "Geometry vertex or triangle count exceeds safety bounds."},
    };
    // Every case fails and leaves exactly one severity-1 warning, read back through the side
    // parse.
    for (const Case& c : cases) {
        Parsed p = parse_geometry(c.file);
        EXPECT_FALSE(p.ok) << c.message;
        EXPECT_EQ(p.warnings, std::vector<std::string>{std::string("1 ") + c.message});
    }
    // The limits themselves pass (native skips the table the count would need).
    EXPECT_TRUE(parse_geometry(geometry(GeometryFixture{.vertex_count = 2000000})).ok);
    EXPECT_TRUE(parse_geometry(rw_container(kGeometry, {rw_chunk(kStruct, ByteWriter{}.u32(0x1000000).u32(4000000).u32(0).u32(0).bytes)})).ok);
    // Normals word set without the bytes.
    GeometryFixture n = positions_only(2);
    // One normal for two vertices writes 12 of the 24 normal bytes while positions are complete,
    // so only the normals read falls short.
    n.normals = {{0, 0, 1}};
    Parsed p = parse_geometry(geometry(n));
    EXPECT_EQ(p.warnings, std::vector<std::string>{"1 Truncated Geometry vertex normals."});
}

TEST(DffGeometry, GeneratedNormalsAndZeroUvs) {
    GeometryFixture g = positions_only(0);
    g.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}};  // vertex 3 is in no triangle
    // Its face normal is +z; vertex 3, in no triangle, is expected to come out as +z as well, and
    // uvs gets one zero entry per vertex though no UV set was written.
    g.triangles = {{1, 0, 0, 2}};  // triangle (0, 1, 2): counter-clockwise, +z
    Parsed p = parse_geometry(geometry(g));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.warnings, std::vector<std::string>{"0 Geometry lacked vertex normals; smooth normals generated for shading."});
    ASSERT_EQ(p.g.normals.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(p.g.normals[i].z, 1.0f) << i;
        EXPECT_FLOAT_EQ(p.g.normals[i].x, 0.0f) << i;
    }
    EXPECT_FALSE(p.g.has_normals);
    ASSERT_EQ(p.g.uvs.size(), 4u);
    EXPECT_EQ(p.g.uvs[3].x, 0.0f);
}

TEST(DffGeometry, ChildChunksAndTruncation) {
    // An unknown child and an unknown plugin are passed over; a truncated trailing child
    // keeps the geometry and its materials.
    GeometryFixture g = quad();
    // The last child, a bare Extension header claiming 40 bytes, is the truncated one; the unknown
    // chunk and plugin before it give no warning.
    g.children = {rw_chunk(0x253F2F3, {1, 2, 3}), material_list({MaterialFixture{}}),
                  ext({rw_chunk(0x0116, {9, 9}), bin_mesh(false, {{4, {0, 1, 2}}})}), rw_header(kExtension, 40)};
    Parsed p = parse_geometry(geometry(g));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.g.materials.size(), 1u);
    ASSERT_EQ(p.g.mesh_splits.size(), 1u);
    EXPECT_EQ(p.g.mesh_splits[0].material_index, 4u);  // the Bin Mesh wins over the table
    EXPECT_EQ(p.warnings, std::vector<std::string>{"0 Truncated sub-chunk inside Geometry."});

    // Stray bytes after the last child, inside the Geometry and inside an Extension.
    for (std::size_t stray : {1u, 11u}) {
        g.children = {Bytes(stray, 0)};
        EXPECT_EQ(parse_geometry(geometry(g)).warnings, std::vector<std::string>{"0 Truncated sub-chunk inside Geometry."});
        // With the stray bytes inside the Extension, the MaterialList after it must still be read.
        g.children = {ext({Bytes(stray, 0)}), material_list({MaterialFixture{}})};
        p = parse_geometry(geometry(g));
        EXPECT_EQ(p.warnings, std::vector<std::string>{"0 Truncated plugin chunk inside Geometry Extension."});
        EXPECT_EQ(p.g.materials.size(), 1u);  // the outer walk went on
    }
}

// --- Bin Mesh ----------------------------------------------------------------

TEST(DffBinMesh, StripsAndLists) {
    struct Case { bool strips; std::uint32_t vertices; Indices in; Indices out; };
    // Strips take each run of three and swap the last two at odd starts: {0, 1, 2, 3, 4} gives (0,
    // 1, 2), (1, 3, 2), (2, 3, 4). Triples with a repeated index are dropped from strips, so {0,
    // 1, 2, 2, 3, 4} keeps (0, 1, 2) and the odd-start (2, 4, 3). Lists keep (5, 5, 6) with its
    // repeat, drop a trailing partial triple and any triple naming a vertex at or past the count,
    // as 10 of 10.
    const Case cases[] = {
        {true, 5, {0, 1, 2, 3, 4}, {0, 1, 2, 1, 3, 2, 2, 3, 4}},
        {true, 5, {0, 1, 2, 2, 3, 4}, {0, 1, 2, 2, 4, 3}},
        {true, 4, {0, 1, 2, 3, 4, 0, 1, 2, 3}, {0, 1, 2, 1, 3, 2, 0, 2, 1, 1, 2, 3}},  // triples naming 4 skipped
        {false, 10, {5, 5, 6, 7, 8, 9, 1}, {5, 5, 6, 7, 8, 9}},
        {false, 10, {1, 2, 10, 3, 4, 5}, {3, 4, 5}},
        {true, 5, {0, 1}, {}},
        {false, 5, {0, 1}, {}},
        {true, 5, {}, {}},
        {true, 3, {0, 0, 1, 1}, {}},
    };
    for (const Case& c : cases) {
        GeometryFixture g = positions_only(c.vertices);
        g.children = {ext({bin_mesh(c.strips, {{200, c.in}})})};
        Parsed p = parse_geometry(geometry(g));
        ASSERT_TRUE(p.ok);
        if (c.out.empty()) {
            EXPECT_TRUE(p.g.mesh_splits.empty()) << ::testing::PrintToString(c.in);
        } else {
            ASSERT_EQ(p.g.mesh_splits.size(), 1u) << ::testing::PrintToString(c.in);
            EXPECT_EQ(p.g.mesh_splits[0].indices, c.out) << ::testing::PrintToString(c.in);
            EXPECT_EQ(p.g.mesh_splits[0].material_index, 200u);
        }
    }
}

// The record {0, 1, 5, 2} puts the triangle table's single triangle under material 5, the value
// the fallback cases below look for.
TEST(DffBinMesh, DamagedPluginsKeepWhatWasRead) {
    GeometryFixture g = positions_only(4);
    g.flags |= 0x10;
    g.normals.assign(4, {0, 0, 1});
    g.triangles = {{0, 1, 5, 2}};
    const Bytes good = bin_mesh(false, {{1, {0, 1, 2}}, {2, {1, 2, 3}}});

    // A split count above 4096 leaves the earlier plugin's splits; 4096 is accepted.
    ByteWriter many;
    many.u32(0).u32(4097).u32(0);
    g.children = {ext({good, rw_chunk(kBinMesh, many.bytes)})};
    Parsed p = parse_geometry(geometry(g));
    EXPECT_EQ(p.g.mesh_splits.size(), 2u);
    EXPECT_EQ(p.warnings, std::vector<std::string>{"0 Unreasonable BinMesh split count."});
    ByteWriter max;
    max.u32(0).u32(4096).u32(0);
    // Each of the 4096 splits holds indices 0, 1, 2 under material i; the header's total word is
    // 0, and all splits still load.
    for (int i = 0; i < 4096; ++i) max.u32(3).u32(i).u32(0).u32(1).u32(2);
    g.children = {ext({rw_chunk(kBinMesh, max.bytes)})};
    EXPECT_EQ(parse_geometry(geometry(g)).g.mesh_splits.size(), 4096u);

    // Cut inside the third split's indices: two splits and one note.
    Bytes three = bin_mesh(false, {{0, {0, 1, 2}}, {1, {1, 2, 3}}, {2, {0, 2, 3}}});
    // The payload is a 12-byte header and three splits of 8 + 12 bytes, 72 in all; dropping 4
    // bytes cuts the third split's last index, and three[4] takes the shortened size less 12, the
    // new payload length of 68.
    three.resize(three.size() - 4);
    three[4] = static_cast<std::uint8_t>(three.size() - 12);
    g.children = {ext({three})};
    p = parse_geometry(geometry(g));
    EXPECT_EQ(p.g.mesh_splits.size(), 2u);
    EXPECT_EQ(p.warnings, std::vector<std::string>{"0 Truncated BinMesh index stream."});

    // Header and split-header cuts; a plugin with no split leaves room for the table.
    struct Case { Bytes payload; const char* message; };
    // The first payload stops after the split count, before the total; the second gives a split's
    // index count but no material word.
    const Case cases[] = {
        {ByteWriter{}.u32(0).u32(1).bytes, "0 Truncated BinMesh PLG header."},
        {ByteWriter{}.u32(0).u32(1).u32(3).u32(3).bytes, "0 Truncated BinMesh split header."},
    };
    for (const Case& c : cases) {
        g.children = {ext({rw_chunk(kBinMesh, c.payload)})};
        p = parse_geometry(geometry(g));
        EXPECT_EQ(p.warnings, std::vector<std::string>{c.message});
        ASSERT_EQ(p.g.mesh_splits.size(), 1u);
        EXPECT_EQ(p.g.mesh_splits[0].material_index, 5u);  // built from the table
    }
}

// --- materials ---------------------------------------------------------------

std::vector<DffMaterial> materials_of(const Bytes& list, std::vector<std::string>* warnings = nullptr) {
    // The list becomes the only child of a quad Geometry; EXPECT_TRUE reports a failed parse
    // without stopping the caller.
    GeometryFixture g = quad();
    g.children = {list};
    Parsed p = parse_geometry(geometry(g));
    EXPECT_TRUE(p.ok);
    if (warnings) *warnings = p.warnings;
    return p.g.materials;
}

TEST(DffMaterials, IndexEntriesCopiesAndDefaults) {
    const MaterialFixture red{.color = {255, 0, 0, 255}, .textured = 1, .texture = "wheel", .mask = "wheelm"};
    const MaterialFixture blue{.color = {0, 0, 255, 128}};
    std::vector<std::string> w;
    // Entry -1 takes the next Material chunk and entry 0 copies material 0; entries 5 and -2 name
    // no earlier material and get a default one, with green 255, untextured, ambient 1 and no
    // texture.
    std::vector<DffMaterial> m = materials_of(material_list({-1, 0, -1, 5, -2}, {red, blue}), &w);
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[1].texture_name, "wheel");  // copy of material 0, names included
    EXPECT_EQ(m[1].mask_name, "wheelm");
    EXPECT_EQ(m[1].color.r, 255);
    EXPECT_EQ(m[2].color.b, 255);
    EXPECT_EQ(m[2].color.a, 128);
    for (int i : {3, 4}) {
        EXPECT_EQ(m[i].color.g, 255);
        EXPECT_FALSE(m[i].is_textured);
        EXPECT_FLOAT_EQ(m[i].ambient, 1.0f);
        EXPECT_TRUE(m[i].texture_name.empty());
    }
    EXPECT_TRUE(w.empty());

    // Fewer Material chunks than -1 entries.
    m = materials_of(material_list({-1, -1, 0}, {red}), &w);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].texture_name, "wheel");
    EXPECT_TRUE(m[1].texture_name.empty());
    EXPECT_TRUE(m[2].texture_name.empty());  // later copies are not made
    EXPECT_EQ(w, std::vector<std::string>{"0 Missing Material chunk in MaterialList."});
}

TEST(DffMaterials, CountLimits) {
    std::vector<std::string> w;
    // 4097 entries drops the whole list with a severity-1 note; a count of 3 with two entry words
    // fails the same way, while 4096 entries of -2 give 4096 defaults and no note.
    EXPECT_TRUE(materials_of(material_list(std::vector<std::int32_t>(4097, -2), {}), &w).empty());
    EXPECT_EQ(w, std::vector<std::string>{"1 Invalid or truncated MaterialList count."});
    EXPECT_TRUE(materials_of(rw_container(kMaterialList, {rw_chunk(kStruct, ByteWriter{}.u32(3).i32(-1).i32(-1).bytes)}), &w).empty());
    EXPECT_EQ(w, std::vector<std::string>{"1 Invalid or truncated MaterialList count."});
    EXPECT_EQ(materials_of(material_list(std::vector<std::int32_t>(4096, -2), {}), &w).size(), 4096u);
    EXPECT_TRUE(w.empty());
}

TEST(DffMaterials, StructAndTextureLayouts) {
    // 16-byte Struct: no surface properties; textured 0 with a Texture still names it.
    std::vector<std::string> w;
    std::vector<DffMaterial> m = materials_of(
        material_list({MaterialFixture{.textured = 0, .surface = false, .texture = "rim"},
                       MaterialFixture{.textured = 2, .ambient = 0.125f}}),
        &w);
    // A textured word of 2 also counts as textured; specular 0.25 and diffuse 0.75 are the
    // fixture's fixed surface values.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_FLOAT_EQ(m[0].ambient, 1.0f);
    EXPECT_FLOAT_EQ(m[0].diffuse, 1.0f);
    EXPECT_FALSE(m[0].is_textured);
    EXPECT_EQ(m[0].texture_name, "rim");  // trailing NULs removed
    EXPECT_EQ(m[0].mask_name, "");
    EXPECT_FLOAT_EQ(m[1].ambient, 0.125f);
    EXPECT_FLOAT_EQ(m[1].specular, 0.25f);
    EXPECT_FLOAT_EQ(m[1].diffuse, 0.75f);
    EXPECT_TRUE(m[1].is_textured);
    EXPECT_TRUE(w.empty());

    // Texture: Struct, Extension, String -> the String is the mask; a Texture without Struct.
    const Bytes struct16 = rw_chunk(kStruct, ByteWriter{}.u32(0).u32(0xFF0000FF).u32(0).u32(1).bytes);
    const Bytes odd_texture = rw_container(kTexture, {rw_chunk(kStruct, ByteWriter{}.u32(7).bytes), rw_chunk(kExtension, {}),
                                                      rw_chunk(kString, ByteWriter{}.text("maskonly").bytes)});
    const Bytes no_struct_texture = rw_container(kTexture, {rw_chunk(kString, ByteWriter{}.text("x").bytes)});
    // Material 0's first Texture yields only a mask and filter 7, and its second, with no Struct,
    // adds a note without changing the names. Material 1 has no Struct and keeps every default;
    // material 2 is cut after two colour bytes, so b stays at its default 255. Material 3's
    // Texture header claims 99 bytes that are not there, giving the last note while the Struct's
    // textured word stays.
    m = materials_of(rw_container(kMaterialList, {rw_chunk(kStruct, ByteWriter{}.u32(4).i32(-1).i32(-1).i32(-1).i32(-1).bytes),
                                                  rw_container(kMaterial, {struct16, odd_texture, no_struct_texture}),
                                                  rw_container(kMaterial, {rw_chunk(kString, {})}),
                                                  rw_container(kMaterial, {rw_chunk(kStruct, ByteWriter{}.u32(0).u8(1).u8(2).bytes)}),
                                                  rw_container(kMaterial, {struct16, rw_header(kTexture, 99)})}),
                     &w);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].texture_name, "");
    EXPECT_EQ(m[0].mask_name, "maskonly");
    EXPECT_EQ(m[0].texture_filter_flags, 7u);
    EXPECT_EQ(m[0].color.r, 0xFF);
    EXPECT_EQ(m[0].color.b, 0x00);
    EXPECT_EQ(m[2].color.r, 1);  // colour bytes read before the cut stay
    EXPECT_EQ(m[2].color.g, 2);
    EXPECT_EQ(m[2].color.b, 255);
    EXPECT_TRUE(m[3].is_textured);
    EXPECT_EQ(w, (std::vector<std::string>{"0 Texture chunk missing Struct header.", "0 Material chunk missing Struct.",
                                           "0 Truncated Material Struct.", "0 Truncated child chunk inside Material."}));
}

TEST(DffMaterials, CopiesCannotMultiplyAHugeName) {
    // One material with a 64 KiB name copied 4095 times would hold 256 MiB of names.
    const std::string big(65536, 'n');
    // All 4096 entries copy material 0 with its 64 KiB name: full copies would total 4096 x 65536
    // = 256 MiB, while the 64 MiB limit lets fewer than 1024 entries hold the whole name.
    std::vector<std::int32_t> entries(4096, 0);
    entries[0] = -1;
    std::vector<DffMaterial> m = materials_of(material_list(entries, {MaterialFixture{.texture = big}}));
    ASSERT_EQ(m.size(), 4096u);
    std::uint64_t held = 0;
    for (const DffMaterial& mat : m) held += mat.texture_name.size();
    EXPECT_LT(held, 64u * 1024 * 1024);
    EXPECT_EQ(m[1].texture_name, big);  // early copies still repeat it
}

// --- statistics ----------------------------------------------------------------

TEST(DffStats, TotalsAndTextureNames) {
    // Geometry a has 8 vertices and b 4, giving 12; only a has triangles. The materials are a's
    // three and b's one; "wall" differs from "Wall" only in case and is left out, the first
    // spelling is kept, and the textured material without a Texture adds no name.
    GeometryFixture a = positions_only(8);
    a.triangles = {{0, 1, 0, 2}, {2, 3, 0, 4}};
    a.children = {material_list({MaterialFixture{.texture = "Wall"}, MaterialFixture{.texture = "wall"},
                                 MaterialFixture{.textured = 1}})};
    GeometryFixture b = positions_only(4);
    b.children = {material_list({MaterialFixture{.texture = "WALL01"}})};
    fs::Result<DffModel> r = DffParser::parse_bytes(clump({geometry_list({geometry(a), geometry(b)})}), "m");
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r.value->total_vertices, 12u);
    EXPECT_EQ(r.value->total_triangles, 2u);
    EXPECT_EQ(r.value->total_materials, 4u);
    EXPECT_EQ(r.value->texture_names, (std::vector<std::string>{"Wall", "WALL01"}));
}

// The frame moves geometry one's point (1, 2, 3) by 10 along x, so min.x is 11. Frame -1 and frame
// 1, which does not exist in a one-frame list, leave their geometry in place; geometry indices 2
// and -1 name nothing, so the bounds are not valid.
TEST(DffStats, ModelBoundsFollowAtomics) {
    const Bytes frames = frame_list({{.position = {10, 0, 0}}});
    GeometryFixture one;
    one.positions = {{1, 2, 3}};
    GeometryFixture two;
    two.positions = {{-4, 0, 0}, {0, 0, 4}};
    const Bytes geos = geometry_list({geometry(one), geometry(two)});
    auto bounds = [&](std::vector<Bytes> atomics) {
        atomics.insert(atomics.begin(), geos);
        atomics.insert(atomics.begin(), frames);
        return DffParser::parse_bytes(clump(atomics), "m").value->bounds;
    };
    DffBounds b = bounds({atomic(0, 0)});  // moved by the frame
    ASSERT_TRUE(b.valid);
    EXPECT_FLOAT_EQ(b.min.x, 11.0f);
    EXPECT_FLOAT_EQ(b.radius, 0.0f);
    b = bounds({atomic(-1, 0), atomic(1, 1)});  // invalid frames place untransformed
    EXPECT_FLOAT_EQ(b.min.x, -4.0f);
    EXPECT_FLOAT_EQ(b.max.x, 1.0f);
    EXPECT_FLOAT_EQ(b.max.z, 4.0f);
    EXPECT_FALSE(bounds({atomic(0, 2), atomic(0, -1)}).valid);  // only invalid geometries
    b = bounds({});  // no atomics: union of raw positions
    EXPECT_FLOAT_EQ(b.min.x, -4.0f);
    EXPECT_FLOAT_EQ(b.max.y, 2.0f);

    // A bare Geometry file gives per-geometry bounds as well: one point gives centre y 2 and
    // radius 0.
    fs::Result<DffModel> single = DffParser::parse_bytes(geometry(one), "m");
    const DffBounds& g = single.value->geometries[0].bounds;
    ASSERT_TRUE(g.valid);
    EXPECT_FLOAT_EQ(g.center.y, 2.0f);
    EXPECT_FLOAT_EQ(g.radius, 0.0f);
}

TEST(DffStats, NonFinitePositionsStayOutOfBounds) {
    GeometryFixture g;
    const float inf = std::numeric_limits<float>::infinity();
    // The NaN and infinite points are left out, so only (1, 1, 1) and (-1, -1, -1) set the bounds.
    g.positions = {{std::nanf(""), 0, 0}, {1, 1, 1}, {inf, 2, 2}, {-1, -1, -1}};
    fs::Result<DffModel> r = DffParser::parse_bytes(geometry(g), "m");
    ASSERT_TRUE(r.is_ok());
    for (const DffBounds& b : {r.value->geometries[0].bounds, r.value->bounds}) {
        ASSERT_TRUE(b.valid);
        EXPECT_FLOAT_EQ(b.min.x, -1.0f);
        EXPECT_FLOAT_EQ(b.max.x, 1.0f);
        EXPECT_TRUE(std::isfinite(b.radius));
    }
    g.positions = {{std::nanf(""), 0, 0}};
    EXPECT_FALSE(DffParser::parse_bytes(geometry(g), "m").value->bounds.valid);

    // Placement by a frame can make finite positions non-finite (NaN rotation, overflow):
    // those points stay out of the model bounds as well.
    g.positions = {{1, 1, 1}, {-1, -1, -1}};
    const Bytes geos = geometry_list({geometry(g)});
    struct Case { FrameFixture frame; bool valid; };
    // With the 3e38 rotation, (1, 1, 1) maps to x about 6e38, past the float maximum of about
    // 3.4e38, and (-1, -1, -1) to the negative of that, so no finite point remains. A 1e38 shift
    // keeps both points finite and the bounds valid.
    const Case cases[] = {
        {{.rotation = {std::nanf(""), 0, 0, 0, 1, 0, 0, 0, 1}}, false},
        {{.rotation = {3e38f, 0, 0, 3e38f, 1, 0, 0, 0, 1}}, false},  // x' = x*3e38 + y*3e38 overflows
        {{.position = {1e38f, 0, 0}}, true},
    };
    for (const Case& c : cases) {
        const DffBounds b = DffParser::parse_bytes(clump({frame_list({c.frame}), geos, atomic(0, 0)}), "m").value->bounds;
        EXPECT_EQ(b.valid, c.valid);
        if (b.valid) {
            EXPECT_LE(b.min.x, b.max.x);
            EXPECT_TRUE(std::isfinite(b.center.x));
        }
    }
}

}  // namespace
}  // namespace zedireve::core::rw
