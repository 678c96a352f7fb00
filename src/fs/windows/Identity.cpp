// File stamps through a handle of attributes only (detail::path_stamp),
// owners from the security descriptor; process liveness from OpenProcess
// and GetExitCodeProcess.

#include <string>
#include <vector>

#include "fs/Identity.h"
#include "fs/RangeReader.h"
#include "fs/Result.h"
#include "fs/windows/WindowsErrno.h"

namespace zedireve::fs {

std::string file_owner_name(const std::filesystem::path& path) {
    DWORD size = 0;
    GetFileSecurityW(path.c_str(), OWNER_SECURITY_INFORMATION, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> descriptor(size);
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (GetFileSecurityW(path.c_str(), OWNER_SECURITY_INFORMATION, descriptor.data(), size, &size) == 0 ||
        GetSecurityDescriptorOwner(descriptor.data(), &owner, &defaulted) == 0 || owner == nullptr)
        return {};
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_size = 256;
    DWORD domain_size = 256;
    SID_NAME_USE use{};
    if (LookupAccountSidW(nullptr, owner, name, &name_size, domain, &domain_size, &use) == 0) return {};
    const std::wstring full = domain_size > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
    return path_to_utf8(std::filesystem::path(full));
}

std::optional<FileStamp> read_file_stamp(const std::filesystem::path& path) {
    FileStamp stamp;
    if (!detail::path_stamp(path, stamp)) return std::nullopt;
    return stamp;
}

// Nothing is held: the replacement would fail on an open handle.
FileHold FileHold::of(const std::filesystem::path&) { return {}; }

void FileHold::release() { handle_ = -1; }

// The writer's handle refuses the removal itself.
bool file_held_by_writer(const std::filesystem::path&) { return false; }

bool process_running(long pid) {
    if (pid <= 0) return true;
    const auto id = static_cast<DWORD>(pid);
    if (id == GetCurrentProcessId()) return true;
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    // ERROR_INVALID_PARAMETER: no process has the id. Anything else (access
    // denied) means it exists.
    if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
    DWORD exit_code = 0;
    const bool queried = GetExitCodeProcess(process, &exit_code) != 0;
    CloseHandle(process);
    // An ended process whose handle someone still holds has an exit code.
    return !queried || exit_code == STILL_ACTIVE;
}

}  // namespace zedireve::fs
