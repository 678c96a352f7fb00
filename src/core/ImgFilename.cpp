/*
 * Provides string helpers for archive entry names and export paths: ASCII lowercasing, extension
 * splitting and classification, packing and unpacking of the fixed-size raw name field, Windows
 * device-name detection, and entry-name validation. Export paths combine these steps.
 * safe_export_path_in validates the name, either refuses it or repairs it through
 * sanitize_export_filename, and then requires the joined path's parent to equal the folder. That
 * folder must come from resolve_export_folder, and build_safe_export_path runs both steps in that
 * order.
 */
#include "core/ImgFilename.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "fs/SameFile.h"

namespace zedireve::core {

// Only 'A' to 'Z' change; bytes at 0x80 and above pass through untouched, so UTF-8 names keep
// their other bytes.
std::string to_ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    }
    return out;
}

std::string extract_extension_lower(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // Returns the last dot and what follows it, lowercased: "Car.DFF" gives ".dff". A name with no
    // dot, only a leading dot (".dff") or a trailing dot ("car.") has no extension and yields an
    // empty string.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return to_ascii_lower(name.substr(dot));
}

NameParts split_extension(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    // No dot, a leading dot or ".." leave the whole name as the stem, while a trailing dot ("a.")
    // still splits into "a" and ".".
    if (dot == std::string_view::npos || dot == 0 || file_name == "..") return {file_name, {}};
    return {file_name.substr(0, dot), file_name.substr(dot)};
}

std::string numbered_name(std::string_view stem, std::string_view extension, std::uint64_t number,
                          std::size_t max_bytes) {
    std::string suffix(1, '_');  // appended: GCC 12 warns -Wrestrict on "_" + string
    suffix += std::to_string(number);
    const std::size_t fixed = suffix.size() + extension.size();
    const std::size_t room = max_bytes > fixed ? max_bytes - fixed : 0;
    // The stem is cut so that stem, "_N" and extension fit max_bytes: stem "vehicle_long_name",
    // ".dff", number 2 and max 23 give fixed 6 and room 17, so 17 stem bytes stay. At least one
    // stem byte is always kept, so when the suffix and extension alone fill max_bytes the result
    // is longer than max_bytes.
    std::string name(stem.substr(0, std::max<std::size_t>(room, 1)));
    name += suffix;
    name += extension;
    return name;
}

FileCategory classify_extension(std::string_view extension) {
    struct Row {
        std::string_view extension;
        FileCategory category;
    };
    static constexpr Row kRows[] = {
        {".dff", FileCategory::Dff}, {".txd", FileCategory::Txd}, {".col", FileCategory::Col},
        {".ifp", FileCategory::Ifp}, {".ipl", FileCategory::Ipl}, {".ide", FileCategory::Ide},
        {".scm", FileCategory::Scm}, {".dat", FileCategory::Data}, {".cfg", FileCategory::Data},
        {".fxp", FileCategory::Fxp}, {".cut", FileCategory::Cut},
    };
    // Matching is exact and case-sensitive, so callers pass a lowercased extension with its dot,
    // as extract_extension_lower returns; every row is four bytes, so other lengths are rejected
    // before the scan. ".dat" and ".cfg" both map to Data.
    if (extension.size() != 4) return FileCategory::Other;
    for (const Row& row : kRows) {
        if (row.extension == extension) return row.category;
    }
    return FileCategory::Other;
}

std::array<char, kRawNameSize> encode_raw_filename(std::string_view name) {
    std::array<char, kRawNameSize> raw{};
    // Longer names are cut to kMaxEntryNameBytes; the array was zero-filled, so every byte after
    // the copied name is zero.
    std::copy_n(name.begin(), std::min(name.size(), kMaxEntryNameBytes), raw.begin());
    return raw;
}

DecodedName decode_raw_filename(const std::array<char, kRawNameSize>& raw) {
    DecodedName out;
    const auto nul = std::find(raw.begin(), raw.end(), '\0');
    // With no zero byte the whole field becomes the text and terminated is false; otherwise the
    // bytes after the first zero are checked for leftover data.
    if (nul == raw.end()) {
        out.terminated = false;
    } else {
        out.has_trailing_bytes = std::any_of(nul + 1, raw.end(), [](char c) { return c != '\0'; });
    }
    out.text.assign(raw.begin(), nul);
    out.all_ascii = std::none_of(out.text.begin(), out.text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    return out;
}

bool is_windows_reserved_filename(std::string_view name) {
    // Only the part before the first dot counts, with trailing spaces dropped, so "con .txt" and
    // "Nul.dat" both match.
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    if (stem.size() < 3 || stem.size() > 7) return false;  // CON to CONOUT$

    std::string upper(stem);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    }
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    // The console's input and output, which Windows opens as devices as well.
    if (upper == "CONIN$" || upper == "CONOUT$") return true;
    // Only COM1 to COM9 and LPT1 to LPT9 match; "COM0" and "COM10" do not.
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '1' && upper[3] <= '9';
}

