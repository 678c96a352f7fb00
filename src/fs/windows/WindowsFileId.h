#pragma once
// Which file an open handle is (Windows build only; defined in windows/SameFile.cpp).

#ifdef _WIN32
#include <cstdint>
#include <optional>

#include "fs/windows/WindowsErrno.h"

namespace zedireve::fs {

// FILE_ID_INFO's 64-bit volume serial number and 128-bit id where the system
// and volume give them (the 64-bit file index is not unique on ReFS), else
// BY_HANDLE_FILE_INFORMATION's 32-bit serial number and 64-bit index. A
// volume answers one way every time, so every handle of a file gives one value.
struct WindowsFileId {
    std::uint64_t device = 0;        // volume serial number
    std::uint64_t file_id = 0;       // low 64 bits of the id; the file index where only that is given
    std::uint64_t file_id_high = 0;  // high 64 bits of the id; 0 where only the index is given
    bool operator==(const WindowsFileId&) const = default;
};

// Nothing when the handle cannot be asked.
std::optional<WindowsFileId> read_file_id(HANDLE handle);
// The two forms the system answers in.
WindowsFileId file_id_from(const FILE_ID_INFO& info);
WindowsFileId file_id_from(const BY_HANDLE_FILE_INFORMATION& info);

}  // namespace zedireve::fs
#endif
