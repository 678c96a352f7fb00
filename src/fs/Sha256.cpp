/*
 * Computes SHA-256 incrementally: update() gathers bytes into a 64-byte block and hands whole
 * blocks to a block function, which finalize() then pads with the message length to produce the
 * digest. The block function is a pointer chosen once per process by sha256_best_compress(),
 * unless make_sha256 supplies another one. The portable block function unrolls the rounds with
 * templates and uses a rolling 16-word schedule window. After finalize(), further update() calls
 * are ignored and the digest stays fixed.
 */
#include "fs/Sha256.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "fs/Sha256Accel.h"

// Sections: portable block function; hasher.

namespace zedireve::fs {

// The SHA-256 round constants, one per round. They are not file-local because the accelerated
// block function also loads them, four at a time, at kSha256K.data() + t.
const std::array<std::uint32_t, 64> kSha256K = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

// The SHA-256 starting hash words; every default-constructed hasher copies them into state.
constexpr std::array<std::uint32_t, 8> kSha256Initial = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// SHA-256 reads message words big-endian whatever the host byte order, so the bytes are assembled
// explicitly.
inline std::uint32_t read_u32_be(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// One round; the caller rotates the roles of the eight words instead of moving them.
[[gnu::always_inline]] inline void sha_round(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t& d,
                                             std::uint32_t e, std::uint32_t f, std::uint32_t g, std::uint32_t& h,
                                             std::uint32_t kw) {
    const std::uint32_t s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
    // Picks f's bit where e has a 1 and g's bit where it has a 0, with one fewer operation than (e
    // & f) ^ (~e & g).
    const std::uint32_t ch = g ^ (e & (f ^ g));
    const std::uint32_t t1 = h + s1 + ch + kw;
    const std::uint32_t s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
    // If a == b the result is b, which is the majority; otherwise a ^ b is all ones and the result
    // is (b ^ c) ^ b = c, which breaks the tie.
    const std::uint32_t maj = ((a ^ b) & (b ^ c)) ^ b;  // b ^ c is the previous round's a ^ b
    // Only d and h change; the caller then treats d as the new e and h as the new a.
    d += t1;
    h = t1 + s0 + maj;
}

// Word i of the rolling 16-word message window; from round 16 on it is first
// replaced by the schedule word 16 rounds further on.
template <bool kExpand, std::size_t i>
[[gnu::always_inline]] inline std::uint32_t message_word(std::uint32_t* w) {
    if constexpr (kExpand) {
        // Slot i still holds W[t-16], so (i+1)&15 is W[t-15], (i+14)&15 is W[t-2] and (i+9)&15 is
        // W[t-7]. For example, at t = 16 with i = 0 these are W1, W14 and W9.
        const std::uint32_t w15 = w[(i + 1) & 15];
        const std::uint32_t w2 = w[(i + 14) & 15];
        const std::uint32_t s0 = std::rotr(w15, 7) ^ std::rotr(w15, 18) ^ (w15 >> 3);
        const std::uint32_t s1 = std::rotr(w2, 17) ^ std::rotr(w2, 19) ^ (w2 >> 10);
        w[i] += s0 + w[(i + 9) & 15] + s1;
    }
    return w[i];
}

// Eight rounds from round t, using window words o..o+7.
template <bool kExpand, std::size_t o>
[[gnu::always_inline]] inline void eight_rounds(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c,
                                                std::uint32_t& d, std::uint32_t& e, std::uint32_t& f,
                                                std::uint32_t& g, std::uint32_t& h, std::uint32_t* w,
                                                std::size_t t) {
    // The constant for round t + o + j is k[j]; for example, t = 16 and o = 8 start at round 24.
    const std::uint32_t* k = kSha256K.data() + t + o;
    // Each call shifts the argument order by one place, so after eight rounds every variable is
    // back in its original role and no words need to be copied.
    sha_round(a, b, c, d, e, f, g, h, k[0] + message_word<kExpand, o + 0>(w));
    sha_round(h, a, b, c, d, e, f, g, k[1] + message_word<kExpand, o + 1>(w));
    sha_round(g, h, a, b, c, d, e, f, k[2] + message_word<kExpand, o + 2>(w));
    sha_round(f, g, h, a, b, c, d, e, k[3] + message_word<kExpand, o + 3>(w));
    sha_round(e, f, g, h, a, b, c, d, k[4] + message_word<kExpand, o + 4>(w));
    sha_round(d, e, f, g, h, a, b, c, k[5] + message_word<kExpand, o + 5>(w));
    sha_round(c, d, e, f, g, h, a, b, k[6] + message_word<kExpand, o + 6>(w));
    sha_round(b, c, d, e, f, g, h, a, k[7] + message_word<kExpand, o + 7>(w));
}

}  // namespace

namespace detail {

void sha256_compress_portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
    for (; count != 0; --count, blocks += 64) {
        std::uint32_t w[16];
        for (std::size_t i = 0; i < 16; ++i) w[i] = read_u32_be(blocks + 4 * i);
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        // Rounds 0 to 15 use the block's words as they are, so no expansion is done here.
        eight_rounds<false, 0>(a, b, c, d, e, f, g, h, w, 0);
        eight_rounds<false, 8>(a, b, c, d, e, f, g, h, w, 0);
        // t takes the values 16, 32 and 48, giving the remaining 48 rounds; slots 0 to 15 are
        // rewritten in place each pass.
        for (std::size_t t = 16; t < 64; t += 16) {
            eight_rounds<true, 0>(a, b, c, d, e, f, g, h, w, t);
            eight_rounds<true, 8>(a, b, c, d, e, f, g, h, w, t);
        }
        // The compressed words are added to the previous state rather than replacing it.
        state[0] += a; state[1] += b; state[2] += c; state[3] += d;
        state[4] += e; state[5] += f; state[6] += g; state[7] += h;
    }
}

// The constructor first picks the best block function, and the assignment below then overrides
// that choice.
Sha256 make_sha256(Sha256Compress compress) {
    Sha256 hasher;
    hasher.compress = compress;
    return hasher;
}

}  // namespace detail

