// libFuzzer target: any bytes must parse or fail cleanly, within time and memory.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/rw/DffParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto result = zedireve::core::rw::DffParser::parse_bytes(std::span<const std::uint8_t>(data, size), "fuzz.dff");
    if (result.is_ok()) {
        volatile std::uint64_t sink = result.value->total_triangles + result.value->warnings.size();
        (void)sink;
    }
    return 0;
}
