#pragma once
// The SHA-256 hasher: payload digests, and the key a lock file is named by.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zedireve::fs {

extern const std::array<std::uint32_t, 64> kSha256K;  // round constants

class Sha256;

namespace detail {
// Compresses `count` whole 64-byte blocks into the eight state words.
using Sha256Compress = void (*)(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);
// A hasher running on the given block function (tests and benchmarks pick the path).
Sha256 make_sha256(Sha256Compress compress);
}  // namespace detail

// Incremental SHA-256. Whole blocks are compressed in place from the caller's buffer.
class Sha256 {
public:
    Sha256();
    void update(std::span<const std::uint8_t> data);
    void finalize(std::array<std::uint8_t, 32>& digest);
    std::string finalize_hex();
    static std::string hash_bytes_hex(std::span<const std::uint8_t> data);

private:
    friend Sha256 detail::make_sha256(detail::Sha256Compress compress);
    void transform(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state;  // running hash words H0..H7
    std::array<std::uint8_t, 64> block;  // message block being filled
    std::uint64_t bit_count = 0;         // message length so far in bits
    std::uint64_t block_fill = 0;        // bytes used in block, 0..63 between calls
    bool finalized = false;              // padding applied; only the digest is reported
    detail::Sha256Compress compress;     // block function chosen for this CPU
};

}  // namespace zedireve::fs
