// The file-size signal (none on Windows); private folders; whether an
// archive may be written over.

#include "fs/FileReplace.h"
#include "fs/windows/WindowsErrno.h"

namespace zedireve::fs {

// Windows has no file-size signal.
void ignore_file_size_signal() {}

void create_private_folders(const std::filesystem::path& folder, std::error_code& ec) {
    std::filesystem::create_directories(folder, ec);
}

// Refused before a backup and a rebuild that the move would refuse at the end.
Result<void> check_archive_writable(const std::filesystem::path& archive) {
    const DWORD attributes = GetFileAttributesW(archive.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        (attributes & FILE_ATTRIBUTE_READONLY))
        return Result<void>::failure(kArchiveReadOnlyMessage, "FILE_ATTRIBUTE_READONLY: " + path_to_utf8(archive));
    return Result<void>::success();
}

// The C runtime's limit of descriptors is fixed (8192).
void raise_open_file_limit() {}

}  // namespace zedireve::fs
