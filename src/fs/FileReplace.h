#pragma once
// Atomic replacement and verified copies (over FileOutput), private folders,
// and the process settings that writing files needs (FileReplace.cpp;
// linux/ and windows/ forms).

#include <filesystem>
#include <system_error>

#include "fs/Result.h"

namespace zedireve::fs {

// Flushes `temp` and renames it over `target`, whose permission bits it
// takes; `temp` is left to the caller on failure.
Result<void> atomic_replace_file(const std::filesystem::path& temp, const std::filesystem::path& target);
// Copies `source` (a regular file) to a temporary file beside `destination`,
// creating its folder, and moves it into place; no temporary file stays.
Result<void> copy_file_verified(const std::filesystem::path& source, const std::filesystem::path& destination);
// Creates `folder` and its missing parents, the folders made here their
// maker's alone from the start (Linux: 0700; Windows: what their parent
// passes on, a profile's folders being private already). A failure in `ec`.
void create_private_folders(const std::filesystem::path& folder, std::error_code& ec);
// Why `archive` may not be written over before any work begins: on Windows
// the read-only attribute, which refuses the replacement; nothing on Linux,
// where the folder's rights decide and the rename says so.
Result<void> check_archive_writable(const std::filesystem::path& archive);
inline constexpr const char* kArchiveReadOnlyMessage =
    "The archive has the read-only attribute; clear it in the file's properties to commit.";
// Ignores SIGXFSZ for the whole process, so a write past the file-size limit
// fails with EFBIG and is reported instead of ending the program. Call first.
// Nothing to do on Windows.
void ignore_file_size_signal();
// Raises the soft limit on open files to the hard one (the usual soft limit
// is 1024): a rebuild holds each staged file open from its plan to its end.
// Nothing to do on Windows.
void raise_open_file_limit();

}  // namespace zedireve::fs