FilenameValidation validate_entry_filename(std::string_view name) {
    FilenameValidation v;
    auto fail = [&v](const char* message) {
        v.message = message;
        return v;
    };

    // Checks run in this order and the first failure supplies the message. windows_ok and ascii_ok
    // are cleared only by their own rules, so a too-long name or a control character leaves both
    // unchanged, and ok is set only when every check passes.
    if (name.empty()) return fail("Filename cannot be empty.");
    if (name.size() > kMaxEntryNameBytes) return fail("Filename exceeds 23-byte VER2 null-terminated limit.");
    if (name == "." || name == "..") {
        v.windows_ok = false;
        return fail("Filename cannot be '.' or '..'.");
    }
    if (name.front() == ' ' || name.back() == '.' || name.back() == ' ') {
        v.windows_ok = false;
        return fail("Filename cannot start/end with whitespace or end with a dot.");
    }
    static constexpr std::string_view kForbidden = "\"*/:<>?\\|";
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return fail("Filename contains control characters.");
        if (c >= 0x80) {
            v.ascii_ok = false;
            return fail("Filename contains non-ASCII characters (VER2 requires 7-bit ASCII).");
        }
        if (kForbidden.find(ch) != std::string_view::npos) {
            v.windows_ok = false;
            return fail("Filename contains path or Windows-forbidden characters.");
        }
    }
    if (is_windows_reserved_filename(name)) {
        v.windows_ok = false;
        return fail("Filename matches a reserved Windows device name.");
    }
    v.ok = true;
    return v;
}

}  // namespace zedireve::core

// Safe export paths

namespace zedireve::core {
namespace stdfs = std::filesystem;

namespace {

bool is_forbidden_export_byte(unsigned char c) {
    // Space (0x20) is allowed; every byte outside printable ASCII is forbidden, so each byte of a
    // UTF-8 sequence becomes its own '_'.
    if (c < 0x20 || c > 0x7E) return true;
    switch (c) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
            return true;
        default:
            return false;
    }
}

// Repairs a name that breaks the entry-name rules: one '_' per forbidden or
// non-printable byte, trailing dots and spaces dropped, never shortened otherwise.
std::string sanitize_export_filename(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char ch : name) {
        out.push_back(is_forbidden_export_byte(static_cast<unsigned char>(ch)) ? '_' : ch);
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
    // A name made only of dots and spaces, such as "..", is empty by now and gets this fixed name.
    if (out.empty()) return "unnamed_entry";
    // A reserved stem gets a leading '_': "nul.txt" becomes "_nul.txt".
    if (is_windows_reserved_filename(out)) out.insert(out.begin(), '_');
    return out;
}

}  // namespace

// The folder a candidate's parent must equal. A trailing separator leaves an
// empty last element ("out/" or a missing "new/"), which no parent path has.
stdfs::path resolve_export_folder(const stdfs::path& base) {
    stdfs::path folder = fs::canonical_or_normal(base);
    // The root ("/") has no filename either, but is kept as it is.
    if (!folder.empty() && !folder.has_filename() && folder != folder.root_path()) {
        folder = folder.parent_path();
    }
    return folder;
}

fs::Result<stdfs::path> build_safe_export_path(const stdfs::path& base, std::string_view name, bool sanitize) {
    return safe_export_path_in(resolve_export_folder(base), name, sanitize);
}

fs::Result<stdfs::path> safe_export_path_in(const stdfs::path& folder, std::string_view name, bool sanitize) {
    using R = fs::Result<stdfs::path>;
    // An empty name is refused even with sanitize on.
    if (name.empty()) return R::failure("Cannot export an entry with an empty filename.", "");

    std::string file_name(name);
    const FilenameValidation check = validate_entry_filename(name);
    if (!check.ok) {
        if (!sanitize) {
            return R::failure("Unsafe export filename rejected.", file_name + ": " + check.message);
        }
        // Only names that fail validation are replaced; a valid name is used byte for byte.
        file_name = sanitize_export_filename(name);
    }

    stdfs::path candidate = (folder / stdfs::path(file_name)).lexically_normal();
    // The comparison is element by element, so folder must already be in resolve_export_folder's
    // form: a folder given as "out/" makes every name fail here, which build_safe_export_path
    // avoids by resolving first.
    if (candidate.parent_path() != folder) {
        return R::failure("Export path escapes target directory.", fs::path_to_utf8(candidate));
    }
    return R::success(std::move(candidate));
}

}  // namespace zedireve::core
