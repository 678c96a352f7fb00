#include "core/NameCase.h"

// The POSIX form of the upper-casing; NameCaseWindows.cpp holds the Windows one.
#ifndef _WIN32

#include <locale.h>
#include <wctype.h>

#include "core/Utf8.h"

namespace zedireve::core {
namespace {

// The character set of C.UTF-8, made once; none where the C library lacks it,
// and then only A-Z are upper-cased.
locale_t utf8_ctype() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return locale;
}

// The code point of the well-formed sequence of `length` bytes at `text`.
char32_t decode(const char* text, std::size_t length) {
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t code = static_cast<unsigned char>(text[0]) & kLeadBits[length];
    for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    return code;
}

// A code point below U+10000, and not a surrogate, as UTF-8.
void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

char32_t upper_case_of(char32_t code, locale_t locale) {
    if (locale == locale_t{}) return code >= 'a' && code <= 'z' ? code - 'a' + 'A' : code;
    const auto upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(code), locale));
    // A mapping out of the plane, or onto a surrogate, is none the disks know.
    return upper < 0x10000 && (upper < 0xD800 || upper > 0xDFFF) ? upper : code;
}

}  // namespace

std::string upper_case_name(std::string name) {
    const locale_t locale = utf8_ctype();
    std::string out;
    out.reserve(name.size());
    for (std::size_t pos = 0; pos < name.size();) {
        std::size_t bad = 0;
        const std::size_t length = utf8_sequence_length(name, pos, bad);
        if (length == 0 || length == 4) {
            // Not text, or beyond the plane: the bytes stay.
            const std::size_t kept = length == 0 ? bad : length;
            out.append(name, pos, kept);
            pos += kept;
            continue;
        }
        append_utf8(out, upper_case_of(decode(name.data() + pos, length), locale));
        pos += length;
    }
    return out;
}

}  // namespace zedireve::core

#endif  // _WIN32
