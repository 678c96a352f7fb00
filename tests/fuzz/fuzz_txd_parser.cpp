// Hostile bytes through the TXD parser: no crash, no hang, and the records it
// returns keep their invariants.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/rw/TxdParser.h"

using namespace zedireve::core::rw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto result = TxdParser::parse_bytes(std::span<const std::uint8_t>(data, size), "fuzz.txd");
    if (!result.is_ok()) return 0;
    for (const TxdTexture& t : result.value->textures) {
        if (t.is_supported == t.mips.empty()) __builtin_trap();
        if (!t.is_supported && t.unsupported_reason.empty()) __builtin_trap();
        if (t.is_supported && (t.width == 0 || t.height == 0 || t.width > 16384 || t.height > 16384)) __builtin_trap();
        for (const TxdMipLevel& m : t.mips) {
            if (m.width == 0 || m.height == 0) __builtin_trap();
            if (m.rgba.size() != std::size_t{m.width} * m.height * 4) __builtin_trap();
        }
    }
    return 0;
}
