#include "core/NameCase.h"

// The key, then the POSIX forms of the upper-casing and of the folder's
// answer; NameCaseWindows.cpp holds the Windows ones.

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

}  // namespace zedireve::core

#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/ExfatUpcase.h"
#include "core/FileOutput.h"
#include "core/Utf8.h"

namespace zedireve::core {
namespace {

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

}  // namespace

std::string upper_case_name(std::string name) {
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
        // Below U+10000 and no surrogate; the table maps none onto one.
        append_utf8(out, exfat_upcase(static_cast<char16_t>(decode(name.data() + pos, length))));
        pos += length;
    }
    return out;
}

LetterCase letter_case_in_folder(const fs::path& folder) {
    // "case.<pid>.<tick>.casetmp": a name of lower-case letters no one else takes.
    const fs::path probe = unique_temp_path(folder / "case", ".casetmp");
    int fd;
    do {
        fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return LetterCase::Ignored;
    ::close(fd);
    const fs::path other = folder / upper_case_name(probe.filename().native());
    struct stat st {};
    const bool found = ::lstat(other.c_str(), &st) == 0 || errno != ENOENT;
    ::unlink(probe.c_str());
    return found ? LetterCase::Ignored : LetterCase::Kept;
}

}  // namespace zedireve::core

#endif  // _WIN32
