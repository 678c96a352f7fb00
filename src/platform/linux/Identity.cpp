// File stamps through stat (st_dev, st_ino, st_mtim, st_ctim), whether ids
// last through statfs; process liveness through kill with no signal.

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/Platform.h"

namespace zedireve::platform {

std::optional<FileStamp> read_file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    FileStamp stamp;
    stamp.size_bytes = static_cast<std::uint64_t>(st.st_size);
    stamp.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.file_id = static_cast<std::uint64_t>(st.st_ino);
    return stamp;
}

bool file_ids_last(const std::filesystem::path& path) {
    constexpr long kFuseMagic = 0x65735546;  // FUSE_SUPER_MAGIC
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) return true;
    return static_cast<long>(info.f_type) != kFuseMagic;
}

std::string path_key(const std::filesystem::path& path) { return path.native(); }

bool process_running(long pid) {
    if (pid <= 0) return true;
    if (pid == static_cast<long>(::getpid())) return true;
    // EPERM: it exists, owned by someone else.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace zedireve::platform
