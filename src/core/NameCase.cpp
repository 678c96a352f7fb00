#include "core/NameCase.h"

// The key, then the POSIX forms of the upper-casing and of the disk's rule;
// NameCaseWindows.cpp holds the Windows ones.

#include "core/Result.h"

namespace zedireve::core {
namespace fs = std::filesystem;

std::string name_key(const fs::path& path, LetterCase letter_case) {
    fs::path::string_type text = path.native();
    if (letter_case == LetterCase::Ignored) text = upper_case_name(std::move(text));
#ifdef _WIN32
    return path_to_utf8(fs::path(std::move(text)));
#else
    return text;
#endif
}

std::string name_key(const fs::path& path) { return name_key(path, letter_case_on_disk(path)); }

}  // namespace zedireve::core

#ifndef _WIN32

#include <locale.h>
#include <sys/vfs.h>
#include <wctype.h>

#include <cerrno>

#include "core/Utf8.h"

namespace zedireve::core {
namespace {

constexpr long kFuseMagic = 0x65735546;   // FUSE_SUPER_MAGIC
constexpr long kMsdosMagic = 0x4d44;      // MSDOS_SUPER_MAGIC: FAT, vfat
constexpr long kExfatMagic = 0x2011BAB0;  // EXFAT_SUPER_MAGIC: the kernel's exFAT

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

LetterCase letter_case_on_disk(const fs::path& path) {
    // A name not there yet is asked about by the nearest folder that is.
    fs::path examined = path.empty() ? fs::path(".") : path;
    struct statfs info {};
    while (::statfs(examined.c_str(), &info) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return LetterCase::Kept;
        fs::path parent = examined.parent_path();
        if (parent == examined) return LetterCase::Kept;
        examined = parent.empty() ? fs::path(".") : std::move(parent);
    }
    const long type = static_cast<long>(info.f_type);
    return type == kFuseMagic || type == kMsdosMagic || type == kExfatMagic ? LetterCase::Ignored : LetterCase::Kept;
}

}  // namespace zedireve::core

#endif  // _WIN32
