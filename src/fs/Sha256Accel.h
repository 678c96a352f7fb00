#pragma once
// SHA-256 block functions: the portable one and the x86 SHA-extension one,
// chosen at run time. Internal to the hasher; tests and benchmarks call them
// to run both paths.

#include <cstddef>
#include <cstdint>

#include "fs/Sha256.h"

namespace zedireve::fs::detail {

// Unrolled scalar compression, any CPU.
void sha256_compress_portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);

// True when the CPU has the SHA extensions (with SSSE3 and SSE4.1).
bool sha256_accel_available();

// Compression with the SHA extensions; call only when sha256_accel_available().
void sha256_compress_accel(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);

// The fastest block function this CPU runs.
Sha256Compress sha256_best_compress();

}  // namespace zedireve::fs::detail
