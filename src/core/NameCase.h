#pragma once
// Letter case in file names: the upper-casing by which a disk that ignores
// case compares names, whether the disk holding a path ignores case, and the
// one key under which two spellings of a path name one file. Entry names
// inside archives are no file names: they fold A-Z only (to_ascii_lower).

#include <cstdint>
#include <filesystem>
#include <string>

namespace zedireve::core {

enum class LetterCase : std::uint8_t {
    Kept,     // two letter cases of a name are two names (ext4 and most Linux disks)
    Ignored,  // they are one name (Windows; FAT, exFAT and FUSE disks on Linux)
};

// `name` with its letters upper-cased as a disk that ignores case compares
// names: each character of the Basic Multilingual Plane mapped to its simple
// upper case, as the up-case tables of exFAT and NTFS hold it (é to É, ς to Σ;
// ß stays). Linux reads the native bytes as UTF-8 (towupper under C.UTF-8)
// and keeps bytes that are not well-formed UTF-8, and characters beyond the
// plane, as they are; Windows upper-cases each UTF-16 unit as the system does
// (LCMapStringEx, invariant, no linguistic casing).
std::filesystem::path::string_type upper_case_name(std::filesystem::path::string_type name);

// How the disk holding `path` (the nearest of it and its folders that exists)
// compares names: always Ignored on Windows. Linux counts FAT, exFAT and
// every FUSE disk (exFAT and NTFS drivers, shares) as ignoring case, since
// FUSE does not say; a disk that cannot be examined keeps case.
LetterCase letter_case_on_disk(const std::filesystem::path& path);

// The text under which two spellings of a path name one file when they are
// equal, for files that may not exist yet: with Ignored the path's text
// upper-cased (upper_case_name), with Kept the text itself. Linux keeps the
// native bytes; Windows gives UTF-8.
std::string name_key(const std::filesystem::path& path, LetterCase letter_case);
// name_key with the rule of the disk that holds `path`.
std::string name_key(const std::filesystem::path& path);

}  // namespace zedireve::core
