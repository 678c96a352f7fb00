#pragma once
// Changes of a file's status alone, as other programs make them: each moves
// its change time and leaves its bytes (a touch moves its last write too).
// Linux only.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <vector>

namespace zedireve::test {

struct StatusChange {
    const char* what;
    std::function<int(const std::filesystem::path&)> make;  // 0, or the errno of a disk that refuses it
};

// A hard link beside the file (link.img), a read's access time, a user
// extended attribute, the file's own mode set again, and a touch.
inline const std::vector<StatusChange>& status_changes() {
    static const std::vector<StatusChange> changes = {
        {"hard link",
         [](const std::filesystem::path& file) {
             return ::link(file.c_str(), (file.parent_path() / "link.img").c_str()) == 0 ? 0 : errno;
         }},
        {"access time",
         [](const std::filesystem::path& file) {
             const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
             return ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0 ? 0 : errno;
         }},
        {"user extended attribute",
         [](const std::filesystem::path& file) {
             return ::setxattr(file.c_str(), "user.x", "1", 1, 0) == 0 ? 0 : errno;
         }},
        {"the same mode again",
         [](const std::filesystem::path& file) {
             struct stat info{};
             if (::stat(file.c_str(), &info) != 0) return errno;
             return ::chmod(file.c_str(), info.st_mode & 07777) == 0 ? 0 : errno;
         }},
        {"touch",
         [](const std::filesystem::path& file) {
             const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
             return ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0 ? 0 : errno;
         }},
    };
    return changes;
}

}  // namespace zedireve::test
