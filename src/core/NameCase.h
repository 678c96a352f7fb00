#pragma once
// Letter case in file names: the upper-casing by which a disk that ignores
// case compares names. Entry names inside archives are no file names: they
// fold A-Z only (to_ascii_lower).

#include <filesystem>

namespace zedireve::core {

// `name` with its letters upper-cased as a disk that ignores case compares
// names: each character of the Basic Multilingual Plane mapped to its simple
// upper case, as the up-case tables of exFAT and NTFS hold it (é to É, ς to Σ;
// ß stays). Linux reads the native bytes as UTF-8 (towupper under C.UTF-8)
// and keeps bytes that are not well-formed UTF-8, and characters beyond the
// plane, as they are; Windows upper-cases each UTF-16 unit as the system does
// (LCMapStringEx, invariant, no linguistic casing).
std::filesystem::path::string_type upper_case_name(std::filesystem::path::string_type name);

}  // namespace zedireve::core
