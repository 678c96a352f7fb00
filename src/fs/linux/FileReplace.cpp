// The file-size signal: a write past the limit fails instead of ending the
// program; the limit on open files raised as far as the system lets it;
// private folders; whether an archive may be written over.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "fs/FileReplace.h"

namespace zedireve::fs {

void ignore_file_size_signal() {
    struct sigaction action{};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGXFSZ, &action, nullptr);
}

// Made 0700 whatever the umask (which may only take rights away), so no
// moment shows them open to others.
void create_private_folders(const std::filesystem::path& folder, std::error_code& ec) {
    ec.clear();
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
        struct stat info{};
        if (::stat(p.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) ec = std::make_error_code(std::errc::not_a_directory);
            break;
        }
        if (errno != ENOENT) {
            ec = {errno, std::generic_category()};
            break;
        }
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    if (ec) return;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            ec = {errno, std::generic_category()};
            return;
        }
    }
}

Result<void> check_archive_writable(const std::filesystem::path&) { return Result<void>::success(); }

void raise_open_file_limit() {
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace zedireve::fs
