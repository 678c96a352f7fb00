// DFF parse time against model size. A synthetic Clump: one frame, one atomic, one
// geometry of N vertices and 2N triangles with normals, one UV set, prelit colours,
// four materials and a Bin Mesh (triangle lists, or strips). Target: 1,000,000
// vertices under 100 ms, time growing linearly with N. Reference: copying the file
// once into a fresh buffer.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "core/rw/DffParser.h"
#include "support/RwChunkWriter.h"

namespace {

using zedireve::test::ByteWriter;
using zedireve::test::Bytes;
using zedireve::test::rw_chunk;
using zedireve::test::rw_container;

constexpr std::uint32_t kMaterials = 4;

// Builds the whole Clump in memory as a grid 1000 vertices wide. Vertex i sits at column i % 1000,
// row i / 1000. Each vertex starts two triangles, and any index past the vertex count wraps to the
// start.
Bytes build_model(std::uint32_t vertices, bool strips) {
    const std::uint32_t triangles = 2 * vertices;
    const std::uint32_t width = 1000;
    // Even t takes (a, a+1, a+width) and odd t takes (a+1, a+width+1, a+width), with a = t/2. For
    // example, t = 3 gives a = 1 and corners (2, 1002, 1001).
    auto corner = [&](std::uint32_t t, int k) {
        const std::uint32_t a = t / 2;
        const std::uint32_t offsets[2][3] = {{0, 1, width}, {1, width + 1, width}};
        return (a + offsets[t & 1][k]) % vertices;
    };

    ByteWriter st;
    st.u32(0x02 | 0x04 | 0x08 | 0x10).u32(triangles).u32(vertices).u32(1);
    st.bytes.reserve(std::size_t{vertices} * 36 + std::size_t{triangles} * 8 + 64);
    for (std::uint32_t i = 0; i < vertices; ++i) st.u8(i & 0xFF).u8(0x80).u8(0x40).u8(0xFF);
    // UVs follow the grid. For example, i = 1234 gives (0.234, 0.001).
    for (std::uint32_t i = 0; i < vertices; ++i) st.f32(float(i % width) / width).f32(float(i / width) / width);
    for (std::uint32_t t = 0; t < triangles; ++t) {
        // Each triangle record is written as corner 1, corner 0, material, corner 2. The material
        // cycles through 0 to 3 with t.
        st.u16(static_cast<std::uint16_t>(corner(t, 1))).u16(static_cast<std::uint16_t>(corner(t, 0)));
        st.u16(static_cast<std::uint16_t>(t % kMaterials)).u16(static_cast<std::uint16_t>(corner(t, 2)));
    }
    st.f32(0).f32(0).f32(0).f32(1000).u32(1).u32(1);
    // Positions lie on the grid, with height i % 7. Every normal is +Z.
    for (std::uint32_t i = 0; i < vertices; ++i) st.f32(float(i % width)).f32(float(i / width)).f32(float(i % 7));
    for (std::uint32_t i = 0; i < vertices; ++i) st.f32(0).f32(0).f32(1);

    // Bin Mesh: the triangles in kMaterials consecutive runs.
    ByteWriter mesh;
    // With 1,000,000 vertices this is 500,000 triangles per split. When the vertex count is odd,
    // the remainder after dividing by 4 falls in no split.
    const std::uint32_t per_split = triangles / kMaterials;
    std::uint32_t total = 0;
    mesh.u32(strips ? 1 : 0).u32(kMaterials).u32(0);
    for (std::uint32_t m = 0; m < kMaterials; ++m) {
        const std::uint32_t first = m * per_split;
        if (strips) {
            // Row-order strip of 'per_split' triangles: indices alternate between two rows.
            mesh.u32(per_split + 2).u32(m);
            // Even k steps along the lower row and odd k steps along the row above. For example, k
            // = 0, 1, 2 gives first/2, first/2+1000, first/2+1.
            for (std::uint32_t k = 0; k < per_split + 2; ++k) mesh.u32((first / 2 + k / 2 + (k & 1) * width) % vertices);
            // A strip of n triangles needs n+2 indices.
            total += per_split + 2;
        } else {
            mesh.u32(per_split * 3).u32(m);
            for (std::uint32_t t = first; t < first + per_split; ++t) {
                for (int k = 0; k < 3; ++k) mesh.u32(corner(t, k));
            }
            total += per_split * 3;
        }
    }
    // Writes the total into bytes 8 to 11, least significant byte first.
    for (int i = 0; i < 4; ++i) mesh.bytes[8 + i] = static_cast<std::uint8_t>(total >> (8 * i));

    ByteWriter list;
    list.u32(kMaterials);
    for (std::uint32_t m = 0; m < kMaterials; ++m) list.i32(-1);
    std::vector<Bytes> materials{rw_chunk(0x01, list.bytes)};
    for (std::uint32_t m = 0; m < kMaterials; ++m) {
        ByteWriter mat;
        mat.u32(0).u32(0xFFFFFFFF).u32(0).u32(1).f32(1).f32(1).f32(1);
        // The material names are "tex0" to "tex3", followed by four zero bytes.
        Bytes name = ByteWriter{}.text("tex").u8(static_cast<std::uint8_t>('0' + m)).zeros(4).bytes;
        materials.push_back(rw_container(
            0x07, {rw_chunk(0x01, mat.bytes),
                   rw_container(0x06, {rw_chunk(0x01, ByteWriter{}.u32(0x1106).bytes), rw_chunk(0x02, name),
                                       rw_chunk(0x02, ByteWriter{}.zeros(4).bytes), rw_chunk(0x03, {})})}));
    }
    const Bytes geometry = rw_container(0x0F, {rw_chunk(0x01, st.bytes), rw_container(0x08, materials),
                                               rw_container(0x03, {rw_chunk(0x050E, mesh.bytes)})});
    ByteWriter frame;
    // The frame is one entry with an identity 3×3 matrix, a zero position and parent -1.
    frame.u32(1).f32(1).f32(0).f32(0).f32(0).f32(1).f32(0).f32(0).f32(0).f32(1).f32(0).f32(0).f32(0).i32(-1).u32(0);
    return rw_container(
        0x10, {rw_chunk(0x01, ByteWriter{}.u32(1).u32(0).u32(0).bytes),
               rw_container(0x0E, {rw_chunk(0x01, frame.bytes), rw_chunk(0x03, {})}),
               rw_container(0x1A, {rw_chunk(0x01, ByteWriter{}.u32(1).bytes), geometry}),
               rw_container(0x14, {rw_chunk(0x01, ByteWriter{}.i32(0).i32(0).u32(5).bytes), rw_chunk(0x03, {})})});
}

// The model is built once, outside the timed loop, so each iteration measures only parse_bytes.
void run(benchmark::State& state, bool strips) {
    const auto vertices = static_cast<std::uint32_t>(state.range(0));
    const Bytes file = build_model(vertices, strips);
    for (auto _ : state) {
        auto result = zedireve::core::rw::DffParser::parse_bytes(std::span<const std::uint8_t>(file), "bench.dff");
        // The run stops with an error if the parse fails, finds no triangles or reports any
        // warning.
        if (!result.is_ok() || result.value->total_triangles == 0 || !result.value->warnings.empty()) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(file.size()));
}

// Floor for comparison: one copy of the file into a fresh buffer of its size.
void BM_CopyFileBaseline(benchmark::State& state) {
    // The baseline copies the triangle-list layout.
    const Bytes file = build_model(static_cast<std::uint32_t>(state.range(0)), false);
    for (auto _ : state) {
        Bytes copy(file.begin(), file.end());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(file.size()));
}

void BM_ParseDffLists(benchmark::State& state) { run(state, false); }
void BM_ParseDffStrips(benchmark::State& state) { run(state, true); }

}  // namespace

// The sizes double from 125,000 to 2,000,000 vertices, so a linear fit shows whether the time
// grows with N.
BENCHMARK(BM_ParseDffLists)->Arg(125000)->Arg(250000)->Arg(500000)->Arg(1000000)->Arg(2000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_CopyFileBaseline)->Arg(125000)->Arg(1000000)->Arg(2000000)->Unit(benchmark::kMillisecond);
// Strips are timed only at the 1,000,000-vertex target.
BENCHMARK(BM_ParseDffStrips)->Arg(1000000)->Unit(benchmark::kMillisecond);
