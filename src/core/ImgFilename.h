#pragma once
// Entry-name rules: case folding, extensions, categories, the 24-byte name field,
// Windows device names, the validation of a name and safe export paths.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fs/Result.h"

namespace zedireve::core {

// Entry kind by extension. The numbers are stable: the interface sorts by them.
enum class FileCategory : std::uint8_t {
    Dff = 0,
    Txd = 1,
    Col = 2,
    Ifp = 3,
    Ipl = 4,
    Ide = 5,
    Scm = 6,
    Data = 7,  // .dat and .cfg
    Fxp = 8,
    Cut = 9,
    Other = 10,
};

// The 24-byte name field of a directory record, decoded.
struct DecodedName {
    std::string text;                 // bytes before the first NUL, or all 24 without one
    bool terminated = true;           // the field holds a NUL
    bool has_trailing_bytes = false;  // a non-zero byte follows the first NUL
    bool all_ascii = true;            // no byte of text is 0x80 or above
};

struct FilenameValidation {
    bool ok = false;
    bool ascii_ok = true;    // false when a byte of 0x80 or above was met
    bool windows_ok = true;  // false when a rule about Windows file names failed
    std::string message;     // text of the first failing rule; empty when ok
};

constexpr std::size_t kRawNameSize = 24;
constexpr std::size_t kMaxEntryNameBytes = 23;  // one byte is kept for the NUL

// Folds A-Z to a-z and copies every other byte; independent of the locale.
std::string to_ascii_lower(std::string_view text);

// ".ext" folded to lower case, or empty when the last dot is missing, first or last.
std::string extract_extension_lower(std::string_view name);

// Expects the output of extract_extension_lower; compares bytes exactly.
FileCategory classify_extension(std::string_view extension);

// A file name in two parts, as std::filesystem splits one: the extension runs
// from the last dot, dot included and case kept, unless that dot is the first
// character; "." and ".." have none.
struct NameParts {
    std::string_view stem;       // everything before the extension
    std::string_view extension;  // empty, or the last dot and what follows
};
NameParts split_extension(std::string_view file_name);

// The name tried when stem + extension is taken: stem, "_", number, extension
// ("a", ".dff", 2 -> "a_2.dff"). With `max_bytes` the stem is cut (bytes, not
// characters) so that the whole fits, but keeps its first byte; a result that
// still does not fit is longer than `max_bytes`.
std::string numbered_name(std::string_view stem, std::string_view extension, std::uint64_t number,
                          std::size_t max_bytes = std::string_view::npos);

// Zero-filled field with the first min(length, 23) bytes of the name; byte 23 stays NUL.
std::array<char, kRawNameSize> encode_raw_filename(std::string_view name);
DecodedName decode_raw_filename(const std::array<char, kRawNameSize>& raw);

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9 as the stem before the first
// dot, trailing spaces ignored.
bool is_windows_reserved_filename(std::string_view name);

// The one check of entry names; rules tried in order, the first failure decides.
FilenameValidation validate_entry_filename(std::string_view name);

// Full path of the file to write for `name` inside `base`. A valid name is used
// unchanged; any other is refused, or repaired when `sanitize` is set. The
// result's parent is always the canonical form of `base`.
fs::Result<std::filesystem::path> build_safe_export_path(const std::filesystem::path& base,
                                                     std::string_view name, bool sanitize);

// The two halves of build_safe_export_path, for a caller writing many files
// into one folder: the folder resolved once (the canonical form of `base`) ...
std::filesystem::path resolve_export_folder(const std::filesystem::path& base);
// ... and the path for each name inside that resolved folder.
fs::Result<std::filesystem::path> safe_export_path_in(const std::filesystem::path& resolved_folder,
                                                  std::string_view name, bool sanitize);

}  // namespace zedireve::core
