/*
 * Runs DffParser on RenderWare chunk images built in memory by the fixture helpers, then checks
 * either the DffModel it returns or the error it reports. Most tests build a Clump, GeometryList,
 * FrameList, Atomic, Extension or UV animation dictionary, sometimes patch a header's size field,
 * and pass the bytes through parse_bytes under the name model.dff. ParseFile is the only test that
 * goes through parse_file, using real temporary files. Warnings are compared as "severity message"
 * strings built by messages(), so their order and severity both matter. Damaged-size cases must
 * match a reference parse of the intact file in frames, geometries, atomics, totals and bounds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "core/rw/DffFixtures.h"
#include "core/rw/DffParser.h"
#include "support/TxdWriter.h"

// Fixtures use designated initializers; the members left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zedireve::core::rw {
namespace {

using namespace test::dff;
using test::ByteWriter;
using test::Bytes;
using test::concat;
using test::rw_chunk;
using test::rw_container;
using test::rw_header;

// Wraps the given plugin chunks in one Extension container. ext({}) gives an Extension with no
// plugins, and model_with_extension places one last in the Clump.
Bytes ext(std::vector<Bytes> plugins) { return rw_container(kExtension, plugins); }

// Every in-memory parse uses the name model.dff, and ClumpModelEndToEnd checks that this name
// comes back as source_name.
fs::Result<DffModel> parse(const Bytes& b) { return DffParser::parse_bytes(b, "model.dff"); }

// On failure, the error message is attached to the failed expectation and an empty DffModel is
// returned. The calling test keeps running, and its later checks report what is missing.
DffModel parse_ok(const Bytes& b) {
    fs::Result<DffModel> r = parse(b);
    EXPECT_TRUE(r.is_ok()) << (r.error ? r.error->message : "");
    return r.value ? std::move(*r.value) : DffModel{};
}

// Renders each warning as its numeric severity, a space and its message, e.g. "0 Cycle detected in
// DFF FrameList hierarchy.", so one vector comparison checks order, severity and text together.
std::vector<std::string> messages(const DffModel& m) {
    std::vector<std::string> out;
    for (const DffWarning& w : m.warnings) out.push_back(std::to_string(w.severity) + " " + w.message);
    return out;
}

// Builds a Clump whose first child is a GeometryList of the given geometries, followed by any
// extra children. `more` is taken by value so the list can be inserted at its front.
Bytes clump_of(const std::vector<Bytes>& geometries, std::vector<Bytes> more = {}) {
    more.insert(more.begin(), geometry_list(geometries));
    return clump(more);
}

// The parser names this type as 0x2B in its unsupported-chunk detail when a file holds nothing but
// these dictionaries.
constexpr std::uint32_t kUvAnimDict = 0x2B;

// A UV animation dictionary: its Struct (animation count) and one animation chunk.
Bytes uv_anim_dictionary() {
    return rw_container(kUvAnimDict, {rw_chunk(kStruct, ByteWriter{}.u32(1).bytes), rw_chunk(0x1B, Bytes(40, 7))});
}

// --- top level ---------------------------------------------------------------

TEST(DffParser, TopLevelFailures) {
    // Each case must fail with no value. An empty detail string is expected where the failure
    // carries no chunk type.
    struct Case { Bytes bytes; const char* message; const char* detail; };
    // A Geometry whose vertex count the parser refuses. It fails the same way inside a Clump and
    // as a bare file, so an unparseable Geometry counts as no Geometry at all.
    const Bytes bad_geometry = geometry(GeometryFixture{.vertex_count = 2000001});
    // Eleven zero bytes are one short of a 12-byte chunk header, and a Clump header declaring 1
    // byte with nothing after it is truncated. The unsupported-chunk detail gives the type in
    // upper-case hex with at least two digits, as 0x05 and 0x253F2FE show.
    const Case cases[] = {
        {Bytes(11, 0), "File is too small to contain a RenderWare chunk header.", ""},
        {rw_header(kClump, 1), "Truncated or malformed top-level RenderWare chunk in DFF.", ""},
        {rw_chunk(0x16, {}), "Unsupported top-level DFF chunk (expected Clump 0x10 or Geometry 0x0F).", "Chunk type: 0x16"},
        {rw_chunk(0x05, {}), "Unsupported top-level DFF chunk (expected Clump 0x10 or Geometry 0x0F).", "Chunk type: 0x05"},
        {rw_chunk(0x1A, {}), "Unsupported top-level DFF chunk (expected Clump 0x10 or Geometry 0x0F).", "Chunk type: 0x1A"},
        {rw_chunk(kNodeName, {}), "Unsupported top-level DFF chunk (expected Clump 0x10 or Geometry 0x0F).",
         "Chunk type: 0x253F2FE"},
        {clump({frame_list({{}}), geometry_list({bad_geometry}), atomic(0, 0)}),
         "DFF archive contains no parseable Geometry chunks.", ""},
        {bad_geometry, "DFF archive contains no parseable Geometry chunks.", ""},
    };
    for (const Case& c : cases) {
        fs::Result<DffModel> r = parse(c.bytes);
        ASSERT_FALSE(r.is_ok());
        EXPECT_FALSE(r.value.has_value());
        EXPECT_EQ(r.error->message, c.message);
        EXPECT_EQ(r.error->detail, c.detail);
    }
}

// Map objects with animated textures: UV animation dictionaries, then the model.
TEST(DffParser, UvAnimationDictionariesBeforeTheModel) {
    // One dictionary with a single animation, and one empty dictionary that is only a bare header.
    const Bytes uv = uv_anim_dictionary();
    const Bytes uv_empty = rw_chunk(kUvAnimDict, {});
    const Bytes model = clump_of({geometry(quad()), geometry(quad())}, {frame_list({{}, {.position = {0, 0, 5}, .parent = 0}}),
                                                                        atomic(1, 1)});
    // The note has severity 0 and appears once, however many dictionaries come first, as the file
    // with two dictionaries shows.
    const std::vector<std::string> uv_note{"0 UV animation dictionary present; UV animations are not shown."};

    for (const Bytes& file : {concat({uv, model}), concat({uv, uv_empty, model})}) {
        DffModel m = parse_ok(file);
        EXPECT_EQ(messages(m), uv_note);
        EXPECT_EQ(m.file_size_bytes, file.size());
        EXPECT_EQ(m.rw_version, 0x36003u);
        EXPECT_EQ(m.frames.size(), 2u);
        EXPECT_EQ(m.geometries.size(), 2u);
        ASSERT_EQ(m.atomics.size(), 1u);
        EXPECT_EQ(m.atomics[0].geometry_index, 1);
        // Both quads count, 4 + 4 = 8, even though the only Atomic uses geometry 1.
        EXPECT_EQ(m.total_vertices, 8u);
        // The bounds come from geometry 1 placed by frame 1 at z = 5, so the quad's z of 0 becomes
        // 5.
        EXPECT_FLOAT_EQ(m.bounds.min.z, 5.0f);
    }
    // Dictionaries may also come before a bare Geometry, with the same note.
    DffModel bare = parse_ok(concat({uv, geometry(quad())}));
    EXPECT_EQ(messages(bare), uv_note);
    EXPECT_EQ(bare.geometries.size(), 1u);

    struct Case { Bytes bytes; const char* message; const char* detail; };
    const char* const unsupported = "Unsupported top-level DFF chunk (expected Clump 0x10 or Geometry 0x0F).";
    const char* const truncated = "Truncated or malformed top-level RenderWare chunk in DFF.";
    // Byte 4 is the lowest byte of the dictionary's little-endian size field.
    Bytes uv_overrun = uv;
    uv_overrun[4] += 1;  // declares one byte more than the file holds
    // When nothing follows the dictionaries, or the next chunk is neither Clump nor Geometry, the
    // error names the chunk where the model was expected: the last dictionary (0x2B) or the
    // texture chunk (0x15). A short or oversized chunk after them counts as truncated, unlike
    // trailing bytes after a complete model.
    const Case cases[] = {
        {uv, unsupported, "Chunk type: 0x2B"},
        {concat({uv, uv_empty}), unsupported, "Chunk type: 0x2B"},
        {concat({uv, test::texture_native_chunk({})}), unsupported, "Chunk type: 0x15"},
        {uv_overrun, truncated, ""},
        {concat({uv, rw_header(kClump, 100)}), truncated, ""},
        {concat({uv, Bytes{1, 2, 3}}), truncated, ""},
    };
    for (const Case& c : cases) {
        fs::Result<DffModel> r = parse(c.bytes);
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, c.message);
        EXPECT_EQ(r.error->detail, c.detail);
    }
}

TEST(DffParser, ClumpModelEndToEnd) {
    GeometryFixture g = quad();
    g.children = {material_list({MaterialFixture{.color = {10, 20, 30, 40}, .textured = 1, .texture = "body", .mask = "bodym"}})};
    // Only the first Clump is read. The three stray bytes and the second Clump, which holds two
    // geometries, are skipped, so one geometry is expected.
    const Bytes file = concat({clump_of({geometry(g)}, {frame_list({{.name = "root"}, {.position = {0, 0, 5}, .parent = 0, .name = "child"}}),
                                                        atomic(1, 0)}),
                               Bytes{1, 2, 3}, clump_of({geometry(g), geometry(g)})});  // trailing bytes are ignored
    DffModel m = parse_ok(file);
    EXPECT_EQ(m.source_name, "model.dff");
    EXPECT_EQ(m.file_size_bytes, file.size());
    EXPECT_EQ(m.rw_version, 0x36003u);
    EXPECT_TRUE(m.warnings.empty()) << ::testing::PrintToString(messages(m));
    ASSERT_EQ(m.frames.size(), 2u);
    EXPECT_EQ(m.frames[0].name, "root");
    EXPECT_EQ(m.frames[1].name, "child");
    ASSERT_EQ(m.geometries.size(), 1u);
    ASSERT_EQ(m.atomics.size(), 1u);
    // atomic(frame, geometry): atomic(1, 0) binds geometry 0 to frame 1, which moves the model's
    // bounds to z = 5.
    EXPECT_EQ(m.atomics[0].frame_index, 1);
    EXPECT_EQ(m.atomics[0].flags, 5u);
    const DffMaterial& mat = m.geometries[0].materials.at(0);
    EXPECT_EQ(mat.color.r, 10);
    EXPECT_EQ(mat.color.a, 40);
    EXPECT_TRUE(mat.is_textured);
    EXPECT_EQ(mat.texture_name, "body");
    EXPECT_EQ(mat.mask_name, "bodym");
    EXPECT_EQ(mat.texture_filter_flags, 0x1106u);
    EXPECT_FLOAT_EQ(mat.ambient, 0.5f);
    // Only the texture name is collected here. The mask name bodym stays on the material but is
    // not listed.
    EXPECT_EQ(m.texture_names, std::vector<std::string>{"body"});
    EXPECT_EQ(m.total_vertices, 4u);
    EXPECT_EQ(m.total_triangles, 2u);
    EXPECT_EQ(m.total_materials, 1u);
    ASSERT_TRUE(m.bounds.valid);
    EXPECT_FLOAT_EQ(m.bounds.min.z, 5.0f);  // placed by frame 1
    // A geometry's own bounds stay in its local space; only the model bounds apply frame
    // transforms.
    EXPECT_FLOAT_EQ(m.geometries[0].bounds.min.z, 0.0f);
}

TEST(DffParser, BareGeometryFile) {
    GeometryFixture g = quad();
    // A stamp other than the fixture default. With no Clump, rw_version is taken from this
    // Geometry's stamp.
    g.stamp = 0x1003FFFF;
    DffModel m = parse_ok(geometry(g));
    EXPECT_EQ(m.rw_version, 0x34003u);
    EXPECT_EQ(m.geometries.size(), 1u);
    EXPECT_TRUE(m.frames.empty());
    EXPECT_TRUE(m.atomics.empty());
    EXPECT_TRUE(m.bounds.valid);  // no atomics: raw positions
}

TEST(DffParser, ClumpStructureWarnings) {
    const Bytes good = geometry(quad());
    // Declared 2, holds 1 valid Geometry; a count of 0 never notes.
    EXPECT_EQ(messages(parse_ok(clump({geometry_list({good}, 2)}))),
              std::vector<std::string>{"0 GeometryList count mismatch against parsed geometries."});
    // A declared count of 0 is not compared with the number of geometries parsed.
    EXPECT_TRUE(parse_ok(clump({geometry_list({good}, 0)})).warnings.empty());

    // A GeometryList without Struct is skipped; the next one is read.
    DffModel m = parse_ok(clump({rw_container(kGeometryList, {good}), geometry_list({good})}));
    EXPECT_EQ(messages(m), std::vector<std::string>{"1 GeometryList missing Struct."});
    EXPECT_EQ(m.geometries.size(), 1u);

    // A truncated Geometry inside the list, then a Clump child running past the Clump.
    const Bytes list_cut = rw_container(kGeometryList, {rw_chunk(kStruct, ByteWriter{}.u32(1).bytes), good, rw_header(kGeometry, 100)});
    // The trailing Atomic header declaring 50 bytes runs past the Clump. The Atomic before it and
    // the whole Geometry survive, and each damaged chunk adds its own severity-1 note in the order
    // it is met.
    m = parse_ok(clump({list_cut, atomic(0, 0), rw_header(kAtomic, 50)}));
    EXPECT_EQ(messages(m), (std::vector<std::string>{"1 Truncated Geometry inside GeometryList.",
                                                     "1 Truncated child chunk inside Clump."}));
    EXPECT_EQ(m.geometries.size(), 1u);
    EXPECT_EQ(m.atomics.size(), 1u);

    // An Atomic whose Struct holds 8 bytes adds nothing and says nothing.
    m = parse_ok(clump({geometry_list({good}), rw_container(kAtomic, {rw_chunk(kStruct, ByteWriter{}.i32(0).i32(0).bytes)})}));
    EXPECT_TRUE(m.atomics.empty());
    EXPECT_TRUE(m.warnings.empty());
}

// The declared size of the chunk whose header starts at `header_at`.
Bytes with_chunk_size(Bytes file, std::size_t header_at, std::uint32_t size) {
    // Writes the 32-bit size little-endian into bytes 4 to 7 of the 12-byte header, just after the
    // 4-byte type. For example, 0x0100000C is written as 0C 00 00 01.
    for (int i = 0; i < 4; ++i) file[header_at + 4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    return file;
}

// The Clump's own header starts at offset 0.
Bytes with_clump_size(Bytes file, std::uint32_t size) { return with_chunk_size(std::move(file), 0, size); }

// The Clump's Struct follows the Clump's header.
Bytes with_clump_struct_size(Bytes file, std::uint32_t size) { return with_chunk_size(std::move(file), 12, size); }

constexpr std::uint32_t kRwStamp31 = 0x0310;  // a 3.1 file: old-form stamp
constexpr std::uint32_t kFalseStructSize = 0x0100000C;  // as protected models declare it for 12 bytes

// A whole model as RenderWare writes it: the Clump's Extension last.
Bytes model_with_extension(std::uint32_t stamp = test::kRwStamp36) {
    GeometryFixture g = quad();
    g.stamp = stamp;
    g.legacy = stamp == kRwStamp31;  // surface properties in the Geometry Struct before 3.4
    return clump({geometry_list({geometry(g), geometry(g)}), frame_list({{}, {.position = {0, 0, 5}, .parent = 0}}),
                  atomic(1, 0), atomic(0, 1), ext({})},
                 stamp);
}

// The game ignores a Clump's own size: too large, too small and zero read as the game reads them.
TEST(DffParser, FalseClumpSizeReadsTheChildren) {
    const Bytes good = model_with_extension();
    // The true Clump size: every byte after its 12-byte header.
    const std::uint32_t size = static_cast<std::uint32_t>(good.size() - 12);
    const DffModel reference = parse_ok(good);
    ASSERT_TRUE(reference.warnings.empty());
    const std::vector<std::string> note{"0 Clump size is wrong; read by its children's own sizes."};
    // Pads to the next multiple of 2048. If the file is already a multiple of 2048, a full 2048
    // bytes are added.
    const Bytes padding(2048 - good.size() % 2048, 0);  // as an archive entry's last sector
    struct Case { const char* what; Bytes file; std::vector<std::string> warnings; };
    // The false size may end inside the padding, past the end of the file, inside a child or right
    // after the Struct. In every case the children are read by their own sizes, and the result
    // must match the reference parse with the one note.
    const Case cases[] = {
        {"one byte too large", with_clump_size(good, size + 1), note},
        {"far too large", with_clump_size(good, 0xFFFFFFFF), note},
        {"too large, inside the padding", concat({with_clump_size(good, size + 100), padding}), note},
        {"too large, past the padding", concat({with_clump_size(good, size + 5000), padding}), note},
        {"too small, inside a child", with_clump_size(good, size - 30), note},
        {"too small, after the Struct", with_clump_size(good, 24), note},
        {"zero", with_clump_size(good, 0), note},
        {"zero, then padding", concat({with_clump_size(good, 0), padding}), note},
        {"right, then padding", concat({good, padding}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DffModel m = parse_ok(c.file);
        EXPECT_EQ(messages(m), c.warnings);
        EXPECT_EQ(m.file_size_bytes, c.file.size());
        EXPECT_EQ(m.frames.size(), 2u);
        EXPECT_EQ(m.geometries.size(), 2u);
        ASSERT_EQ(m.atomics.size(), 2u);
        EXPECT_EQ(m.atomics[1].geometry_index, 1);
        EXPECT_EQ(m.total_vertices, reference.total_vertices);
        EXPECT_FLOAT_EQ(m.bounds.max.z, reference.bounds.max.z);
    }
}

// Protected models declare a size for the Clump's Struct that runs past the file; the
// game reads the Struct by its layout: 12 bytes from 3.3 on, 4 before.
TEST(DffParser, FalseClumpStructSizeReadsItsLayout) {
    const std::string struct_note = "0 Clump Struct size is wrong; read by its layout.";
    const std::string clump_note = "0 Clump size is wrong; read by its children's own sizes.";
    // Both stamps are tested: 3.6, whose Clump Struct holds 12 bytes, and 3.1, whose Struct holds
    // 4.
    for (const std::uint32_t stamp : {test::kRwStamp36, kRwStamp31}) {
        SCOPED_TRACE(stamp);
        const Bytes good = model_with_extension(stamp);
        const std::uint32_t size = static_cast<std::uint32_t>(good.size() - 12);
        const DffModel reference = parse_ok(good);
        ASSERT_TRUE(reference.warnings.empty()) << ::testing::PrintToString(messages(reference));
        // The false size runs past the file, so only the version's layout tells where the Struct
        // ends and the GeometryList begins.
        const Bytes patched = with_clump_struct_size(good, kFalseStructSize);
        struct Case { const char* what; Bytes file; std::vector<std::string> warnings; };
        // When the Clump size is false too, its note comes before the Struct note. A Clump size
        // that covers the trailing bytes gives the same two notes as a wholly false one.
        const Case cases[] = {
            {"Struct size false", patched, {struct_note}},
            {"then trailing bytes", concat({patched, Bytes(40, 0xEE)}), {struct_note}},
            {"the Clump's size covering trailing bytes", with_clump_size(concat({patched, Bytes(40, 0xEE)}), size + 40),
             {clump_note, struct_note}},
            {"the Clump's size false too", with_clump_size(patched, 0xFFFFFFFF), {clump_note, struct_note}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const DffModel m = parse_ok(c.file);
            EXPECT_EQ(messages(m), c.warnings);
            EXPECT_EQ(m.rw_version, reference.rw_version);
            ASSERT_EQ(m.frames.size(), reference.frames.size());
            // Each frame's world matrix, each geometry's vertex and renderable triangle counts,
            // and each atomic's indices must equal those from the intact file.
            for (std::size_t i = 0; i < m.frames.size(); ++i) EXPECT_EQ(m.frames[i].world_matrix.m, reference.frames[i].world_matrix.m);
            ASSERT_EQ(m.geometries.size(), reference.geometries.size());
            for (std::size_t i = 0; i < m.geometries.size(); ++i) {
                EXPECT_EQ(m.geometries[i].positions.size(), reference.geometries[i].positions.size());
                EXPECT_EQ(m.geometries[i].renderable_triangle_count(), reference.geometries[i].renderable_triangle_count());
            }
            ASSERT_EQ(m.atomics.size(), reference.atomics.size());
            for (std::size_t i = 0; i < m.atomics.size(); ++i) {
                EXPECT_EQ(m.atomics[i].frame_index, reference.atomics[i].frame_index);
                EXPECT_EQ(m.atomics[i].geometry_index, reference.atomics[i].geometry_index);
            }
            EXPECT_EQ(m.total_vertices, reference.total_vertices);
            EXPECT_EQ(m.total_triangles, reference.total_triangles);
            EXPECT_FLOAT_EQ(m.bounds.max.z, reference.bounds.max.z);
        }
    }
}

// A file cut short still fails: a child that runs past the end, or children that end
// before the Clump's Extension when its size runs past the end.
TEST(DffParser, CutModelsStillFail) {
    const Bytes good = model_with_extension();
    const std::uint32_t size = static_cast<std::uint32_t>(good.size() - 12);
    // Drops the last 12 bytes, so the file stops where the closing Extension would start.
    const Bytes before_extension(good.begin(), good.end() - 12);  // ends at a child boundary
    Bytes inside_list = good;
    // Half the file, which cuts into the GeometryList.
    inside_list.resize(good.size() / 2);
    Bytes zero_cut = with_clump_size(good, 0);
    // With a Clump size of 0, this cut is reported as having no geometry rather than as
    // truncation, as the case below expects.
    zero_cut.resize(good.size() / 2);
    // Clump header (12) + Struct header (12) + 8 of the 12 Struct bytes.
    const Bytes inside_struct(good.begin(), good.begin() + 12 + 12 + 8);
    const Bytes old = model_with_extension(kRwStamp31);
    // Clump header (12) + Struct header (12) + 2 of the 4 Struct bytes of a 3.1 file.
    const Bytes inside_old_struct(old.begin(), old.begin() + 12 + 12 + 2);
    struct Case { const char* what; Bytes file; const char* message; };
    // A child running past the end is an error even when the Clump's size is false. The exception
    // is size 0, where the file yields no geometry. A false Struct size on a Clump without
    // geometry still fails for lack of geometry.
    const Case cases[] = {
        {"cut inside the GeometryList", inside_list, "Truncated or malformed top-level RenderWare chunk in DFF."},
        {"cut before the Extension", before_extension, "Truncated or malformed top-level RenderWare chunk in DFF."},
        {"too large, a child past the end", with_clump_size(inside_list, size + 1),
         "Truncated or malformed top-level RenderWare chunk in DFF."},
        {"zero, a child past the end", zero_cut, "DFF archive contains no parseable Geometry chunks."},
        {"false Struct size, cut inside the GeometryList", with_clump_struct_size(inside_list, kFalseStructSize),
         "Truncated or malformed top-level RenderWare chunk in DFF."},
        {"false Struct size, cut inside the Struct", with_clump_struct_size(inside_struct, kFalseStructSize),
         "Truncated or malformed top-level RenderWare chunk in DFF."},
        {"false Struct size before 3.3, cut inside the Struct", with_clump_struct_size(inside_old_struct, kFalseStructSize),
         "Truncated or malformed top-level RenderWare chunk in DFF."},
        {"false Struct size, no geometry",
         with_clump_struct_size(clump({frame_list({{}}), geometry_list({}), atomic(0, 0), ext({})}), kFalseStructSize),
         "DFF archive contains no parseable Geometry chunks."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::Result<DffModel> r = parse(c.file);
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, c.message);
    }
}

TEST(DffParser, ParseFile) {
    // The process id keeps concurrent test runs from sharing a directory.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("dff_parse_file_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const Bytes file = geometry(quad());
    {
        // Each ofstream is a temporary destroyed at the end of its statement. That flushes and
        // closes the file before it is resized or parsed.
        std::ofstream(dir / "car.dff", std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
        std::ofstream(dir / "empty.dff", std::ios::binary);
        std::ofstream(dir / "huge.dff", std::ios::binary);
    }
    // One byte over kMaxFileBytes, so the size check rejects the file before it is opened for
    // reading.
    std::filesystem::resize_file(dir / "huge.dff", DffParser::kMaxFileBytes + 1);  // sparse; never read

    fs::Result<DffModel> r = DffParser::parse_file(dir / "car.dff");
    ASSERT_TRUE(r.is_ok());
    // source_name is the file name without its directory.
    EXPECT_EQ(r.value->source_name, "car.dff");
    EXPECT_EQ(DffParser::parse_file(dir / "empty.dff").error->message, "File is too small to contain a RenderWare chunk header.");
    EXPECT_EQ(DffParser::parse_file(dir / "huge.dff").error->message, "DFF file exceeds 256 MiB safety limit.");
    fs::Result<DffModel> missing = DffParser::parse_file(dir / "missing.dff");
    // A missing file fails at the stat step and carries a non-empty detail.
    EXPECT_EQ(missing.error->message, "Failed to stat DFF file.");
    EXPECT_FALSE(missing.error->detail.empty());
    std::filesystem::remove_all(dir);
}

// Small models of every kind the parser reads. They also seed the fuzz target: with
// ZEDIREVE_WRITE_DFF_SEEDS=<dir> each one is written there as <name>.dff.
TEST(DffParser, SeedModelsParse) {
    GeometryFixture full = quad();
    full.flags = 0x02 | 0x04 | 0x08 | 0x10 | 0x01;
    full.prelit.assign(4, {200, 100, 50, 255});
    full.uv_sets = {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};
    full.children = {material_list({-1, 0, -1}, {MaterialFixture{.textured = 1, .texture = "body", .mask = "bodym"},
                                                  MaterialFixture{.color = {9, 9, 9, 255}}}),
                     ext({bin_mesh(true, {{0, {0, 1, 2, 3}}, {1, {3, 2, 1}}}), rw_chunk(0x0116, {1, 2, 3, 4})})};
    GeometryFixture legacy = quad();
    legacy.stamp = 0x0310;
    legacy.legacy = true;
    legacy.normals.clear();
    legacy.flags = 0x02 | 0x80;
    // Two UV sets, each with four zeroed coordinates, one per vertex.
    legacy.uv_sets = {std::vector<std::array<float, 2>>(4), std::vector<std::array<float, 2>>(4)};
    GeometryFixture native = quad();
    native.flags |= 0x1000000;
    // No triangle list; the only faces are the ones in the bin mesh.
    native.triangles.clear();
    native.children = {ext({bin_mesh(false, {{0, {0, 1, 2}}})})};
    GeometryFixture listed = quad();
    // Two textures whose names differ only in case.
    listed.children = {material_list({MaterialFixture{.texture = "Wall"}, MaterialFixture{.texture = "wall"}}),
                       ext({bin_mesh(false, {{0, {0, 1, 2}}, {1, {0, 2, 3}}})})};
    struct Seed { const char* name; Bytes bytes; };
    const Seed seeds[] = {
        {"clump_full", clump({frame_list({{.name = "root"}, {.position = {0, 0, 1}, .parent = 0, .name = "body"},
                                          {.rotation = {0, 1, 0, -1, 0, 0, 0, 0, 1}, .parent = 1, .name = "wheel"}}),
                              geometry_list({geometry(full), geometry(listed)}), atomic(1, 0), atomic(2, 1)})},
        {"clump_cycle", clump({frame_list({{.parent = 1}, {.parent = 0}}), geometry_list({geometry(listed)}, 3),
                               atomic(0, 0), atomic(5, 7)})},
        {"geometry_legacy", geometry(legacy)},
        {"geometry_native", geometry(native)},
        {"geometry_table", geometry(quad())},
        {"uv_anim_clump", concat({uv_anim_dictionary(), rw_chunk(kUvAnimDict, {}), clump_of({geometry(quad())}, {atomic(0, 0)})})},
        {"clump_false_size", with_clump_size(model_with_extension(), 0xFFFFFFFF)},
        {"clump_struct_false_size", with_clump_struct_size(model_with_extension(), kFalseStructSize)},
        {"clump_struct_false_size_3_1", with_clump_struct_size(model_with_extension(kRwStamp31), kFalseStructSize)},
    };
    // When this variable is unset, the seeds are only parsed and nothing is written.
    const char* dir = std::getenv("ZEDIREVE_WRITE_DFF_SEEDS");
    for (const Seed& seed : seeds) {
        fs::Result<DffModel> r = parse(seed.bytes);
        EXPECT_TRUE(r.is_ok()) << seed.name;
        if (r.is_ok()) {
            // A successful parse holds at least one Geometry, as TopLevelFailures shows, so
            // geometries[0] exists.
            EXPECT_FALSE(r.value->geometries[0].positions.empty()) << seed.name;
        }
        if (dir) {
            std::ofstream(std::filesystem::path(dir) / (std::string(seed.name) + ".dff"), std::ios::binary)
                .write(reinterpret_cast<const char*>(seed.bytes.data()), static_cast<std::streamsize>(seed.bytes.size()));
        }
    }
}

// --- frames ------------------------------------------------------------------

Vec3f world_origin(const DffFrame& f) { return {f.world_matrix.m[12], f.world_matrix.m[13], f.world_matrix.m[14]}; }

// Wraps a FrameList in a Clump with one quad, so the file has the Geometry it needs to parse.
DffModel model_with_frames(const Bytes& frames) { return parse_ok(clump({frames, geometry_list({geometry(quad())})})); }

TEST(DffFrames, WorldMatricesComposeChildTimesParentWithParentStoredLater) {
    // Frame 0 -> parent 2 (rotated 90 degrees about z, at (0,5,0)) -> parent 1 (at (10,0,0)).
    DffModel m = model_with_frames(frame_list({{.position = {1, 0, 0}, .parent = 2},
                                               {.position = {10, 0, 0}},
                                               {.rotation = {0, 1, 0, -1, 0, 0, 0, 0, 1}, .position = {0, 5, 0}, .parent = 1}}));
    // Frame 0's parent is frame 2, which is stored after it, and frame 2's parent is frame 1.
    // Parents are therefore resolved only after the whole list has been read.
    ASSERT_EQ(m.frames.size(), 3u);
    const Vec3f o = world_origin(m.frames[0]);  // (1,0,0) rotated -> (0,1,0), + (0,5,0) + (10,0,0)
    EXPECT_FLOAT_EQ(o.x, 10.0f);
    EXPECT_FLOAT_EQ(o.y, 6.0f);
    EXPECT_FLOAT_EQ(o.z, 0.0f);
    EXPECT_FLOAT_EQ(m.frames[0].world_matrix.m[0], 0.0f);  // right axis rotated onto y
    EXPECT_FLOAT_EQ(m.frames[0].world_matrix.m[1], 1.0f);
    // The local matrix holds the entry's own position, with x at m[12] and a 1 at m[15].
    EXPECT_FLOAT_EQ(m.frames[0].local_matrix.m[12], 1.0f);
    EXPECT_FLOAT_EQ(m.frames[0].local_matrix.m[15], 1.0f);
    EXPECT_TRUE(m.warnings.empty());
}

TEST(DffFrames, RootsCyclesAndCounts) {
    // Self, negative and out-of-range parents are roots, without a note.
    DffModel m = model_with_frames(frame_list({{.position = {1, 0, 0}, .parent = 0},
                                               {.position = {2, 0, 0}, .parent = -5},
                                               {.position = {3, 0, 0}, .parent = 3}}));
    // Each root's world matrix equals its local matrix.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m.frames[i].world_matrix.m, m.frames[i].local_matrix.m);
    EXPECT_TRUE(m.warnings.empty());

    // Two frames parenting each other: one note; world(1) = L1 x L0, world(0) = L0 x L1 x L0.
    m = model_with_frames(frame_list({{.position = {1, 0, 0}, .parent = 1}, {.position = {0, 2, 0}, .parent = 0}}));
    // The cycle is broken rather than refused. Frame 1 gets (1,0,0) + (0,2,0) = (1,2,0), and frame
    // 0 adds its own (1,0,0) again, giving (2,2,0).
    EXPECT_EQ(messages(m), std::vector<std::string>{"0 Cycle detected in DFF FrameList hierarchy."});
    EXPECT_FLOAT_EQ(world_origin(m.frames[1]).x, 1.0f);
    EXPECT_FLOAT_EQ(world_origin(m.frames[1]).y, 2.0f);
    EXPECT_FLOAT_EQ(world_origin(m.frames[0]).x, 2.0f);
    EXPECT_FLOAT_EQ(world_origin(m.frames[0]).y, 2.0f);

    // Count 3 with two whole entries; 4097 is refused, 4096 accepted.
    Bytes three = frame_list({{.name = "a"}, {.name = "b"}, {}});
    // An entry is 56 bytes: 9 rotation floats (36), a 12-byte position, an i32 parent and a u32,
    // as NamesFromExtensions writes them. These 112 bytes hold two of the three entries declared.
    const Bytes two_entries = ByteWriter{}.u32(3).zeros(2 * 56).bytes;
    m = model_with_frames(rw_container(kFrameList, {rw_chunk(kStruct, two_entries)}));
    EXPECT_EQ(m.frames.size(), 2u);
    EXPECT_EQ(messages(m), std::vector<std::string>{"0 Truncated FrameList entry."});
    // All 4097 entries are written in full, so the count itself is refused and no frames are kept.
    m = model_with_frames(rw_container(kFrameList, {rw_chunk(kStruct, ByteWriter{}.u32(4097).zeros(4097 * 56).bytes)}));
    EXPECT_TRUE(m.frames.empty());
    EXPECT_EQ(messages(m), std::vector<std::string>{"0 Invalid or truncated FrameList count."});
    // 4096 frames, each the child of the next one: the deepest parent chain allowed.
    std::vector<FrameFixture> chain(4096, FrameFixture{.position = {1, 0, 0}});
    // Frame i's parent is i + 1, and frame 4095 is the root. Each frame adds x = 1, so frame 0
    // sits 4096 translations deep and its origin is at x = 4096.
    for (int i = 0; i + 1 < 4096; ++i) chain[i].parent = i + 1;
    m = model_with_frames(frame_list(chain));
    ASSERT_EQ(m.frames.size(), 4096u);
    EXPECT_FLOAT_EQ(world_origin(m.frames[0]).x, 4096.0f);
    // A FrameList holding only a String chunk.
    m = model_with_frames(rw_container(kFrameList, {rw_chunk(kString, {})}));
    EXPECT_EQ(messages(m), std::vector<std::string>{"0 FrameList missing Struct."});
}

TEST(DffFrames, NamesFromExtensions) {
    ByteWriter st;
    st.u32(3);
    for (int i = 0; i < 3; ++i) {
        // Each entry has an identity rotation, a zero position, parent -1 and a zero u32, making
        // three roots.
        st.f32(1).f32(0).f32(0).f32(0).f32(1).f32(0).f32(0).f32(0).f32(1).zeros(12).i32(-1).u32(0);
    }
    // Extensions after the Struct name the frames in order. The String chunk between them does not
    // take a frame's place, the empty Extension leaves frame 2 unnamed, and the fourth Extension
    // has no frame left and is ignored. Inside an Extension, chunks other than the name chunk are
    // passed over.
    const Bytes list = rw_container(
        kFrameList,
        {rw_chunk(kStruct, st.bytes),
         rw_container(kExtension, {rw_chunk(0x11F, {1, 2}), rw_chunk(kNodeName, ByteWriter{}.text("Root").zeros(2).bytes)}),
         rw_chunk(kString, ByteWriter{}.text("not a frame").bytes),
         rw_container(kExtension, {rw_chunk(kNodeName, ByteWriter{}.text("ab").zeros(1).text("c").zeros(2).bytes)}),
         rw_container(kExtension, {}),
         rw_container(kExtension, {rw_chunk(kNodeName, ByteWriter{}.text("surplus").bytes)})});
    DffModel m = model_with_frames(list);
    ASSERT_EQ(m.frames.size(), 3u);
    EXPECT_EQ(m.frames[0].name, "Root");
    EXPECT_EQ(m.frames[1].name, std::string("ab\0c", 4));  // inner NUL kept, trailing ones removed
    EXPECT_EQ(m.frames[2].name, "");
}

}  // namespace
}  // namespace zedireve::core::rw
