#pragma once
// Well-formed UTF-8, as path_to_utf8 and the folding of file names read it.

#include <cstddef>
#include <string_view>

namespace zedireve::fs {

// Length of the well-formed UTF-8 sequence at text[pos], or 0 when it is not
// one; `bad` then receives the length of its maximal ill-formed prefix, so
// that each such prefix can stand for one U+FFFD (the usual "maximal subpart"
// rule).
//   lead      second byte   further bytes
//   00..7F    -             -
//   C2..DF    80..BF        -
//   E0        A0..BF        80..BF          (no overlong forms)
//   E1..EC    80..BF        80..BF
//   ED        80..9F        80..BF          (no surrogates)
//   EE..EF    80..BF        80..BF
//   F0        90..BF        80..BF x2       (no overlong forms)
//   F1..F3    80..BF        80..BF x2
//   F4        80..8F        80..BF x2       (nothing above U+10FFFF)
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t pos, std::size_t& bad) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(pos);
    bad = 1;
    if (lead < 0x80) return 1;
    std::size_t need = 0;
    unsigned low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= text.size() - pos) return 0;
        const unsigned b = byte(pos + i);
        if (b < low || b > high) return 0;
        low = 0x80;
        high = 0xBF;
        bad = i + 1;
    }
    return need;
}

}  // namespace zedireve::fs
