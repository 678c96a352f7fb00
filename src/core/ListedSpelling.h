#pragma once
// The spelling of a path as its folders list its names.

#include <filesystem>

namespace zedireve::core {

// `path` made absolute, with each name spelled as its folder lists it where
// the folder lists it only in another letter case (a disk that ignores case,
// such as exFAT; letters compared as upper_case_name folds them). Through
// FUSE two spellings of one file are two files to the system: numbered
// apart, locked apart, and a rename over one while the other is open brings
// the file system down. Names listed as given, listed in more than one case,
// or not found stay as they are. Reads each folder on the way.
std::filesystem::path listed_spelling(const std::filesystem::path& path);

}  // namespace zedireve::core
