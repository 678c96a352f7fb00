/*
 * Runs SHA-256 compression with the x86 SHA instructions, and reports whether the CPU supports
 * them. On other targets it reports that they are absent and forwards to the portable function.
 * sha256_best_compress makes the choice once and caches it for the whole process. The accelerated
 * path repacks the eight state words into the ABEF/CDGH layout these instructions use, runs 16
 * groups of four rounds per block, and unpacks the result at the end.
 */
#include "fs/Sha256Accel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ZEDIREVE_SHA_X86 1
#endif

namespace zedireve::fs::detail {

#ifdef ZEDIREVE_SHA_X86

bool sha256_accel_available() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 1 gives the SSSE3 and SSE4.1 flags in ECX. If the query fails, the portable path is
    // used.
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    // Leaf 7, subleaf 0, EBX bit 29 is read as the SHA-extension flag.
    const bool sha = (ebx & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

namespace {

// Lets these helpers use SHA and SSE4.1 instructions even though the rest of the file is compiled
// without them, so they are only ever reached from the target-attributed function below.
#define ZEDIREVE_SHA_TARGET __attribute__((target("sha,sse4.1"), always_inline)) inline

// Four rounds: the state is held as ABEF and CDGH, as sha256rnds2 wants it.
ZEDIREVE_SHA_TARGET void four_rounds(__m128i& abef, __m128i& cdgh, __m128i w, std::size_t t) {
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256K.data() + t));
    const __m128i wk = _mm_add_epi32(w, k);
    // sha256rnds2 runs two rounds using the low two words of wk. The shuffle then brings words 2
    // and 3 down for the next two rounds, with the two halves of the state swapping roles.
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

// W[t..t+3] from W[t-16..t-1], given as four vectors of four words, oldest first.
ZEDIREVE_SHA_TARGET __m128i next_words(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
    // msg1 adds sigma0 of the following words to W[t-16..t-13]. The alignr produces W[t-7..t-4],
    // and msg2 then adds sigma1 computed from W[t-2], W[t-1] and the words just produced.
    const __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
    return _mm_sha256msg2_epu32(t, w3);
}

#undef ZEDIREVE_SHA_TARGET

}  // namespace

__attribute__((target("sha,sse4.1")))
void sha256_compress_accel(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
    // Reverses the bytes within each 32-bit lane, turning the big-endian message words into native
    // integers.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
    // The two shuffles and this alignr/blend pair rearrange H0..H7 into the ABEF and CDGH vectors;
    // the code at the end of the function reverses this.
    __m128i abef = _mm_alignr_epi8(dcba, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, dcba, 0xF0);

    for (; count != 0; --count, blocks += 64) {
        // Streaming from memory, the hardware prefetcher alone leaves this loop waiting
        // on loads; fetch 16 blocks ahead (a prefetch past the end never faults).
        _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(blocks) + 1024), _MM_HINT_T0);
        // The state from before the block is kept for the feed-forward addition.
        const __m128i abef_in = abef;
        const __m128i cdgh_in = cdgh;
        const auto* in = reinterpret_cast<const __m128i*>(blocks);
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), byte_swap);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byte_swap);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byte_swap);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byte_swap);
        four_rounds(abef, cdgh, w0, 0);
        four_rounds(abef, cdgh, w1, 4);
        four_rounds(abef, cdgh, w2, 8);
        four_rounds(abef, cdgh, w3, 12);
        // Each new vector overwrites the oldest one, so w0 to w3 always hold the last 16 schedule
        // words, oldest first.
        for (std::size_t t = 16; t < 64; t += 16) {
            w0 = next_words(w0, w1, w2, w3);
            four_rounds(abef, cdgh, w0, t);
            w1 = next_words(w1, w2, w3, w0);
            four_rounds(abef, cdgh, w1, t + 4);
            w2 = next_words(w2, w3, w0, w1);
            four_rounds(abef, cdgh, w2, t + 8);
            w3 = next_words(w3, w0, w1, w2);
            four_rounds(abef, cdgh, w3, t + 12);
        }
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }

    // Undoes the packing done at entry, so state returns in H0..H7 order.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#else

bool sha256_accel_available() { return false; }

// Keeps the function callable on every target; here it simply forwards to the portable path.
void sha256_compress_accel(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
    sha256_compress_portable(state, blocks, count);
}

#endif

Sha256Compress sha256_best_compress() {
    // A function-local static, so CPUID is queried only on the first call and the initialization
    // is thread-safe.
    static const Sha256Compress best =
        sha256_accel_available() ? &sha256_compress_accel : &sha256_compress_portable;
    return best;
}

}  // namespace zedireve::fs::detail
