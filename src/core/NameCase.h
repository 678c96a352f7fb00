#pragma once
// Letter case in file names: the upper-casing by which a disk that ignores
// case compares names, whether a folder ignores case (asked of the folder),
// and the key under which two names of files not there yet would be one.
// Entry names inside archives are no file names: they fold A-Z only
// (to_ascii_lower).

#include <cstdint>
#include <filesystem>
#include <string>

namespace zedireve::core {

enum class LetterCase : std::uint8_t {
    Kept,     // two letter cases of a name are two names (ext4, most Linux disks, case-sensitive shares)
    Ignored,  // they are one name (Windows; FAT and exFAT)
};

// `name` with its letters upper-cased as a disk that ignores case compares
// names. Linux folds as exFAT does, through the up-case table built into the
// program (ExfatUpcase.h), whatever locales are installed: it reads the native
// bytes as UTF-8, maps each character of the Basic Multilingual Plane through
// the table (é to É, ς to Σ; ı, ſ, µ, ß and ẞ stay), and keeps bytes that are
// not well-formed UTF-8, and characters beyond the plane, as they are. Windows
// upper-cases each UTF-16 unit as the system does (LCMapStringEx, invariant,
// no linguistic casing).
std::filesystem::path::string_type upper_case_name(std::filesystem::path::string_type name);

// How `folder` compares names, as the folder itself answers: a new file is
// created there under a name with lower-case letters and looked for under
// its upper-case spelling, then removed. Always Ignored on Windows. A folder
// that cannot be asked (missing, read-only) counts as ignoring case, so that
// two names it might join are never written at once.
LetterCase letter_case_in_folder(const std::filesystem::path& folder);

// The text under which two names of files not there yet would name one file:
// with Ignored the path's text upper-cased (upper_case_name), with Kept the
// text itself. Linux keeps the native bytes; Windows gives UTF-8. Files that
// exist are told apart by the disk (platform::same_file), never by this.
std::string name_key(const std::filesystem::path& path, LetterCase letter_case);

}  // namespace zedireve::core
