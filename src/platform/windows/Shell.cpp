// Opening folders and revealing files through the Windows shell.

#include <system_error>

#include "platform/Platform.h"
#include "platform/windows/WindowsDetail.h"

#include <shellapi.h>

namespace zedireve::platform {
namespace stdfs = std::filesystem;

namespace detail {

std::wstring reveal_parameters(const stdfs::path& file) { return L"/select,\"" + file.native() + L"\""; }

}  // namespace detail

namespace {

// ShellExecuteW returns a value above 32 when the shell took the request.
bool accepted(HINSTANCE result) { return reinterpret_cast<INT_PTR>(result) > 32; }

}  // namespace

// Only an absolute, existing folder goes to the shell: "open" on a file
// would start it with its associated program.
bool open_directory_in_file_manager(const stdfs::path& directory) {
    std::error_code ec;
    if (!directory.is_absolute() || !stdfs::is_directory(directory, ec)) return false;
    return accepted(ShellExecuteW(nullptr, L"open", directory.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
}

bool reveal_in_file_manager(const stdfs::path& file) {
    const std::wstring parameters = detail::reveal_parameters(file);
    return accepted(ShellExecuteW(nullptr, L"open", L"explorer.exe", parameters.c_str(), nullptr, SW_SHOWNORMAL));
}

}  // namespace zedireve::platform
