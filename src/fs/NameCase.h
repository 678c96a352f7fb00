#pragma once
// Letter case in file names. Whether two names are one file is the disk's to
// say (SameFile.h); this is the key under which two names are equal wherever
// some disk may take them for one file, for the questions that must count a
// doubt as one file: lock files, and output names of one run that may clash.
// Entry names inside archives are no file names: they fold A-Z only
// (to_ascii_lower).

#include <filesystem>
#include <string>
#include <string_view>

namespace zedireve::fs {

// `name` (UTF-8) with each character replaced by its key: its canonical
// decomposition, case-folded in full, decomposed again, with combining marks
// left out (é, É and e have one key; so have ß, ẞ and ss, and ɐ and Ɐ).
// Every two names that exFAT's or NTFS's up-case table, Windows or a
// case-folding Linux folder take for one have one key; so do many that no
// disk joins, which is the price: equal keys say two names may be one file,
// never that they are. Bytes that are not UTF-8 stay as they are; no locale
// is read (the table is NameFoldData.cpp).
std::string wide_fold(std::string_view name);

// wide_fold of the path's text as UTF-8 (path_to_utf8).
std::string wide_fold_key(const std::filesystem::path& path);

}  // namespace zedireve::fs