Sha256::Sha256() : state(kSha256Initial), block{}, compress(detail::sha256_best_compress()) {}

// Compresses exactly one 64-byte block, here always the internal buffer.
void Sha256::transform(const std::uint8_t* data) { compress(state.data(), data, 1); }

void Sha256::update(std::span<const std::uint8_t> data) {
    if (finalized || data.empty()) return;
    // The bit count wraps modulo 2^64, which matches the width of the length field that finalize
    // appends.
    bit_count += static_cast<std::uint64_t>(data.size()) * 8;
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    // A partial block is topped up first. For example, with block_fill = 10 and n = 200, 54 bytes
    // finish the block, 2 whole blocks (128 bytes) are compressed directly from p, and 18 bytes
    // are buffered.
    if (block_fill != 0) {
        const std::size_t take = std::min<std::size_t>(n, 64 - block_fill);
        std::memcpy(block.data() + block_fill, p, take);
        block_fill += take;
        p += take;
        n -= take;
        // The input did not complete the block, so nothing is compressed yet.
        if (block_fill < 64) return;
        transform(block.data());
        block_fill = 0;
    }
    // Whole blocks are compressed straight from the caller's memory, with no copy into block.
    if (n >= 64) {
        compress(state.data(), p, n / 64);
        p += n / 64 * 64;
        n %= 64;
    }
    if (n != 0) std::memcpy(block.data(), p, n);
    block_fill = n;
}

// Padding is applied only on the first call, so later calls return the same digest.
void Sha256::finalize(std::array<std::uint8_t, 32>& digest) {
    if (!finalized) {
        // block_fill is at most 63 here, so the 0x80 marker always fits.
        block[block_fill++] = 0x80;
        // The last 8 bytes must hold the length. If the marker leaves more than 56 bytes used (for
        // example, 56 bytes of data followed by the marker makes 57), an extra zeroed block is
        // compressed first.
        if (block_fill > 56) {
            std::memset(block.data() + block_fill, 0, 64 - block_fill);
            transform(block.data());
            block_fill = 0;
        }
        std::memset(block.data() + block_fill, 0, 56 - block_fill);
        // The bit length is stored big-endian in bytes 56 to 63.
        for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<std::uint8_t>(bit_count >> (56 - 8 * i));
        transform(block.data());
        block_fill = 0;
        finalized = true;
    }
    for (std::size_t i = 0; i < 8; ++i) {
        // Each state word is written out big-endian, most significant byte first.
        for (std::size_t j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * j));
    }
}

std::string Sha256::finalize_hex() {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::array<std::uint8_t, 32> digest{};
    finalize(digest);
    std::string hex(64, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 15];
    }
    return hex;
}

// A one-shot hash that uses whatever block function the default constructor chooses.
std::string Sha256::hash_bytes_hex(std::span<const std::uint8_t> data) {
    Sha256 hasher;
    hasher.update(data);
    return hasher.finalize_hex();
}

}  // namespace zedireve::fs
