/*
 * Turns a UTF-8 name into its fold key by walking it byte by byte: ASCII letters are lowered
 * directly, each other well-formed sequence is decoded to a code point and replaced by its key,
 * and bytes that are not UTF-8 are copied as they are. A key comes from Hangul arithmetic or from
 * a binary search of the sorted name_fold table, whose index picks a slice of its packed key
 * bytes.
 */
#include "fs/NameCase.h"

#include <algorithm>

#include "fs/NameFoldData.h"
#include "fs/Result.h"
#include "fs/Utf8.h"

namespace zedireve::fs {
namespace {

// The code point of the well-formed sequence of `length` bytes at `text`.
char32_t decode(const char* text, std::size_t length) {
    // Indexed by length, it keeps the payload bits of the lead byte; for C3 A9, 0xC3 & 0x1F is 3,
    // then (3 << 6) | 0x29 gives U+00E9.
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t code = static_cast<unsigned char>(text[0]) & kLeadBits[length];
    for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    return code;
}

void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// A Hangul syllable decomposes by arithmetic into two or three conjoining jamo.
constexpr char32_t kHangulFirst = 0xAC00;
constexpr char32_t kHangulCount = 11172;

// For U+AC01, index 1 gives 0x1100 and 0x1161, and the remainder 1 adds 0x11A8; a remainder of 0
// adds no third jamo.
void append_hangul_jamo(std::string& out, char32_t syllable) {
    const char32_t index = syllable - kHangulFirst;
    append_utf8(out, 0x1100 + index / (21 * 28));
    append_utf8(out, 0x1161 + (index % (21 * 28)) / 28);
    if (index % 28 != 0) append_utf8(out, 0x11A7 + index % 28);
}

void append_key(std::string& out, char32_t code) {
    // Unsigned wraparound makes code points below the first syllable huge, so one comparison
    // checks both ends of the range.
    if (code - kHangulFirst < kHangulCount) return append_hangul_jamo(out, code);
    const char32_t* end = name_fold::kFrom + name_fold::kCount;
    const char32_t* at = std::lower_bound(name_fold::kFrom, end, code);
    // A code point missing from the table is its own key.
    if (at == end || *at != code) return append_utf8(out, code);
    const std::size_t i = static_cast<std::size_t>(at - name_fold::kFrom);
    // kStart holds kCount + 1 offsets, so entry i + 1 always exists and the difference is the
    // key's byte length.
    out.append(reinterpret_cast<const char*>(name_fold::kText) + name_fold::kStart[i],
               name_fold::kStart[i + 1] - name_fold::kStart[i]);
}

}  // namespace

std::string wide_fold(std::string_view name) {
    std::string out;
    // Only a starting size: keys may be longer or shorter than their source.
    out.reserve(name.size());
    for (std::size_t pos = 0; pos < name.size();) {
        const unsigned char byte = static_cast<unsigned char>(name[pos]);
        if (byte < 0x80) {  // ASCII: only A-Z change
            out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : static_cast<char>(byte));
            ++pos;
            continue;
        }
        std::size_t bad = 0;
        // When the sequence is not well formed, `bad` bytes are copied unchanged and the walk
        // resumes after them.
        const std::size_t length = utf8_sequence_length(name, pos, bad);
        if (length == 0) {  // not text: the bytes stay
            out.append(name, pos, bad);
            pos += bad;
            continue;
        }
        append_key(out, decode(name.data() + pos, length));
        pos += length;
    }
    return out;
}

std::string wide_fold_key(const std::filesystem::path& path) { return wide_fold(path_to_utf8(path)); }

}  // namespace zedireve::fs
