#pragma once
// The refusals of a write onto a name that is, or that the disk cannot tell
// from, the archive being read or a staged file, as the user reads them.

namespace zedireve::core::refusals {

inline constexpr const char* kIsArchive = "Extraction target is the archive being read.";
inline constexpr const char* kIsStaged =
    "Extraction target is a file that staged edits read from; it was not written.";
inline constexpr const char* kMayBeArchive =
    "Extraction target may be the archive being read: the disk cannot tell the two names apart, so it was not "
    "written. Export to another folder or under another name.";
inline constexpr const char* kMayBeStaged =
    "Extraction target may be a file that staged edits read from: the disk cannot tell the two names apart, so it "
    "was not written. Export to another folder or under another name.";
inline constexpr const char* kMayBeRebuildInput =
    "Rebuild output path may be the original archive or a staged file: the disk cannot tell the two names apart, so "
    "nothing was written. Write the rebuild to another folder or under another name.";

}  // namespace zedireve::core::refusals
