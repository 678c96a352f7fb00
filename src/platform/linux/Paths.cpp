/*
 * Works out where the program's files live on Linux. The executable's folder comes from
 * /proc/self/exe. The user data folder is ZEDIreve under the XDG data home, or data beside the
 * executable when no home is known. The assets folder is found by probing fixed places relative to
 * the executable, and get_system_paths joins all of these into one SystemPaths.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "platform/Platform.h"
#include "platform/PlatformCommon.h"
#include "platform/linux/LinuxDetail.h"

namespace zedireve::platform {
namespace stdfs = std::filesystem;
namespace {

using detail::current_dir_or_empty;
using detail::exists_quietly;

stdfs::path executable_dir() {
    std::error_code ec;
    const stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
    // A failed or relative link read falls back to the current directory, which may itself be
    // empty.
    if (!ec && exe.is_absolute()) return exe.parent_path();
    return current_dir_or_empty();
}

// $HOME, else the password database's entry; empty when neither is usable.
stdfs::path home_dir() {
    const char* home = std::getenv("HOME");
    // An empty or relative HOME is ignored and the password database is asked instead.
    if (home && *home == '/') return stdfs::path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system gives no limit; a 16384-byte buffer is used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r can return 0 with found null when no entry exists, so found is checked as well as
    // the return code.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/') {
        return stdfs::path(found->pw_dir);
    }
    return {};
}

// $XDG_DATA_HOME when set and absolute, else ~/.local/share; empty when unknown.
stdfs::path user_data_home() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') return stdfs::path(xdg);
    const stdfs::path home = home_dir();
    if (home.empty()) return {};
    return home / ".local" / "share";
}

}  // namespace

namespace detail {

stdfs::path assets_dir_for(const stdfs::path& exe_dir) {
    const stdfs::path beside = exe_dir / "assets";
    if (exists_quietly(beside)) return beside;
    const stdfs::path parent = exe_dir.parent_path();
    // The candidates are tried in this order after exe_dir/assets, for example /opt/z/bin gives
    // /opt/z/assets and then /opt/z/share/zedireve/assets.
    for (const stdfs::path& candidate : {parent / "assets", parent / "share" / "zedireve" / "assets"}) {
        if (exists_quietly(candidate)) return candidate;
    }
    return beside;
}

}  // namespace detail

SystemPaths get_system_paths() {
    SystemPaths paths;
    paths.exe_dir = executable_dir();
    const stdfs::path data_home = user_data_home();
    // With XDG_DATA_HOME unset and HOME=/home/u, this gives /home/u/.local/share/ZEDIreve.
    paths.data_dir = data_home.empty() ? paths.exe_dir / "data" : data_home / "ZEDIreve";
    paths.backup_dir = paths.data_dir / "backups";
    paths.settings_file = paths.data_dir / "settings.json";
    paths.assets_dir = detail::assets_dir_for(paths.exe_dir);
    return paths;
}

}  // namespace zedireve::platform
