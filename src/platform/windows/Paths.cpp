// Executable, data, backup, settings and asset locations on Windows: the
// module's file name and the local application-data known folder.

#include <system_error>

#include "platform/Platform.h"
#include "platform/PlatformCommon.h"
#include "platform/windows/WindowsDetail.h"

#include <knownfolders.h>
#include <shlobj.h>

namespace zedireve::platform {
namespace stdfs = std::filesystem;
namespace {

constexpr std::size_t kLongestName = 32767;  // the longest path Windows accepts

using detail::current_dir_or_empty;
using detail::exists_quietly;

// Asks the shell for the local application-data folder and returns an empty path if the call
// fails. Any buffer the shell returned is freed in both cases.
stdfs::path local_app_data() {
    wchar_t* text = nullptr;
    stdfs::path folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &text)) && text) folder = text;
    if (text) CoTaskMemFree(text);
    return folder;
}

}  // namespace

namespace detail {

std::wstring module_file_name(std::size_t initial) {
    std::wstring buffer(initial, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A result equal to the buffer size means the name was cut short. Starting from 260, the size
    // doubles to 520, 1040 and so on up to 33280, which passes the limit and ends the loop.
    while (length == buffer.size() && buffer.size() <= kLongestName) {
        buffer.resize(buffer.size() * 2, L'\0');
        length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    }
    // A length of 0 means the call failed.
    if (length == 0) return {};
    buffer.resize(length);
    return buffer;
}

SystemPaths system_paths_for(const stdfs::path& exe_dir, const stdfs::path& local_app_data) {
    SystemPaths paths;
    paths.exe_dir = exe_dir;
    // When there is no local application-data folder, data is kept beside the executable.
    paths.data_dir = local_app_data.empty() ? exe_dir / "data" : local_app_data / "ZEDIreve";
    paths.backup_dir = paths.data_dir / "backups";
    paths.settings_file = paths.data_dir / "settings.json";
    paths.assets_dir = exe_dir / "assets";
    // If exe_dir/assets is missing, the assets folder in the parent directory is used when it
    // exists; otherwise the first path is kept.
    if (!exists_quietly(paths.assets_dir)) {
        const stdfs::path parent_assets = exe_dir.parent_path() / "assets";
        if (exists_quietly(parent_assets)) paths.assets_dir = parent_assets;
    }
    return paths;
}

}  // namespace detail

SystemPaths get_system_paths() {
    const std::wstring exe = detail::module_file_name();
    // When the module name cannot be read, the current directory is used instead, or an empty
    // path.
    const stdfs::path exe_dir = exe.empty() ? current_dir_or_empty() : stdfs::path(exe).parent_path();
    return detail::system_paths_for(exe_dir, local_app_data());
}

}  // namespace zedireve::platform
