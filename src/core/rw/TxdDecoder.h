#pragma once
// Decoding of one stored texture level to RGBA8.

#include <cstdint>
#include <span>
#include <vector>

#include "core/rw/TxdParser.h"
#include "fs/Result.h"

namespace zedireve::core::rw {

// Stored bytes one level of this size needs (0 for Unknown); computed in 64 bits.
// Pal4 at depth 8 holds one index a byte, as the PC files store it; at any other
// depth two pixels share a byte.
std::uint64_t compute_mip_byte_size(TxdPixelFormat format, std::uint16_t width, std::uint16_t height,
                                    std::uint8_t depth);

// The block decoder a DXT5 level goes through. Chosen per call, so that tests
// and benchmarks run either path beside decodes on other threads.
enum class Dxt5Path : std::uint8_t {
    Best,      // SSSE3 byte shuffles where the CPU has them, else Portable
    Portable,  // plain code, any CPU
};

// Decodes one level into width x height x 4 bytes of R, G, B, A, rows in stored order.
// `data` may be longer than the level needs; `palette` holds 1024 (Pal8) or at least
// 64 (Pal4) bytes of R, G, B, A entries and may be empty for the other formats.
// Both DXT5 paths give the same pixels.
fs::Result<std::vector<std::uint8_t>> decode_txd_mip_to_rgba8(TxdPixelFormat format, std::uint16_t width,
                                                          std::uint16_t height, std::uint8_t depth,
                                                          bool has_alpha, std::span<const std::uint8_t> data,
                                                          std::span<const std::uint8_t> palette,
                                                          Dxt5Path dxt5_path = Dxt5Path::Best);

}  // namespace zedireve::core::rw
